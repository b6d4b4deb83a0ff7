// The development viewer page, for trying a browser session on one machine:
// GET /viewer serves a page that asks the signalling module to invite the
// host on its behalf (POST /v1/dev/invite) and then runs the session with the
// browser viewer of the whole-system tests (tests/e2e/web/viewer.js), which
// this module serves under /web/ together with the packages it imports. Meant
// for the plain-HTTP origin, so no browser has to trust the test CA.
import { createReadStream, existsSync, statSync } from 'node:fs';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

import { sendJson } from '../core.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = resolve(here, '..', 'viewer');
const e2eDir = resolve(here, '..', '..', '..', 'e2e');

// URL prefix -> folder; every file below the folder is served as it is.
const FOLDERS = [
  ['/viewer/', pageDir],
  ['/web/', join(e2eDir, 'web')],
  ['/node_modules/@noble/', join(e2eDir, 'node_modules', '@noble')],
];
const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
};

function serveFile(res, folder, relative) {
  const file = resolve(folder, relative);
  if (!file.startsWith(folder + sep) || !existsSync(file) || !statSync(file).isFile()) {
    return sendJson(res, 404, { error: 'not_found', message: 'no such file' });
  }
  res.writeHead(200, {
    'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream',
    'Content-Length': statSync(file).size,
    'Cache-Control': 'no-store',
  });
  createReadStream(file).pipe(res);
}

export function register(cloud) {
  cloud.route('GET', '/viewer', (req, res) => serveFile(res, pageDir, 'index.html'));
  for (const [prefix, folder] of FOLDERS) {
    cloud.routePrefix('GET', prefix, (req, res, { url }) =>
      serveFile(res, folder, decodeURIComponent(url.pathname.slice(prefix.length))));
  }
}
