// Chromium through playwright-core for the front end's tests: Debian's
// chromium with a fresh profile and the headless flags, the built front end
// served by a local server under the service's own host names (Chromium maps
// them to 127.0.0.1, so telemetry and the status page are answered by the
// test for real), a fake desktop shell, and the desktop web view's identity.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { installFakeShell } from '../../../frontend/src/test/fakeShell.js';
import { startStaticServer } from './static-server.mjs';
import { sleep, waitFor } from './wait.mjs';

export const ROOT = process.env.TOLVA_ROOT ?? path.resolve(import.meta.dirname, '../../..');
export const DIST = path.join(ROOT, 'frontend/dist');
export const CHROMIUM = process.env.TOLVA_CHROMIUM ?? '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--disable-sync',
];

/** The desktop shell's web view reports this user agent and no client hints. */
export const MAC_WEBVIEW_UA =
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)';

/** Host names the built front end uses by default (API and status page). */
export const API_HOST = 'tolva.app';
export const STATUS_HOST = 'status.tolva.app';
export const API_ORIGIN = `https://${API_HOST}`;
export const STATUS_ORIGIN = `https://${STATUS_HOST}`;

export { sleep, waitFor };

let cert;
/** A throw-away self-signed certificate for the service's host names. */
export function testCertificate() {
  if (cert) return cert;
  const dir = mkdtempSync(path.join(tmpdir(), 'tolva-cert-'));
  const key = path.join(dir, 'key.pem');
  const crt = path.join(dir, 'cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', `/CN=${API_HOST}`,
    '-addext', `subjectAltName=DNS:${API_HOST},DNS:${STATUS_HOST}`, '-keyout', key, '-out', crt,
  ], { stdio: 'ignore' });
  try {
    cert = { key: readFileSync(key, 'utf8'), cert: readFileSync(crt, 'utf8') };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  return cert;
}

/**
 * Serves frontend/dist over TLS on 127.0.0.1 as the service's own origin. It
 * records telemetry batches (`site.logs`), answers the status summary with
 * `site.status` (null: 503), and leaves every other API request unanswered,
 * like a service that cannot be reached.
 */
export async function startSite() {
  if (!existsSync(path.join(DIST, 'index.html'))) throw new Error(`${DIST} is missing: run npm run build in frontend/`);
  const site = { logs: [], status: null, port: 0, origin: API_ORIGIN, close: async () => {} };
  const server = await startStaticServer(DIST, {
    tls: testCertificate(),
    fallback: (host, p) => (host === API_HOST && p.startsWith('/api/') ? () => new Promise(() => {}) : null),
    routes: {
      [`${API_HOST}/api/logs`]: (req, body) => {
        // the program's page is of another origin: its browser asks first
        if (req.method === 'OPTIONS') return { status: 204, headers: { 'Access-Control-Allow-Methods': 'POST', 'Access-Control-Allow-Headers': '*' } };
        site.logs.push({ at: Date.now(), body: JSON.parse(body) });
        return { status: 204 };
      },
      [`${STATUS_HOST}/index.json`]: () =>
        site.status === null
          ? { status: 503 }
          : { status: 200, headers: { 'Access-Control-Allow-Origin': '*' }, body: site.status },
    },
  });
  site.port = server.port;
  site.close = server.close;
  return site;
}

/**
 * Launches headless Chromium (playwright gives every launch a fresh temporary
 * profile). With a site, the service's host names (and `hosts`) resolve to it;
 * `args` adds switches (the fake media devices of the voice specs).
 */
export async function launchChromium(site, { args: more = [], hosts: moreHosts = [] } = {}) {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: install Debian's chromium package`);
  const args = [...CHROMIUM_ARGS, ...more];
  if (site) {
    args.push(
      `--host-resolver-rules=${[API_HOST, STATUS_HOST, ...moreHosts].map((h) => `MAP ${h} 127.0.0.1:${site.port}`).join(',')}`,
      '--ignore-certificate-errors',
    );
  }
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

/**
 * Makes the page look like the given surface before any of its scripts run.
 * "macos-desktop": the desktop web view's user agent without client hints and
 * a fake shell bridge (frontend/src/test/fakeShell.js); "browser": no bridge.
 * @param {import('playwright-core').Page} page
 * @param {'macos-desktop' | 'browser'} surface
 * @param {import('../../../frontend/src/test/fakeShell.js').FakeShellOptions} [shell]
 */
export async function emulateSurface(page, surface, shell = {}) {
  if (surface === 'macos-desktop') {
    await page.addInitScript((ua) => {
      Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => ua, configurable: true });
      Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel', configurable: true });
      Object.defineProperty(Navigator.prototype, 'userAgentData', { get: () => undefined, configurable: true });
      Object.defineProperty(Navigator.prototype, 'maxTouchPoints', { get: () => 0, configurable: true });
    }, MAC_WEBVIEW_UA);
    await page.addInitScript(installFakeShell, shell);
  } else if (surface !== 'browser') {
    throw new Error(`unknown surface ${surface}`);
  }
}

/** What the fake shell recorded, optionally only one command's calls. */
export function shellCalls(page, cmd) {
  return page.evaluate((c) => {
    const rec = globalThis.__TOLVA_FAKE_SHELL__;
    if (!rec) return null;
    return c ? rec.callsOf(c) : rec.calls;
  }, cmd ?? null);
}

/** Emits a shell event into the page; resolves to the number of listeners reached. */
export function emitShellEvent(page, event, payload) {
  return page.evaluate(([e, p]) => globalThis.__TOLVA_FAKE_SHELL__.emit(e, p), [event, payload]);
}

/** Seeds browser storage once, before the page's first script. */
export async function seedStorage(page, entries) {
  await page.addInitScript((kv) => {
    try {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
    } catch {
      // no storage on this document
    }
  }, entries);
}

/** A fresh context and page, seeded and dressed as a surface, opened on the site. */
export async function openPage(browser, { locale, storage = {}, surface = 'browser', shell, path: p = '/' } = {}) {
  const context = await browser.newContext(locale ? { locale } : {});
  const page = await context.newPage();
  await seedStorage(page, storage);
  await emulateSurface(page, surface, shell);
  const t0 = Date.now();
  await page.goto(`${API_ORIGIN}${p}`);
  return { context, page, t0 };
}
