// What's new in the built front end against the service double: after an
// update the notes not yet seen show once, in the UI language, and not again
// after a reload; a first installation sees nothing; the title bar's version
// label opens the note of this version even with pop-ups switched off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { emitShellEvent, waitFor } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite();

const notes = (page) => page.$$eval('[data-whats-new] [data-note]', (els) => els.map((e) => e.getAttribute('data-note')));
const marker = (page) => page.evaluate(() => localStorage.getItem('whatsNewSeenVersion'));

/** Opens and closes the settings window: the layout has mounted and settled by then. */
async function settle(page) {
  await emitShellEvent(page, 'menu-open-settings', null);
  await page.locator('[data-settings-window]').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('[data-settings-window]').waitFor({ state: 'detached' });
}

test('after an update the unseen notes show once, newest first and in the UI language; a fresh installation sees none', { timeout: 120000 }, async () => {
  const { page, context, errors } = await openSignedIn(env, 'alice', '/', { surface: 'macos-desktop', storage: { whatsNewSeenVersion: '8.14.0', language: 'nb' } });
  const dialogLoads = [];
  page.on('request', (r) => /WhatsNewDialog/.test(r.url()) && dialogLoads.push(r.url()));
  try {
    await page.locator('[data-whats-new]').waitFor({ timeout: 20000 });
    assert.deepEqual(await notes(page), ['8.17.0', '8.16.0', '8.15.0']);
    assert.match(await page.locator('[data-note="8.17.0"]').innerText(), /Innstillinger overalt/);
    assert.equal(await page.locator('[data-note="8.17.0"] h3').innerText(), 'v8.17.0');
    await page.locator('[data-whats-new]').getByRole('button', { name: 'Skjønner' }).click();
    await page.locator('[data-whats-new]').waitFor({ state: 'detached' });
    assert.equal(await marker(page), '8.17.0');

    dialogLoads.length = 0;
    await page.reload();
    await page.locator('[data-user-bar]').waitFor({ timeout: 20000 });
    await settle(page);
    assert.equal(await page.locator('[data-whats-new]').count(), 0);
    assert.deepEqual(dialogLoads, []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }

  const fresh = await openSignedIn(env, 'bob', '/', { surface: 'macos-desktop' });
  try {
    await fresh.page.locator('[data-user-bar]').waitFor({ timeout: 20000 });
    await waitFor(async () => (await marker(fresh.page)) === '8.17.0', { what: 'the first start recording the latest notes as seen' });
    await settle(fresh.page);
    assert.equal(await fresh.page.locator('[data-whats-new]').count(), 0);
  } finally {
    await fresh.context.close();
  }
});

test('the version label opens this version\'s note even with pop-ups off; "turn them off" switches the automatic dialog off', { timeout: 120000 }, async () => {
  const { page, context, errors } = await openSignedIn(env, 'alice', '/', { surface: 'macos-desktop', storage: { whatsNewSeenVersion: '8.16.0' } });
  try {
    await page.locator('[data-whats-new]').waitFor({ timeout: 20000 });
    assert.deepEqual(await notes(page), ['8.17.0']);
    await page.locator('[data-whats-new-disable]').click();
    await page.locator('[data-whats-new]').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('disablePopups')), 'true');

    const label = page.locator('[data-version-label]');
    assert.equal(await label.innerText(), 'v8.17.5');
    await label.click();
    await page.locator('[data-whats-new]').waitFor();
    // no note exists for 8.17.5: the newest one stands in
    assert.deepEqual(await notes(page), ['8.17.0']);
    assert.equal(await page.locator('[data-whats-new] h3').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
