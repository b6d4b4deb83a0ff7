#!/usr/bin/env node
// Runs the whole host on one machine: the local development cloud (account
// API, signalling, sign-in, release), the host from an install folder (which
// starts the fake capture agent and the fake EasyTier core itself) pointed at
// that cloud, and a watch on the setup status that tells the user what to do
// next. Ctrl-C (SIGINT) or SIGTERM ends the host first, then the cloud, and
// checks that none of the host's children stayed behind.
//
//   node devrun.mjs --install DIR [--tools DIR] [--dev-dir DIR] [--json]
//
// --install  the install folder (zentra-host.exe and what lies beside it)
// --tools    the folder of the built test tools (for the test viewer command)
// --dev-dir  the folder of everything this run keeps: the cloud's test CA and
//            ports, the host's data, auto-start entry and agent socket, the
//            test viewer's key; default $XDG_DATA_HOME/zentra-dev (else
//            ~/.local/share/zentra-dev). A real install's data is not touched.
// --json     one JSON object per line instead of text (for tests)
//
// The run ends with the host: when the host ends by itself, the cloud is
// stopped too and the exit code is the host's.
import { spawn } from 'node:child_process';
import { createPrivateKey, createPublicKey, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { requireInstalledPackages } from '../devcloud/dependencies.mjs';
import { alive, childrenOf } from './processes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const cloudServer = path.resolve(here, '..', 'devcloud', 'server.mjs');

const SIGN_IN_CLIENT_ID = 'orvix-core-setup-wizard';
const RELEASE_PATH = '/v1/apps/orvix-remote';
const VIEWER_PAGE = '/viewer';
const HOST_EXE = 'zentra-host.exe';
const CHILD_NAMES = ['zentra-agent.exe', 'easytier-core.exe'];
const DEV_VIEWER = { id: 'dev-viewer', name: 'Development viewer', kind: 'viewer' };
// The EasyTier grant the cloud hands out: the fake core only needs its form.
const ET_NETWORK = 'zentra-dev';
const ET_ADDRESS = '10.144.0.1/24';
const ET_PEER = 'tcp://127.0.0.1:11010';
const ET_GRANT_LIFETIME_MS = 24 * 60 * 60 * 1000;
const SETUP_LINE = /setup wizard listening on (http:\/\/127\.0\.0\.1:\d+)\//;
const STATUS_POLL_MS = 1000;
const SETUP_WAIT_MS = 30_000;
const HOST_STOP_MS = 5000;
const CHILD_GONE_MS = 3000;
const POLL_MS = 50;
const ED25519_PKCS8_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');

function usage(text) {
  process.stderr.write(`devrun: ${text}\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const dataHome = process.env.XDG_DATA_HOME || path.join(os.homedir(), '.local', 'share');
  const options = { install: null, tools: null, devDir: path.join(dataHome, 'zentra-dev'), json: false };
  const valued = { '--install': 'install', '--tools': 'tools', '--dev-dir': 'devDir' };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--json') {
      options.json = true;
    } else if (argv[i] in valued) {
      if (argv[i + 1] === undefined) usage(`${argv[i]} needs a value`);
      options[valued[argv[i]]] = path.resolve(argv[++i]);
    } else {
      usage(`unknown argument ${argv[i]}`);
    }
  }
  if (!options.install) usage('--install is required');
  if (!fs.existsSync(path.join(options.install, HOST_EXE))) usage(`no ${HOST_EXE} in ${options.install}`);
  return options;
}

const options = parseArgs(process.argv.slice(2));
requireInstalledPackages('devrun');
const dev = {
  root: options.devDir,
  cloud: path.join(options.devDir, 'cloud'),
  ports: path.join(options.devDir, 'cloud-ports.json'),
  viewerSeed: path.join(options.devDir, 'viewer-seed'),
  localAppData: path.join(options.devDir, 'host'),
  config: path.join(options.devDir, 'config'),
  runtime: path.join(options.devDir, 'run'),
  agentRecord: path.join(options.devDir, 'agent.jsonl'),
};
dev.hostData = path.join(dev.localAppData, 'OrvixRemote', 'host-plugin');
dev.hostLog = path.join(dev.hostData, 'host-plugin.log');

// ------------------------------------------------------------ output
function say(event, text) {
  if (options.json) process.stdout.write(JSON.stringify(event) + '\n');
  else process.stdout.write(text + '\n');
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ------------------------------------------------------------ dev folder
function prepareFolders() {
  for (const dir of [dev.root, dev.cloud, dev.localAppData, dev.config]) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  // Private, as a real runtime folder is; the host makes its own folder for
  // the agent socket inside it.
  fs.mkdirSync(dev.runtime, { recursive: true, mode: 0o700 });
  fs.chmodSync(dev.runtime, 0o700);
}

// The test viewer's device key: made once, kept in the dev folder.
function viewerKey() {
  if (!fs.existsSync(dev.viewerSeed)) {
    fs.writeFileSync(dev.viewerSeed, randomBytes(32).toString('hex') + '\n', { mode: 0o600 });
  }
  const seedHex = fs.readFileSync(dev.viewerSeed, 'utf8').trim();
  const key = createPrivateKey({ key: Buffer.concat([ED25519_PKCS8_PREFIX, Buffer.from(seedHex, 'hex')]),
    format: 'der', type: 'pkcs8' });
  const publicKey = Buffer.from(createPublicKey(key).export({ format: 'jwk' }).x, 'base64url').toString('base64');
  return { seedHex, publicKey };
}

// ------------------------------------------------------------ the cloud
function savedPorts() {
  try {
    const ports = JSON.parse(fs.readFileSync(dev.ports, 'utf8'));
    return ['https', 'http', 'control'].every((k) => Number.isInteger(ports[k])) ? ports : null;
  } catch {
    return null;
  }
}

async function startCloudOn(ports) {
  const args = [cloudServer, '--dir', dev.cloud, '--exit-with-parent'];
  if (ports) args.push('--https-port', String(ports.https), '--http-port', String(ports.http), '--control-port', String(ports.control));
  // Its own process group: a Ctrl-C reaches only this launcher, which stops
  // the host before the cloud.
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const lines = readline.createInterface({ input: child.stdout });
  const first = await Promise.race([
    once(lines, 'line').then(([line]) => line),
    once(child, 'exit').then(() => null),
  ]);
  if (first === null) return { child: null, errors };
  child.stderr.removeAllListeners('data');
  child.stderr.on('data', (chunk) => process.stderr.write(`devcloud: ${chunk}`));
  return { child, start: JSON.parse(first) };
}

// The cloud on the ports of the last run when they are free, so that a
// registration made then still names a live address; on new ports otherwise.
async function startCloud() {
  const previous = savedPorts();
  let started = await startCloudOn(previous);
  if (!started.child && previous) {
    say({ event: 'ports-changed' }, 'The development cloud\'s previous ports are taken; using new ones ' +
      '(a registration made in an earlier run must be made again).');
    started = await startCloudOn(null);
  }
  if (!started.child) throw new Error(`the development cloud did not start:\n${started.errors}`);
  const { https, http, control } = started.start;
  fs.writeFileSync(dev.ports, JSON.stringify({ https, http, control }) + '\n');
  return started;
}

async function command(origins, name, input) {
  const res = await fetch(`${origins.control}/control/module/${name}`, { method: 'POST', body: JSON.stringify(input) });
  if (!res.ok) throw new Error(`devcloud ${name}: ${res.status} ${await res.text()}`);
  return res.json();
}

// The account's starting point: the test viewer is one of its devices, and
// EasyTier credentials are handed out.
async function seedAccount(origins, viewer) {
  await command(origins, 'account/set', {
    devices: [{ ...DEV_VIEWER, publicKey: viewer.publicKey }],
    etGrant: {
      networkName: ET_NETWORK,
      credential: randomBytes(18).toString('base64url'),
      expiresAt: new Date(Date.now() + ET_GRANT_LIFETIME_MS).toISOString(),
      peers: [ET_PEER],
      ipv4: ET_ADDRESS,
    },
  });
}

// ------------------------------------------------------------ the host
function hostEnvironment(origins, caFile) {
  return {
    ...process.env,
    LOCALAPPDATA: dev.localAppData,
    XDG_CONFIG_HOME: dev.config,
    XDG_RUNTIME_DIR: dev.runtime,
    ZENTRA_API_URL: origins.https,
    // The browser opens the authorize page, so sign-in is on the plain origin.
    ZENTRA_SIGN_IN_URL: origins.http,
    ZENTRA_SIGN_IN_CLIENT_ID: SIGN_IN_CLIENT_ID,
    ZENTRA_RELEASE_URL: `${origins.https}${RELEASE_PATH}`,
    ZENTRA_WEB_CLIENT_URL: `${origins.http}${VIEWER_PAGE}`,
    ZENTRA_FAKE_AGENT_RECORD: dev.agentRecord,
    SSL_CERT_FILE: caFile,
  };
}

function logSize() {
  try {
    return fs.statSync(dev.hostLog).size;
  } catch {
    return 0;
  }
}

// This run's part of the host log (all of it when the log was started anew).
function runLog(from) {
  if (!fs.existsSync(dev.hostLog)) return '';
  const text = fs.readFileSync(dev.hostLog);
  return text.subarray(text.length >= from ? from : 0).toString('utf8');
}

// The setup address from this run's part of the host log.
async function setupOrigin(from, exited) {
  const deadline = Date.now() + SETUP_WAIT_MS;
  while (Date.now() < deadline && !exited()) {
    const match = SETUP_LINE.exec(runLog(from));
    if (match) return match[1];
    await sleep(POLL_MS);
  }
  return null;
}

// ------------------------------------------------------------ status watch
function describe(status) {
  const net = status.network ?? {};
  return {
    signedIn: status.signedIn === true,
    registered: status.registered === true,
    signal: net.signal?.state ?? 'disconnected',
    et: net.et?.state ?? 'stopped',
    quicPort: net.quicPort ?? null,
  };
}

function nextStepText(view, links) {
  if (!view.signedIn && !view.registered) return `Open ${links.setup} and sign in (the development cloud signs you in at once).`;
  if (!view.registered) return `Signed in. On ${links.setup}, enter a host name and a 6-12 digit PIN and enable sharing.`;
  const lines = [`Registered: signalling ${view.signal}, EasyTier ${view.et}.`];
  if (view.signal === 'connected') lines.push(`Browser viewer: open ${links.viewer} and enter the PIN.`);
  if (view.quicPort) {
    lines.push(`QUIC test viewer: ${links.testViewer} --connect 127.0.0.1:${view.quicPort} ` +
      `--seed ${links.seedHex} --device-id ${DEV_VIEWER.id} --pin <PIN> --messages 5`);
  }
  return lines.join('\n  ');
}

async function watchStatus(links, stopped) {
  let last = '';
  while (!stopped()) {
    try {
      const res = await fetch(`${links.setup}/api/status`);
      const view = describe(await res.json());
      const key = JSON.stringify(view);
      if (key !== last) {
        last = key;
        say({ event: 'status', ...view }, `- ${nextStepText(view, links)}`);
      }
    } catch {
      // the host is going; the run ends with it
    }
    await sleep(STATUS_POLL_MS);
  }
}

// ------------------------------------------------------------ the run
async function stopChild(child, signal, limitMs) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
  await exited;
  clearTimeout(timer);
}

async function main() {
  prepareFolders();
  const viewer = viewerKey();
  const cloud = await startCloud();
  const { origins, caFile } = cloud.start;
  await seedAccount(origins, viewer);

  const from = logSize();
  const host = spawn(path.join(options.install, HOST_EXE), ['--background'], {
    env: hostEnvironment(origins, caFile),
    stdio: ['ignore', 'inherit', 'inherit'],
    detached: true,
  });
  const hostExit = once(host, 'exit');
  let hostEnded = false;
  hostExit.then(() => { hostEnded = true; });

  // The host's children, noted while it runs, to check after it ended.
  const seen = new Map();
  const noteChildren = () => {
    for (const c of childrenOf(host.pid)) if (CHILD_NAMES.includes(c.name)) seen.set(c.pid, c.name);
  };
  const childTimer = setInterval(noteChildren, STATUS_POLL_MS);

  let stopping = false;
  const stop = async (why) => {
    if (stopping) return;
    stopping = true;
    noteChildren();
    if (why) say({ event: 'stopping', signal: why }, `\n${why}: stopping the host and the development cloud...`);
    await stopChild(host, 'SIGTERM', HOST_STOP_MS);
    clearInterval(childTimer);
    // The host's children end with it (parent-death signal); make sure.
    const deadline = Date.now() + CHILD_GONE_MS;
    while ([...seen.keys()].some(alive) && Date.now() < deadline) await sleep(POLL_MS);
    const left = [...seen.entries()].filter(([pid]) => alive(pid));
    for (const [pid] of left) process.kill(pid, 'SIGKILL');
    await stopChild(cloud.child, 'SIGTERM', HOST_STOP_MS);
    const [code, signal] = await hostExit;
    say({ event: 'stopped', hostCode: code, hostSignal: signal, leftBehind: left.map(([pid, name]) => ({ pid, name })) },
      left.length ? `Stopped; these outlived the host and were killed: ${left.map(([p, n]) => `${n} (${p})`).join(', ')}`
        : 'Stopped: host, agent, EasyTier and the development cloud are gone.');
    return left.length ? 1 : (why ? 0 : code ?? 1);
  };
  const finish = (code) => process.exit(code);
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => stop(signal).then(finish));
  hostExit.then(([code, signal]) => {
    if (stopping) return;
    const last = runLog(from).trim().split('\n').at(-1) ?? '';
    say({ event: 'host-ended', code, signal, lastLogLine: last },
      `The host ended (${signal ?? `code ${code}`}); its last log line: ${last}\n(log: ${dev.hostLog})`);
    stop(null).then(finish);
  });

  const setup = await setupOrigin(from, () => hostEnded);
  if (!setup) {
    if (!hostEnded) {
      say({ event: 'no-setup' }, `The host did not report its setup address; see ${dev.hostLog}.`);
      await stop('no setup address').then(() => finish(1));
    }
    return;
  }
  const links = {
    setup,
    viewer: `${origins.http}${VIEWER_PAGE}`,
    testViewer: path.join(options.tools ?? path.join(options.install, '..', 'tests', 'tools'), 'test_viewer', 'zentra-test-viewer'),
    seedHex: viewer.seedHex,
  };
  say({
    event: 'ready', setup, hostPid: host.pid, origins, caFile, devDir: dev.root, hostData: dev.hostData,
    agentRecord: dev.agentRecord, viewerPage: links.viewer, testViewer: links.testViewer, viewerSeed: viewer.seedHex,
  }, [
    '',
    `Setup page:        ${setup}/`,
    `Development cloud: ${origins.http} (pages), ${origins.https} (the host's HTTPS, CA ${caFile}), control ${origins.control}`,
    `Dev state:         ${dev.root} (host data ${dev.hostData}, auto-start entry under ${dev.config},`,
    `                   agent socket in ${dev.runtime}); your real host data and auto-start are not touched.`,
    `Host log:          ${dev.hostLog}; the fake agent records what it receives in ${dev.agentRecord}.`,
    'Press Ctrl-C to stop everything.',
    '',
  ].join('\n'));
  await watchStatus(links, () => stopping || hostEnded);
}

main().catch((e) => {
  process.stderr.write(`devrun: ${e.stack ?? e}\n`);
  process.exit(1);
});
