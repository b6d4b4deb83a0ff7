// The run command's launcher (tests/tools/devrun) for the whole-road test:
// the development cloud and the host of the built install folder, reporting
// as JSON lines; started in a given dev folder and stopped like a user would.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { buildDir, lineEvents } from './rig.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const launcher = path.resolve(here, '..', '..', 'tools', 'devrun', 'devrun.mjs');
const STOP_LIMIT_MS = 20000;

export class DevRun {
  static async start(devDir) {
    const child = spawn(process.execPath, [launcher, '--json', '--dev-dir', devDir,
      '--install', path.join(buildDir(), 'install'), '--tools', path.join(buildDir(), 'tests', 'tools')],
    { stdio: ['ignore', 'pipe', 'pipe'] });
    const run = new DevRun(child);
    run.ready = await run.out.waitFor((e) => e.event === 'ready', { timeoutMs: 30000, what: 'the run to be ready' });
    return run;
  }

  constructor(child) {
    this.child = child;
    this.out = lineEvents(child, 'devrun');
    this.exited = once(child, 'exit');
  }

  get setup() { return this.ready.setup; }
  get hostPid() { return this.ready.hostPid; }
  get origins() { return this.ready.origins; }

  // A control command of the development cloud.
  async command(name, input = {}) {
    const res = await fetch(`${this.origins.control}/control/module/${name}`, { method: 'POST', body: JSON.stringify(input) });
    if (!res.ok) throw new Error(`devcloud ${name}: ${res.status} ${await res.text()}`);
    return res.json();
  }

  async control(method, target, body) {
    const res = await fetch(`${this.origins.control}${target}`,
      { method, body: body === undefined ? undefined : JSON.stringify(body) });
    if (!res.ok) throw new Error(`devcloud ${target}: ${res.status} ${await res.text()}`);
    return res.json();
  }

  records(p) {
    return this.control('GET', `/control/records${p ? `?path=${p}` : ''}`);
  }

  async status() {
    try {
      return await (await fetch(`${this.setup}/api/status`)).json();
    } catch (e) {
      throw new Error(`GET ${this.setup}/api/status: ${e.message} (${e.cause?.message ?? 'no cause'})`);
    }
  }

  // Ends the run as Ctrl-C does; resolves with the launcher's last report
  // and its exit code.
  async interrupt(signal = 'SIGINT') {
    this.child.kill(signal);
    return this.ended();
  }

  async ended() {
    const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_LIMIT_MS);
    const [code] = await this.exited;
    clearTimeout(timer);
    return { code, stopped: this.out.events.find((e) => e.event === 'stopped') };
  }
}
