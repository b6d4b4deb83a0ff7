// Many PIN enables at once against the installed host, for what they do to
// the rest of it: the host registered to the development cloud, its signalling
// connected and the setup wizard signed in; then N `POST /api/enable` at once
// (each an Argon2id derivation of the PIN) while probes run one after another:
// the setup page (`GET /`), the status (`GET /api/status`) and a QUIC viewer's
// signalling invitation. Prints each probe's times before and during the
// flood, and how long the flood took. Started by bench/enable_flood, inside a
// private network namespace.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

import { startDevCloud } from '../tests/e2e/lib/devcloud.mjs';
import {
  etGrant, makeViewerKey, startRegisteredHost, USER, waitSignalling,
} from '../tests/e2e/lib/host.mjs';
import { until } from '../tests/e2e/lib/rig.mjs';

const USAGE = 'usage: enable_flood.mjs [--install DIR] [--enables N] [--runs N] [--json]';
const DEFAULT_ENABLES = 64;
const DEFAULT_RUNS = 3;
// A settled host: its start-up work (warm-up, roster, agent) is done.
const SETTLE_MS = 5000;
const BASELINE_MS = 3000;
const PROBE_PAUSE_MS = 100;
const INVITE_LIMIT_MS = 30_000;
const REQUEST_LIMIT_MS = 60_000;
const ENABLE_PIN = '739152';
const ET_ADDRESS = '10.144.0.9/24';

class UsageError extends Error {}

function parseArgs(argv) {
  const options = { install: null, enables: DEFAULT_ENABLES, runs: DEFAULT_RUNS, json: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new UsageError(`${arg} needs a value\n${USAGE}`);
      return argv[++i];
    };
    if (arg === '--install') options.install = path.resolve(value());
    else if (arg === '--enables') options.enables = Number(value());
    else if (arg === '--runs') options.runs = Number(value());
    else if (arg === '--json') options.json = true;
    else throw new UsageError(`unknown argument ${arg}\n${USAGE}`);
  }
  return options;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The one-minute load average: the figures mean little on a busy machine.
const loadAverage = () => Number(fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

// The Location of a GET over the cloud's HTTPS (its test CA trusted here only).
function redirectOf(url, ca) {
  return new Promise((resolve, reject) => {
    https.get(url, { ca }, (res) => {
      res.resume();
      if (res.headers.location) resolve(res.headers.location);
      else reject(new Error(`no redirect from ${url}: ${res.statusCode}`));
    }).on('error', reject);
  });
}

// Signs the wizard in as the host's own account, as the page's button does.
async function signIn(origin, cloud) {
  await cloud.command('signin/set', { user: { sub: USER, name: 'Bench User' } });
  const { url } = await (await fetch(`${origin}/auth/start`)).json();
  const callback = await redirectOf(url, fs.readFileSync(cloud.caFile));
  await fetch(callback, { redirect: 'manual' });
  const status = await (await fetch(`${origin}/api/status`)).json();
  if (!status.signedIn) throw new Error('the setup wizard did not sign in');
}

// One timed probe: its milliseconds, or null when it failed (the reason kept).
async function timed(probe, failures) {
  const started = performance.now();
  try {
    await probe();
    return performance.now() - started;
  } catch (error) {
    failures.push(`${String(error.message ?? error)} after ${(performance.now() - started).toFixed(0)} ms`);
    return null;
  }
}

async function getOk(url) {
  const res = await fetch(url, { signal: AbortSignal.timeout(REQUEST_LIMIT_MS) });
  await res.arrayBuffer();
  if (res.status !== 200) throw new Error(`${url}: ${res.status}`);
}

async function inviteOk(cloud, viewer) {
  const { reply } = await cloud.command('signal/invite',
    { from: viewer.id, data: { transport: 'quic' }, timeoutMs: INVITE_LIMIT_MS });
  if (!reply) throw new Error('no invitation reply');
  if (reply.type === 'error' || reply.data?.error) throw new Error(`invitation refused: ${JSON.stringify(reply)}`);
}

// Runs `probe` back to back until `done()`; its times and failures.
async function probeLoop(probe, done) {
  const result = { times: [], failures: [] };
  while (!done()) {
    const ms = await timed(probe, result.failures);
    if (ms !== null) result.times.push(ms);
    await sleep(PROBE_PAUSE_MS);
  }
  return result;
}

function stats({ times, failures }) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : null);
  return { n: sorted.length, failed: failures.length, p50: at(0.5), p90: at(0.9), max: sorted.at(-1) ?? null,
    firstFailure: failures[0] ?? null };
}

async function phase(origin, cloud, viewer, done) {
  const probes = {
    page: () => getOk(`${origin}/`),
    status: () => getOk(`${origin}/api/status`),
    invite: () => inviteOk(cloud, viewer),
  };
  const results = await Promise.all(Object.values(probes).map((p) => probeLoop(p, done)));
  return Object.fromEntries(Object.keys(probes).map((k, i) => [k, stats(results[i])]));
}

async function flood(origin, count) {
  const body = JSON.stringify({ pin: ENABLE_PIN, hostName: 'Flood-PC', autoStart: false });
  const started = performance.now();
  const answers = await Promise.all(Array.from({ length: count }, async () => {
    try {
      const res = await fetch(`${origin}/api/enable`, {
        method: 'POST', body, headers: { 'Content-Type': 'application/json' },
        signal: AbortSignal.timeout(10 * REQUEST_LIMIT_MS),
      });
      const text = await res.text();
      return { ok: res.status === 200, text, ms: performance.now() - started };
    } catch (error) {
      return { ok: false, text: String(error.message ?? error), ms: performance.now() - started };
    }
  }));
  const times = answers.map((a) => a.ms).sort((a, b) => a - b);
  return {
    ok: answers.filter((a) => a.ok).length,
    failed: answers.filter((a) => !a.ok).length,
    firstFailure: answers.find((a) => !a.ok)?.text ?? null,
    firstAnswerMs: times[0],
    lastAnswerMs: times.at(-1),
  };
}

async function oneRun(options) {
  const hostExe = options.install ? path.join(options.install, 'zentra-host.exe') : undefined;
  const cloud = await startDevCloud();
  const viewer = makeViewerKey();
  let host;
  try {
    host = await startRegisteredHost(cloud, { viewers: [viewer], grant: etGrant(ET_ADDRESS), hostExe });
    const [, port] = await host.waitLog(/setup wizard listening on http:\/\/127\.0\.0\.1:(\d+)\//, 'the setup listener');
    const origin = `http://127.0.0.1:${port}`;
    await waitSignalling(cloud);
    await host.waitLog(/easytier: started ip=/, 'EasyTier to start');
    await sleep(SETTLE_MS);
    await signIn(origin, cloud);

    const baselineEnd = Date.now() + BASELINE_MS;
    const baseline = await phase(origin, cloud, viewer, () => Date.now() > baselineEnd);
    let flooding = true;
    const floodDone = flood(origin, options.enables).finally(() => { flooding = false; });
    const during = await phase(origin, cloud, viewer, () => !flooding);
    const floodResult = await floodDone;
    return { load: loadAverage(), baseline, during, flood: floodResult };
  } finally {
    await host?.stop();
    await cloud.stop();
  }
}

const fmt = (v) => (v === null || v === undefined ? '-' : v.toFixed(0));

function report(runs, options) {
  if (options.json) {
    process.stdout.write(`${JSON.stringify(runs)}\n`);
    return;
  }
  console.log(`${options.enables} enables at once, ${runs.length} runs; probe times in ms (p50 / p90 / max, n ok, failed)`);
  runs.forEach((run, i) => {
    const f = run.flood;
    console.log(`run ${i + 1} (load ${run.load}): flood ${f.ok} ok, ${f.failed} failed, answers from ${fmt(f.firstAnswerMs)} to ${fmt(f.lastAnswerMs)} ms`
      + (f.firstFailure ? ` (first failure: ${f.firstFailure.slice(0, 120)})` : ''));
    for (const [name, when] of [['baseline', run.baseline], ['during', run.during]]) {
      const cells = Object.entries(when).map(([probe, s]) => `${probe} ${fmt(s.p50)} / ${fmt(s.p90)} / ${fmt(s.max)} `
        + `(${s.n}, ${s.failed})`);
      console.log(`  ${name.padEnd(8)} ${cells.join('   ')}`);
      for (const [probe, s] of Object.entries(when)) {
        if (s.firstFailure) console.log(`    ${probe} first failure: ${s.firstFailure.slice(0, 160)}`);
      }
    }
  });
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const runs = [];
  for (let i = 0; i < options.runs; i++) {
    runs.push(await oneRun(options));
    if (!options.json) process.stderr.write(`enable_flood: run ${i + 1} of ${options.runs} done\n`);
  }
  report(runs, options);
}

main().catch((error) => {
  process.stderr.write(`enable_flood: ${error instanceof UsageError ? error.message : error.stack ?? error}\n`);
  process.exit(error instanceof UsageError ? 2 : 1);
});
