// The setup wizard's sign-in in Chromium against the host binary: the setup
// page's origin asks for the sign-in address, the browser goes through the development cloud's authorize
// page and comes back to the callback, which exchanges the code (PKCE and a
// DPoP proof that the cloud checks with node's own crypto) and ends signed in;
// also with the authorize page on another site, and unharmed by what pages of
// another site or port make the browser send to the setup server.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';

import { startDevCloud } from './lib/devcloud.mjs';
import { test } from './lib/limited_test.mjs';
import { launchBrowser, until } from './lib/rig.mjs';
import { startSetupHost } from './lib/setup_host.mjs';

let browser;
let cloud;

before(async () => {
  cloud = await startDevCloud();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await cloud?.stop();
});

test('sign-in from the setup page through the authorize page ends signed in', async () => {
  await cloud.command('signin/set', { user: { sub: 'user-7', name: '测试用户' }, requireNonce: true });
  const server = await startSetupHost(cloud);
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    const status = () => page.evaluate(() => fetch('/api/status').then((r) => r.json()));
    assert.equal((await status()).signedIn, false);

    const { url } = await page.evaluate(() => fetch('/auth/start').then((r) => r.json()));
    assert.ok(url.startsWith(`${cloud.origins.https}/oauth/authorize?`), url);
    // Authorize, the redirect to the callback, and the refresh back home.
    const callback = page.waitForRequest((r) => r.url().startsWith(`${server.origin}/callback?`));
    await page.goto(url);
    await page.waitForURL(`${server.origin}/`);

    const after = await signedInStatus(server);
    assert.equal(after.signedIn, true);
    assert.equal(after.displayName, '测试用户');
    assert.equal(after.registered, false);
    assert.equal(after.hostName, 'E2E-PC');

    const state = await cloud.command('signin/state');
    assert.deepEqual(state.refusals, ['nonce required']);  // the one nonce round
    assert.equal(state.issued, 1);

    assert.equal((await cloud.records('/oauth/token')).length, 2);

    // The callback address works once: opened again, it is refused.
    const again = await page.goto((await callback).url());
    assert.equal(again.status(), 400);
    assert.equal(await page.evaluate(() => document.body.innerText), '登录校验失败，请重试');
    assert.equal((await cloud.records('/oauth/token')).length, 2);
    assert.equal((await status()).signedIn, true);
  } finally {
    await context.close();
    assert.equal(await server.stop(), 'SIGTERM');
  }
});

// The host's status once it reports a sign-in (asked from here, not from the
// page, which may be between the callback and its refresh back home).
async function signedInStatus(server) {
  let status;
  await until(async () => {
    status = await (await fetch(`${server.origin}/api/status`)).json();
    return status.signedIn;
  }, { what: 'the signed-in status' });
  return status;
}

// What a page of another site (or another port of the same address) can
// make the browser send to the setup server without any script reading a
// reply: an image, a no-cors fetch, forms, and top-level navigations. The
// browser adds no Origin to most of them, only Sec-Fetch-Site.
async function attackFrom(page, target) {
  await page.evaluate(async (base) => {
    const image = new Image();
    const loaded = new Promise((resolve) => { image.onload = resolve; image.onerror = resolve; });
    image.src = `${base}/auth/start?img`;
    await loaded;
    await fetch(`${base}/auth/start`, { mode: 'no-cors', credentials: 'include' }).catch(() => {});
    await fetch(`${base}/api/unregister`, { method: 'POST', mode: 'no-cors' }).catch(() => {});
  }, target);
  const forbiddenNavigation = async (start) => {
    await Promise.all([page.waitForURL((url) => url.href.startsWith(`${target}/`)), start()]);
    const text = await page.evaluate(() => document.body.innerText);
    await page.goBack();
    return text;
  };
  const pages = [
    // A link followed (or a script setting location) to the sign-in start.
    await forbiddenNavigation(() => page.evaluate((base) => { window.location.href = `${base}/auth/start`; }, target)),
    // A plain GET form to it.
    await forbiddenNavigation(() => page.evaluate((base) => {
      const form = document.createElement('form');
      form.method = 'GET';
      form.action = `${base}/auth/start`;
      document.body.appendChild(form);
      form.submit();
    }, target)),
    // A form posted to an action: the browser names its origin.
    await forbiddenNavigation(() => page.evaluate((base) => {
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = `${base}/api/unregister`;
      document.body.appendChild(form);
      form.submit();
    }, target)),
  ];
  return pages;
}

test('pages of another site or port cannot touch a sign-in in progress', async () => {
  await cloud.reset();
  const server = await startSetupHost(cloud);
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    const { url } = await page.evaluate(() => fetch('/auth/start').then((r) => r.json()));

    // Another port of the same address (same-site), then another site.
    const cloudPort = new URL(cloud.origins.http).port;
    for (const foreignOrigin of [cloud.origins.http, `http://localhost:${cloudPort}`]) {
      const foreign = await context.newPage();
      await foreign.goto(`${foreignOrigin}/elsewhere`);
      assert.deepEqual(await attackFrom(foreign, server.origin), ['forbidden', 'forbidden', 'forbidden'], foreignOrigin);
      await foreign.close();
    }
    // Had any of them reached the sign-in start, it would have replaced the
    // state and the sign-in below would come back refused.
    await page.goto(url);
    assert.equal((await signedInStatus(server)).signedIn, true);
    assert.equal((await cloud.records('/oauth/token')).length, 1);
    // Scripts there cannot read an answer either, and an Origin of theirs
    // is refused outright.
    const direct = await fetch(`${server.origin}/auth/start`, { headers: { Origin: cloud.origins.http } });
    assert.equal(direct.status, 403);
  } finally {
    await context.close();
    assert.equal(await server.stop(), 'SIGTERM');
  }
});

test('the sign-in completes when the authorize page is on another site', async () => {
  await cloud.reset();
  await cloud.command('signin/set', { user: { sub: 'user-9', name: 'Elsewhere' } });
  const signIn = cloud.origins.httpsLocalhost;
  const server = await startSetupHost(cloud, { env: { ZENTRA_SIGN_IN_URL: signIn } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    const callback = page.waitForResponse((r) => r.url().startsWith(`${server.origin}/callback?`));
    await page.click('#btn-sso');
    const answered = await callback;
    assert.equal(answered.status(), 200);
    // The browser marked the callback as coming from another site.
    assert.equal((await answered.request().allHeaders())['sec-fetch-site'], 'cross-site');
    const status = await signedInStatus(server);
    assert.deepEqual([status.signedIn, status.displayName], [true, 'Elsewhere']);
    const [authorize] = await cloud.records('/oauth/authorize');
    assert.ok(authorize, 'the browser went to the authorize page');
  } finally {
    await context.close();
    assert.equal(await server.stop(), 'SIGTERM');
  }
});
