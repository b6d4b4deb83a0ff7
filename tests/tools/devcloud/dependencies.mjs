// The development cloud's npm packages (package.json here), checked before
// anything starts, so that a checkout where `scripts/install-deps` has not
// run gets one line saying what is missing and how to install it instead of
// a stack trace from the first import. Run directly (`node dependencies.mjs
// [NAME]`), it checks and exits 1 with that line on standard error, after
// NAME, when something is missing.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const INSTALL_COMMAND = 'scripts/install-deps';

// The names of the packages package.json asks for that node_modules lacks.
export function missingPackages(folder = here) {
  const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
  return Object.keys(manifest.dependencies ?? {}).filter(
    (name) => !fs.existsSync(path.join(folder, 'node_modules', name, 'package.json')));
}

// One line, or null when everything is installed.
export function missingPackagesLine(folder = here) {
  const missing = missingPackages(folder);
  if (missing.length === 0) return null;
  const names = missing.join(', ');
  return `the development cloud's npm package${missing.length > 1 ? 's' : ''} ${names} ` +
    `${missing.length > 1 ? 'are' : 'is'} not installed in ${path.join(folder, 'node_modules')}; ` +
    `install ${missing.length > 1 ? 'them' : 'it'} with ${INSTALL_COMMAND} (it runs npm ci there)`;
}

// Exits the process with the line when something is missing.
export function requireInstalledPackages(prefix) {
  const line = missingPackagesLine();
  if (line === null) return;
  process.stderr.write(`${prefix}: ${line}\n`);
  process.exit(1);
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  requireInstalledPackages(process.argv[2] ?? 'devcloud');
}
