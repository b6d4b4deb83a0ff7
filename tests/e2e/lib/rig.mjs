// The pieces of a browser test: the built host harness and fake capture
// agent as child processes, a local page server, and Debian's Chromium
// driven by playwright-core. Everything listens on 127.0.0.1 inside the
// private network namespace that tests/e2e/run makes.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2eDir = path.resolve(here, '..');

export const PIN = '739164';
export const LOOPBACK = '127.0.0.1';

export function buildDir() {
  const dir = process.env.ZENTRA_BUILD_DIR;
  if (!dir) throw new Error('ZENTRA_BUILD_DIR is not set (run the tests through tests/e2e/run)');
  return path.resolve(dir);
}

export function tool(name) {
  const file = path.join(buildDir(), 'tests', 'tools', name);
  if (!fs.existsSync(file)) throw new Error(`${file} is missing: build the tests first`);
  return file;
}

// Polls `check` until it returns a truthy value or the time is up.
export async function until(check, { timeoutMs = 15000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// ---------------------------------------------------------------- page server
const contentTypes = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript' };
const served = [
  { prefix: '/web/', dir: path.join(e2eDir, 'web') },
  { prefix: '/node_modules/@noble/', dir: path.join(e2eDir, 'node_modules', '@noble') },
];

export async function startPageServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://page');
    const route = url.pathname === '/' ? '/web/index.html' : url.pathname;
    const entry = served.find((s) => route.startsWith(s.prefix));
    const file = entry && path.resolve(entry.dir, route.slice(entry.prefix.length));
    if (!file || !file.startsWith(entry.dir + path.sep) || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': contentTypes[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  server.listen(0, LOOPBACK);
  await once(server, 'listening');
  return { origin: `http://${LOOPBACK}:${server.address().port}`, close: () => server.close() };
}

// ---------------------------------------------------------------- processes
export function lineEvents(child, name) {
  const events = [];
  const waiters = new Set();
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    try {
      events.push(JSON.parse(line));
    } catch {
      process.stderr.write(`${name}: ${line}\n`);
    }
    for (const w of waiters) w();
  });
  child.stderr.on('data', (chunk) => process.stderr.write(`${name}: ${chunk}`));
  return {
    events,
    async waitFor(predicate, { timeoutMs = 20000, what = 'an event' } = {}) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const found = events.find(predicate);
        if (found) return found;
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`${name}: timed out waiting for ${what}`);
        await new Promise((resolve) => {
          // A timer left behind would keep the test process alive until it fires.
          let timer;
          const done = () => {
            clearTimeout(timer);
            waiters.delete(done);
            resolve();
          };
          waiters.add(done);
          timer = setTimeout(done, left);
        });
      }
    },
  };
}

export class Harness {
  static async start({ dataDir, agentSocket, pin = PIN, localAddress = LOOPBACK, extraArgs = [] }) {
    const child = spawn(tool('web_host_harness'), ['--data-dir', dataDir, '--agent-socket', agentSocket,
      '--pin', pin, '--local-address', localAddress, ...extraArgs], { stdio: ['pipe', 'pipe', 'pipe'] });
    const harness = new Harness(child);
    await harness.out.waitFor((e) => e.type === 'ready', { what: 'the harness to start' });
    return harness;
  }

  constructor(child) {
    this.child = child;
    this.out = lineEvents(child, 'web_host_harness');
    this.exited = once(child, 'exit');
  }

  // Sends one offer; resolves with the harness's answer or rejection.
  async offer(sdp) {
    const seen = this.out.events.length;
    this.child.stdin.write(`${JSON.stringify({ offer: sdp })}\n`);
    return this.out.waitFor((e, i) => i >= seen && (e.type === 'answer' || e.type === 'rejected'),
      { what: 'the answer' });
  }

  freeSlots() {
    const last = this.out.events.filter((e) => e.type === 'slots').at(-1);
    return last ? last.free : undefined;
  }

  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
    const [code, signal] = await this.exited;
    clearTimeout(timer);
    return { code, signal };
  }
}

// The saved lock-out record of a harness data directory.
export async function savedLockout(dataDir) {
  const child = spawn(tool('web_host_harness'), ['--data-dir', dataDir, '--print-lockout'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  child.stdout.on('data', (chunk) => { text += chunk; });
  const [code] = await once(child, 'exit');
  if (code !== 0) throw new Error(`web_host_harness --print-lockout ended with ${code}`);
  return JSON.parse(text);
}

export class FakeAgent {
  static start({ socket, record }) {
    const child = spawn(tool('fake_agent'), ['--socket', socket, '--record', record],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stderr.on('data', (chunk) => process.stderr.write(`fake_agent: ${chunk}`));
    return new FakeAgent(child, record);
  }

  constructor(child, record) {
    this.child = child;
    this.record = record;
    this.exited = once(child, 'exit');
  }

  // Every JSON line the agent recorded so far.
  lines() {
    if (!fs.existsSync(this.record)) return [];
    return fs.readFileSync(this.record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  count(type) {
    return this.lines().filter((l) => l.type === type).length;
  }

  async stop() {
    this.child.kill('SIGTERM');
    await this.exited;
  }
}

// ---------------------------------------------------------------- browser
export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection'],
  });
}

// A page of the test viewer, allowed to gather candidates on its origin.
export async function viewerPage(browser, origin) {
  const context = await browser.newContext();
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') process.stderr.write(`page: ${m.text()}\n`); });
  page.on('pageerror', (e) => process.stderr.write(`page error: ${e}\n`));
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => window.viewerReady === true);
  return page;
}

// One test's host side: a fresh data directory, the harness and the agent.
// ICE gathers on `localAddress` only.
export async function startHost({ extraArgs = [], localAddress = LOOPBACK } = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zentra-web-'));
  const agentSocket = path.join(dataDir, 'agent.sock');
  const harness = await Harness.start({ dataDir, agentSocket, localAddress, extraArgs });
  const agent = FakeAgent.start({ socket: agentSocket, record: path.join(dataDir, 'agent.jsonl') });
  await until(() => agent.count('connected') > 0, { what: 'the fake agent to connect' });
  return {
    dataDir,
    harness,
    agent,
    async stop() {
      const ended = await harness.stop();
      await agent.stop();
      return ended;
    },
  };
}
