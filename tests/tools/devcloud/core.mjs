// The development cloud's core: the listeners (HTTPS with the test CA's
// certificate, plain HTTP, and two HTTPS listeners whose certificates must be
// refused: one for another name, one untrusted), the recording of every
// request, the scripted answers, the routes and upgrade hooks that modules
// register, and the control API on its own port. See README.md.
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import https from 'node:https';

const MAX_BODY = 16 * 1024 * 1024;

export function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(new Error('request body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function pairs(rawHeaders) {
  const out = [];
  for (let i = 0; i < rawHeaders.length; i += 2) out.push([rawHeaders[i], rawHeaders[i + 1]]);
  return out;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length, ...headers });
  res.end(body);
}

export class Cloud {
  constructor(certs) {
    this.certs = certs;
    this.routes = new Map(); // "METHOD /path" -> handler
    this.prefixRoutes = []; // [method, prefix, handler]
    this.upgrades = new Map(); // "/path" -> handler
    this.controls = new Map(); // "module/command" -> handler
    this.resets = [];
    this.scripts = new Map(); // "METHOD /path" -> [script]
    this.records = [];
    this.seq = 0;
    this.sockets = new Set();
    this.servers = {};
    this.origins = {};
  }

  // --- the module interface -------------------------------------------

  route(method, path, handler) {
    const key = `${method} ${path}`;
    if (this.routes.has(key)) throw new Error(`route registered twice: ${key}`);
    this.routes.set(key, handler);
  }

  routePrefix(method, prefix, handler) {
    this.prefixRoutes.push([method, prefix, handler]);
  }

  upgrade(path, handler) {
    if (this.upgrades.has(path)) throw new Error(`upgrade registered twice: ${path}`);
    this.upgrades.set(path, handler);
  }

  control(name, handler) {
    if (this.controls.has(name)) throw new Error(`control registered twice: ${name}`);
    this.controls.set(name, handler);
  }

  onReset(handler) {
    this.resets.push(handler);
  }

  // --- requests ---------------------------------------------------------

  record(listener, req, body) {
    const entry = {
      seq: ++this.seq,
      listener,
      method: req.method,
      path: req.url,
      httpVersion: req.httpVersion,
      headers: pairs(req.rawHeaders),
      bodyBase64: body.toString('base64'),
    };
    this.records.push(entry);
    return entry;
  }

  takeScript(method, path) {
    const list = this.scripts.get(`${method} ${path}`);
    if (!list || list.length === 0) return undefined;
    const script = list[0];
    if (script.times !== undefined && --script.times <= 0) list.shift();
    return script.response;
  }

  findRoute(method, path) {
    const exact = this.routes.get(`${method} ${path}`);
    if (exact) return exact;
    const prefixed = this.prefixRoutes.find(([m, p]) => m === method && path.startsWith(p));
    return prefixed?.[2];
  }

  async playScript(res, response) {
    if (response.hang) return; // never answers; the socket stays open
    if (response.delayMs) await sleep(response.delayMs);
    const body = response.bodyBase64 !== undefined
      ? Buffer.from(response.bodyBase64, 'base64')
      : Buffer.from(response.body ?? '');
    const headers = response.headers ?? [];
    const named = (n) => headers.some(([k]) => k.toLowerCase() === n);
    const flat = headers.flat();
    if (!named('content-length') && !named('transfer-encoding')) {
      flat.push('Content-Length', String(body.length));
    }
    res.sendDate = false;
    res.writeHead(response.status ?? 200, flat);
    if (response.stallAfterBytes !== undefined) {
      res.write(body.subarray(0, response.stallAfterBytes));
      return; // the rest never comes
    }
    res.end(body);
  }

  async handle(listener, req, res) {
    let body;
    try {
      body = await readBody(req);
    } catch {
      return;
    }
    const entry = this.record(listener, req, body);
    const url = new URL(req.url, 'http://placeholder');
    const scripted = this.takeScript(req.method, url.pathname);
    if (scripted) return this.playScript(res, scripted);
    const handler = this.findRoute(req.method, url.pathname);
    if (!handler) {
      return sendJson(res, 404, { error: 'not_found', message: `no route for ${req.method} ${url.pathname}` });
    }
    try {
      await handler(req, res, { body, url, listener, record: entry, cloud: this });
    } catch (e) {
      if (!res.headersSent) sendJson(res, 500, { error: 'internal', message: String(e?.message ?? e) });
      else res.destroy();
    }
  }

  handleUpgrade(listener, req, socket, head) {
    this.record(listener, req, Buffer.alloc(0));
    const url = new URL(req.url, 'http://placeholder');
    const scripted = this.takeScript(req.method, url.pathname);
    const handler = this.upgrades.get(url.pathname);
    if (scripted || !handler) {
      const status = scripted?.status ?? 404;
      const body = Buffer.from(scripted?.body ?? '');
      socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? ''}\r\n` +
        `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`);
      return;
    }
    handler(req, socket, head, { url, listener, cloud: this });
  }

  // --- control API -------------------------------------------------------

  reset() {
    this.scripts.clear();
    this.records = [];
    for (const r of this.resets) r();
  }

  async handleControl(req, res) {
    let input = {};
    try {
      const raw = await readBody(req);
      if (raw.length) input = JSON.parse(raw.toString('utf8'));
    } catch (e) {
      return sendJson(res, 400, { error: String(e?.message ?? e) });
    }
    const url = new URL(req.url, 'http://placeholder');
    const path = url.pathname;
    try {
      if (req.method === 'GET' && path === '/control/records') {
        const only = url.searchParams.get('path');
        return sendJson(res, 200, this.records.filter((r) => !only || r.path.split('?')[0] === only));
      }
      if (req.method === 'POST' && path === '/control/script') {
        const key = `${input.method ?? 'GET'} ${input.path}`;
        if (!this.scripts.has(key)) this.scripts.set(key, []);
        this.scripts.get(key).push({ times: input.times, response: input.response ?? {} });
        return sendJson(res, 200, { ok: true });
      }
      if (req.method === 'POST' && path === '/control/reset') {
        this.reset();
        return sendJson(res, 200, { ok: true });
      }
      if (req.method === 'GET' && path === '/control/origins') {
        return sendJson(res, 200, this.origins);
      }
      if (req.method === 'POST' && path === '/control/shutdown') {
        sendJson(res, 200, { ok: true });
        setImmediate(() => this.close().then(() => process.exit(0)));
        return;
      }
      const name = path.startsWith('/control/module/') ? path.slice('/control/module/'.length) : null;
      const handler = name && this.controls.get(name);
      if (req.method === 'POST' && handler) {
        return sendJson(res, 200, (await handler(input, this)) ?? { ok: true });
      }
      return sendJson(res, 404, { error: `no control ${req.method} ${path}` });
    } catch (e) {
      return sendJson(res, 500, { error: String(e?.message ?? e) });
    }
  }

  // --- listeners ---------------------------------------------------------

  track(server) {
    server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
    server.on('tlsClientError', () => {}); // refused handshakes are the test's business
    server.on('clientError', (_err, socket) => socket.destroy());
    return server;
  }

  listen(server, port) {
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => resolve(server.address().port));
    });
  }

  // Starts every listener; ports of 0 are chosen by the system.
  async start({ httpsPort = 0, httpPort = 0, controlPort = 0 } = {}) {
    const serve = (listener) => (req, res) => this.handle(listener, req, res);
    const upgrade = (listener) => (req, socket, head) => this.handleUpgrade(listener, req, socket, head);
    const make = (listener, tls) => {
      const server = tls ? https.createServer(tls, serve(listener)) : http.createServer(serve(listener));
      server.on('upgrade', upgrade(listener));
      return this.track(server);
    };
    this.servers.https = make('https', this.certs.server);
    this.servers.http = make('http', null);
    this.servers.httpsWrongName = make('https-wrong-name', this.certs.wrongName);
    this.servers.httpsUntrusted = make('https-untrusted', this.certs.untrusted);
    this.servers.control = this.track(http.createServer((req, res) => this.handleControl(req, res)));

    const ports = {
      https: await this.listen(this.servers.https, httpsPort),
      http: await this.listen(this.servers.http, httpPort),
      httpsWrongName: await this.listen(this.servers.httpsWrongName, 0),
      httpsUntrusted: await this.listen(this.servers.httpsUntrusted, 0),
      control: await this.listen(this.servers.control, controlPort),
    };
    this.origins = {
      https: `https://127.0.0.1:${ports.https}`,
      httpsLocalhost: `https://localhost:${ports.https}`,
      http: `http://127.0.0.1:${ports.http}`,
      httpsWrongName: `https://127.0.0.1:${ports.httpsWrongName}`,
      httpsUntrusted: `https://127.0.0.1:${ports.httpsUntrusted}`,
      control: `http://127.0.0.1:${ports.control}`,
    };
    return { ...ports, caFile: this.certs.caFile, origins: this.origins };
  }

  async close() {
    for (const socket of this.sockets) socket.destroy();
    await Promise.all(Object.values(this.servers).map((s) => new Promise((r) => s.close(r))));
  }
}

export function randomToken(bytes = 18) {
  return randomBytes(bytes).toString('base64url');
}
