// The setup wizard's sign-in in Chromium against the host binary: the setup
// page's origin asks for the sign-in address, the browser goes through the development cloud's authorize
// page and comes back to the callback, which exchanges the code (PKCE and a
// DPoP proof that the cloud checks with node's own crypto) and ends signed in.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startDevCloud } from './lib/devcloud.mjs';
import { launchBrowser } from './lib/rig.mjs';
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

    const after = await status();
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

test('a page of another origin is refused by the setup server', async () => {
  const server = await startSetupHost(cloud);
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    const page = await context.newPage();
    await page.goto(`${cloud.origins.http}/elsewhere`);
    // A script there cannot start a sign-in: the server refuses its origin
    // (and sends no CORS header, so the page could not read an answer anyway).
    const started = await page.evaluate((target) => fetch(`${target}/auth/start`)
      .then((r) => r.status, (e) => String(e)), server.origin);
    assert.match(String(started), /TypeError/);
    const direct = await fetch(`${server.origin}/auth/start`, { headers: { Origin: cloud.origins.http } });
    assert.equal(direct.status, 403);
    // A form posted from there: the browser names its origin, the server refuses.
    await Promise.all([
      page.waitForURL(`${server.origin}/api/unregister`),
      page.evaluate((target) => {
        const form = document.createElement('form');
        form.method = 'POST';
        form.action = `${target}/api/unregister`;
        document.body.appendChild(form);
        form.submit();
      }, server.origin),
    ]);
    assert.equal(await page.evaluate(() => document.body.innerText), 'forbidden');
  } finally {
    await context.close();
    assert.equal(await server.stop(), 'SIGTERM');
  }
});
