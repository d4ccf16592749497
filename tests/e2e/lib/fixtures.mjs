// Set-ups shared by the browser specs. Each registers the file's before/after
// hooks and answers an object whose fields are filled in before the first test.
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { API_ORIGIN, DIST, emulateSurface, launchChromium, seedStorage, startSite, testCertificate, waitFor } from './chromium.mjs';
import { startServiceDouble } from '../../service-double/index.mjs';
import { startVoiceNodes, stopVoiceNodes } from './voice-node.mjs';
import { spokenMicFile } from './audio-signals.mjs';

/** The built front end served as the service's origin, and a Chromium that reaches it. */
export function useSite() {
  const env = {};
  before(async () => {
    env.site = await startSite();
    env.browser = await launchChromium(env.site);
  });
  after(async () => {
    await env.browser?.close();
    await env.site?.close();
  });
  return env;
}

/**
 * The service double, page modules bundled against it by `bundler(url)`
 * (bundleAuth, bundleHub), a Chromium and one browser context.
 */
export function useDouble(bundler, doubleOptions) {
  const env = {};
  before(async () => {
    env.double = await startServiceDouble(doubleOptions);
    env.bundle = await bundler(env.double.url);
    env.browser = await launchChromium();
    env.context = await env.browser.newContext();
  });
  after(async () => {
    await env.browser?.close();
    await env.double?.close();
  });
  return env;
}

/**
 * A copy of the built page taken once it is whole, so a build running at the
 * same time (which empties the folder first) cannot pull it away mid-test.
 */
async function snapshotSite() {
  const dir = mkdtempSync(path.join(tmpdir(), 'tolva-site-'));
  return waitFor(() => {
    rmSync(dir, { recursive: true, force: true });
    cpSync(DIST, dir, { recursive: true });
    const html = readFileSync(path.join(dir, 'index.html'), 'utf8');
    const assets = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+)"/g)].map((m) => m[1]);
    return assets.length > 0 && assets.every((a) => existsSync(path.join(dir, a))) ? dir : null;
  }, { what: 'a whole build of the page', timeout: 60000, interval: 500 });
}

/**
 * The service double serving the built page as the service's own origin
 * (TLS, under the service's host names), and a Chromium that reaches it;
 * `hosts` are more names that resolve to the double.
 */
export function useServiceSite({ hosts = [], voiceNodes = null, chromiumArgs = [] } = {}) {
  const env = {};
  before(async () => {
    env.siteDir = await snapshotSite();
    env.double = await startServiceDouble({ tls: testCertificate(), siteRoot: env.siteDir });
    if (voiceNodes) env.nodes = await startVoiceNodes(env.double, voiceNodes);
    env.browser = await launchChromium({ port: env.double.port }, { args: chromiumArgs, hosts });
  });
  after(async () => {
    await env.browser?.close();
    await stopVoiceNodes(env.nodes);
    await env.double?.close();
    if (env.siteDir) rmSync(env.siteDir, { recursive: true, force: true });
  });
  return env;
}

/**
 * Chromium switches for voice: a synthetic camera and a microphone that says a
 * spoken phrase over and over (a beep is no voice to the noise suppressor),
 * no prompt, sound without a gesture.
 */
export const FAKE_MEDIA_ARGS = ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${spokenMicFile()}`, '--autoplay-policy=no-user-gesture-required'];

/**
 * A page of `user` signed in through stored tokens, opened at `path` of a
 * useServiceSite() set-up once the boot loader has stepped aside (`init`: a
 * script run before the page's own). `logs` holds
 * console lines and "page error: ..." lines, `errors` the page errors alone.
 * `storage` adds stored keys; `surface` and `shell` dress the page as in emulateSurface.
 */
export async function openSignedIn(env, user, at, { viewport = { width: 1280, height: 800 }, storage = {}, surface = 'browser', shell, init = null } = {}) {
  const session = env.double.control.signIn({ user });
  const context = await env.browser.newContext({ viewport });
  const page = await context.newPage();
  if (init) await page.addInitScript(init);
  const logs = [];
  const errors = [];
  page.on('console', (m) => logs.push(m.text()));
  page.on('pageerror', (e) => {
    errors.push(e.message);
    logs.push(`page error: ${e.message}`);
  });
  await seedStorage(page, { token: session.token, refreshToken: session.refreshToken, userId: session.userId, nickname: session.nickname, ...storage });
  await emulateSurface(page, surface, shell);
  await page.goto(`${API_ORIGIN}${at}`);
  await page.locator('#boot-loader.boot-loader--hidden').waitFor({ state: 'attached', timeout: 20000 });
  return { page, context, logs, errors, session };
}
