// The setup page in Chromium against the host binary of the install folder,
// with the development cloud as account, sign-in and signalling servers: the
// views of an idle, a signed-in and a registered host, sign-in through the
// authorize page, enabling with a PIN (a refused PIN first), the badge with
// the device id and the live signalling and EasyTier states, values with
// markup shown as text, a host name typed during a refresh kept, pages of
// another origin unable to enable or unregister, and stop sharing back to the
// unregistered view; the page framed by another site, the refresh period,
// and requests that end only with the read time. The last test scripts the
// host's replies in the browser to reach the page's failure paths and its
// single status request.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { after, afterEach, before, beforeEach } from 'node:test';

import { startDevCloud } from './lib/devcloud.mjs';
import { test } from './lib/limited_test.mjs';
import { PIN, launchBrowser } from './lib/rig.mjs';
import { startSetupHost } from './lib/setup_host.mjs';

// The page's texts, as the user reads them.
const LOADING = '加载状态中...';
const NOT_ENABLED = '尚未启用远程共享';
const SIGNED_IN = '已登录 Orvix 账号：';
const SIGN_IN_BUTTON = '使用 Orvix SSO 登录';
const ENABLING = '正在注册主机并启用共享...';
const ENABLE_FAILED = '启用失败';
const STOPPED = '已停止共享并关闭开机自启。';
const UNREGISTER_FAILED = '停止共享失败';
const enabledMessage = (webClient) => `已启用！现在可以关闭此页，并在 ${webClient} 中连接此主机。`;
const registeredStatus = ({ deviceId, signal, et, autoStart }) =>
  `已启用共享 主机 ID: ${deviceId} · 信令: ${signal} · EasyTier: ${et} · 开机自启: ${autoStart ? '是' : '否'}`;

const WEB_CLIENT_URL = 'https://web.example.test/connect?from=<host>&x=1';
const WAIT_MS = 20000;
const REFRESH_WAIT_MS = 15000;

let browser;
let cloud;
let context;
let host;

before(async () => {
  cloud = await startDevCloud();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await cloud?.stop();
});

beforeEach(async () => {
  await cloud.reset();
  context = await browser.newContext({ ignoreHTTPSErrors: true });
});

afterEach(async () => {
  await context?.close();
  if (host) assert.equal(await host.stop(), 'SIGTERM');
  host = undefined;
});

// The setup page of `origin`, with its script errors collected; resolves once
// the first refresh has replaced the loading text.
async function openSetupPage(origin) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(`${origin}/`);
  await waitForView(page, (v) => v.status !== LOADING, 'the first refresh');
  return page;
}

// What the page shows, read in the page; null while it navigates.
async function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (el) => el !== null && el.offsetHeight > 0;
    const tags = (el) => [...el.querySelectorAll('*')]
      .map((e) => e.tagName + (e.id ? `#${e.id}` : '') + (e.className ? `.${e.className}` : ''));
    return {
      status: $('status').textContent,
      statusTags: tags($('status')),
      auth: $('auth-box').textContent,
      authTags: tags($('auth-box')),
      bold: $('auth-box').querySelector('b')?.textContent ?? null,
      code: $('status').querySelector('code')?.textContent ?? null,
      form: shown($('form-box')),
      unregister: shown($('btn-unreg')),
      msg: $('msg').textContent,
      msgTags: tags($('msg')),
      hostName: $('hostName').value,
      pin: $('pin').value,
      autoStart: $('autoStart').checked,
      visible: [...document.querySelectorAll('.wrap *')].filter(shown).map((e) => e.id || e.tagName),
    };
  }).catch(() => null);
}

async function waitForView(page, predicate, what, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await view(page);
    if (last && predicate(last)) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; the page shows ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Resolves after the page's next `count` status refreshes have been answered.
async function refreshes(page, count) {
  for (let i = 0; i < count; i += 1) {
    await page.waitForResponse((r) => r.url().endsWith('/api/status'), { timeout: REFRESH_WAIT_MS });
  }
}

async function hostStatus() {
  try {
    return (await fetch(`${host.origin}/api/status`)).json();
  } catch (e) {
    // node's fetch hides the socket's own error in `cause`.
    throw new Error(`GET /api/status failed: ${e.cause?.code ?? ''} ${e.cause?.message ?? e.message}`);
  }
}

// Waits until the badge shows the host's live network states, with the
// signalling connected, and returns the view.
async function waitForLiveBadge(page, deviceId, autoStart) {
  const deadline = Date.now() + 2 * WAIT_MS;
  for (;;) {
    const s = await hostStatus();
    const { signal, et } = s.network;
    const expected = registeredStatus({ deviceId, signal: signal.state, et: et.state, autoStart });
    const v = await view(page);
    if (signal.state === 'connected' && v?.status === expected) return v;
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for the live badge; status ${JSON.stringify(s)}, page ${JSON.stringify(v)}`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
}

test('not signed in and not registered: only the heading, text, status and sign-in button show', async () => {
  host = await startSetupHost(cloud);
  const page = await openSetupPage(host.origin);
  const v = await view(page);
  assert.equal(v.status, NOT_ENABLED);
  assert.deepEqual(v.visible, ['H1', 'P', 'status', 'auth-box', 'btn-sso']);
  assert.deepEqual(v.authTags, ['BUTTON#btn-sso']);
  assert.equal(v.auth, SIGN_IN_BUTTON);
  assert.equal(v.hostName, 'E2E-PC');
  assert.equal(v.autoStart, true);
  assert.deepEqual(page.errors, []);
});

test('sign in, a refused PIN, enable, the live badge, foreign pages refused, stop sharing', async () => {
  const displayName = '<i>Ada</i> & 测试';
  await cloud.command('signin/set', { user: { sub: 'user-w', name: displayName } });
  const registrationState = () => cloud.command('registration/state');
  host = await startSetupHost(cloud, { env: { ZENTRA_WEB_CLIENT_URL: WEB_CLIENT_URL } });
  const page = await openSetupPage(host.origin);

  // Sign-in through the authorize page and back.
  const callback = page.waitForRequest((r) => r.url().startsWith(`${host.origin}/callback?`));
  await page.click('#btn-sso');
  await callback;
  await page.waitForURL(`${host.origin}/`);
  let v = await waitForView(page, (x) => x.auth.startsWith(SIGNED_IN), 'the signed-in view');
  assert.equal(v.auth, SIGNED_IN + displayName);
  assert.equal(v.bold, displayName);
  assert.deepEqual(v.authTags, ['B']);
  assert.equal(v.status, NOT_ENABLED);
  assert.equal(v.form, true);
  assert.equal(v.unregister, false);
  assert.equal(v.hostName, 'E2E-PC');
  assert.equal(v.autoStart, true);

  // The host refuses a weak PIN before any request; its text is shown.
  await page.fill('#pin', '111111');
  await page.click('#btn-enable');
  v = await waitForView(page, (x) => x.msg !== '' && x.msg !== ENABLING, 'the refused PIN');
  assert.equal(v.msg, 'PIN 无效: PIN is too easy to guess');
  assert.equal((await registrationState()).challenges, 0);

  // A name typed while refreshes run stays, focused or not.
  const typed = '  Office PC  ';
  await page.click('#hostName');
  await page.fill('#hostName', typed);
  await refreshes(page, 2);
  assert.equal((await view(page)).hostName, typed);
  await page.click('#pin');
  await refreshes(page, 1);
  assert.equal((await view(page)).hostName, typed);

  await page.fill('#pin', PIN);
  await page.click('#btn-enable');
  v = await waitForView(page, (x) => x.msg.startsWith('已启用'), 'the enabled message', 2 * WAIT_MS);
  assert.equal(v.msg, enabledMessage(WEB_CLIENT_URL));
  assert.deepEqual(v.msgTags, []);
  assert.equal(v.pin, '');
  // The cloud checked the signed proof of the signed-in account.
  const registered = await registrationState();
  assert.equal(registered.challenges, 1);
  assert.equal(registered.registrations.length, 1);
  const [{ sub, body, deviceId }] = registered.registrations;
  assert.deepEqual([sub, body.kind, body.name], ['user-w', 'host', 'Office PC']);

  v = await waitForLiveBadge(page, deviceId, true);
  assert.deepEqual(v.statusTags, ['SPAN.badge', 'CODE']);
  assert.equal(v.code, deviceId);
  assert.equal(v.unregister, true);
  assert.equal(v.hostName, 'Office PC'); // the stored name, once the form was sent
  assert.ok(fs.existsSync(host.autostartFile));

  // A page of another origin can neither enable nor unregister: scripts are
  // refused (and cannot read a reply), and so is a form posted from there.
  const foreign = await context.newPage();
  await foreign.goto(`${cloud.origins.http}/elsewhere`);
  const attempts = await foreign.evaluate(async (target) => {
    const body = JSON.stringify({ hostName: 'Evil', pin: '739164', autoStart: false });
    const attempt = (route, init) => fetch(`${target}${route}`, { method: 'POST', ...init })
      .then((r) => `${r.type} ${r.status}`, (e) => e.name);
    return [
      await attempt('/api/enable', { headers: { 'Content-Type': 'application/json' }, body }),
      await attempt('/api/enable', { mode: 'no-cors', body }),
      await attempt('/api/unregister', {}),
      await attempt('/api/unregister', { mode: 'no-cors' }),
    ];
  }, host.origin);
  assert.deepEqual(attempts, ['TypeError', 'opaque 0', 'TypeError', 'opaque 0']);
  await Promise.all([
    foreign.waitForURL(`${host.origin}/api/enable`),
    foreign.evaluate((target) => {
      // The JSON body of a plain-text form: {"hostName":"Evil",...,"x":"="}.
      const form = document.createElement('form');
      form.method = 'POST';
      form.enctype = 'text/plain';
      form.action = `${target}/api/enable`;
      const field = document.createElement('input');
      field.name = '{"hostName":"Evil","pin":"739164","autoStart":false,"x":"';
      field.value = '"}';
      form.appendChild(field);
      document.body.appendChild(form);
      form.submit();
    }, host.origin),
  ]);
  assert.equal(await foreign.evaluate(() => document.body.innerText), 'forbidden');
  await foreign.close();
  assert.equal((await registrationState()).challenges, 1);
  const kept = await hostStatus();
  assert.deepEqual([kept.registered, kept.deviceId, kept.hostName, kept.autoStart], [true, deviceId, 'Office PC', true]);

  // Stop sharing: back to the unregistered view, still signed in.
  await page.click('#btn-unreg');
  v = await waitForView(page, (x) => x.msg === STOPPED && x.status === NOT_ENABLED && !x.unregister,
    'the unregistered view');
  assert.equal(v.form, true);
  assert.equal(v.auth, SIGNED_IN + displayName);
  assert.equal(v.hostName, 'E2E-PC');
  assert.equal(v.autoStart, true);
  assert.equal(fs.existsSync(host.autostartFile), false);
  assert.deepEqual(page.errors, []);
});

test('a registered host without a sign-in shows its badge and form, and stops sharing from the page', async () => {
  const deviceId = 'dev-<b>1</b>&amp;';
  host = await startSetupHost(cloud, { registration: { deviceId, userSub: 'user-r', deviceToken: 'token-r', pin: PIN } });
  const page = await openSetupPage(host.origin);
  let v = await waitForLiveBadge(page, deviceId, false);
  assert.deepEqual(v.statusTags, ['SPAN.badge', 'CODE']);
  assert.equal(v.code, deviceId);
  assert.equal(v.hostName, deviceId); // the test tool names the host after its id
  assert.equal(v.autoStart, false);
  assert.equal(v.form, true);
  assert.equal(v.unregister, true);
  assert.deepEqual(v.authTags, ['BUTTON#btn-sso']);

  await page.click('#btn-unreg');
  v = await waitForView(page, (x) => x.msg === STOPPED && x.status === NOT_ENABLED, 'the unregistered view');
  assert.deepEqual(v.visible, ['H1', 'P', 'status', 'auth-box', 'btn-sso', 'msg']);
  const s = await hostStatus();
  assert.deepEqual([s.registered, s.deviceId, s.pinSet], [false, null, false]);
  assert.deepEqual(page.errors, []);
});

test('framed by another site the page shows nothing and cannot enable or unregister', async () => {
  const deviceId = 'dev-framed';
  host = await startSetupHost(cloud, { registration: { deviceId, userSub: 'user-f', deviceToken: 'token-f', pin: PIN } });
  const cloudPort = new URL(cloud.origins.http).port;
  for (const foreignOrigin of [cloud.origins.http, `http://localhost:${cloudPort}`]) {
    const foreign = await context.newPage();
    await foreign.goto(`${foreignOrigin}/elsewhere`);
    const framed = foreign.waitForResponse((r) => r.url() === `${host.origin}/`);
    await foreign.evaluate((target) => {
      document.body.replaceChildren();
      const frame = document.createElement('iframe');
      frame.src = `${target}/`;
      frame.style = 'position:absolute;left:0;top:0;width:800px;height:600px;border:0';
      document.body.appendChild(frame);
    }, host.origin);
    const reply = await framed;
    // Give the page's first refresh time to run, were it running.
    await new Promise((r) => setTimeout(r, 1500));
    const frame = foreign.frames().find((f) => f !== foreign.mainFrame());
    assert.ok(frame, 'the frame element exists');
    // The refused frame holds the browser's error page, where this runs as in
    // any page: a failed evaluation fails the test.
    const controls = await frame.evaluate(() => document.querySelectorAll('#btn-unreg, #btn-enable, #btn-sso').length);
    assert.equal(controls, 0, foreignOrigin);
    const headers = await reply.allHeaders();
    assert.equal(headers['content-security-policy'], "frame-ancestors 'none'");
    assert.equal(headers['x-frame-options'], 'DENY');
    // Clicks anywhere over the frame reach no control of the page.
    for (let y = 20; y < 600; y += 40) {
      for (let x = 20; x < 800; x += 60) await foreign.mouse.click(x, y);
    }
    await foreign.close();
  }
  const s = await hostStatus();
  assert.deepEqual([s.registered, s.deviceId, s.pinSet], [true, deviceId, true]);
  assert.equal((await cloud.command('registration/state')).challenges, 0);
});

test('requests without an empty line, held open, are answered when the read time ends', async () => {
  host = await startSetupHost(cloud);
  const { port } = new URL(host.origin);
  const READ_TIMEOUT_MS = 10000;
  // Sends `request`, keeps the connection open, and collects the reply.
  const held = (request) => new Promise((resolve, reject) => {
    const started = Date.now();
    const socket = net.connect(Number(port), '127.0.0.1', () => socket.write(request));
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', reject);
    socket.on('close', () => resolve({ reply: Buffer.concat(chunks).toString('utf8'), ms: Date.now() - started }));
  });
  const [bare, lfOnly, idle] = await Promise.all([
    held('GET\r\n'),
    held('GET /api/status HTTP/1.1\nConnection: keep-alive\n\n'),
    held(''),
  ]);
  assert.match(bare.reply, /^HTTP\/1\.1 200 OK\r\nContent-Type: text\/html; charset=utf-8\r\n/);
  assert.ok(bare.reply.includes('<title>Orvix Remote 被控端主机设置</title>'));
  assert.match(lfOnly.reply, /^HTTP\/1\.1 200 OK\r\nContent-Type: application\/json\r\n/);
  assert.equal(idle.reply, '');
  for (const { ms } of [bare, lfOnly, idle]) assert.ok(ms >= READ_TIMEOUT_MS - 500, `answered after ${ms} ms`);
});

test('the page refreshes its status every 4,000 ms', async () => {
  host = await startSetupHost(cloud);
  const page = await context.newPage();
  let statusRequests = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/status')) statusRequests += 1; });
  // The page's timers run on a clock the test moves.
  await page.clock.install();
  await page.clock.pauseAt(new Date('2030-01-01T00:00:00Z'));
  await page.goto(`${host.origin}/`);
  await waitForView(page, (v) => v.status !== LOADING, 'the first refresh');
  assert.equal(statusRequests, 1);
  await page.clock.runFor(3999);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(statusRequests, 1);
  const second = page.waitForResponse((r) => r.url().endsWith('/api/status'));
  await page.clock.runFor(1);
  await second;
  await page.clock.runFor(3999);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(statusRequests, 2);
  const third = page.waitForRequest((r) => r.url().endsWith('/api/status'));
  await page.clock.runFor(1);
  await third;
  assert.equal(statusRequests, 3);
});

test('scripted replies: one status request at a time, missing network states, failures shown as text', async () => {
  host = await startSetupHost(cloud);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  // A registered host before its network service published anything.
  const scripted = { registered: true, deviceId: 'd-1', hostName: 'Scripted', autoStart: true, signedIn: false,
    displayName: null, pinSet: true };
  let statusRequests = 0;
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/status', async (route) => {
    statusRequests += 1;
    if (statusRequests === 1) await held;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(scripted) });
  });
  await page.goto(`${host.origin}/`);
  // The first request is held past a refresh period: no second one starts.
  const REFRESH_PERIOD_MS = 4000;
  await new Promise((r) => setTimeout(r, REFRESH_PERIOD_MS + 2000));
  assert.equal(statusRequests, 1);
  assert.equal((await view(page)).status, LOADING);
  release();
  let v = await waitForView(page, (x) => x.status !== LOADING, 'the held refresh');
  assert.equal(v.status, registeredStatus({ deviceId: 'd-1', signal: 'disconnected', et: 'stopped', autoStart: true }));
  assert.equal(v.form, true);
  assert.equal(v.unregister, true);
  await refreshes(page, 1);

  const requests = [];
  const answer = (replies) => async (route) => {
    const request = route.request();
    requests.push({ path: new URL(request.url()).pathname, body: request.postData(),
      type: request.headers()['content-type'] });
    const reply = replies.shift();
    if (reply === 'abort') await route.abort();
    else await route.fulfill(reply);
  };
  const jsonReply = (status, value) => ({ status, contentType: 'application/json', body: JSON.stringify(value) });
  const markup = '<img src=x onerror="window.injected=1">坏 & <b>b</b>';
  const cases = [
    { button: '#btn-enable', reply: jsonReply(400, { error: markup }), shown: markup },
    { button: '#btn-enable', reply: { status: 502, contentType: 'text/plain', body: 'bad gateway' }, shown: ENABLE_FAILED },
    { button: '#btn-enable', reply: jsonReply(400, {}), shown: ENABLE_FAILED },
    { button: '#btn-enable', reply: 'abort', shown: ENABLE_FAILED },
    { button: '#btn-unreg', reply: jsonReply(500, { error: 'saving host state: <disk> full' }),
      shown: 'saving host state: <disk> full' },
    { button: '#btn-unreg', reply: { status: 500, contentType: 'text/plain', body: 'oops' }, shown: UNREGISTER_FAILED },
    { button: '#btn-unreg', reply: 'abort', shown: UNREGISTER_FAILED },
    { button: '#btn-unreg', reply: jsonReply(200, { ok: true }), shown: STOPPED },
  ];
  const enableReplies = cases.filter((c) => c.button === '#btn-enable').map((c) => c.reply);
  const unregisterReplies = cases.filter((c) => c.button === '#btn-unreg').map((c) => c.reply);
  await page.route('**/api/enable', answer(enableReplies));
  await page.route('**/api/unregister', answer(unregisterReplies));
  for (const c of cases) {
    await page.evaluate(() => { document.getElementById('msg').textContent = ''; });
    await page.click(c.button);
    v = await waitForView(page, (x) => x.msg !== '' && x.msg !== ENABLING, `the reply shown for ${JSON.stringify(c)}`);
    assert.equal(v.msg, c.shown);
    assert.deepEqual(v.msgTags, []);
  }
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.deepEqual(requests[0], { path: '/api/enable', body: '{"hostName":"Scripted","pin":"","autoStart":true}',
    type: 'application/json' });
  assert.deepEqual(requests.at(-1), { path: '/api/unregister', body: null, type: undefined });
  assert.deepEqual(page.errors, []);
});
