// The installed host, registered to the development cloud, on the roads a
// viewer takes: a QUIC invitation answered with the (fake) EasyTier address
// and the loopback port, which the QUIC test viewer then dials with the PIN;
// a browser invitation answered with an SDP answer, on which Chromium
// connects, authenticates and decodes the fake agent's video; and a killed
// host that leaves neither EasyTier nor the agent behind.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, beforeEach } from 'node:test';

import { startDevCloud } from './lib/devcloud.mjs';
import {
  etGrant, invite, makeViewerKey, processRunning, runTestViewer, startRegisteredHost, waitSignalling,
} from './lib/host.mjs';
import { test } from './lib/limited_test.mjs';
import { LOOPBACK, launchBrowser, PIN, startPageServer, until, viewerPage } from './lib/rig.mjs';

const AUTH_OK = 1;
const ET_ADDRESS = '100.77.0.9';
const ET_PREFIX = 24;

let cloud;

before(async () => {
  cloud = await startDevCloud();
});

beforeEach(async () => {
  await cloud.reset();
});

after(async () => {
  await cloud?.stop();
});

// Runs `body` with a registered host, which ends with it; the host's log goes
// to the test's output when `body` fails.
async function withHost(options, body) {
  const host = await startRegisteredHost(cloud, options);
  try {
    await body(host);
  } catch (error) {
    process.stderr.write(`host log:\n${host.log()}`);
    throw error;
  } finally {
    await host.stop();
  }
}

// The host's running EasyTier and capture agent, once both are there.
function helpers(host) {
  return until(() => {
    const children = host.children();
    const easytier = children.find((c) => c.argv[0]?.endsWith('easytier-core.exe') && processRunning(c.pid));
    const agent = children.find((c) => c.argv[0]?.endsWith('zentra-agent.exe') && processRunning(c.pid));
    return easytier && agent ? { easytier, agent } : null;
  }, { what: 'the host to start EasyTier and the agent' });
}

test('a QUIC invitation is answered with the EasyTier address and the loopback port the viewer then dials', async () => {
  const viewer = makeViewerKey();
  const grant = etGrant(`${ET_ADDRESS}/${ET_PREFIX}`);
  await withHost({ viewers: [viewer], grant }, async (host) => {
    const [, port] = await host.waitLog(/network: QUIC listening on 127\.0\.0\.1:(\d+)/, 'the loopback listener');
    await host.waitLog(/easytier: started ip=/, 'EasyTier to start');
    await waitSignalling(cloud);
    await helpers(host);

    const reply = await invite(cloud, { transport: 'quic' }, { from: viewer.id });
    assert.equal(reply.type, 'quic-endpoint');
    assert.equal(reply.to, viewer.id);
    assert.deepEqual(reply.data, { ipv4: grant.ipv4.split('/')[0], port: Number(port) });
    // The invitation refreshed the device list first.
    assert.ok((await cloud.records('/v1/devices')).length >= 2);

    // Nothing routes the EasyTier address here: the viewer takes the
    // loopback address with the announced port.
    const session = await runTestViewer({ address: LOOPBACK, port: reply.data.port, viewer, messages: 3 });
    assert.equal(session.code, 0, session.out + session.err);
    assert.match(session.lines[0], /^connected binding=[0-9a-f]{64}$/);
    assert.match(session.lines[1], /^auth status=1 /);
    assert.ok(session.lines.slice(2).some((l) => l.startsWith('message ')), session.out);
    await host.waitLog(new RegExp(`quic: session established viewer=${viewer.id}`), 'the session line');
  });
});

// The process name a guard gives itself once it has accepted its start.
function processName(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

test('a killed host leaves neither EasyTier nor the capture agent running', async () => {
  await withHost({ grant: etGrant(`${ET_ADDRESS}/${ET_PREFIX}`) }, async (host) => {
    const { easytier, agent } = await helpers(host);
    // EasyTier's group guard is the host's own executable started again,
    // and it accepted that start: it runs under the name it gives itself.
    const guard = await until(() => host.children().find((c) => c.argv[0] === 'zentra-guard'
      && processRunning(c.pid) && processName(c.pid) === 'zentra-guard'),
    { what: 'the group guard of EasyTier' });
    assert.equal(await host.kill('SIGKILL'), 'SIGKILL');
    await until(() => !processRunning(easytier.pid) && !processRunning(agent.pid)
      && !processRunning(guard.pid),
    { what: 'EasyTier, its guard and the agent to end with the host', timeoutMs: 10000 });
  });
});

test('a browser invitation is answered and the page connects, authenticates and decodes video', async () => {
  const pages = await startPageServer();
  const browser = await launchBrowser();
  // Without ICE servers from the account server the session is set up all
  // the same, on host candidates alone.
  await cloud.script('GET', '/v1/turn',
    { status: 503, body: JSON.stringify({ error: 'unavailable', message: 'no TURN today' }) });
  try {
    await withHost({}, async (host) => {
      await waitSignalling(cloud);
      await until(() => host.children().some((c) => c.argv[0]?.endsWith('zentra-agent.exe')),
        { what: 'the capture agent' });
      const page = await viewerPage(browser, pages.origin);
      const offer = await page.evaluate(() => window.viewer.makeOffer({}));
      const reply = await invite(cloud, { transport: 'webrtc', sdp: offer }, { from: 'browser-e2e' });
      assert.equal(reply.type, 'sdp', JSON.stringify(reply));
      assert.equal(reply.data.type, 'answer');
      assert.equal((await cloud.records('/v1/turn')).length, 1);
      const candidates = reply.data.sdp.split(/\r?\n/).filter((l) => l.startsWith('a=candidate:'));
      assert.ok(candidates.length > 0, 'a non-trickle answer carries its candidates');
      for (const c of candidates) assert.match(c, / typ host/, 'no ICE server (503), host candidates only');

      await page.evaluate((sdp) => window.viewer.acceptAnswer(sdp), reply.data.sdp);
      assert.ok(await page.evaluate(() => window.viewer.waitOpen(15000)), 'data channel opens');
      const auth = await page.evaluate((pin) => window.viewer.authenticate(pin), PIN);
      assert.equal(auth.result.status, AUTH_OK);
      assert.ok(auth.hostProved, 'the host proved the same key over both fingerprints');
      await until(async () => (await page.evaluate(() => window.viewer.videoStats())).framesDecoded >= 5,
        { timeoutMs: 30000, what: 'decoded video frames' });
    });
  } finally {
    await browser.close();
    pages.close();
  }
});
