// Device registration at the account server, as the setup wizard calls it
// with the signed-in user's bearer token: POST /v1/devices/challenge hands
// out a one-time nonce, POST /v1/devices checks the body (exactly kind, name,
// nonce, publicKey, signature in this order) and the proof's Ed25519
// signature with node's own crypto over
// "zentra/device-register/v1\n{nonce}\n{sub}\n{kind}\n{publicKey}", then
// answers {device: {id, name, kind, publicKey}, deviceToken, rosterKey,
// rosterKeyId}. A bearer token is accepted when the sign-in module issued it
// or a test named it with "registration/set". The same key registered again
// by its account keeps its device id; a key of another account is 409.
// Control commands: "registration/set" (users, omitted answer members),
// "registration/state" (accepted registrations with their bodies, refusals).
import { createPublicKey, generateKeyPairSync, verify } from 'node:crypto';
import { randomToken, sendJson } from '../core.mjs';

const PROOF_LABEL = 'zentra/device-register/v1';
const NONCE_LIFETIME_MS = 5 * 60 * 1000;
const BODY_MEMBERS = 'kind,name,nonce,publicKey,signature';
const ED25519_KEY_BYTES = 32;
const ED25519_SIGNATURE_BYTES = 64;

function newRosterKey() {
  const { publicKey } = generateKeyPairSync('ed25519');
  const x = publicKey.export({ format: 'jwk' }).x;
  return Buffer.from(x, 'base64url').toString('base64');
}

function initialState() {
  return {
    users: {}, // bearer token -> user sub, besides the sign-in module's tokens
    omit: [], // answer members left out: "device.name", "rosterKey", "rosterKeyId"
    rosterKey: newRosterKey(),
    rosterKeyId: 'devcloud-roster-1',
    nonces: new Map(), // nonce -> {sub, expires}
    devices: [], // {id, sub, name, kind, publicKey}
    registrations: [], // accepted: {sub, body (the parsed request), deviceId, deviceToken}
    refusals: [], // texts of refused requests, oldest first
    challenges: 0,
  };
}

// Strict standard base64 (with padding) of exactly `size` bytes, else null.
function decodeBase64(text, size) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) return null;
  const bytes = Buffer.from(text, 'base64');
  if (bytes.length !== size || bytes.toString('base64') !== text) return null;
  return bytes;
}

export function register(cloud) {
  let state = initialState();
  cloud.onReset(() => {
    state = initialState();
  });

  const refuse = (res, status, error, message) => {
    state.refusals.push(message);
    sendJson(res, status, { error, message });
  };
  // The user sub of the request's bearer token, or null after a 401.
  const userOf = (req, res) => {
    const match = /^Bearer (.+)$/.exec(req.headers.authorization || '');
    const token = match && match[1];
    const sub = token && (state.users[token] ?? cloud.signin?.userOf(token)?.sub);
    if (typeof sub === 'string') return sub;
    refuse(res, 401, 'unauthorized', 'access token rejected');
    return null;
  };

  cloud.route('POST', '/v1/devices/challenge', (req, res) => {
    const sub = userOf(req, res);
    if (sub === null) return;
    const nonce = randomToken();
    const expires = Date.now() + NONCE_LIFETIME_MS;
    state.nonces.set(nonce, { sub, expires });
    state.challenges += 1;
    sendJson(res, 200, { nonce, expiresAt: new Date(expires).toISOString() });
  });

  cloud.route('POST', '/v1/devices', (req, res, ctx) => {
    const sub = userOf(req, res);
    if (sub === null) return;
    if (!/^application\/json\b/.test(req.headers['content-type'] || '')) {
      return refuse(res, 415, 'unsupported_media_type', 'body must be application/json');
    }
    let body;
    try {
      body = JSON.parse(ctx.body.toString('utf8'));
    } catch {
      return refuse(res, 400, 'invalid_request', 'body is not JSON');
    }
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
      return refuse(res, 400, 'invalid_request', 'body is not an object');
    }
    if (Object.keys(body).join(',') !== BODY_MEMBERS) {
      return refuse(res, 400, 'invalid_request', `members ${Object.keys(body).join(',')}`);
    }
    if (Object.values(body).some((v) => typeof v !== 'string')) {
      return refuse(res, 400, 'invalid_request', 'a member is not a string');
    }
    if (body.kind !== 'host') return refuse(res, 400, 'invalid_request', `kind ${body.kind}`);
    if (body.name === '') return refuse(res, 400, 'invalid_request', 'empty name');
    const issued = state.nonces.get(body.nonce);
    if (!issued || issued.sub !== sub || issued.expires < Date.now()) {
      return refuse(res, 400, 'invalid_nonce', 'unknown, used or expired nonce');
    }
    state.nonces.delete(body.nonce);
    const rawKey = decodeBase64(body.publicKey, ED25519_KEY_BYTES);
    const signature = decodeBase64(body.signature, ED25519_SIGNATURE_BYTES);
    if (!rawKey || !signature) return refuse(res, 400, 'invalid_request', 'publicKey or signature is not base64 of the right size');
    const key = createPublicKey({
      key: { kty: 'OKP', crv: 'Ed25519', x: rawKey.toString('base64url') },
      format: 'jwk',
    });
    const message = Buffer.from(`${PROOF_LABEL}\n${body.nonce}\n${sub}\n${body.kind}\n${body.publicKey}`, 'utf8');
    if (!verify(null, message, key, signature)) {
      return refuse(res, 400, 'invalid_signature', 'registration proof does not verify');
    }
    let device = state.devices.find((d) => d.publicKey === body.publicKey);
    if (device && device.sub !== sub) {
      return refuse(res, 409, 'conflict', 'device key belongs to another account');
    }
    if (!device) {
      device = { id: `dev-${randomToken(9)}`, sub, kind: body.kind, publicKey: body.publicKey };
      state.devices.push(device);
    }
    device.name = body.name;
    const deviceToken = randomToken(24);
    state.registrations.push({ sub, body, deviceId: device.id, deviceToken });
    cloud.account?.addDevice({ id: device.id, name: device.name, kind: device.kind, publicKey: device.publicKey });

    const answer = {
      device: { id: device.id, name: device.name, kind: device.kind, publicKey: device.publicKey },
      deviceToken,
      rosterKey: state.rosterKey,
      rosterKeyId: state.rosterKeyId,
    };
    if (state.omit.includes('device.name')) delete answer.device.name;
    for (const name of ['rosterKey', 'rosterKeyId']) if (state.omit.includes(name)) delete answer[name];
    sendJson(res, 201, answer);
  });

  // Replaces the given members: users ({token: sub}), omit (answer members
  // to leave out), rosterKey, rosterKeyId.
  cloud.control('registration/set', (input) => {
    for (const key of ['users', 'omit', 'rosterKey', 'rosterKeyId']) {
      if (key in input) state[key] = input[key];
    }
    return { ok: true };
  });
  cloud.control('registration/state', () => ({
    challenges: state.challenges,
    registrations: state.registrations,
    refusals: state.refusals,
  }));
}
