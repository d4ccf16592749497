// The built front end inside the real program window (Qt WebEngine, Chromium
// 102): it loads without script errors, mounts, finds the shell and writes its
// log lines into the native log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Desktop, waitFor } from '../lib/window.mjs';

let desk;
before(async () => {
  desk = await new Desktop().start();
});
after(async () => desk && (await desk.close()));

test('the page runs on the window\'s Chromium as macos-desktop and logs through the shell', async () => {
  const app = await desk.launch([]);
  const { page } = app;
  // an engine without oklch() colours: the stylesheet's sRGB fallbacks are what it shows
  assert.equal(await page.evaluate(() => CSS.supports('color', 'oklch(50% 0.1 10)')), false);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.reload();
  await page.waitForFunction(() => !!window.__TOLVA_IPC__);
  await waitFor(() => page.evaluate(() => document.getElementById('root').childElementCount === 1), { what: 'the app mounted' });
  const state = await page.evaluate(() => ({
    shell: document.documentElement.dataset.shell,
    lang: document.documentElement.lang,
    loader: !!document.getElementById('boot-loader'),
    bg: getComputedStyle(document.getElementById('boot-loader')).backgroundColor,
  }));
  assert.deepEqual(state, { shell: 'desktop', lang: 'en', loader: true, bg: 'rgb(20, 13, 25)' });
  await waitFor(() => desk.log().includes('[Frontend] [Boot] start {"dev":false,"desktop":true}'), { what: 'the boot line in tolva.log' });
  assert.match(desk.log(), /\]\[INFO\] \[Frontend\] \[Boot\] render/);
  assert.deepEqual(errors, []);
});
