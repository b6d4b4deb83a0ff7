// The release server as the host's updater calls it: the release check
// (GET /v1/apps/orvix-remote/check) answers with the latest published
// manifest, and the download (GET /v1/apps/orvix-remote/windows-x64-host/
// releases/<versionCode>/download) with its package. Tests publish releases
// through "release/publish": the package is a ZIP made here (deflate, Unix
// modes kept), the manifest is signed with the Ed25519 key file they name
// (the build's test key), and a stub zentra-host.exe script can stand in for
// the new build. Nothing of the host's code is used.
import { createHash, createPrivateKey, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { deflateRawSync } from 'node:zlib';

import { sendJson } from '../core.mjs';

const APP_PATH = '/v1/apps/orvix-remote';
const PLATFORM = 'windows-x64-host';
const DOWNLOAD_PREFIX = `${APP_PATH}/${PLATFORM}/releases/`;
const EXECUTABLE_MODE = 0o755;
const PLAIN_MODE = 0o644;
// How long a stub new build stays alive: longer than any test, but bounded.
const STUB_LIFETIME_S = 600;

// ---- ZIP -------------------------------------------------------------------

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// entries: [{name, data (Buffer), mode}] -> the ZIP's bytes, made by "Unix".
export function makeZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const entry of entries) {
    const name = Buffer.from(entry.name, 'utf8');
    const packed = deflateRawSync(entry.data);
    const crc = crc32(entry.data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4); // version needed
    local.writeUInt16LE(0x0800, 6); // UTF-8 names
    local.writeUInt16LE(8, 8); // deflate
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(entry.data.length, 22);
    local.writeUInt16LE(name.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4); // made by Unix
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(8, 10);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(entry.data.length, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(((0o100000 | entry.mode) << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, name, packed);
    centrals.push(central, name);
    offset += local.length + name.length + packed.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// ---- stub builds -------------------------------------------------------------

// A zentra-host.exe stand-in. It notes its pid, arguments and working folder
// beside itself, starts a long sleep as its "capture agent" (same process
// group), then acts: write the ready text, exit with a code, or just sleep.
export function stubHost(stub) {
  const lines = [
    '#!/bin/sh',
    'here=$(dirname "$0")',
    'echo $$ > "$here/stub-pid"',
    'printf "%s\\n" "$@" > "$here/stub-args"',
    'pwd > "$here/stub-cwd"',
    `sleep ${STUB_LIFETIME_S} &`,
    'echo $! > "$here/stub-agent-pid"',
  ];
  if (stub.delayMs) lines.push(`sleep ${stub.delayMs / 1000}`);
  if ('readyText' in stub) {
    // The ready file is the argument after --update-ready.
    lines.push(`printf '%s' '${stub.readyText}' > "$2"`);
  }
  if ('exitCode' in stub) {
    lines.push(`exit ${stub.exitCode}`);
  } else {
    lines.push('wait');
  }
  return Buffer.from(lines.join('\n') + '\n');
}

function stubFiles(stub) {
  return [
    { name: 'zentra-host.exe', data: stubHost(stub), mode: EXECUTABLE_MODE },
    { name: 'zentra-agent.exe', data: Buffer.from('#!/bin/sh\nexit 0\n'), mode: EXECUTABLE_MODE },
    { name: 'easytier/easytier-core.exe', data: Buffer.from('#!/bin/sh\nexit 0\n'), mode: EXECUTABLE_MODE },
    { name: 'easytier/easytier-cli.exe', data: Buffer.from('#!/bin/sh\nexit 0\n'), mode: EXECUTABLE_MODE },
    { name: 'easytier/Packet.dll', data: Buffer.from('packet'), mode: PLAIN_MODE },
  ];
}

// files: [{name, mode?, text | base64 | path}]
function givenFiles(files) {
  return files.map((f) => {
    let data;
    if ('path' in f) data = readFileSync(f.path);
    else if ('base64' in f) data = Buffer.from(f.base64, 'base64');
    else data = Buffer.from(f.text ?? '', 'utf8');
    return { name: f.name, data, mode: f.mode ?? PLAIN_MODE };
  });
}

// ---- manifest ------------------------------------------------------------------

const sha256Hex = (bytes) => createHash('sha256').update(bytes).digest('hex');

export function canonicalText(m) {
  return [
    'tolvak-release-v1',
    `app=${m.app}`,
    `platform=${m.platform}`,
    `channel=${m.channel}`,
    `versionCode=${m.versionCode}`,
    `versionName=${m.versionName}`,
    `file=${m.file}`,
    `size=${m.size}`,
    `sha256=${m.sha256}`,
    `minVersionCode=${m.minVersionCode ?? 0}`,
    `publishedAt=${m.publishedAt}`,
    `notesSha256=${sha256Hex(Buffer.from(m.notes ?? '', 'utf8'))}`,
    '',
  ].join('\n');
}

function signManifest(manifest, keyFile) {
  const key = createPrivateKey(readFileSync(keyFile));
  return sign(null, Buffer.from(canonicalText(manifest), 'utf8'), key).toString('base64');
}

// ---- module ----------------------------------------------------------------------

function initialState() {
  return { latest: null, packages: new Map() };
}

export function register(cloud) {
  let state = initialState();
  cloud.onReset(() => {
    state = initialState();
  });

  cloud.route('GET', `${APP_PATH}/check`, (req, res) => {
    if (!state.latest) return sendJson(res, 404, { error: 'no_release', message: 'nothing published' });
    sendJson(res, 200, { manifest: state.latest, served: 'devcloud' });
  });

  cloud.routePrefix('GET', DOWNLOAD_PREFIX, (req, res, ctx) => {
    const rest = ctx.url.pathname.slice(DOWNLOAD_PREFIX.length);
    const match = /^(-?\d+)\/download$/.exec(rest);
    const served = match && state.packages.get(match[1]);
    if (!served) return sendJson(res, 404, { error: 'no_package', message: 'no such release' });
    res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': served.length });
    res.end(served);
  });

  // Publishes a release and makes it the latest. Input:
  //   keyFile      the Ed25519 private key (PEM) that signs the manifest
  //   versionCode  of the release
  //   stub         {readyText?, exitCode?, delayMs?}: a stub build (see stubHost)
  //   files        [{name, mode?, text | base64 | path}] instead of a stub build
  //   manifest     members replaced before signing (a signed but wrong manifest)
  //   tamper       members replaced after signing (a broken signature)
  //   upperCaseSha256  the hash in upper case (signed that way)
  //   sizeDelta    bytes served beyond (+) or short of (-) the signed package
  // Answer: {manifest, size, sha256}.
  cloud.control('release/publish', (input) => {
    const versionCode = input.versionCode;
    const versionName = `0.1.${versionCode}`;
    const files = input.files ? givenFiles(input.files) : stubFiles(input.stub ?? {});
    const zip = makeZip(files);
    let manifest = {
      app: 'orvix-remote',
      platform: PLATFORM,
      channel: 'stable',
      versionCode,
      versionName,
      file: `orvix-remote-${versionName}-${PLATFORM}.zip`,
      size: zip.length,
      sha256: sha256Hex(zip),
      minVersionCode: 0,
      notes: `Release ${versionName}`,
      publishedAt: new Date().toISOString(),
      ...(input.manifest ?? {}),
    };
    if (input.upperCaseSha256) manifest.sha256 = manifest.sha256.toUpperCase();
    manifest.signature = signManifest(manifest, input.keyFile);
    manifest = { ...manifest, ...(input.tamper ?? {}) };

    let served = zip;
    const delta = input.sizeDelta ?? 0;
    if (delta > 0) served = Buffer.concat([zip, Buffer.alloc(delta, 0x50)]);
    if (delta < 0) served = zip.subarray(0, zip.length + delta);
    state.latest = manifest;
    state.packages.set(String(versionCode), served);
    return { manifest, size: zip.length, sha256: manifest.sha256 };
  });
}
