// The whole road, as a newcomer walks it with the run command: the host of
// the install folder against the development cloud, the setup page in
// Chromium (sign-in, enable with a PIN), a QUIC viewer by PIN and then by
// pairing, the development viewer page through a signalling invitation with
// the agent's picture and input, and the faults a running host must ride
// out: a closed tab, a killed agent, a dropped signalling link, a killed
// EasyTier core, the host ended from outside and started again. It ends with
// unregistering and Ctrl-C, and nothing may be left running.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { setTimeout as sleep } from 'node:timers/promises';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';

import { alive, childrenOf } from '../tools/devrun/processes.mjs';
import { DevRun } from './lib/devrun.mjs';
import { TEST_LIMIT_MS } from './lib/limited_test.mjs';
import { PIN, buildDir, launchBrowser, until } from './lib/rig.mjs';

const AGENT = 'zentra-agent.exe';
const EASYTIER = 'easytier-core.exe';
const HOST_NAME = 'Road PC';
const VIEWER_ID = 'dev-viewer';
const AUTH_OK = 'auth status=1';
const SLOTS = 4;
// The setup page refreshes every 4 s; a change shows within two refreshes.
const PAGE_SHOWS_MS = 12000;
// The supervisor restarts the agent after 2 s, EasyTier backs off 2 s.
const RESTART_MS = 10000;
// The signalling client's first two back-off delays are 2 s and 4 s. A link
// that lasted 15 s starts the back-off anew, so the failure after it waits
// the first delay again; after a shorter link the delays go on doubling
// (nothing failed before, so from the first).
const FIRST_BACKOFF_MS = 2000;
const SECOND_BACKOFF_MS = 4000;
const STABLE_LINK_MS = 15000;
// The host times a link from before its connect, the cloud from the
// upgrade: near 15 s the two may fall on either side, so no drop there.
const STABLE_LINK_MARGIN_MS = 1500;
// Timers may fire a little early against the test's own clock.
const SLACK_MS = 300;

let browser;
let devDir;
let run;

before(async () => {
  devDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zentra-road-'));
  browser = await launchBrowser();
});

after(async () => {
  if (run && run.child.exitCode === null) await run.interrupt();
  await browser?.close();
  if (devDir) fs.rmSync(devDir, { recursive: true, force: true });
});

// Steps run in order; after a failed one the rest are skipped, not failed.
// Each step has the time limit of a test; the road as a whole has none of its
// own (its steps and tests/e2e/run bound it).
let broken = false;
function step(t, name, fn) {
  return t.test(name, { timeout: TEST_LIMIT_MS }, async (s) => {
    if (broken) return s.skip('an earlier step failed');
    try {
      await fn(s);
    } catch (e) {
      broken = true;
      s.diagnostic(`the host's log:\n${hostLogTail()}`);
      throw e;
    }
  });
}

const HOST_LOG_LINES = 40;
function hostLogTail() {
  const file = run?.ready?.hostData && path.join(run.ready.hostData, 'host-plugin.log');
  if (!file || !fs.existsSync(file)) return '(none)';
  return fs.readFileSync(file, 'utf8').trim().split('\n').slice(-HOST_LOG_LINES).join('\n');
}

function hostChild(name) {
  return childrenOf(run.hostPid).find((c) => c.name === name);
}

function agentLines() {
  const file = run.ready.agentRecord;
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

const countOf = (type) => agentLines().filter((l) => l.type === type).length;

async function network() {
  return (await run.status()).network;
}

// The QUIC test viewer, run to its end: its output lines and exit code.
async function quicViewer(args) {
  const quicPort = (await network()).quicPort;
  const child = spawn(path.join(buildDir(), 'tests', 'tools', 'test_viewer', 'zentra-test-viewer'),
    ['--connect', `127.0.0.1:${quicPort}`, '--seed', run.ready.viewerSeed, '--device-id', VIEWER_ID, ...args],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', (l) => lines.push(l));
  const [code] = await once(child, 'exit');
  return { code, lines };
}

async function setupPage() {
  const page = await browser.newPage();
  page.on('pageerror', (e) => process.stderr.write(`setup page error: ${e}\n`));
  await page.goto(`${run.setup}/`);
  return page;
}

async function viewerTab() {
  const context = await browser.newContext();
  await context.grantPermissions(['camera', 'microphone'], { origin: run.origins.http });
  const page = await context.newPage();
  page.on('pageerror', (e) => process.stderr.write(`viewer page error: ${e}\n`));
  await page.goto(run.ready.viewerPage);
  await page.waitForFunction(() => window.devViewer?.phase === 'ready');
  return page;
}

const phase = (page) => page.evaluate(() => window.devViewer);

// A tab that only sets up its session (offer, invitation, channel open) and
// keeps its slot without authenticating; resolves with the invitation's reply.
function holdSlot(page) {
  return page.evaluate(async () => {
    const v = window.viewer;
    const sdp = await v.makeOffer();
    const res = await fetch('/v1/dev/invite', { method: 'POST', body: JSON.stringify({ transport: 'webrtc', sdp }) });
    const reply = await res.json();
    if (reply.type !== 'sdp') return reply;
    await v.acceptAnswer(reply.data.sdp);
    return { ...reply, open: await v.waitOpen(15000) };
  });
}

test('the whole road on one machine', async (t) => {
  let setup;
  let viewer;

  await step(t, 'the run command starts the cloud and the host with its agent and EasyTier core', async () => {
    run = await DevRun.start(devDir);
    assert.match(run.setup, /^http:\/\/127\.0\.0\.1:\d+$/);
    await until(() => hostChild(AGENT), { what: 'the agent' });
    const status = await run.status();
    assert.equal(status.registered, false);
    assert.equal(status.signedIn, false);
    // The host's data and its agent socket live in the dev folder, not in the user's own.
    assert.equal(run.ready.hostData, path.join(devDir, 'host', 'OrvixRemote', 'host-plugin'));
    assert.ok(fs.existsSync(path.join(run.ready.hostData, 'host-plugin.log')));
    assert.ok(fs.existsSync(path.join(devDir, 'run', 'zentra-host', 'zentra-agent-dev')));
  });

  await step(t, 'the setup page signs in through the authorize page', async () => {
    setup = await setupPage();
    await setup.locator('#btn-sso').click();
    await setup.waitForURL(`${run.setup}/`);
    await until(async () => (await run.status()).signedIn, { what: 'the sign-in' });
    await setup.locator('#auth-box').getByText('已登录 Orvix 账号：').waitFor({ timeout: PAGE_SHOWS_MS });
    assert.equal((await run.records('/oauth/token')).length >= 1, true);
  });

  await step(t, 'enabling with a PIN registers the host and the badge turns connected', async () => {
    await setup.locator('#hostName').fill(HOST_NAME);
    await setup.locator('#pin').fill(PIN);
    await setup.locator('#autoStart').check();
    await setup.locator('#btn-enable').click();
    await setup.locator('#msg').getByText('已启用！').waitFor({ timeout: 30000 });
    assert.equal(await setup.locator('#pin').inputValue(), '');
    await setup.locator('#status').getByText('信令: connected').waitFor({ timeout: 20000 });
    await setup.locator('#status .badge').getByText('已启用共享').waitFor();
    const status = await run.status();
    assert.equal(status.registered, true);
    assert.equal(status.pinSet, true);
    assert.equal(status.hostName, HOST_NAME);
    assert.equal(typeof status.network.quicPort, 'number');
    await until(async () => (await network()).et.state === 'running', { what: 'EasyTier running' });
    assert.ok(hostChild(EASYTIER), 'the EasyTier core runs');
    // Auto-start is written to the dev folder's configuration.
    assert.ok(fs.existsSync(path.join(devDir, 'config', 'autostart', 'OrvixRemoteHostPlugin.desktop')));
  });

  let pairing;
  await step(t, 'a QUIC viewer connects with the PIN and gets a pairing, then connects with the pairing', async () => {
    const first = await quicViewer(['--pin', PIN, '--request-pairing', 'road test']);
    assert.equal(first.code, 0, first.lines.join('\n'));
    assert.ok(first.lines.some((l) => l.startsWith(AUTH_OK)), first.lines.join('\n'));
    const granted = first.lines.map((l) => /^pairing id=([0-9a-f]+) key=([0-9a-f]+)$/.exec(l)).find(Boolean);
    assert.ok(granted, first.lines.join('\n'));
    pairing = `${granted[1]}:${granted[2]}`;

    const second = await quicViewer(['--pairing', pairing, '--messages', '8']);
    assert.equal(second.code, 0, second.lines.join('\n'));
    assert.ok(second.lines.some((l) => l.startsWith(AUTH_OK)), second.lines.join('\n'));
    assert.ok(second.lines.some((l) => l.startsWith('message VideoFrame')), second.lines.join('\n'));
  });

  await step(t, 'the viewer page connects through a signalling invitation, shows the picture and sends input', async () => {
    viewer = await viewerTab();
    await viewer.locator('#pin').fill(PIN);
    await viewer.locator('#connect').click();
    await until(async () => ['connected', 'failed'].includes((await phase(viewer)).phase),
      { timeoutMs: 45000, what: 'the browser session' });
    assert.deepEqual(await phase(viewer), { phase: 'connected', reason: '', clicks: 0 });
    const stats = await viewer.evaluate(() => window.viewer.videoStats());
    assert.ok(stats.framesDecoded > 0 && stats.frameWidth > 0, JSON.stringify(stats));

    const pointers = countOf('pointer_event');
    await viewer.locator('#screen').click({ position: { x: 10, y: 10 } });
    await until(() => countOf('pointer_event') > pointers, { what: 'the pointer event at the agent' });
    const invites = (await run.command('signal/events')).events
      .filter((e) => e.kind === 'text' && JSON.parse(e.text).type === 'sdp');
    assert.equal(invites.length, 1);
  });

  await step(t, 'a closed tab gives its session slot back', async () => {
    // The viewer holds one slot; three tabs take the others.
    const holders = [];
    for (let i = 1; i < SLOTS; i++) {
      const tab = await viewerTab();
      const reply = await holdSlot(tab);
      assert.equal(reply.type, 'sdp', JSON.stringify(reply));
      holders.push(tab);
    }
    const extra = await viewerTab();
    assert.deepEqual((await holdSlot(extra)).data, { reason: 'host busy' });
    // The page ends its session as its tab goes.
    await holders.pop().close();
    const reply = await until(async () => {
      const r = await holdSlot(await viewerTab());
      return r.type === 'sdp' ? r : null;
    }, { timeoutMs: 15000, intervalMs: 500, what: 'a slot to come back' });
    assert.equal(reply.open, true);
    for (const tab of holders) await tab.context().close();
    await extra.context().close();
  });

  await step(t, 'the agent killed mid-session is restarted by the supervisor and the picture goes on', async () => {
    const agent = hostChild(AGENT);
    const connected = countOf('connected');
    process.kill(agent.pid, 'SIGKILL');
    const restarted = await until(() => {
      const now = hostChild(AGENT);
      return now && now.pid !== agent.pid ? now : null;
    }, { timeoutMs: RESTART_MS, what: 'the agent to be restarted' });
    assert.ok(alive(restarted.pid));
    await until(() => countOf('connected') > connected, { timeoutMs: RESTART_MS, what: 'the new agent to connect' });
    const before = (await viewer.evaluate(() => window.viewer.videoStats())).framesDecoded;
    await until(async () => (await viewer.evaluate(() => window.viewer.videoStats())).framesDecoded > before,
      { timeoutMs: RESTART_MS, what: 'pictures from the new agent' });
  });

  await step(t, 'a dropped signalling link comes back after backing off', async () => {
    const signal = await run.command('signal/events');
    const opened = signal.connections;
    // How long the link lived decides the second delay, so the steps before
    // this one may take as long as they take.
    const linkOpenedAt = signal.openedAt[signal.open.at(-1)];
    const age = Date.now() - linkOpenedAt;
    if (Math.abs(age - STABLE_LINK_MS) < STABLE_LINK_MARGIN_MS) {
      await sleep(STABLE_LINK_MS + STABLE_LINK_MARGIN_MS - age);
    }
    const stable = Date.now() - linkOpenedAt >= STABLE_LINK_MS;
    const secondBackoffMs = stable ? FIRST_BACKOFF_MS : SECOND_BACKOFF_MS;
    const attempts = async () => (await run.records('/v1/signal')).length;
    const tried = await attempts();
    // The first attempt after the drop is refused, the second one succeeds.
    await run.control('POST', '/control/script', { method: 'GET', path: '/v1/signal', times: 1, response: { status: 503 } });
    const droppedAt = Date.now();
    await run.command('signal/send', { frames: [{ drop: true }] });
    await until(async () => (await attempts()) > tried, { timeoutMs: RESTART_MS, intervalMs: 20, what: 'the first reconnect' });
    const firstAt = Date.now();
    await until(async () => (await attempts()) > tried + 1, { timeoutMs: RESTART_MS, intervalMs: 20, what: 'the second reconnect' });
    const secondAt = Date.now();
    assert.ok(firstAt - droppedAt >= FIRST_BACKOFF_MS - SLACK_MS, `first reconnect after ${firstAt - droppedAt} ms`);
    assert.ok(secondAt - firstAt >= secondBackoffMs - SLACK_MS,
      `second reconnect after ${secondAt - firstAt} ms (a link of ${stable ? 'over' : 'under'} 15 s was dropped)`);
    const events = await run.command('signal/wait', { kind: 'open', count: opened + 1 });
    assert.equal(events.reached, true);
    await until(async () => (await network()).signal.state === 'connected', { what: 'signalling connected again' });
    await setup.locator('#status').getByText('信令: connected').waitFor({ timeout: PAGE_SHOWS_MS });
  });

  await step(t, 'a killed EasyTier core is started again', async () => {
    const core = hostChild(EASYTIER);
    process.kill(core.pid, 'SIGKILL');
    const again = await until(() => {
      const now = hostChild(EASYTIER);
      return now && now.pid !== core.pid ? now : null;
    }, { timeoutMs: RESTART_MS, what: 'EasyTier to be started again' });
    assert.ok(alive(again.pid));
    await until(async () => (await network()).et.state === 'running', { what: 'EasyTier running again' });
  });

  await step(t, 'the host ended with SIGTERM leaves no agent or EasyTier behind', async () => {
    const children = [hostChild(AGENT), hostChild(EASYTIER)];
    assert.ok(children.every(Boolean), 'both children run');
    await viewer.context().close();
    await setup.close();
    process.kill(run.hostPid, 'SIGTERM');
    const ended = await run.ended();
    assert.equal(run.out.events.find((e) => e.event === 'host-ended')?.signal, 'SIGTERM');
    assert.deepEqual(ended.stopped.leftBehind, []);
    for (const child of children) assert.equal(alive(child.pid), false, `${child.name} is gone`);
    assert.equal(alive(run.hostPid), false);
  });

  await step(t, 'started again, the host comes back registered and connected', async () => {
    run = await DevRun.start(devDir);
    await until(async () => {
      const s = await run.status();
      return s.registered && s.network.signal.state === 'connected' && s.network.et.state === 'running';
    }, { timeoutMs: 20000, what: 'the host to come back connected' });
  });

  await step(t, 'unregistering stops sharing, EasyTier and signalling', async () => {
    setup = await setupPage();
    const signal = await run.command('signal/events');
    await setup.locator('#btn-unreg').click();
    await setup.locator('#msg').getByText('已停止共享并关闭开机自启。').waitFor({ timeout: PAGE_SHOWS_MS });
    await until(async () => {
      const s = await run.status();
      return !s.registered && s.network.signal.state === 'disconnected' && s.network.et.state === 'stopped';
    }, { what: 'the idle status' });
    await until(() => !hostChild(EASYTIER), { what: 'EasyTier to end' });
    const closed = await run.command('signal/wait', { kind: 'close', count: 1, conn: signal.open.at(-1) });
    assert.equal(closed.reached, true);
    assert.equal(fs.existsSync(path.join(devDir, 'config', 'autostart', 'OrvixRemoteHostPlugin.desktop')), false);
    await setup.locator('#status').getByText('尚未启用远程共享').waitFor({ timeout: PAGE_SHOWS_MS });
    await setup.close();
  });

  await step(t, 'Ctrl-C stops the host and the cloud, and nothing is left running', async () => {
    const children = childrenOf(run.hostPid);
    const ended = await run.interrupt('SIGINT');
    assert.equal(ended.code, 0);
    assert.deepEqual(ended.stopped.leftBehind, []);
    assert.equal(alive(run.hostPid), false);
    for (const child of children) assert.equal(alive(child.pid), false, `${child.name} is gone`);
    await assert.rejects(fetch(`${run.origins.control}/control/origins`));
  });
});
