// A churn of browser and QUIC sessions against the installed host, for its
// memory: the host registered to the development cloud with its fake capture
// agent, browser sessions from Chromium (invitation, PIN, decoded video, tab
// closed) and QUIC sessions from the test viewer (invitation, PIN, a few
// messages) started back to back for a while, and from time to time a QUIC
// viewer sending a frame near the framing limit (in turn a Hello before it
// authenticates and clipboard text after), then an idle spell. Prints the
// host's RSS, threads, descriptors and glibc heaps (arenas) at the baseline,
// during the churn, after it and after the idle spell, and the RSS slope over
// the churn's second half. With --heap it reads the host's glibc heap figures
// (in use apart from free, bench/host_heap.mjs) at the baseline and after each
// churn and idle spell; with --rounds it churns and idles that many times in
// the same host, so that memory a first round sets up once can be told from
// memory each session leaves behind. Started by bench/session_churn, inside a
// private network namespace.
import fs from 'node:fs';
import path from 'node:path';

import { heapFigures } from './host_heap.mjs';
import { startDevCloud } from '../tests/e2e/lib/devcloud.mjs';
import {
  etGrant, invite, makeViewerKey, runTestViewer, startRegisteredHost, waitSignalling,
} from '../tests/e2e/lib/host.mjs';
import { LOOPBACK, PIN, launchBrowser, startPageServer, until, viewerPage } from '../tests/e2e/lib/rig.mjs';

const AUTH_OK = 1;
const USAGE = `usage: session_churn.mjs [--install DIR] [--minutes M] [--idle-seconds S]
                        [--browsers N] [--quic N] [--hold-seconds S] [--quic-pause-seconds S]
                        [--large N] [--large-pause-seconds S] [--sample-seconds S] [--rounds N]
                        [--heap] [--json]`;
// The host admits four browser sessions at a time.
const BROWSER_SLOTS = 4;
// A settled host: its start-up work (warm-up, roster, agent) is done.
const SETTLE_MS = 10_000;
// The newest session takes the agent from the others and ends them, so a
// browser session counts once it has shown a picture.
const FRAMES_PER_BROWSER_SESSION = 1;
const QUIC_MESSAGES = 8;
const SESSION_LIMIT_MS = 20_000;
// The framing limit: the largest frame body any channel accepts.
const MAX_FRAME_BODY = 8_388_608;
// Clipboard text whose frame body stays just under the framing limit (the
// envelope and field headers take a few bytes).
const LARGE_CLIPBOARD_BYTES = MAX_FRAME_BODY - 16;
// A failed session is retried after a pause, so a broken host is not hammered.
const RETRY_PAUSE_MS = 2000;
const KIB = 1024;
const HOUR_S = 3600;
// glibc maps each heap of a thread arena 64 MiB-aligned and 64 MiB long (its
// tail kept inaccessible until used).
const ARENA_HEAP_SIZE = 64 * 1024 * 1024;
const ET_ADDRESS = '10.144.0.9/24';

class UsageError extends Error {}

function parseArgs(argv) {
  const options = {
    install: null, minutes: 3, idleSeconds: 60, browsers: 2, quic: 1, holdSeconds: 3, quicPauseSeconds: 1,
    large: 1, largePauseSeconds: 10, sampleSeconds: 30, rounds: 1, heap: false, json: false,
  };
  const numeric = {
    '--minutes': 'minutes', '--idle-seconds': 'idleSeconds', '--browsers': 'browsers', '--quic': 'quic',
    '--hold-seconds': 'holdSeconds', '--quic-pause-seconds': 'quicPauseSeconds', '--sample-seconds': 'sampleSeconds',
    '--large': 'large', '--large-pause-seconds': 'largePauseSeconds', '--rounds': 'rounds',
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--json') {
      options.json = true;
    } else if (arg === '--heap') {
      options.heap = true;
    } else if (arg === '--install') {
      options.install = path.resolve(argv[++i] ?? '');
    } else if (arg in numeric) {
      const value = Number(argv[++i]);
      if (!Number.isFinite(value) || value < 0) throw new UsageError(`${arg} needs a number\n${USAGE}`);
      options[numeric[arg]] = value;
    } else {
      throw new UsageError(`unknown argument ${arg}\n${USAGE}`);
    }
  }
  if (!Number.isInteger(options.rounds) || options.rounds < 1) throw new UsageError(`--rounds needs a whole number from 1\n${USAGE}`);
  if (options.browsers > BROWSER_SLOTS) throw new UsageError(`--browsers: the host admits at most ${BROWSER_SLOTS}`);
  if (options.install && !fs.existsSync(path.join(options.install, 'zentra-host.exe'))) {
    throw new UsageError(`--install: no zentra-host.exe in ${options.install}`);
  }
  return options;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ------------------------------------------------------------ the host's figures
function statusField(pid, name) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${name}:`));
  return Number.parseInt(line.slice(name.length + 1), 10);
}

// The heaps of glibc's thread arenas and the memory resident in them, from
// the anonymous mappings that start on a heap boundary and span one heap.
function arenaHeaps(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
  const maps = [];
  let current = null;
  for (const line of text.split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      current = { start: BigInt(`0x${head[1]}`), end: BigInt(`0x${head[2]}`), perms: head[3], name: head[4], rssKib: 0 };
      maps.push(current);
    } else if (current && line.startsWith('Rss:')) {
      current.rssKib = Number.parseInt(line.slice(4), 10);
    }
  }
  const size = BigInt(ARENA_HEAP_SIZE);
  let heaps = 0;
  let rssKib = 0;
  for (let i = 0; i < maps.length; i++) {
    const m = maps[i];
    if (m.name !== '' || m.start % size !== 0n || !m.perms.startsWith('rw')) continue;
    const next = maps[i + 1];
    const end = next && next.start === m.end && next.perms.startsWith('---') && next.name === '' ? next.end : m.end;
    if (end - m.start !== size) continue;
    heaps += 1;
    rssKib += m.rssKib;
  }
  return { heaps, rssKib };
}

// `sessions`: the sessions that ended well so far; `heap`: read the heap
// figures too (the host stands still while gdb reads them, so never during a
// churn).
function sample(pid, label, startedAt, { sessions = 0, heap = false } = {}) {
  const arenas = arenaHeaps(pid);
  return {
    label,
    atS: Math.round((Date.now() - startedAt) / 1000),
    sessions,
    heap: heap ? heapFigures(pid) : null,
    rssMib: statusField(pid, 'VmRSS') / KIB,
    // The anonymous part: what the host allocated, without the pages of its
    // binary and libraries, which the kernel drops and reads again under
    // memory pressure.
    anonMib: statusField(pid, 'RssAnon') / KIB,
    threads: statusField(pid, 'Threads'),
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
    arenaHeaps: arenas.heaps,
    arenaRssMib: arenas.rssKib / KIB,
  };
}

// Least-squares slope of a figure over time, in MiB per hour.
function slopePerHour(samples, figure) {
  if (samples.length < 2) return null;
  const n = samples.length;
  const meanT = samples.reduce((s, x) => s + x.atS, 0) / n;
  const meanR = samples.reduce((s, x) => s + x[figure], 0) / n;
  let num = 0;
  let den = 0;
  for (const x of samples) {
    num += (x.atS - meanT) * (x[figure] - meanR);
    den += (x.atS - meanT) ** 2;
  }
  return den === 0 ? null : (num / den) * HOUR_S;
}

// ------------------------------------------------------------ sessions
async function browserSession(browser, pages, cloud, n, holdMs) {
  const page = await viewerPage(browser, pages.origin);
  try {
    const offer = await page.evaluate(() => window.viewer.makeOffer({}));
    const reply = await invite(cloud, { transport: 'webrtc', sdp: offer }, { from: `browser-churn-${n}` });
    if (reply.type !== 'sdp') throw new Error(`invitation answered ${JSON.stringify(reply)}`);
    await page.evaluate((sdp) => window.viewer.acceptAnswer(sdp), reply.data.sdp);
    if (!(await page.evaluate(() => window.viewer.waitOpen(15000)))) throw new Error('the data channel did not open');
    const auth = await page.evaluate((pin) => window.viewer.authenticate(pin), PIN);
    if (auth.result?.status !== AUTH_OK) throw new Error(`authentication: ${JSON.stringify(auth.result)}`);
    await until(async () => (await page.evaluate(() => window.viewer.videoStats())).framesDecoded >= FRAMES_PER_BROWSER_SESSION,
      { timeoutMs: SESSION_LIMIT_MS, what: 'decoded video frames' });
    await sleep(holdMs);
  } finally {
    // Closing the tab closes its peer connection (the viewer's pagehide).
    await page.context().close();
  }
}

async function quicSession(cloud, viewer, port) {
  const reply = await invite(cloud, { transport: 'quic' }, { from: viewer.id });
  if (reply.type !== 'quic-endpoint') throw new Error(`invitation answered ${JSON.stringify(reply)}`);
  const run = await runTestViewer({ address: LOOPBACK, port, viewer, messages: QUIC_MESSAGES, timeoutMs: SESSION_LIMIT_MS });
  if (run.code !== 0 || !run.lines.some((l) => l.startsWith('auth status=1'))) {
    throw new Error(`test viewer ended with ${run.code}: ${run.err.trim() || run.lines.join(' | ')}`);
  }
}

// A viewer of the account sending one frame near the framing limit: the n-th
// sends it as its Hello, before it authenticates (the host may refuse it and
// end the connection: either way the frame reached it), the next as clipboard
// text once authenticated (the host relays it to the agent).
async function largeFrameSession(cloud, viewer, port, n) {
  const reply = await invite(cloud, { transport: 'quic' }, { from: viewer.id });
  if (reply.type !== 'quic-endpoint') throw new Error(`invitation answered ${JSON.stringify(reply)}`);
  const beforeAuth = n % 2 === 0;
  const extraArgs = beforeAuth ? ['--hello-bytes', String(MAX_FRAME_BODY)]
    : ['--clipboard-bytes', String(LARGE_CLIPBOARD_BYTES)];
  const run = await runTestViewer({ address: LOOPBACK, port, viewer, timeoutMs: SESSION_LIMIT_MS, extraArgs });
  if (!beforeAuth && (run.code !== 0 || !run.lines.some((l) => l.startsWith('sent clipboard')))) {
    throw new Error(`test viewer ended with ${run.code}: ${run.err.trim() || run.lines.join(' | ')}`);
  }
}

// Runs `session` again and again, `pauseMs` apart, until `endAt`; counts the
// outcomes.
async function worker(kind, counts, endAt, session, pauseMs) {
  for (let n = 0; Date.now() < endAt; n++) {
    try {
      await session(n);
      counts[kind].ok += 1;
      if (pauseMs) await sleep(pauseMs);
    } catch (error) {
      counts[kind].failed += 1;
      if (counts[kind].failed <= 3) process.stderr.write(`session_churn: a ${kind} session failed: ${error.message}\n`);
      await sleep(RETRY_PAUSE_MS);
    }
  }
}

// ------------------------------------------------------------ the run
function report(options, samples, counts, churnSamples) {
  const secondHalf = churnSamples.slice(Math.floor(churnSamples.length / 2));
  const base = samples.find((s) => s.label === 'baseline');
  const idle = samples.findLast((s) => s.label.startsWith('after idle'));
  const summary = {
    minutes: options.minutes,
    idleSeconds: options.idleSeconds,
    sessions: counts,
    samples,
    churnSlopeMibPerHour: { rss: slopePerHour(secondHalf, 'rssMib'), anon: slopePerHour(secondHalf, 'anonMib') },
    afterIdleAboveBaselineMib: { rss: idle.rssMib - base.rssMib, anon: idle.anonMib - base.anonMib },
  };
  if (options.json) {
    process.stdout.write(`${JSON.stringify(summary)}\n`);
    return;
  }
  const line = (s) => `${s.label.padEnd(14)} ${String(s.atS).padStart(6)} ${s.rssMib.toFixed(1).padStart(8)} `
    + `${s.anonMib.toFixed(1).padStart(9)} `
    + `${String(s.threads).padStart(7)} ${String(s.fds).padStart(5)} ${String(s.arenaHeaps).padStart(7)} `
    + `${s.arenaRssMib.toFixed(1).padStart(10)}`;
  console.log(`sessions: browser ${counts.browser.ok} ok, ${counts.browser.failed} failed or displaced; `
    + `QUIC ${counts.quic.ok} ok, ${counts.quic.failed} failed; large frames ${counts.large.ok} sent, `
    + `${counts.large.failed} failed; churn ${options.minutes} min, idle ${options.idleSeconds} s`);
  console.log(`${'when'.padEnd(14)} ${'at s'.padStart(6)} ${'RSS MiB'.padStart(8)} ${'anon MiB'.padStart(9)} `
    + `${'threads'.padStart(7)} `
    + `${'fds'.padStart(5)} ${'arenas'.padStart(7)} ${'arena MiB'.padStart(10)}`);
  for (const s of samples) console.log(line(s));
  console.log('(anon: the anonymous part of RSS; arenas: the heaps of glibc\'s thread arenas, the main arena '
    + 'not counted, and arena MiB what is resident in them)');
  const perHour = (v) => (v === null ? 'n/a' : `${v.toFixed(1)} MiB/hour`);
  const { rss, anon } = summary.churnSlopeMibPerHour;
  console.log(`slope over the churn's second half: RSS ${perHour(rss)}, anon ${perHour(anon)}`);
  const above = summary.afterIdleAboveBaselineMib;
  console.log(`after idle minus baseline: RSS ${above.rss.toFixed(1)} MiB, anon ${above.anon.toFixed(1)} MiB`);
  if (options.heap) reportHeap(samples);
}

// The heap figures in KiB, and what the in-use figure gained per session from
// one idle point to the next: a steady gain per session is memory that
// sessions leave behind, a gain in the first round only is set up once.
function reportHeap(samples) {
  const withHeap = samples.filter((s) => s.heap);
  const kib = (bytes) => (bytes / KIB).toFixed(0).padStart(10);
  console.log(`${'heap at'.padEnd(16)} ${'sessions'.padStart(8)} ${'in use KiB'.padStart(10)} `
    + `${'mapped KiB'.padStart(10)} ${'free KiB'.padStart(10)} ${'arenas KiB'.padStart(10)} `
    + `${'top KiB'.padStart(10)}`);
  for (const s of withHeap) {
    const h = s.heap;
    console.log(`${s.label.padEnd(16)} ${String(s.sessions).padStart(8)} ${kib(h.inUse)} ${kib(h.mapped)} `
      + `${kib(h.free)} ${kib(h.arenaSystem)} ${kib(h.releasable)}`);
  }
  console.log('(in use: handed out and not freed, chunks mapped on their own included; free: held by the arenas '
    + 'unused; arenas: what the arenas took from the system; top: the free end of the main heap)');
  const idle = withHeap.filter((s) => s.label === 'baseline' || s.label.startsWith('after idle'));
  for (let i = 1; i < idle.length; i++) {
    const sessions = idle[i].sessions - idle[i - 1].sessions;
    const gain = idle[i].heap.inUse - idle[i - 1].heap.inUse;
    const each = sessions > 0 ? `, ${(gain / sessions).toFixed(0)} bytes a session` : '';
    console.log(`in use, ${idle[i - 1].label} to ${idle[i].label}: ${(gain / KIB).toFixed(1)} KiB over `
      + `${sessions} sessions${each}`);
  }
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const hostExe = options.install ? path.join(options.install, 'zentra-host.exe') : undefined;
  const cloud = await startDevCloud();
  const viewer = makeViewerKey();
  let host;
  let browser;
  let pages;
  try {
    host = await startRegisteredHost(cloud, { viewers: [viewer], grant: etGrant(ET_ADDRESS), hostExe });
    const [, port] = await host.waitLog(/network: QUIC listening on 127\.0\.0\.1:(\d+)/, 'the loopback listener');
    await waitSignalling(cloud);
    await until(() => host.children().some((c) => c.argv[0]?.endsWith('zentra-agent.exe')),
      { what: 'the capture agent' });
    await host.waitLog(/easytier: started ip=/, 'EasyTier to start');
    pages = await startPageServer();
    browser = await launchBrowser();
    await sleep(SETTLE_MS);

    const startedAt = Date.now();
    const counts = { browser: { ok: 0, failed: 0 }, quic: { ok: 0, failed: 0 }, large: { ok: 0, failed: 0 } };
    const sessions = () => counts.browser.ok + counts.quic.ok + counts.large.ok;
    const at = (label, heap = options.heap) => sample(host.pid, label, startedAt, { sessions: sessions(), heap });
    const samples = [at('baseline')];
    const churnSamples = [];
    let browserSessions = 0;
    for (let round = 1; round <= options.rounds; round++) {
      const suffix = options.rounds > 1 ? ` ${round}` : '';
      const roundSamples = await churnRound(options, counts, {
        browser, pages, cloud, viewer, port: Number(port), nextBrowserSession: () => browserSessions++,
        sample: () => at('churn', false),
      });
      churnSamples.push(...roundSamples);
      if (round === options.rounds) {
        await browser.close();
        browser = null;
      }
      samples.push(...roundSamples, at(`after churn${suffix}`));
      await sleep(options.idleSeconds * 1000);
      samples.push(at(`after idle${suffix}`));
    }
    report(options, samples, counts, churnSamples);
  } finally {
    await browser?.close();
    pages?.close();
    await host?.stop();
    await cloud.stop();
  }
}

// One churn of `options.minutes`, its samples taken every
// `options.sampleSeconds`.
async function churnRound(options, counts, { browser, pages, cloud, viewer, port, nextBrowserSession, sample: take }) {
  const endAt = Date.now() + options.minutes * 60_000;
  const workers = [];
  for (let i = 0; i < options.browsers; i++) {
    workers.push(worker('browser', counts, endAt,
      () => browserSession(browser, pages, cloud, nextBrowserSession(), options.holdSeconds * 1000), 0));
  }
  for (let i = 0; i < options.quic; i++) {
    workers.push(worker('quic', counts, endAt, () => quicSession(cloud, viewer, port), options.quicPauseSeconds * 1000));
  }
  for (let i = 0; i < options.large; i++) {
    let largeSessions = 0;
    workers.push(worker('large', counts, endAt, () => largeFrameSession(cloud, viewer, port, largeSessions++),
      options.largePauseSeconds * 1000));
  }
  const churn = Promise.all(workers);
  let churning = true;
  churn.finally(() => { churning = false; });
  const samples = [];
  while (churning) {
    await Promise.race([churn, sleep(options.sampleSeconds * 1000)]);
    if (!churning) break;
    const s = take();
    samples.push(s);
    if (!options.json) {
      process.stderr.write(`session_churn: ${s.atS} s: RSS ${s.rssMib.toFixed(1)} MiB, ${s.threads} threads, `
        + `${s.fds} fds, ${s.arenaHeaps} arenas; browser ${counts.browser.ok}, QUIC ${counts.quic.ok}\n`);
    }
  }
  return samples;
}

main().catch((error) => {
  process.stderr.write(`session_churn: ${error instanceof UsageError ? error.message : error.stack ?? error}\n`);
  process.exit(error instanceof UsageError ? 2 : 1);
});
