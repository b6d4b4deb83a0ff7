// The setup wizard's sign-in in Chromium against the host binary: the setup
// page's origin asks for the sign-in address, the browser goes through the development cloud's authorize
// page and comes back to the callback, which exchanges the code (PKCE and a
// DPoP proof that the cloud checks with node's own crypto) and ends signed in.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startDevCloud } from './lib/devcloud.mjs';
import { buildDir, launchBrowser, until } from './lib/rig.mjs';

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

// The host binary of the install folder with private per-user folders, in
// background mode (no browser of its own); its setup origin comes from the
// "setup wizard listening" line of its log.
async function startHost() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zentra-setup-'));
  const runtimeDir = path.join(home, 'run');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  const child = spawn(path.join(buildDir(), 'install', 'zentra-host.exe'), ['--background'], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: {
      PATH: process.env.PATH,
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '',
      HOME: home,
      LOCALAPPDATA: path.join(home, 'local'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_RUNTIME_DIR: runtimeDir,
      COMPUTERNAME: 'E2E-PC',
      ZENTRA_SIGN_IN_URL: cloud.origins.https,
      ZENTRA_API_URL: cloud.origins.https,
      ZENTRA_SIGN_IN_CLIENT_ID: 'orvix-core-setup-wizard',
      ZENTRA_RELEASE_URL: `${cloud.origins.https}/v1/apps/orvix-remote`,
      SSL_CERT_FILE: cloud.caFile,
    },
  });
  child.stderr.on('data', (chunk) => process.stderr.write(`zentra-host: ${chunk}`));
  const exited = once(child, 'exit');
  const log = path.join(home, 'local', 'OrvixRemote', 'host-plugin', 'host-plugin.log');
  const port = await until(() => {
    const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
    return /setup wizard listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(text)?.[1];
  }, { what: 'the setup listener' });
  return {
    origin: `http://127.0.0.1:${port}`,
    async stop() {
      // The host has no stop handling of its own: it is ended from outside.
      child.kill('SIGTERM');
      const [code, signal] = await exited;
      fs.rmSync(home, { recursive: true, force: true });
      return signal ?? code;
    },
  };
}

test('sign-in from the setup page through the authorize page ends signed in', async () => {
  await cloud.command('signin/set', { user: { sub: 'user-7', name: '测试用户' }, requireNonce: true });
  const server = await startHost();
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
  const server = await startHost();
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
