// A minimal browser viewer for the whole-system tests: it makes the offer
// (one receive-only video transceiver and the "zentra" data channel),
// authenticates by PIN over the data channel as key-exchange side A, bound to
// both DTLS fingerprints, and exposes what the tests look at on
// `window.viewer`. Frames on the channel are one varint length and one
// zentra.v1 Envelope per message.
import { ed25519 } from '@noble/curves/ed25519.js';
import { argon2idAsync } from '@noble/hashes/argon2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';

const utf8 = new TextEncoder();
const Point = ed25519.Point;
const ORDER = Point.Fn.ORDER;
// Blinding elements of side A (viewer) and side B (host).
const M = Point.fromHex('15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312');
const N = Point.fromHex('f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3');
const METHOD_PIN = 1;
const SIDE_A = 0x41;
const SIDE_B = 0x42;
const MESSAGE_TIMEOUT_MS = 20000;

// Envelope members by field number.
export const Member = {
  hello: 1, helloAck: 2, authMessage: 3, authResult: 4, displayList: 5, videoConfig: 7,
  keyframeRequest: 9, pointerEvent: 11, keyEvent: 12, ping: 18, notice: 20, bye: 21,
};

// ------------------------------------------------------------ protobuf
function varint(value) {
  let n = BigInt(value);
  if (n < 0n) n += 1n << 64n;
  const out = [];
  while (n >= 0x80n) {
    out.push(Number(n & 0x7fn) | 0x80);
    n >>= 7n;
  }
  out.push(Number(n));
  return out;
}

class Writer {
  constructor() { this.bytes = []; }
  uint(field, value) {
    if (value) this.bytes.push(...varint(field << 3), ...varint(value));
    return this;
  }
  bool(field, value) { return this.uint(field, value ? 1 : 0); }
  blob(field, value) {
    if (value && value.length) this.bytes.push(...varint((field << 3) | 2), ...varint(value.length), ...value);
    return this;
  }
  text(field, value) { return this.blob(field, utf8.encode(value || '')); }
  packed(field, values) {
    const body = values.flatMap(varint);
    if (body.length) this.bytes.push(...varint((field << 3) | 2), ...varint(body.length), ...body);
    return this;
  }
  // A message member is written even when empty.
  member(field, body) {
    this.bytes.push(...varint((field << 3) | 2), ...varint(body.length), ...body);
    return this;
  }
  done() { return Uint8Array.from(this.bytes); }
}

function readVarint(buffer, pos) {
  let value = 0n;
  let shift = 0n;
  for (;;) {
    if (pos >= buffer.length) throw new Error('truncated varint');
    const b = buffer[pos++];
    value |= BigInt(b & 0x7f) << shift;
    if (!(b & 0x80)) return [value, pos];
    shift += 7n;
  }
}

// Field number -> last value (BigInt for varints, bytes otherwise).
function readFields(buffer) {
  const fields = new Map();
  let pos = 0;
  while (pos < buffer.length) {
    let key;
    [key, pos] = readVarint(buffer, pos);
    const field = Number(key >> 3n);
    const wire = Number(key & 7n);
    let value;
    if (wire === 0) {
      [value, pos] = readVarint(buffer, pos);
    } else if (wire === 2) {
      let length;
      [length, pos] = readVarint(buffer, pos);
      value = buffer.subarray(pos, pos + Number(length));
      pos += Number(length);
    } else {
      throw new Error(`unexpected wire type ${wire}`);
    }
    fields.set(field, value);
  }
  return fields;
}

function frame(member, body) {
  const envelope = new Writer().member(member, body).done();
  return Uint8Array.from([...varint(envelope.length), ...envelope]);
}

// One data-channel message as {member, fields}; throws unless it is exactly one frame.
function unframe(message) {
  const [length, start] = readVarint(message, 0);
  if (start + Number(length) !== message.length) throw new Error('not exactly one frame');
  const top = readFields(message.subarray(start));
  if (top.size !== 1) return { member: 0, fields: new Map() };
  const [member, body] = [...top.entries()][0];
  return { member, fields: readFields(body) };
}

// ------------------------------------------------------------ key exchange
function concat(...parts) {
  const total = parts.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(total);
  let pos = 0;
  for (const p of parts) {
    out.set(p, pos);
    pos += p.length;
  }
  return out;
}

const be32 = (n) => Uint8Array.from([(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);

function bigFromBytes(bytes, littleEndian) {
  let value = 0n;
  const ordered = littleEndian ? [...bytes].reverse() : bytes;
  for (const b of ordered) value = (value << 8n) | BigInt(b);
  return value;
}

export function sdpFingerprint(sdp) {
  const match = sdp.match(/a=fingerprint:sha-256 ([0-9A-Fa-f:]+)/);
  if (!match) throw new Error('no sha-256 fingerprint');
  return Uint8Array.from(match[1].split(':').map((h) => parseInt(h, 16)));
}

// The channel binding from the two DTLS fingerprints, the offer's first.
function dtlsBinding(offerFingerprint, answerFingerprint) {
  return sha256(concat(utf8.encode('zentra/v1 binding '), utf8.encode('dtls-fingerprints'),
    be32(offerFingerprint.length), offerFingerprint, be32(answerFingerprint.length), answerFingerprint));
}

function spakeStart(password, binding) {
  const viewerId = concat(utf8.encode('zentra/v1/viewer'), [0x2f, METHOD_PIN, 0x2f], binding);
  const hostId = concat(utf8.encode('zentra/v1/host/'), [METHOD_PIN, 0x2f], binding);
  const p = bigFromBytes(hkdf(sha256, password, new Uint8Array(0), utf8.encode('SPAKE2 pw'), 48), false) % ORDER;
  const x = bigFromBytes(crypto.getRandomValues(new Uint8Array(64)), true) % ORDER;
  const own = Point.BASE.multiply(x).add(M.multiply(p)).toBytes();
  return { password, viewerId, hostId, p, x, own, message: concat([SIDE_A], own) };
}

function spakeFinish(state, hostMessage) {
  if (hostMessage.length !== 33 || hostMessage[0] !== SIDE_B) throw new Error('bad host key-exchange message');
  const hostElement = hostMessage.subarray(1);
  const k = Point.fromBytes(hostElement).subtract(N.multiply(state.p)).multiply(state.x).toBytes();
  const key = sha256(concat(sha256(state.password), sha256(state.viewerId), sha256(state.hostId),
    state.own, hostElement, k));
  return {
    viewerTag: hmac(sha256, key, utf8.encode('zentra/v1 confirm viewer')),
    hostTag: hmac(sha256, key, utf8.encode('zentra/v1 confirm host')),
  };
}

// ------------------------------------------------------------ the viewer
class Viewer {
  constructor() {
    this.pc = null;
    this.channel = null;
    this.inbox = [];
    this.waiters = [];
    this.received = [];
    this.events = [];
    this.channelClosed = false;
  }

  async makeOffer({ mungeFingerprint = false } = {}) {
    const pc = new RTCPeerConnection();
    this.pc = pc;
    const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
    this.worker = new Worker('/web/keyframe-worker.js');
    transceiver.receiver.transform = new RTCRtpScriptTransform(this.worker, {});
    pc.ontrack = (event) => {
      this.trackIds = { track: event.track.id, streams: event.streams.map((s) => s.id) };
      document.getElementById('screen').srcObject = new MediaStream([event.track]);
    };
    pc.onconnectionstatechange = () => this.events.push(`pc:${pc.connectionState}`);
    const channel = pc.createDataChannel('zentra');
    channel.binaryType = 'arraybuffer';
    this.channel = channel;
    channel.onopen = () => this.events.push('channel:open');
    channel.onclose = () => {
      this.channelClosed = true;
      this.events.push('channel:close');
      this.wake();
    };
    channel.onmessage = (event) => {
      const message = unframe(new Uint8Array(event.data));
      this.received.push(message.member);
      this.inbox.push(message);
      this.wake();
    };
    await pc.setLocalDescription();
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    });
    let sdp = pc.localDescription.sdp;
    this.offerFingerprint = sdpFingerprint(sdp);
    if (mungeFingerprint) {
      // Claims a certificate this browser does not have.
      sdp = sdp.replace(/(a=fingerprint:sha-256 )([0-9A-F]{2})/g, (_, head, first) =>
        head + (first === '00' ? '01' : '00'));
    }
    return sdp;
  }

  async acceptAnswer(sdp) {
    this.answerAppliedAt = performance.now();
    this.answerSdp = sdp;
    this.answerFingerprint = sdpFingerprint(sdp);
    await this.pc.setRemoteDescription({ type: 'answer', sdp });
  }

  async waitOpen(timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    while (this.channel.readyState !== 'open') {
      if (Date.now() > deadline || this.channelClosed) return false;
      await new Promise((r) => setTimeout(r, 20));
    }
    return true;
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  async next(timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    while (this.inbox.length === 0) {
      if (this.channelClosed) throw new Error('control channel closed');
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no message from the host in time');
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, left);
      });
    }
    return this.inbox.shift();
  }

  send(member, body) {
    this.channel.send(frame(member, body));
  }

  // The PIN exchange. Resolves with the AuthResult and whether the host
  // proved the same key (a wrong PIN still sends its tag, as the test needs
  // the host's verdict).
  async authenticate(pin, timeoutMs = MESSAGE_TIMEOUT_MS) {
    this.send(Member.hello, new Writer().uint(1, 1).uint(2, 1).text(4, 'browser test')
      .text(5, 'e2e').packed(7, [METHOD_PIN]).done());
    const ack = await this.next(timeoutMs);
    if (ack.member !== Member.helloAck) throw new Error(`expected HelloAck, got member ${ack.member}`);
    if (Number(ack.fields.get(5) || 0n) !== METHOD_PIN) {
      return { refused: true, result: this.readResult(await this.next(timeoutMs)) };
    }
    const salt = ack.fields.get(6);
    const kdf = readFields(ack.fields.get(7));
    const hostSpake = await this.next(timeoutMs);
    if (hostSpake.member !== Member.authMessage) throw new Error(`expected AuthMessage, got member ${hostSpake.member}`);
    const hostMessage = hostSpake.fields.get(1);
    const password = await argon2idAsync(utf8.encode(pin), salt, {
      m: Number(kdf.get(1)), t: Number(kdf.get(2)), p: Number(kdf.get(3)), dkLen: 32, version: 0x13,
    });
    const binding = dtlsBinding(this.offerFingerprint, this.answerFingerprint);
    const state = spakeStart(password, binding);
    this.send(Member.authMessage, new Writer().blob(1, state.message).done());
    const tags = spakeFinish(state, hostMessage);
    const hostConfirm = await this.next(timeoutMs);
    const hostTag = hostConfirm.fields.get(2);
    const hostProved = hostTag && hostTag.every((b, i) => b === tags.hostTag[i]);
    this.send(Member.authMessage, new Writer().blob(2, tags.viewerTag).done());
    const result = this.readResult(await this.next(timeoutMs));
    this.authenticatedAt = performance.now();
    return { refused: false, hostProved, result };
  }

  readResult(message) {
    if (message.member !== Member.authResult) throw new Error(`expected AuthResult, got member ${message.member}`);
    return {
      status: Number(message.fields.get(1) || 0n),
      remaining: Number(message.fields.get(2) || 0n),
      lockout: Number(message.fields.get(3) || 0n),
    };
  }

  sendPointer(x, y) {
    this.send(Member.pointerEvent, new Writer().uint(1, 1).uint(2, x).uint(3, y).uint(4, 1).bool(5, true).done());
  }

  // A pointer event at x = 0 sent as a text message, its x written out
  // explicitly so the frame holds a zero byte; every byte must be ASCII so
  // the text's UTF-8 form is the frame itself.
  sendPointerAsText(y) {
    const body = new Writer().uint(1, 1);
    body.bytes.push(2 << 3, 0);
    const bytes = frame(Member.pointerEvent, body.uint(3, y).uint(4, 1).bool(5, true).done());
    if (!bytes.includes(0)) throw new Error('the frame holds no zero byte');
    if (bytes.some((b) => b >= 0x80)) throw new Error('the frame is not ASCII');
    this.channel.send(String.fromCharCode(...bytes));
  }

  requestKeyframe() {
    return new Promise((resolve) => {
      this.worker.onmessage = (event) => resolve(event.data);
      this.worker.postMessage('request-keyframe');
    });
  }

  async videoStats() {
    const stats = await this.pc.getStats();
    for (const report of stats.values()) {
      if (report.type === 'inbound-rtp' && report.kind === 'video') {
        return {
          framesDecoded: report.framesDecoded || 0,
          frameWidth: report.frameWidth || 0,
          frameHeight: report.frameHeight || 0,
          pliCount: report.pliCount || 0,
          firCount: report.firCount || 0,
          nackCount: report.nackCount || 0,
          packetsLost: report.packetsLost || 0,
          retransmittedPacketsReceived: report.retransmittedPacketsReceived || 0,
        };
      }
    }
    return { framesDecoded: 0, frameWidth: 0, frameHeight: 0, pliCount: 0, firCount: 0,
      nackCount: 0, packetsLost: 0, retransmittedPacketsReceived: 0 };
  }

  // Milliseconds from applying the answer, and from the end of the
  // authentication, to the first decoded picture.
  async firstFrameTiming(timeoutMs) {
    const deadline = performance.now() + timeoutMs;
    while (performance.now() < deadline) {
      if ((await this.videoStats()).framesDecoded > 0) {
        const now = performance.now();
        return { sinceAnswerMs: Math.round(now - this.answerAppliedAt),
          sinceAuthMs: Math.round(now - this.authenticatedAt) };
      }
      await new Promise((r) => setTimeout(r, 5));
    }
    return null;
  }

  close() {
    this.pc.close();
  }
}

window.viewer = new Viewer();
window.viewerReady = true;
