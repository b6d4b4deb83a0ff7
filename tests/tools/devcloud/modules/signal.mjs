// The signalling service: a WebSocket at /v1/signal on every listener of the
// cloud, reached with a ticket from the account module's POST
// /v1/signal/ticket. Tests drive it through control commands:
//   signal/configure {welcome, conn, requireTicket}  how new connections start
//   signal/send {conn, frames: [...]}  frames to a connection (default: the newest):
//       {text}, {binaryBase64}, {pingBase64}, {close: {code, reason}} ({} for an
//       empty Close frame), {rawBase64} (bytes outside any frame), {drop: true}
//   signal/events {}  what the connections received and how they ended
//   signal/wait {kind, count, conn, timeoutMs}  the events, once `count` events
//       of `kind` ("open", "text", "binary", "pong", "close") have been seen
//   signal/invite {conn, from, session, data, timeoutMs}  plays a viewer's
//       invitation: sends {"type":"invite", from, session, data} to a
//       connection (default: the newest open one) and answers {reply} with the
//       host's reply (the first text message addressed to `from` after it,
//       parsed), or {reply: null} when none came in time
// An upgrade is refused with 401 when its ticket was not handed out (unless
// requireTicket is false); the core's scripts refuse it with any status.
import http from 'node:http';
import { WebSocketServer } from 'ws';

import { randomToken } from '../core.mjs';

const DEFAULT_WAIT_MS = 10_000;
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

  cloud.onReset(() => {
    for (const c of state.connections) c.ws.terminate();
    for (const waiter of state.waiters) waiter.resolve(false);
    state = initialState();
  });

  cloud.upgrade('/v1/signal', (req, socket, head, { url }) => {
    const ticket = url.searchParams.get('ticket') ?? '';
    if (state.requireTicket && !cloud.account?.takeTicket(ticket)) return refuse(socket, 401);
    wss.handleUpgrade(req, socket, head, (ws) => {
      const connection = { index: state.connections.length, ws, open: true };
      state.connections.push(connection);
      const conn = connection.index;
      record({ conn, kind: 'open', path: req.url });
      ws.on('message', (data, isBinary) => {
        if (isBinary) record({ conn, kind: 'binary', dataBase64: Buffer.from(data).toString('base64') });
        else record({ conn, kind: 'text', text: data.toString('utf8') });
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

  const snapshot = () => ({
    events: state.events,
    connections: state.connections.length,
    open: state.connections.filter((c) => c.open).map((c) => c.index),
  });

  cloud.control('signal/events', () => snapshot());

  cloud.control('signal/invite', async (input) => {
    const connection = input.conn === undefined
      ? state.connections.findLast((c) => c.open)
      : state.connections[input.conn];
    if (!connection || !connection.open) throw new Error('no open signalling connection');
    const from = input.from ?? 'viewer-1';
    const session = input.session ?? randomToken();
    const conn = connection.index;
    const isReply = (e) => {
      if (e.conn !== conn || e.kind !== 'text') return false;
      try {
        const message = JSON.parse(e.text);
        return message.to === from && message.session === session;
      } catch {
        return false;
      }
    };
    const seen = state.events.length;
    connection.ws.send(JSON.stringify({ type: 'invite', from, session, data: input.data ?? {} }));
    const deadline = Date.now() + (input.timeoutMs ?? DEFAULT_WAIT_MS);
    for (;;) {
      const found = state.events.slice(seen).find(isReply);
      if (found) return { reply: JSON.parse(found.text) };
      const left = deadline - Date.now();
      if (left <= 0) return { reply: null };
      await new Promise((resolve) => {
        const waiter = { kind: 'text', count: countOf('text', conn) + 1, conn, resolve };
        state.waiters.push(waiter);
        setTimeout(() => resolve(false), left);
      });
    }
  });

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
