// The built front end inside the real program window (Qt WebEngine, Chromium
// 102): it loads without script errors, mounts, finds the shell and writes its
// log lines into the native log, where its uncaught errors would show too.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Desktop, FIXTURE_BINARY, sleep, waitFor } from '../lib/window.mjs';

// Makes the web engine's local-storage writes slow, as on a busy disk.
const SLOW_STORAGE = path.join(path.dirname(FIXTURE_BINARY), 'slow-storage.so');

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
  // nor color-mix(): a theme colour at an opacity keeps its alpha all the same
  const tint = await page.evaluate(() => {
    const probe = document.createElement('div');
    probe.className = 'bg-danger/15';
    document.body.append(probe);
    const bg = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return { mix: CSS.supports('color', 'color-mix(in srgb, red 50%, blue)'), bg };
  });
  assert.deepEqual(tint, { mix: false, bg: 'rgba(255, 100, 103, 0.15)' });
  await waitFor(() => desk.log().includes('[Frontend] [Boot] start {"dev":false,"desktop":true}'), { what: 'the boot line in tolva.log' });
  assert.match(desk.log(), /\]\[INFO\] \[Frontend\] \[Boot\] render/);
  // the page reports its uncaught errors and rejections through the same road
  await sleep(1500);
  assert.doesNotMatch(desk.log(), /\[Frontend\] \[Boot\] (uncaught|unhandled-rejection|render\.failed)/);
});

test('what the page stored just before a quit is there at the next start, in the stored language', async () => {
  // a desktop of its own: the program of the test above still runs in the other one
  const own = await new Desktop().start();
  try {
    await storedBeforeQuit(own);
  } finally {
    await own.close();
  }
});

async function storedBeforeQuit(desk) {
  // Each write into local storage waits 300 ms: the exit must wait for them.
  let app = await desk.launch([], { env: { LD_PRELOAD: SLOW_STORAGE, SLOW_STORAGE_MS: '300' } });
  await app.page.evaluate(() => {
    localStorage.setItem('language', 'nb');
    localStorage.setItem('tolva-surface-preset', 'slate');
  });
  // quit at once: nothing in the page waits for the web view's storage write
  await app.page.evaluate(() => window.__TOLVA_IPC__.invoke('plugin:process|exit', { code: 0 })).catch(() => {});
  assert.equal((await app.exit).code, 0);
  app = await desk.launch([]);
  const { page } = app;
  // Norwegian is a catalog of its own, loaded before the mount: the page shows it
  await waitFor(() => page.evaluate(() => document.querySelectorAll('#root input').length > 0), { what: 'the sign-in screen' });
  const state = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    bg: getComputedStyle(document.getElementById('boot-loader')).backgroundColor,
    guest: document.getElementById('root').innerText.includes('Fortsett som gjest'),
  }));
  assert.deepEqual(state, { lang: 'nb', bg: 'rgb(15, 23, 42)', guest: true });
  app.proc.kill('SIGKILL');
  await app.exit;
}
