// The signed-in layout on the dark and white surfaces, wide and narrow (with
// the navigation drawer open), against checked-in baselines: in Chromium, and
// in the program's window (Chromium 102, under Xvfb), one launch for all of
// its shots. The boot loader stays up until the first bootstrap, which these
// pages have no service for, so the shots hide it; the window's shots hide
// the version label too (it changes with every release).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { API_HOST, STATUS_HOST, openPage, startSite } from '../lib/chromium.mjs';
import { useSite } from '../lib/fixtures.mjs';
import { compareWithBaseline } from '../lib/screenshots.mjs';
import { Desktop, startServiceTunnel, waitFor } from '../lib/window.mjs';

/** Share of pixels allowed to differ (antialiasing of text edges). */
const TOLERANCE = 0.002;

const env = useSite();

const SIZES = {
  wide: { width: 1280, height: 800 },
  narrow: { width: 420, height: 760 },
};

const STORAGE = (surface) => ({ token: 'test-token', userId: 'u-mira', nickname: 'mira#0420', 'tolva-surface-preset': surface, 'tolva-theme-preset': 'pink' });

/** Once the fonts are in and every animation that ends (the drawer's slide) has ended: the shot and what it shows. */
async function settledShot(page) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    const ending = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => undefined)));
  });
  const info = await page.evaluate(() => ({
    layout: document.querySelector('[data-layout]')?.getAttribute('data-layout'),
    bg: getComputedStyle(document.body).backgroundColor,
    font: getComputedStyle(document.body).fontFamily,
    path: location.pathname,
  }));
  return { png: await page.screenshot(), info };
}

async function layoutShot(surface, size) {
  const { context, page } = await openPage(env.browser, { storage: STORAGE(surface), path: '/' });
  try {
    await page.setViewportSize(SIZES[size]);
    await page.addStyleTag({ content: '#boot-loader { display: none !important; }' });
    await page.locator('[data-user-bar], [data-layout="narrow"]').first().waitFor();
    if (size === 'narrow') {
      await page.getByRole('button', { name: 'Open navigation' }).click();
      await page.locator('[data-user-bar]').waitFor();
    }
    return await settledShot(page);
  } finally {
    await context.close();
  }
}

function checkShot({ png, info }, surface, size, name) {
  assert.equal(info.path, '/');
  assert.equal(info.layout, size);
  assert.equal(info.bg, surface === 'white' ? 'rgb(238, 233, 243)' : 'rgb(24, 24, 27)');
  assert.match(info.font, /Geist Variable/);
  const { ratio, size: mismatch } = compareWithBaseline(png, name);
  assert.ok(!mismatch, `screen size changed: ${mismatch}`);
  assert.ok(ratio <= TOLERANCE, `${(ratio * 100).toFixed(3)}% of the pixels differ from the baseline`);
}

for (const surface of ['dark', 'white']) {
  for (const size of ['wide', 'narrow']) {
    test(`signed-in layout, ${surface} surface, ${size}`, async () => {
      checkShot(await layoutShot(surface, size), surface, size, `layout-${surface}-${size}`);
    });
  }
}

// The program's window: the page from the program, the service's names
// through a tunnel to the same site (the window's flags cannot map hosts).
const win = {};
before(async () => {
  win.site = await startSite();
  win.proxy = await startServiceTunnel(win.site.port, [API_HOST, STATUS_HOST]);
  win.desk = await new Desktop().start();
  const flags = [`--proxy-server=http://127.0.0.1:${win.proxy.address().port}`, '--ignore-certificate-errors'];
  // (a failed start here fails the file's browser cases too: a loaded machine gets time)
  win.app = await win.desk.launch([], { env: { QTWEBENGINE_CHROMIUM_FLAGS: flags.join(' ') }, startTimeout: 60000 });
});
after(async () => {
  await win.app?.browser.close();
  await win.desk?.close();
  win.proxy?.close();
  await win.site?.close();
});

/** The window's page signed in on `surface` at `size` (its viewport set over the debugging protocol), with its info. */
async function windowShot(surface, size) {
  const { page } = win.app;
  await page.evaluate((kv) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
  }, STORAGE(surface));
  await page.setViewportSize(SIZES[size]);
  // (a mark on the old document tells it from the new one)
  await page.evaluate(() => {
    window.__left = true;
    location.assign('/');
  });
  // (playwright's locators do not run in Chromium 102: the page is driven through its DOM)
  const shown = (sel) => page.evaluate((s) => !window.__left && !!document.querySelector(s), sel);
  await waitFor(() => shown('[data-user-bar], [data-layout="narrow"]'), { what: 'the signed-in layout in the window' });
  await page.evaluate(() => {
    const style = document.createElement('style');
    style.textContent = '#boot-loader { display: none !important; } [data-version-label] { visibility: hidden !important; }';
    document.head.appendChild(style);
  });
  if (size === 'narrow') {
    await page.evaluate(() => document.querySelector('button[aria-label="Open navigation"]').click());
    await waitFor(() => shown('[data-user-bar]'), { what: 'the navigation drawer in the window' });
  }
  return settledShot(page);
}

for (const surface of ['dark', 'white']) {
  for (const size of ['wide', 'narrow']) {
    test(`signed-in layout in the program's window, ${surface} surface, ${size}`, async () => {
      checkShot(await windowShot(surface, size), surface, size, `window-layout-${surface}-${size}`);
    });
  }
}
