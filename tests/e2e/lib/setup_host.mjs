// The host binary of the install folder for the setup wizard's browser tests:
// private per-user folders, background mode (no browser of its own), every
// service address pointing at the development cloud. Its setup origin comes
// from the "setup wizard listening" line of its log.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { buildDir, tool, until } from './rig.mjs';

const STOP_GRACE_MS = 10000;

// The data folder the host uses under a LOCALAPPDATA folder.
function dataDirOf(localAppData) {
  return path.join(localAppData, 'OrvixRemote', 'host-plugin');
}

async function run(file, args) {
  const child = spawn(file, args, { stdio: ['ignore', 'inherit', 'inherit'] });
  const [code] = await once(child, 'exit');
  if (code !== 0) throw new Error(`${path.basename(file)} ended with ${code}`);
}

// Starts the host. `registration` = {deviceId, userSub, deviceToken, pin}
// writes a registered host state (on the cloud's account API) first; `env`
// adds or replaces variables of the host's environment.
export async function startSetupHost(cloud, { registration, env = {} } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zentra-setup-'));
  const runtimeDir = path.join(home, 'run');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  const localAppData = path.join(home, 'local');
  const dataDir = dataDirOf(localAppData);
  if (registration) {
    fs.mkdirSync(dataDir, { recursive: true });
    await run(tool('write_host_state'), [dataDir, cloud.origins.https, registration.deviceId,
      registration.userSub, registration.deviceToken, '', registration.pin]);
  }
  const child = spawn(path.join(buildDir(), 'install', 'zentra-host.exe'), ['--background'], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: {
      PATH: process.env.PATH,
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '',
      HOME: home,
      LOCALAPPDATA: localAppData,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_RUNTIME_DIR: runtimeDir,
      COMPUTERNAME: 'E2E-PC',
      ZENTRA_SIGN_IN_URL: cloud.origins.https,
      ZENTRA_API_URL: cloud.origins.https,
      ZENTRA_SIGN_IN_CLIENT_ID: 'orvix-core-setup-wizard',
      ZENTRA_RELEASE_URL: `${cloud.origins.https}/v1/apps/orvix-remote`,
      SSL_CERT_FILE: cloud.caFile,
      ...env,
    },
  });
  child.stderr.on('data', (chunk) => process.stderr.write(`zentra-host: ${chunk}`));
  const exited = once(child, 'exit');
  const log = path.join(dataDir, 'host-plugin.log');
  const port = await until(() => {
    const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
    return /setup wizard listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(text)?.[1];
  }, { what: 'the setup listener' });
  return {
    origin: `http://127.0.0.1:${port}`,
    dataDir,
    autostartFile: path.join(home, 'config', 'autostart', 'OrvixRemoteHostPlugin.desktop'),
    async stop() {
      // The host has no stop handling of its own: it is ended from outside.
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_GRACE_MS);
      const [code, signal] = await exited;
      clearTimeout(timer);
      fs.rmSync(home, { recursive: true, force: true });
      return signal ?? code;
    },
  };
}
