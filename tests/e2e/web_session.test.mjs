// Browser viewer sessions against Debian's Chromium: the page makes the
// offer, the host harness answers with start_web_session, the page
// authenticates by PIN over the "zentra" data channel and receives the fake
// agent's video; its input and keyframe requests reach the agent.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before } from 'node:test';

import { test } from './lib/limited_test.mjs';
import { launchBrowser, PIN, savedLockout, startHost, startPageServer, until, viewerPage } from './lib/rig.mjs';

const AUTH_OK = 1;
const AUTH_MISMATCH = 2;
const CLIP_WIDTH = 640;
const CLIP_HEIGHT = 360;
const ALL_SLOTS = 4;

let browser;
let pages;

before(async () => {
  pages = await startPageServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  pages?.close();
});

// Offer, answer, and the data channel open on the browser's side.
async function connect(host, page, { mungeFingerprint = false } = {}) {
  const offer = await page.evaluate((munge) => window.viewer.makeOffer({ mungeFingerprint: munge }), mungeFingerprint);
  const reply = await host.harness.offer(offer);
  assert.equal(reply.type, 'answer', `setup failed: ${reply.error}`);
  await page.evaluate((sdp) => window.viewer.acceptAnswer(sdp), reply.sdp);
  return reply;
}

test('answer, PIN over the data channel, decoded video, pointer input and keyframe requests', async (t) => {
  const host = await startHost();
  const page = await viewerPage(browser, pages.origin);
  try {
    const reply = await connect(host, page);
    assert.match(reply.sdp, /a=msid:desktop screen/);
    assert.match(reply.sdp, /a=fmtp:\d+ level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f/);
    assert.match(reply.sdp, /a=fingerprint:sha-256 /);
    assert.match(reply.sdp, /a=candidate:/, 'a non-trickle answer carries its candidates');
    assert.ok(await page.evaluate(() => window.viewer.waitOpen(15000)), 'data channel opens');
    assert.equal(host.harness.freeSlots(), ALL_SLOTS - 1);

    const auth = await page.evaluate((pin) => window.viewer.authenticate(pin), PIN);
    assert.equal(auth.result.status, AUTH_OK);
    assert.ok(auth.hostProved, 'the host proved the same key over both fingerprints');
    const timing = await page.evaluate(() => window.viewer.firstFrameTiming(20000));
    assert.ok(timing, 'a first decoded picture');
    // Reported figures, not limits: offer to answer on the host, and answer to
    // the first decoded picture in the browser (connection, PIN exchange with
    // its key derivation in the page, keyframe).
    t.diagnostic(`offer to answer: ${reply.ms} ms`);
    t.diagnostic(`answer to first decoded frame: ${timing.sinceAnswerMs} ms (after authentication: ${timing.sinceAuthMs} ms)`);
    const ids = await page.evaluate(() => window.viewer.trackIds);
    assert.deepEqual(ids.streams, ['desktop']);

    const stats = await until(async () => {
      const s = await page.evaluate(() => window.viewer.videoStats());
      return s.framesDecoded >= 15 ? s : null;
    }, { timeoutMs: 20000, what: 'decoded video frames' });
    assert.equal(stats.frameWidth, CLIP_WIDTH);
    assert.equal(stats.frameHeight, CLIP_HEIGHT);
    const later = await until(async () => {
      const s = await page.evaluate(() => window.viewer.videoStats());
      return s.framesDecoded > stats.framesDecoded ? s : null;
    }, { what: 'framesDecoded to grow' });
    assert.ok(later.framesDecoded > stats.framesDecoded);
    // The display list and video configuration replayed on attach arrive as frames.
    const members = await page.evaluate(() => window.viewer.received);
    assert.ok(members.includes(5) && members.includes(7), `got members ${members}`);

    await page.evaluate(() => window.viewer.sendPointer(123, 45));
    await until(() => host.agent.lines().some((l) => l.type === 'pointer_event' && l.x === 123 && l.y === 45),
      { what: 'the pointer event at the agent' });

    // A text message is taken whole, zero bytes included (x = 0 encodes one).
    await page.evaluate(() => window.viewer.sendPointerAsText(77));
    await until(() => host.agent.lines().some((l) => l.type === 'pointer_event' && l.x === 0 && l.y === 77),
      { what: 'the pointer event sent as text at the agent' });

    // Spaced beyond the host's 250 ms so that the request is passed on.
    await new Promise((r) => setTimeout(r, 300));
    const before = host.agent.count('keyframe_request');
    const pliBefore = (await page.evaluate(() => window.viewer.videoStats())).pliCount;
    const sent = await page.evaluate(() => window.viewer.requestKeyframe());
    assert.ok(sent.ok, `keyframe request from the page: ${sent.error}`);
    await until(async () => (await page.evaluate(() => window.viewer.videoStats())).pliCount > pliBefore,
      { what: 'the browser to send a picture loss indication' });
    await until(() => host.agent.count('keyframe_request') > before,
      { what: 'a keyframe request at the agent' });
  } finally {
    await page.context().close();
    await host.stop();
  }
});

// A lossy network: the host drops one video packet in every
// LOSS_EVERY after its retransmission store has kept it. The browser's NACKs
// bring each one back over RTX, so no loss turns into a keyframe request.
const LOSS_EVERY = 40;
const LOSSY_WINDOW_MS = 3000;

test('lost video packets come back by retransmission instead of keyframe requests', async (t) => {
  const host = await startHost({ extraArgs: ['--drop-every-nth-video-packet', String(LOSS_EVERY)] });
  const page = await viewerPage(browser, pages.origin);
  try {
    const reply = await connect(host, page);
    assert.match(reply.sdp, /a=rtcp-fb:\d+ nack\r\n/, 'NACK is advertised where RTX is offered');
    assert.match(reply.sdp, /a=rtpmap:\d+ rtx\/90000/);
    assert.ok(await page.evaluate(() => window.viewer.waitOpen(15000)), 'data channel opens');
    const auth = await page.evaluate((pin) => window.viewer.authenticate(pin), PIN);
    assert.equal(auth.result.status, AUTH_OK);
    const start = await until(async () => {
      const s = await page.evaluate(() => window.viewer.videoStats());
      return s.framesDecoded >= 15 ? s : null;
    }, { timeoutMs: 20000, what: 'decoded video frames' });
    const requestsBefore = host.agent.count('keyframe_request');

    await new Promise((r) => setTimeout(r, LOSSY_WINDOW_MS));
    const end = await page.evaluate(() => window.viewer.videoStats());
    t.diagnostic(`over ${LOSSY_WINDOW_MS} ms: ${end.framesDecoded - start.framesDecoded} frames decoded, ` +
      `${end.nackCount - start.nackCount} NACKs, ${end.retransmittedPacketsReceived - start.retransmittedPacketsReceived} ` +
      `retransmissions, ${end.pliCount - start.pliCount} PLIs, packetsLost ${end.packetsLost}`);
    assert.ok(end.nackCount > start.nackCount, 'the browser asked for the lost packets');
    assert.ok(end.retransmittedPacketsReceived > start.retransmittedPacketsReceived,
      'the host sent them again');
    assert.ok(end.framesDecoded > start.framesDecoded, 'video went on');
    assert.equal(end.pliCount, start.pliCount, 'no loss cost a keyframe');
    assert.equal(host.agent.count('keyframe_request'), requestsBefore);
  } finally {
    await page.context().close();
    await host.stop();
  }
});

// A closed tab: the browser ends its peer connection without closing the data
// channel first. The host notices within a few seconds and frees the slot.
test('a browser that closes only its peer connection gives the slot back', async (t) => {
  const host = await startHost();
  const page = await viewerPage(browser, pages.origin);
  try {
    await connect(host, page);
    assert.ok(await page.evaluate(() => window.viewer.waitOpen(15000)), 'data channel opens');
    const auth = await page.evaluate((pin) => window.viewer.authenticate(pin), PIN);
    assert.equal(auth.result.status, AUTH_OK);
    assert.equal(host.harness.freeSlots(), ALL_SLOTS - 1);
    const closedAt = Date.now();
    await page.evaluate(() => window.viewer.close());
    await until(() => host.harness.freeSlots() === ALL_SLOTS, { timeoutMs: 5000, what: 'the slot to come back' });
    t.diagnostic(`pc.close() to free slot: ${Date.now() - closedAt} ms`);
  } finally {
    await page.context().close();
    await host.stop();
  }
});

// A fresh page connected to the host with its control channel open.
async function connectedPage(host) {
  const page = await viewerPage(browser, pages.origin);
  await connect(host, page);
  assert.ok(await page.evaluate(() => window.viewer.waitOpen(15000)), 'data channel opens');
  return page;
}

async function framesDecoded(page) {
  return (await page.evaluate(() => window.viewer.videoStats())).framesDecoded;
}

// Authenticates a connected page and waits for its first decoded picture.
async function watch(page) {
  const auth = await page.evaluate((pin) => window.viewer.authenticate(pin), PIN);
  assert.equal(auth.result.status, AUTH_OK);
  await until(async () => (await framesDecoded(page)) > 0, { timeoutMs: 20000, what: 'a decoded picture' });
}

// The bound within which the session of a browser that vanished must end.
const VANISHED_SESSION_LIMIT_MS = 30000;

// Closed lids and crashed tabs: the pages go without closing their peer
// connections, so no DTLS close reaches the host. Its own silence limit ends
// the sessions and a fifth browser gets in. Only the newest authenticated
// session keeps the agent; the others hold their slots connected.
test('four browsers that vanish give their slots back to a fifth within 30 s', async (t) => {
  const host = await startHost();
  const viewers = [];
  const late = [];
  try {
    for (let i = 0; i < ALL_SLOTS; ++i) viewers.push(await connectedPage(host));
    await watch(viewers.at(-1));
    assert.equal(host.harness.freeSlots(), 0);
    const goneAt = Date.now();
    await Promise.all(viewers.map((page) => page.close()));

    late.push(await viewerPage(browser, pages.origin));
    const refused = await host.harness.offer(await late[0].evaluate(() => window.viewer.makeOffer()));
    assert.equal(refused.reason, 'host busy', 'the vanished sessions still hold the slots');
    await until(() => host.harness.freeSlots() === ALL_SLOTS,
      { timeoutMs: VANISHED_SESSION_LIMIT_MS, intervalMs: 200, what: 'the vanished sessions\' slots' });
    t.diagnostic(`pages gone to all slots free: ${Date.now() - goneAt} ms`);
    late.push(await connectedPage(host));
    await watch(late.at(-1));
    assert.equal(host.harness.freeSlots(), ALL_SLOTS - 1);
  } finally {
    await Promise.all([...viewers, ...late].map((page) => page.context().close()));
    await host.stop();
  }
});

test('a wrong PIN gets its AuthResult, the attempt is saved and the slot comes back', async () => {
  const host = await startHost();
  const page = await viewerPage(browser, pages.origin);
  let dataDir;
  try {
    dataDir = host.dataDir;
    await connect(host, page);
    assert.ok(await page.evaluate(() => window.viewer.waitOpen(15000)));
    const auth = await page.evaluate(() => window.viewer.authenticate('123987'));
    assert.equal(auth.result.status, AUTH_MISMATCH);
    assert.equal(auth.result.remaining, 4);
    assert.equal(auth.hostProved, false);
    // The host closes the peer connection, and only then gives the slot back.
    await until(() => page.evaluate(() => window.viewer.channelClosed), { what: 'the channel to close' });
    await until(() => host.harness.freeSlots() === ALL_SLOTS, { what: 'the slot to come back' });
    assert.equal(host.agent.count('pointer_event'), 0);
  } finally {
    await page.context().close();
    await host.stop();
  }
  const lockout = await savedLockout(dataDir);
  assert.equal(lockout.failures, 1);
});

test('a browser whose certificate does not match the offer never gets a session', async () => {
  const host = await startHost();
  const page = await viewerPage(browser, pages.origin);
  try {
    await connect(host, page, { mungeFingerprint: true });
    // The browser may open its side of the channel, but the host never
    // answers on it and closes the connection.
    const outcome = await page.evaluate(async (pin) => {
      try {
        if (!(await window.viewer.waitOpen(10000))) return 'never opened';
        await window.viewer.authenticate(pin, 5000);
        return 'authenticated';
      } catch (error) {
        return String(error);
      }
    }, PIN);
    assert.notEqual(outcome, 'authenticated');
    assert.deepEqual(await page.evaluate(() => window.viewer.received), []);
    await until(() => host.harness.freeSlots() === ALL_SLOTS, { what: 'the slot to come back' });
  } finally {
    await page.context().close();
    await host.stop();
  }
});

test('a browser that never connects frees its slot after the connect limit', async () => {
  const host = await startHost({ extraArgs: ['--connect-limit-ms', '1500'] });
  const page = await viewerPage(browser, pages.origin);
  try {
    const offer = await page.evaluate(() => window.viewer.makeOffer());
    const reply = await host.harness.offer(offer);
    assert.equal(reply.type, 'answer');
    // The page never applies the answer.
    assert.equal(host.harness.freeSlots(), ALL_SLOTS - 1);
    await until(() => host.harness.freeSlots() === ALL_SLOTS, { timeoutMs: 10000, what: 'the slot to come back' });
    const bad = await host.harness.offer('v=0\r\n');
    assert.equal(bad.type, 'rejected');
    assert.equal(bad.error, 'missing DTLS fingerprint');
    assert.equal(host.harness.freeSlots(), ALL_SLOTS);
  } finally {
    await page.context().close();
    await host.stop();
  }
});

// The private namespace's link (tests/e2e/run) and the host's address on it.
// Last in this file: the browser sees the cut and the restore as network
// changes, which fail a page load that is under way at that moment.
const LINK = ['zentra-e2e0', 'zentra-e2e1'];
const HOST_LINK_ADDRESS = '10.213.0.1';
const HOST_LINK_PREFIX = `${HOST_LINK_ADDRESS}/24`;

// Both ends of the link go down. Addresses of one namespace stay reachable
// from each other over a link that is down, so the host's address goes too:
// nothing passes to or from the host's only ICE candidate.
function cutLink() {
  for (const end of LINK) execFileSync('ip', ['link', 'set', end, 'down']);
  execFileSync('ip', ['addr', 'del', HOST_LINK_PREFIX, 'dev', LINK[0]]);
}

function restoreLink() {
  const shown = execFileSync('ip', ['-o', 'addr', 'show', 'dev', LINK[0]], { encoding: 'utf8' });
  if (!shown.includes(HOST_LINK_PREFIX)) execFileSync('ip', ['addr', 'add', HOST_LINK_PREFIX, 'dev', LINK[0]]);
  for (const end of LINK) execFileSync('ip', ['link', 'set', end, 'up']);
}

// A shortened silence limit: a browser that is connected but sends nothing
// of its own yet (no PIN typed, no video to report on) and then one that
// only watches are never taken for vanished ones over several limits; once
// its network is cut, it is.
const SHORT_SILENCE_MS = 3000;
const QUIET_LIMITS = 3;

test('a browser whose network is cut gives its slot back; a quiet one keeps it', async (t) => {
  const host = await startHost({ localAddress: HOST_LINK_ADDRESS,
    extraArgs: ['--silence-limit-ms', String(SHORT_SILENCE_MS)] });
  const page = await viewerPage(browser, pages.origin);
  try {
    const reply = await connect(host, page);
    assert.match(reply.sdp, new RegExp(`a=candidate:.* ${HOST_LINK_ADDRESS.replaceAll('.', '\\.')} `));
    assert.doesNotMatch(reply.sdp, / 127\.0\.0\.1 /, 'the link is the only way to the host');
    assert.ok(await page.evaluate(() => window.viewer.waitOpen(15000)), 'data channel opens');

    await new Promise((r) => setTimeout(r, QUIET_LIMITS * SHORT_SILENCE_MS));
    assert.equal(host.harness.freeSlots(), ALL_SLOTS - 1, 'the unauthenticated browser keeps its slot');
    await watch(page);
    const before = await framesDecoded(page);
    await new Promise((r) => setTimeout(r, QUIET_LIMITS * SHORT_SILENCE_MS));
    assert.equal(host.harness.freeSlots(), ALL_SLOTS - 1, 'the watching browser keeps its slot');
    assert.ok((await framesDecoded(page)) > before, 'and its video');

    const cutAt = Date.now();
    cutLink();
    await until(() => host.harness.freeSlots() === ALL_SLOTS,
      { timeoutMs: VANISHED_SESSION_LIMIT_MS, intervalMs: 200, what: 'the cut session\'s slot' });
    t.diagnostic(`link cut to free slot: ${Date.now() - cutAt} ms (silence limit ${SHORT_SILENCE_MS} ms)`);
  } finally {
    restoreLink();
    await page.context().close();
    await host.stop();
  }
});
