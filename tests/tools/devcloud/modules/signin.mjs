// The sign-in server as the setup wizard uses it: an OAuth authorization
// code grant with PKCE (S256) and DPoP-bound codes (RFC 9449, Ed25519 keys).
// GET /oauth/authorize sends the browser straight back to the redirect address
// with a code (or an error); POST /oauth/token checks the code, the PKCE
// verifier, the DPoP proof (signature with node's own crypto, header, exact
// claims, fresh "jti", the key's thumbprint against "dpop_jkt") and, when
// asked to, a server nonce; GET /oauth/userinfo answers for a token it issued.
// Control commands: "signin/set" (user claims, client id, nonce demand,
// authorize error), "signin/state" (what it issued and why it refused).
import { createHash, createPublicKey, verify } from 'node:crypto';
import { randomToken, sendJson } from '../core.mjs';

const PROOF_AGE_LIMIT_S = 300;
const TOKEN_LIFETIME_S = 3600;

function initialState() {
  return {
    clientId: 'orvix-core-setup-wizard',
    user: { sub: 'user-1', name: 'Test User' },
    requireNonce: false,
    authorizeError: null, // e.g. "access_denied": the redirect carries it instead of a code
    nonce: randomToken(),
    codes: new Map(), // code -> grant
    tokens: new Map(), // access token -> user claims
    seenJti: new Set(),
    refusals: [], // texts of refused token requests, oldest first
    issued: 0,
  };
}

function base64url(buffer) {
  return Buffer.from(buffer).toString('base64url');
}

function decodeJsonPart(part) {
  return JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));
}

// The RFC 7638 thumbprint of an Ed25519 JWK.
function thumbprint(jwk) {
  const canonical = JSON.stringify({ crv: jwk.crv, kty: jwk.kty, x: jwk.x });
  return base64url(createHash('sha256').update(canonical).digest());
}

// Checks a DPoP proof for `method` on `htu`; returns the key's thumbprint and
// the claims, or throws with the reason.
function checkProof(proof, method, htu, seenJti) {
  if (typeof proof !== 'string') throw new Error('missing DPoP header');
  const parts = proof.split('.');
  if (parts.length !== 3) throw new Error('DPoP proof is not a compact JWS');
  const header = decodeJsonPart(parts[0]);
  const claims = decodeJsonPart(parts[1]);
  if (header.typ !== 'dpop+jwt' || header.alg !== 'EdDSA') throw new Error('DPoP header typ/alg');
  const jwk = header.jwk;
  if (!jwk || jwk.kty !== 'OKP' || jwk.crv !== 'Ed25519' || typeof jwk.x !== 'string') {
    throw new Error('DPoP header jwk');
  }
  if (Object.keys(header).join(',') !== 'alg,jwk,typ') throw new Error('DPoP header members');
  const key = createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: jwk.x }, format: 'jwk' });
  const signed = Buffer.from(`${parts[0]}.${parts[1]}`, 'ascii');
  if (!verify(null, signed, key, Buffer.from(parts[2], 'base64url'))) {
    throw new Error('DPoP signature does not verify');
  }
  const names = Object.keys(claims).join(',');
  if (names !== 'htm,htu,iat,jti' && names !== 'htm,htu,iat,jti,nonce') {
    throw new Error(`DPoP claims ${names}`);
  }
  if (claims.htm !== method) throw new Error(`DPoP htm ${claims.htm}`);
  if (claims.htu !== htu) throw new Error(`DPoP htu ${claims.htu}, expected ${htu}`);
  if (!Number.isInteger(claims.iat) || Math.abs(claims.iat - Date.now() / 1000) > PROOF_AGE_LIMIT_S) {
    throw new Error('DPoP iat out of range');
  }
  if (typeof claims.jti !== 'string' || Buffer.from(claims.jti, 'base64url').length !== 16) {
    throw new Error('DPoP jti');
  }
  if (seenJti.has(claims.jti)) throw new Error('DPoP jti replayed');
  seenJti.add(claims.jti);
  return { jkt: thumbprint(jwk), claims };
}

export function register(cloud) {
  let state = initialState();
  cloud.onReset(() => {
    state = initialState();
  });

  cloud.route('GET', '/oauth/authorize', (req, res, ctx) => {
    const q = ctx.url.searchParams;
    const redirect = q.get('redirect_uri');
    let target;
    try {
      target = new URL(redirect);
    } catch {
      return sendJson(res, 400, { error: 'invalid_request', error_description: 'redirect_uri' });
    }
    const problems = [];
    if (q.get('response_type') !== 'code') problems.push('response_type');
    if (q.get('client_id') !== state.clientId) problems.push('client_id');
    if (q.get('code_challenge_method') !== 'S256') problems.push('code_challenge_method');
    for (const name of ['code_challenge', 'dpop_jkt', 'state', 'scope', 'resource']) {
      if (!q.get(name)) problems.push(name);
    }
    if (problems.length) {
      return sendJson(res, 400, { error: 'invalid_request', error_description: problems.join(',') });
    }
    if (state.authorizeError) {
      target.searchParams.set('error', state.authorizeError);
    } else {
      const code = randomToken();
      state.codes.set(code, {
        clientId: q.get('client_id'),
        redirectUri: redirect,
        challenge: q.get('code_challenge'),
        jkt: q.get('dpop_jkt'),
        resource: q.get('resource'),
        scope: q.get('scope'),
      });
      target.searchParams.set('code', code);
    }
    target.searchParams.set('state', q.get('state'));
    res.writeHead(302, { Location: target.toString(), 'Content-Length': 0 });
    res.end();
  });

  cloud.route('POST', '/oauth/token', (req, res, ctx) => {
    const refuse = (status, error, description, headers = {}) => {
      state.refusals.push(description);
      sendJson(res, status, { error, error_description: description }, headers);
    };
    const form = new URLSearchParams(ctx.body.toString('utf8'));
    const scheme = ctx.listener === 'http' ? 'http' : 'https';
    const htu = `${scheme}://${req.headers.host}${ctx.url.pathname}`;
    let proof;
    try {
      proof = checkProof(req.headers.dpop, 'POST', htu, state.seenJti);
    } catch (e) {
      return refuse(400, 'invalid_dpop_proof', e.message);
    }
    if (state.requireNonce && proof.claims.nonce !== state.nonce) {
      return refuse(400, 'use_dpop_nonce', 'nonce required', { 'DPoP-Nonce': state.nonce });
    }
    if (form.get('grant_type') !== 'authorization_code') return refuse(400, 'unsupported_grant_type', 'grant_type');
    const grant = state.codes.get(form.get('code'));
    if (!grant) return refuse(400, 'invalid_grant', 'unknown or used code');
    state.codes.delete(form.get('code'));
    if (form.get('client_id') !== grant.clientId) return refuse(400, 'invalid_grant', 'client_id');
    if (form.get('redirect_uri') !== grant.redirectUri) return refuse(400, 'invalid_grant', 'redirect_uri');
    if (form.get('resource') !== grant.resource) return refuse(400, 'invalid_target', 'resource');
    const verifier = form.get('code_verifier') || '';
    if (base64url(createHash('sha256').update(verifier, 'ascii').digest()) !== grant.challenge) {
      return refuse(400, 'invalid_grant', 'code_verifier does not match code_challenge');
    }
    if (proof.jkt !== grant.jkt) return refuse(400, 'invalid_dpop_proof', 'key thumbprint differs from dpop_jkt');
    const accessToken = randomToken(24);
    state.tokens.set(accessToken, { ...state.user });
    state.issued += 1;
    sendJson(res, 200, {
      access_token: accessToken,
      token_type: 'DPoP',
      expires_in: TOKEN_LIFETIME_S,
      refresh_token: randomToken(24),
      scope: grant.scope,
    });
  });

  cloud.route('GET', '/oauth/userinfo', (req, res) => {
    const match = /^Bearer (.+)$/.exec(req.headers.authorization || '');
    const user = match && state.tokens.get(match[1]);
    if (!user) return sendJson(res, 401, { error: 'invalid_token' });
    sendJson(res, 200, user);
  });

  cloud.signin = {
    // The claims of an access token it issued, or undefined.
    userOf: (token) => state.tokens.get(token),
  };

  // Replaces the given members: user (the userinfo claims of tokens issued
  // from now on), clientId, requireNonce, authorizeError, nonce.
  cloud.control('signin/set', (input) => {
    for (const key of ['user', 'clientId', 'requireNonce', 'authorizeError', 'nonce']) {
      if (key in input) state[key] = input[key];
    }
    return { ok: true };
  });
  cloud.control('signin/state', () => ({
    issued: state.issued,
    refusals: state.refusals,
    nonce: state.nonce,
    pendingCodes: state.codes.size,
  }));
}
