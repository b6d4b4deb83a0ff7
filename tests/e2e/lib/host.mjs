// The host binary of the install folder, registered to the development
// cloud: private per-user folders, a host-state.bin written by the
// write_host_state tool (registration, device seed, PIN), and the account
// state that the cloud answers it with. Also plays viewers: a QUIC viewer key
// for the device list and the zentra-test-viewer program.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { buildDir, PIN, until } from './rig.mjs';

export const HOST_ID = 'host-e2e';
export const USER = 'user-e2e';
const DEVICE_TOKEN = 'device-token-e2e';
const HOST_NAME = 'E2E-PC';
// The DER head of a PKCS#8 Ed25519 private key; the 32 seed bytes follow.
const ED25519_PKCS8_HEAD = Buffer.from('302e020100300506032b657004220420', 'hex');

function builtFile(...parts) {
  const file = path.join(buildDir(), ...parts);
  if (!fs.existsSync(file)) throw new Error(`${file} is missing: build the tests and the install folder first`);
  return file;
}

// A viewer device: a random Ed25519 seed and its public key.
export function makeViewerKey(id = 'viewer-e2e') {
  const seed = crypto.randomBytes(32);
  const key = crypto.createPrivateKey({ key: Buffer.concat([ED25519_PKCS8_HEAD, seed]), format: 'der', type: 'pkcs8' });
  const publicKey = Buffer.from(crypto.createPublicKey(key).export({ format: 'jwk' }).x, 'base64url');
  return { id, seedHex: seed.toString('hex'), publicKeyBase64: publicKey.toString('base64') };
}

// The account's device list as the cloud serves it: the host itself and
// the given viewers.
export function deviceList(viewers) {
  return [
    { id: HOST_ID, name: HOST_NAME, kind: 'host', publicKey: crypto.randomBytes(32).toString('base64'), self: true },
    ...viewers.map((v) => ({ id: v.id, name: v.id, kind: 'viewer', publicKey: v.publicKeyBase64 })),
  ];
}

// An EasyTier grant with the given address ("A.B.C.D/prefix").
export function etGrant(ipv4) {
  return {
    networkName: 'net-e2e',
    credential: 'et-credential-e2e',
    expiresAt: new Date(Date.now() + 24 * 3600 * 1000).toISOString(),
    peers: ['tcp://127.0.0.1:11010'],
    ipv4,
  };
}

function run(file, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    child.on('error', reject);
    child.on('exit', (code, signal) => resolve({ code, signal, out, err }));
  });
}

// The processes whose parent is `pid`, with their command lines.
export function childrenOf(pid) {
  const children = [];
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return children;
  }
  for (const task of tasks) {
    let text = '';
    try {
      text = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
    } catch {
      continue;
    }
    for (const child of text.split(/\s+/).filter(Boolean).map(Number)) {
      children.push({ pid: child, argv: processArgv(child) });
    }
  }
  return children;
}

function processArgv(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  } catch {
    return [];
  }
}

// Alive and not a zombie.
export function processRunning(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return false;
  }
  return stat[stat.lastIndexOf(')') + 2] !== 'Z';
}

// Starts the installed host, registered to `cloud` with `pin`, in background
// mode. The cloud's account state is set first: `viewers` in the device list
// and, when given, the EasyTier grant. `hostExe` runs another install
// folder's host (a benchmark comparing builds).
export async function startRegisteredHost(cloud, {
  viewers = [], grant = null, pin = PIN, hostExe = builtFile('install', 'zentra-host.exe'),
} = {}) {
  await cloud.command('account/set', { deviceToken: DEVICE_TOKEN, devices: deviceList(viewers), etGrant: grant });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zentra-host-'));
  const runtimeDir = path.join(home, 'run');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  const dataDir = path.join(home, 'local', 'OrvixRemote', 'host-plugin');
  fs.mkdirSync(dataDir, { recursive: true });
  const rosterKey = crypto.randomBytes(32).toString('base64');
  const written = await run(builtFile('tests', 'tools', 'write_host_state'),
    [dataDir, cloud.origins.https, HOST_ID, USER, DEVICE_TOKEN, rosterKey, pin]);
  if (written.code !== 0) throw new Error(`write_host_state failed: ${written.err}`);

  const child = spawn(hostExe, ['--background'], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: {
      PATH: process.env.PATH,
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '',
      // The allocator's arena limit, when a benchmark compares settings.
      ...(process.env.MALLOC_ARENA_MAX ? { MALLOC_ARENA_MAX: process.env.MALLOC_ARENA_MAX } : {}),
      HOME: home,
      LOCALAPPDATA: path.join(home, 'local'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_RUNTIME_DIR: runtimeDir,
      COMPUTERNAME: HOST_NAME,
      ZENTRA_API_URL: cloud.origins.https,
      ZENTRA_SIGN_IN_URL: cloud.origins.https,
      ZENTRA_RELEASE_URL: `${cloud.origins.https}/v1/apps/orvix-remote`,
      SSL_CERT_FILE: cloud.caFile,
    },
  });
  child.stderr.on('data', (chunk) => process.stderr.write(`zentra-host: ${chunk}`));
  const exited = once(child, 'exit');
  const logFile = path.join(dataDir, 'host-plugin.log');
  const log = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
  return {
    pid: child.pid,
    dataDir,
    log,
    // The first match of `pattern` in the log, waited for.
    waitLog: (pattern, what = String(pattern), timeoutMs = 20000) =>
      until(() => pattern.exec(log()), { what, timeoutMs }),
    children: () => childrenOf(child.pid),
    kill: async (signal) => {
      child.kill(signal);
      const [code, sig] = await exited;
      return sig ?? code;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        // The host has no stop handling of its own: it is ended from outside.
        child.kill('SIGTERM');
        await exited;
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// Waits for the host's signalling connection to the cloud.
export async function waitSignalling(cloud, timeoutMs = 20000) {
  const waited = await cloud.command('signal/wait', { kind: 'open', count: 1, timeoutMs });
  if (!waited.reached) throw new Error('the host did not connect to the signalling service');
  return waited.open.at(-1);
}

// Plays a viewer's invitation through the signalling service; the host's
// reply message.
export async function invite(cloud, data, { from = 'viewer-e2e', timeoutMs = 20000 } = {}) {
  const { reply } = await cloud.command('signal/invite', { from, data, timeoutMs });
  if (!reply) throw new Error(`no reply to the invitation ${JSON.stringify(data)}`);
  return reply;
}

// Runs zentra-test-viewer against `host:port` with the viewer's seed and a
// PIN (and any further arguments of its own); its exit status and output lines.
export async function runTestViewer({
  address, port, viewer, pin = PIN, messages = 0, timeoutMs = 15000, extraArgs = [],
}) {
  const result = await run(builtFile('tests', 'tools', 'test_viewer', 'zentra-test-viewer'),
    ['--connect', `${address}:${port}`, '--seed', viewer.seedHex, '--device-id', viewer.id, '--pin', pin,
      '--messages', String(messages), '--timeout-ms', String(timeoutMs), ...extraArgs]);
  return { ...result, lines: result.out.split('\n').filter(Boolean) };
}
