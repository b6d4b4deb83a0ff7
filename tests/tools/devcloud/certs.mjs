// Test certificates of the development cloud, made with the openssl command
// on first use in the cloud's folder and kept there: a CA (the host trusts it
// only through SSL_CERT_FILE), the server certificate for 127.0.0.1 and
// localhost signed by it, one signed by it for another name, and one
// self-signed certificate that nobody trusts.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const CURVE = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
const DAYS = '3650';
const LEAF_EXTENSIONS = [
  'basicConstraints=critical,CA:FALSE',
  'keyUsage=critical,digitalSignature',
  'extendedKeyUsage=serverAuth',
];

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

function serial() {
  return '0x' + randomBytes(16).toString('hex');
}

// Writes `name`.key and `name`.pem, signed by the CA or self-signed.
function makeLeaf(work, name, altNames, signedByCa) {
  const ext = join(work, `${name}.ext`);
  writeFileSync(ext, [`subjectAltName=${altNames}`, ...LEAF_EXTENSIONS].join('\n') + '\n');
  if (signedByCa) {
    openssl(['req', ...CURVE, '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${name}`], work);
    openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key',
      '-set_serial', serial(), '-days', DAYS, '-extfile', ext, '-out', `${name}.pem`], work);
  } else {
    openssl(['req', '-x509', ...CURVE, '-keyout', `${name}.key`, '-out', `${name}.pem`,
      '-subj', `/CN=${name}`, '-days', DAYS, '-set_serial', serial(),
      ...LEAF_EXTENSIONS.concat([`subjectAltName=${altNames}`]).flatMap((e) => ['-addext', e])], work);
  }
}

const FILES = ['ca.pem', 'server.key', 'server.pem', 'wrong-name.key', 'wrong-name.pem',
  'untrusted.key', 'untrusted.pem'];

// The certificates in `dir`, made there first when any is missing. The set
// is made in a scratch folder and moved in, so a half-made set never stays.
export function ensureCertificates(dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  if (!FILES.every((f) => existsSync(join(dir, f)))) {
    const work = join(dir, `.certs-${process.pid}-${randomBytes(4).toString('hex')}`);
    mkdirSync(work, { mode: 0o700 });
    try {
      openssl(['req', '-x509', ...CURVE, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', DAYS,
        '-subj', '/CN=Zentra development cloud test CA', '-set_serial', serial(),
        '-addext', 'basicConstraints=critical,CA:TRUE',
        '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], work);
      makeLeaf(work, 'server', 'IP:127.0.0.1,DNS:localhost', true);
      makeLeaf(work, 'wrong-name', 'DNS:wrong-name.invalid', true);
      makeLeaf(work, 'untrusted', 'IP:127.0.0.1,DNS:localhost', false);
      for (const f of ['ca.key', ...FILES]) renameSync(join(work, f), join(dir, f));
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  }
  const read = (f) => readFileSync(join(dir, f));
  return {
    caFile: join(dir, 'ca.pem'),
    server: { key: read('server.key'), cert: read('server.pem') },
    wrongName: { key: read('wrong-name.key'), cert: read('wrong-name.pem') },
    untrusted: { key: read('untrusted.key'), cert: read('untrusted.pem') },
  };
}
