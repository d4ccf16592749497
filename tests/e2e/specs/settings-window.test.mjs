// The settings in the real program window, signed in against the service
// double: the application menu's Settings accelerator (Ctrl+,) opens the
// settings window, the zoom setting zooms the web view, and launch at login:
// the first signed-in start of an installed program (scripts/install) switches
// it on, a build run from the tree leaves the user's login alone until it is
// switched on in Settings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { BINARY, ROOT, Desktop, waitFor, startServiceTunnel } from '../lib/window.mjs';
import { API_HOST, testCertificate } from '../lib/chromium.mjs';
import { startServiceDouble } from '../../service-double/index.mjs';

let desk;
let double;
let proxy;
let pageEnv;

before(async () => {
  double = await startServiceDouble({ tls: testCertificate() });
  desk = await new Desktop({ wm: true }).start();
  // The page's API host answers from the double through a tunnelling proxy.
  proxy = await startServiceTunnel(double.port, [API_HOST]);
  pageEnv = { QTWEBENGINE_CHROMIUM_FLAGS: `--proxy-server=http://127.0.0.1:${proxy.address().port} --ignore-certificate-errors` };
});
after(async () => {
  if (desk) await desk.close();
  if (proxy) proxy.close();
  if (double) await double.close();
});

const entries = (d) => {
  const dir = path.join(d.env.XDG_CONFIG_HOME, 'autostart');
  return existsSync(dir) ? readdirSync(dir).filter((f) => f.endsWith('.desktop')).map((f) => path.join(dir, f)) : [];
};

/** Starts the program of `d` and signs it in as alice; returns the launch. */
async function signedIn(d, t) {
  const app = await d.launch([], { env: pageEnv });
  t.after(() => app.exited === null && app.proc.exitCode === null && app.proc.kill('SIGKILL'));
  const { page } = app;
  await waitFor(() => page.evaluate(() => document.getElementById('root')?.childElementCount === 1), { what: 'the app mounted' });
  const s = double.control.signIn({ user: 'alice' });
  await page.evaluate((session) => {
    for (const [k, v] of Object.entries(session)) localStorage.setItem(k, v);
    localStorage.setItem('whatsNewSeenVersion', '8.17.0');
    window.__before = true;
    setTimeout(() => location.assign('/'), 10);
  }, { token: s.token, refreshToken: s.refreshToken, userId: s.userId, nickname: s.nickname });
  await waitFor(() => page.evaluate(() => !window.__before && !!document.querySelector('[data-layout]')), { what: 'the signed-in layout' }).catch(async (e) => {
    const shown = await page.evaluate(() => `${location.pathname}: ${document.getElementById('root')?.innerText ?? ''}`).catch((x) => String(x));
    throw new Error(`${e.message}; page shows ${shown}; asked ${JSON.stringify(double.control.state().log.requests.slice(-8))}`);
  });
  return app;
}

const key = (combo) => {
  const r = spawnSync('xdotool', ['key', '--clearmodifiers', combo], { env: desk.env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
};

test('Ctrl+, opens the settings window of the signed-in page; zoom and launch at login reach the system', { timeout: 120000 }, async (t) => {
  const { page } = await signedIn(desk, t);
  // Clicks go through the DOM: the window's Chromium 102 lacks what playwright's actions use on a reloaded page.
  const click = (sel) => page.evaluate((q) => document.querySelector(q).click(), sel);
  const launchAtLogin = () => page.evaluate(() => document.querySelector('[data-setting="launchOnStartup"] input')?.checked);

  key('ctrl+comma');
  await waitFor(() => page.evaluate(() => !!document.querySelector('[data-settings-window]')), { what: 'the settings window' });
  await click('[data-settings-tab="general"]');
  const zoomText = () => page.evaluate(() => document.querySelector('[data-zoom]')?.textContent);
  assert.equal(await zoomText(), '100%');
  const width = () => page.evaluate(() => window.innerWidth);
  const before = await width();
  await click('[data-setting="uiZoom"] button[aria-label="Zoom in"]');
  await waitFor(async () => (await zoomText()) === '110%', { what: 'the zoom setting at 110%' });
  // the web view zooms: the page's CSS viewport narrows by the factor
  await waitFor(async () => Math.abs((await width()) - before / 1.1) <= 2, { what: 'the web view zoomed' });
  await click('[data-setting="uiZoom"] button[aria-label="Zoom out"]');
  await waitFor(async () => Math.abs((await width()) - before) <= 2, { what: 'the zoom back at 100%' });

  // a build run from the tree leaves login alone: the setting shows off, nothing is written or stored
  await waitFor(async () => (await launchAtLogin()) === false, { what: 'launch at login shown off' });
  assert.deepEqual(entries(desk), []);
  assert.equal(await page.evaluate(() => localStorage.getItem('launchOnStartup')), null);

  // switched on in Settings, the entry starts this program; switched off, it is gone
  await click('[data-setting="launchOnStartup"] input');
  await waitFor(() => entries(desk).length === 1, { what: 'the autostart entry' });
  assert.ok(readFileSync(entries(desk)[0], 'utf8').includes(`Exec="${BINARY}"`), 'the entry starts this program');
  assert.equal(await page.evaluate(() => localStorage.getItem('launchOnStartup')), 'true');
  await click('[data-setting="launchOnStartup"] input');
  await waitFor(() => entries(desk).length === 0, { what: 'the autostart entry gone' });
  assert.doesNotMatch(desk.log(), /\[Frontend\] \[Boot\] (uncaught|unhandled-rejection)/);
});

test('the first signed-in start of an installed program switches launch at login on', { timeout: 120000 }, async (t) => {
  const installed = await new Desktop({ wm: true }).start();
  t.after(() => installed.close());
  const prefix = path.join(installed.dir, 'install');
  const r = spawnSync(path.join(ROOT, 'scripts/install'), ['--binary', BINARY, '--version', '8.17.5', prefix], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  installed.binary = path.join(prefix, 'current', 'app');
  const { page } = await signedIn(installed, t);
  await waitFor(() => entries(installed).length === 1, { what: 'the autostart entry' });
  assert.equal(await page.evaluate(() => localStorage.getItem('launchOnStartup')), 'true');
});
