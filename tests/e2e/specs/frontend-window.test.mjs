// The built front end inside the real program window (Qt WebEngine, Chromium
// 102): it loads without script errors, mounts, finds the shell and writes its
// log lines into the native log, where its uncaught errors would show too.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Desktop, sleep, waitFor } from '../lib/window.mjs';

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
  // the page reports its uncaught errors and rejections through the same road
  await sleep(1500);
  assert.doesNotMatch(desk.log(), /\[Frontend\] \[Boot\] (uncaught|unhandled-rejection|render\.failed)/);
});
