// A local update server for the installed program: HTTPS with a certificate
// made for the test, the update manifest at /api/updates/..., and packages
// signed like minisign does (Ed25519 over the BLAKE2b-512 of the file) with
// the test key the update builds of the program carry
// (fixtures/update-key). Also installs and packages those builds through
// scripts/install.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { BINARY, ROOT, descendants } from './window.mjs';

const KEY_DIR = path.join(import.meta.dirname, '../fixtures/update-key');
// The update builds of the program, beside the program's build.
export const releaseBinary = (version) =>
  process.env[`TOLVA_UPDATE_BINARY_${version.replaceAll('.', '_')}`] ??
  path.join(path.dirname(path.dirname(BINARY)), `tests/e2e/tolva-update-${version}`);

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout;
}

/** A self-signed certificate for 127.0.0.1: { cert, key } file paths. */
export function makeCertificate(dir) {
  const cert = path.join(dir, 'update-cert.pem');
  const key = path.join(dir, 'update-key.pem');
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert]);
  return { cert, key };
}

/** The test key (or a fresh one no program trusts) that signs packages. */
export function signer({ trusted = true } = {}) {
  const privateKey = trusted
    ? crypto.createPrivateKey(readFileSync(path.join(KEY_DIR, 'test-key.pem')))
    : crypto.generateKeyPairSync('ed25519').privateKey;
  let keyId;
  if (trusted) {
    const file = Buffer.from(readFileSync(path.join(KEY_DIR, 'test-key.pub'), 'utf8').trim(), 'base64').toString();
    keyId = Buffer.from(file.split('\n')[1], 'base64').subarray(2, 10);
  } else keyId = crypto.randomBytes(8);
  return {
    /** The minisign signature file of `data`; its trusted comment names `version` (a release's signature does). */
    sign(data, version) {
      const trustedComment = `timestamp:1800000000\tfile:package.tar.gz${version ? `\tversion:${version}` : ''}`;
      const hash = crypto.createHash('blake2b512').update(data).digest();
      const sig = crypto.sign(null, hash, privateKey);
      const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(trustedComment)]), privateKey);
      return 'untrusted comment: signature from minisign secret key\n' +
        Buffer.concat([Buffer.from('ED'), keyId, sig]).toString('base64') + '\n' +
        `trusted comment: ${trustedComment}\n` + global.toString('base64') + '\n';
    },
  };
}

/** Installs the update build of `version` with scripts/install into `prefix`. */
export function installRelease(prefix, version) {
  run(path.join(ROOT, 'scripts/install'), ['--binary', releaseBinary(version), '--version', version, prefix]);
  return path.join(prefix, 'current', 'app');
}

/** The update package of `version` (scripts/install --package): its bytes. */
export function packageRelease(out, version) {
  run(path.join(ROOT, 'scripts/install'), ['--binary', releaseBinary(version), '--version', version, '--package', out]);
  return readFileSync(out);
}

/** The version `current` points at in an install folder. */
export const currentVersion = (prefix) => path.basename(readlinkSync(path.join(prefix, 'current')));

/** The update package of `version` with `change` (shell commands) made in its unpacked folder: its bytes. */
export function alteredPackage(out, version, change) {
  const orig = `${out}.orig.tar.gz`;
  packageRelease(orig, version);
  run('sh', ['-c', `rm -rf "$0" && mkdir -p "$0" && tar -xzf "$1" -C "$0" && cd "$0" && ${change} && tar -czf "$2" -C "$0" .`,
    `${out}.d`, orig, out]);
  return readFileSync(out);
}

/**
 * The update server. `offer(version, { body, signature, hang, redirect })` sets
 * what a check finds (null: nothing, 204); a hanging package request never
 * answers; with `redirect: 'http'` the package's address redirects to the same
 * package on a plain http server.
 * The package goes out in 256 KiB pieces with a short pause between them, so
 * the page's progress has time to show.
 */
export async function startUpdateServer({ cert, key }) {
  let offered = null;
  const requests = [];
  const hanging = new Set();
  const server = https.createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
    requests.push(req.url);
    if (req.url.startsWith('/api/updates/')) {
      if (!offered) {
        res.writeHead(204).end();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({
        version: offered.version,
        notes: 'test release',
        pub_date: '2026-12-01T00:00:00Z',
        url: `https://127.0.0.1:${server.address().port}/pkg/${offered.version}.tar.gz`,
        signature: Buffer.from(offered.signature).toString('base64'),
      }));
      return;
    }
    if (req.url.startsWith('/pkg/') && offered) {
      if (offered.redirect === 'http') {
        res.writeHead(302, { location: `http://127.0.0.1:${plain.address().port}${req.url}` }).end();
        return;
      }
      if (offered.hang) {
        hanging.add(res);
        res.on('close', () => hanging.delete(res));
        return;
      }
      const body = offered.body;
      res.writeHead(200, { 'content-type': 'application/gzip', 'content-length': body.length });
      let at = 0;
      const piece = () => {
        if (at >= body.length || res.destroyed) return void res.end();
        const next = Math.min(body.length, at + 256 * 1024);
        res.write(body.subarray(at, next));
        at = next;
        setTimeout(piece, 15);
      };
      piece();
      return;
    }
    res.writeHead(404).end();
  });
  // The plain http twin: serves the offered package whole to whoever follows the redirect.
  const plain = http.createServer((req, res) => {
    requests.push(`http:${req.url}`);
    if (!req.url.startsWith('/pkg/') || !offered) return void res.writeHead(404).end();
    res.writeHead(200, { 'content-type': 'application/gzip', 'content-length': offered.body.length }).end(offered.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  await new Promise((resolve) => plain.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    port,
    endpoint: `https://127.0.0.1:${port}/api/updates/{{target}}/{{arch}}/{{current_version}}`,
    requests,
    packageRequests: () => requests.filter((u) => u.startsWith('/pkg/')).length,
    offer(version, opts = null) {
      offered = opts && { version, ...opts };
    },
    close() {
      for (const res of hanging) res.destroy();
      server.closeAllConnections?.();
      plain.closeAllConnections?.();
      return Promise.all([new Promise((resolve) => server.close(resolve)), new Promise((resolve) => plain.close(resolve))]);
    },
  };
}

/**
 * The programs running from an install folder, by pid (a relaunched program is
 * no child of the test), with their helper processes.
 */
export function programsIn(prefix) {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (readlinkSync(`/proc/${d}/exe`).startsWith(prefix + path.sep)) out.push(Number(d));
    } catch { /* gone or not ours */ }
  }
  return out;
}

/** Ends the programs running from `prefix` and their helpers, by pid. */
export function endProgramsIn(prefix, signal = 'SIGKILL') {
  const pids = programsIn(prefix);
  const all = [...pids, ...pids.flatMap((p) => descendants(p))];
  for (const pid of all) {
    try { process.kill(pid, signal); } catch { /* gone */ }
  }
  return pids;
}
