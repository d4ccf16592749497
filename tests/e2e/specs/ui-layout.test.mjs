// The signed-in layout in Chromium on the dark and white surfaces, wide and
// narrow (with the navigation drawer open), against checked-in baselines.
// The boot loader stays up until the first bootstrap, which this page has
// no service for, so the shots hide it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from '../lib/chromium.mjs';
import { useSite } from '../lib/fixtures.mjs';
import { compareWithBaseline } from '../lib/screenshots.mjs';

/** Share of pixels allowed to differ (antialiasing of text edges). */
const TOLERANCE = 0.002;

const env = useSite();

const SIZES = {
  wide: { width: 1280, height: 800 },
  narrow: { width: 420, height: 760 },
};

async function layoutShot(surface, size) {
  const { context, page } = await openPage(env.browser, {
    storage: { token: 'test-token', userId: 'u-mira', nickname: 'mira#0420', 'tolva-surface-preset': surface, 'tolva-theme-preset': 'pink' },
    path: '/',
  });
  try {
    await page.setViewportSize(SIZES[size]);
    await page.addStyleTag({ content: '#boot-loader { display: none !important; }' });
    await page.locator('[data-user-bar], [data-layout="narrow"]').first().waitFor();
    if (size === 'narrow') {
      await page.getByRole('button', { name: 'Open navigation' }).click();
      await page.locator('[data-user-bar]').waitFor();
    }
    await page.evaluate(() => document.fonts.ready);
    const info = await page.evaluate(() => ({
      layout: document.querySelector('[data-layout]')?.getAttribute('data-layout'),
      bg: getComputedStyle(document.body).backgroundColor,
      font: getComputedStyle(document.body).fontFamily,
      path: location.pathname,
    }));
    return { png: await page.screenshot(), info };
  } finally {
    await context.close();
  }
}

for (const surface of ['dark', 'white']) {
  for (const size of ['wide', 'narrow']) {
    test(`signed-in layout, ${surface} surface, ${size}`, async () => {
      const { png, info } = await layoutShot(surface, size);
      assert.equal(info.path, '/');
      assert.equal(info.layout, size);
      assert.equal(info.bg, surface === 'white' ? 'rgb(238, 233, 243)' : 'rgb(24, 24, 27)');
      assert.match(info.font, /Geist Variable/);
      const { ratio, size: mismatch } = compareWithBaseline(png, `layout-${surface}-${size}`);
      assert.ok(!mismatch, `screen size changed: ${mismatch}`);
      assert.ok(ratio <= TOLERANCE, `${(ratio * 100).toFixed(3)}% of the pixels differ from the baseline`);
    });
  }
}
