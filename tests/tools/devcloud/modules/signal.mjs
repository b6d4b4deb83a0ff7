// The signalling service: a WebSocket at /v1/signal on every listener of the
// cloud, reached with a ticket from the account module's POST
// /v1/signal/ticket. Tests drive it through control commands:
//   signal/configure {welcome, conn, requireTicket}  how new connections start
//   signal/send {conn, frames: [...]}  frames to a connection (default: the newest):
//       {text}, {binaryBase64}, {pingBase64}, {close: {code, reason}} ({} for an
//       empty Close frame), {rawBase64} (bytes outside any frame), {drop: true}
//   signal/events {}  what the connections received and how they ended, and
//       when each open one was opened (openedAt: milliseconds since the epoch)
//   signal/wait {kind, count, conn, timeoutMs}  the events, once `count` events
//       of `kind` ("open", "text", "binary", "pong", "close") have been seen
//   signal/invite {conn, from, session, data, timeoutMs}  plays a viewer's
//       invitation: sends {"type":"invite", from, session, data} to a
//       connection (default: the newest open one) and answers {reply} with the
//       host's reply of that session (parsed), or {reply: null} when none came
//       in time
// The same invitation is open to pages: POST /v1/dev/invite with the "data"
// object as body answers the host's reply (503 without a host connection,
// 504 when the host does not answer in time), so the development viewer page
// on the cloud's own origin can start a browser session.
// An upgrade is refused with 401 when its ticket was not handed out (unless
// requireTicket is false); the core's scripts refuse it with any status.
import http from 'node:http';
import { WebSocketServer } from 'ws';

import { randomToken, sendJson } from '../core.mjs';

const DEFAULT_WAIT_MS = 10_000;
// A browser invitation makes the host set up a whole WebRTC session first.
const INVITE_WAIT_MS = 30_000;
const INVITE_PATH = '/v1/dev/invite';
// Who invitations come from: tests' viewer, the development viewer page.
const TEST_VIEWER_ID = 'viewer-1';
const DEV_VIEWER_ID = 'dev-viewer';
// The host's own limit is 1 MiB; the server accepts more so tests can cross it.
const MAX_PAYLOAD = 8 * 1024 * 1024;

function initialState() {
  return {
    welcome: true,
    conn: null, // null: "conn-{n}"
    requireTicket: true,
    connections: [], // {index, ws, open}
    events: [],
    waiters: [],
    invites: new Map(), // session -> resolve(reply or null)
    invited: 0,
  };
}

function refuse(socket, status) {
  socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? ''}\r\n` +
    'Content-Length: 0\r\nConnection: close\r\n\r\n');
}

export function register(cloud) {
  let state = initialState();
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: MAX_PAYLOAD });

  const countOf = (kind, conn) =>
    state.events.filter((e) => e.kind === kind && (conn === undefined || e.conn === conn)).length;

  const record = (event) => {
    state.events.push(event);
    const still = [];
    for (const waiter of state.waiters) {
      if (countOf(waiter.kind, waiter.conn) >= waiter.count) waiter.resolve(true);
      else still.push(waiter);
    }
    state.waiters = still;
  };

  // A host's reply to an invitation settles the invitation of its session.
  const settleInvite = (text) => {
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      return;
    }
    const settle = reply && typeof reply.session === 'string' && state.invites.get(reply.session);
    if (settle) settle(reply);
  };

  cloud.onReset(() => {
    for (const c of state.connections) c.ws.terminate();
    for (const waiter of state.waiters) waiter.resolve(false);
    for (const settle of state.invites.values()) settle(null);
    state = initialState();
  });

  cloud.upgrade('/v1/signal', (req, socket, head, { url }) => {
    const ticket = url.searchParams.get('ticket') ?? '';
    if (state.requireTicket && !cloud.account?.takeTicket(ticket)) return refuse(socket, 401);
    wss.handleUpgrade(req, socket, head, (ws) => {
      const connection = { index: state.connections.length, ws, open: true, openedAt: Date.now() };
      state.connections.push(connection);
      const conn = connection.index;
      record({ conn, kind: 'open', path: req.url });
      ws.on('message', (data, isBinary) => {
        if (isBinary) record({ conn, kind: 'binary', dataBase64: Buffer.from(data).toString('base64') });
        else {
          const text = data.toString('utf8');
          record({ conn, kind: 'text', text });
          settleInvite(text);
        }
      });
      ws.on('pong', (data) => record({ conn, kind: 'pong', dataBase64: data.toString('base64') }));
      // 1005: a Close frame without status code; 1006: no Close frame at all.
      ws.on('close', (code, reason) => {
        connection.open = false;
        record({ conn, kind: 'close', code, reason: reason.toString('utf8') });
      });
      ws.on('error', () => {});
      if (state.welcome) ws.send(JSON.stringify({ type: 'welcome', conn: state.conn ?? `conn-${conn}` }));
    });
  });

  cloud.control('signal/configure', (input) => {
    for (const key of ['welcome', 'conn', 'requireTicket']) {
      if (key in input) state[key] = input[key];
    }
    return { ok: true };
  });

  cloud.control('signal/send', (input) => {
    const connection = input.conn === undefined ? state.connections.at(-1) : state.connections[input.conn];
    if (!connection || !connection.open) throw new Error('no open signalling connection');
    const { ws } = connection;
    for (const frame of input.frames ?? []) {
      if ('text' in frame) ws.send(frame.text, { binary: false });
      else if ('binaryBase64' in frame) ws.send(Buffer.from(frame.binaryBase64, 'base64'), { binary: true });
      else if ('pingBase64' in frame) ws.ping(Buffer.from(frame.pingBase64, 'base64'));
      else if ('close' in frame) ws.close(frame.close.code, frame.close.reason);
      else if ('rawBase64' in frame) ws._socket.write(Buffer.from(frame.rawBase64, 'base64'));
      else if (frame.drop) ws.terminate();
      else throw new Error(`unknown frame ${JSON.stringify(frame)}`);
    }
    return { ok: true };
  });

  // Sends one invitation and waits for its reply: the reply, or null when the
  // time is up or the cloud was reset. Throws when no host is connected.
  const invite = async ({ conn, data = {}, from, session = randomToken(), timeoutMs }) => {
    const connection = conn === undefined
      ? state.connections.findLast((c) => c.open)
      : state.connections[conn];
    if (!connection || !connection.open) throw new Error('no open signalling connection');
    const fromConn = `viewer-conn-${++state.invited}`;
    const invites = state.invites;
    const reply = new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), timeoutMs);
      invites.set(session, (value) => {
        clearTimeout(timer);
        resolve(value);
      });
    });
    connection.ws.send(JSON.stringify({ type: 'invite', from, fromConn, fromName: 'Development viewer', session, data }));
    try {
      return await reply;
    } finally {
      invites.delete(session);
    }
  };

  cloud.control('signal/invite', async (input) => ({
    reply: await invite({ from: TEST_VIEWER_ID, timeoutMs: DEFAULT_WAIT_MS, ...input }),
  }));

  cloud.route('POST', INVITE_PATH, async (req, res, { body }) => {
    let data;
    try {
      data = JSON.parse(body.toString('utf8'));
    } catch {
      return sendJson(res, 400, { error: 'bad_request', message: 'the body is not JSON' });
    }
    let reply;
    try {
      reply = await invite({ data, from: DEV_VIEWER_ID, timeoutMs: INVITE_WAIT_MS });
    } catch (e) {
      return sendJson(res, 503, { error: 'host_offline', message: e.message });
    }
    if (!reply) return sendJson(res, 504, { error: 'no_reply', message: 'the host did not answer the invitation' });
    sendJson(res, 200, reply);
  });

  const snapshot = () => ({
    events: state.events,
    connections: state.connections.length,
    open: state.connections.filter((c) => c.open).map((c) => c.index),
    openedAt: Object.fromEntries(state.connections.filter((c) => c.open).map((c) => [c.index, c.openedAt])),
  });

  cloud.control('signal/events', () => snapshot());

  cloud.control('signal/wait', async (input) => {
    const { kind, count = 1, conn } = input;
    let reached = countOf(kind, conn) >= count;
    if (!reached) {
      reached = await new Promise((resolve) => {
        const waiter = { kind, count, conn, resolve };
        state.waiters.push(waiter);
        setTimeout(() => resolve(false), input.timeoutMs ?? DEFAULT_WAIT_MS);
      });
    }
    return { reached, ...snapshot() };
  });
}
