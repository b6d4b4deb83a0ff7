// The local development cloud (tests/tools/devcloud) for a browser test:
// started in a fresh folder (its own test CA), ended with the test.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const server = path.resolve(here, '..', '..', 'tools', 'devcloud', 'server.mjs');

export async function startDevCloud() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zentra-devcloud-'));
  const child = spawn(process.execPath, [server, '--dir', dir, '--exit-with-parent'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stderr.on('data', (chunk) => process.stderr.write(`devcloud: ${chunk}`));
  const lines = readline.createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => { throw new Error(`devcloud ended with ${code}`); }),
  ]);
  const start = JSON.parse(first);
  const control = async (method, target, body) => {
    const res = await fetch(`${start.origins.control}${target}`, {
      method, body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`devcloud control ${target}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  return {
    origins: start.origins,
    caFile: start.caFile,
    command: (name, input = {}) => control('POST', `/control/module/${name}`, input),
    records: (p) => control('GET', `/control/records${p ? `?path=${p}` : ''}`),
    // Queues an answer for `method` `path` (see the cloud's README), given
    // as the arguments or as one rule {method, path, times?, response}.
    script: (method, target, response, times) => control('POST', '/control/script',
      typeof method === 'object' ? method
        : { method, path: target, response, ...(times === undefined ? {} : { times }) }),
    reset: () => control('POST', '/control/reset', {}),
    async stop() {
      child.kill('SIGTERM');
      await once(child, 'exit');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
