#!/usr/bin/env node
// The local development cloud: a stand-in for the account API, signalling,
// sign-in and release servers, for tests and for trying the host on one
// machine. Every module in ./modules is loaded. The first line on standard
// output is one JSON object with the ports, the origins and the CA file.
//
//   node server.mjs [--dir DIR] [--https-port N] [--http-port N]
//                   [--control-port N] [--exit-with-parent]
import { readdirSync } from 'node:fs';
import { homedir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { ensureCertificates } from './certs.mjs';
import { Cloud } from './core.mjs';
import { requireInstalledPackages } from './dependencies.mjs';

const PARENT_POLL_MS = 500;

function usage(text) {
  process.stderr.write(`devcloud: ${text}\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const dataHome = process.env.XDG_DATA_HOME || join(homedir(), '.local', 'share');
  const options = { dir: join(dataHome, 'zentra-devcloud'), httpsPort: 0, httpPort: 0, controlPort: 0, exitWithParent: false };
  const ports = { '--https-port': 'httpsPort', '--http-port': 'httpPort', '--control-port': 'controlPort' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--exit-with-parent') {
      options.exitWithParent = true;
    } else if (arg === '--dir' || arg in ports) {
      const value = argv[++i];
      if (value === undefined) usage(`${arg} needs a value`);
      if (arg === '--dir') {
        options.dir = value;
      } else {
        const port = Number(value);
        if (!Number.isInteger(port) || port < 0 || port > 65535) usage(`bad port ${value}`);
        options[ports[arg]] = port;
      }
    } else {
      usage(`unknown argument ${arg}`);
    }
  }
  return options;
}

async function loadModules(cloud) {
  const folder = join(dirname(fileURLToPath(import.meta.url)), 'modules');
  const names = readdirSync(folder).filter((f) => f.endsWith('.mjs')).sort();
  for (const file of names) {
    const module = await import(pathToFileURL(join(folder, file)).href);
    if (typeof module.register !== 'function') throw new Error(`module ${file} has no register()`);
    await module.register(cloud);
  }
  return names;
}

requireInstalledPackages('devcloud');
const options = parseArgs(process.argv.slice(2));
const cloud = new Cloud(ensureCertificates(options.dir));
const modules = await loadModules(cloud);
const started = await cloud.start(options);
process.stdout.write(JSON.stringify({ ...started, modules }) + '\n');

if (options.exitWithParent) {
  // A test that dies without stopping the cloud must not leave it running.
  const parent = process.ppid;
  setInterval(() => {
    if (process.ppid !== parent) process.exit(0);
  }, PARENT_POLL_MS).unref();
}
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => cloud.close().then(() => process.exit(0)));
}
