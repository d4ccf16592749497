// The settings in the real program window, signed in against the service
// double: the application menu's Settings accelerator (Ctrl+,) opens the
// settings window, the zoom setting zooms the web view, and the first
// signed-in start switches launch at login on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { Desktop, waitFor, startServiceTunnel } from '../lib/window.mjs';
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

const key = (combo) => {
  const r = spawnSync('xdotool', ['key', '--clearmodifiers', combo], { env: desk.env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
};

test('Ctrl+, opens the settings window of the signed-in page; zoom and launch at login reach the system', { timeout: 120000 }, async (t) => {
  const app = await desk.launch([], { env: pageEnv });
  t.after(() => app.exited === null && app.proc.exitCode === null && app.proc.kill('SIGKILL'));
  const { page } = app;
  // Clicks go through the DOM: the window's Chromium 102 lacks what playwright's actions use on a reloaded page.
  const click = (sel) => page.evaluate((q) => document.querySelector(q).click(), sel);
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

  // the first signed-in start turns launch at login on (the autostart entry in the user's config folder)
  const autostart = path.join(desk.env.XDG_CONFIG_HOME, 'autostart');
  await waitFor(() => existsSync(autostart) && readdirSync(autostart).some((f) => f.endsWith('.desktop')), { what: 'the autostart entry' });
  assert.equal(await page.evaluate(() => localStorage.getItem('launchOnStartup')), 'true');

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

  // turning launch at login off removes the entry
  await click('[data-setting="launchOnStartup"] input');
  await waitFor(() => !readdirSync(autostart).some((f) => f.endsWith('.desktop')), { what: 'the autostart entry gone' });
  assert.doesNotMatch(desk.log(), /\[Frontend\] \[Boot\] (uncaught|unhandled-rejection)/);
});
