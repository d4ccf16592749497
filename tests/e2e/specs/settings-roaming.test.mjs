// The settings of the built front end in Chromium against the service double:
// a roaming setting changed in one signed-in page reaches another page of the
// same account through the service and the hub's "config" event, and survives
// a reload (and the lurking choice, which the service keeps, reads back); garbage in storage and in the service's document reads as the
// defaults (and the page stores the repaired document back).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite();

async function open(user, storage = {}) {
  const p = await openSignedIn(env, user, '/', { storage });
  await p.page.locator('[data-user-bar]').waitFor({ timeout: 20000 });
  return p;
}

async function openSettingsTab(page, tab) {
  if (!(await page.locator('[data-settings-window]').count())) await page.getByRole('button', { name: 'Open settings' }).click();
  await page.locator(`[data-settings-tab="${tab}"]`).click();
  await page.locator(`[data-settings-panel="${tab}"]`).waitFor();
}

const toggle = (page, id) => page.locator(`[data-setting="${id}"] input`);
const readySockets = (userId) => env.double.control.state().sockets.filter((s) => s.userId === userId && s.ready).length;
const clientConfigCalls = (method) => env.double.control.state().log.requests.filter((r) => r.method === method && r.path.startsWith('/api/users/me/client-config'));

test('do-not-disturb set in one page reaches the other page of the account live and stays after a reload', { timeout: 120000 }, async () => {
  const a = await open('alice');
  const b = await open('alice');
  try {
    const alice = env.double.seed.alice.id;
    await waitFor(() => readySockets(alice) >= 2, { what: 'both pages on the hub' });
    await openSettingsTab(b.page, 'notifications');
    assert.equal(await toggle(b.page, 'doNotDisturb').isChecked(), false);
    const fetchesBefore = clientConfigCalls('GET').length;

    await openSettingsTab(a.page, 'notifications');
    await toggle(a.page, 'doNotDisturb').check();
    // one PUT carries it, with page a's origin; the service keeps it
    await waitFor(() => env.double.control.clientConfig({ user: 'alice' }).config?.doNotDisturb === true, { what: 'the document on the service' });
    const put = clientConfigCalls('PUT').at(-1);
    assert.match(put.path, /\?origin=[0-9a-f-]{36}$/);

    // page b learns it from the hub's event, not from a new fetch
    await waitFor(() => toggle(b.page, 'doNotDisturb').isChecked(), { what: 'page b following page a' });
    assert.equal(clientConfigCalls('GET').length, fetchesBefore);
    assert.equal(await b.page.evaluate(() => localStorage.getItem('doNotDisturb')), 'true');

    // and back the other way: b turns it off, a follows
    await toggle(b.page, 'doNotDisturb').uncheck();
    await waitFor(async () => !(await toggle(a.page, 'doNotDisturb').isChecked()), { what: 'page a following page b' });
    await toggle(b.page, 'doNotDisturb').check();
    await waitFor(() => toggle(a.page, 'doNotDisturb').isChecked(), { what: 'page a following page b again' });

    await b.page.reload();
    await b.page.locator('#boot-loader.boot-loader--hidden').waitFor({ state: 'attached', timeout: 20000 });
    await openSettingsTab(b.page, 'notifications');
    assert.equal(await toggle(b.page, 'doNotDisturb').isChecked(), true);

    // allowing lurkers is kept by the service itself, and read back from it
    await openSettingsTab(b.page, 'general');
    await waitFor(() => toggle(b.page, 'allowLurking').isEnabled(), { what: 'the lurking choice read from the service' });
    await toggle(b.page, 'allowLurking').uncheck();
    await waitFor(() => env.double.world.users.find((u) => u.username === 'alice').allowLurking === false, { what: 'the lurking choice on the service' });
    await openSettingsTab(a.page, 'general');
    await waitFor(async () => (await toggle(a.page, 'allowLurking').isEnabled()) && !(await toggle(a.page, 'allowLurking').isChecked()), { what: 'the lurking choice in page a' });
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('garbage in storage and in the service document reads as the defaults, and the repaired document goes back', { timeout: 120000 }, async () => {
  env.double.control.putClientConfig({
    user: 'bob',
    origin: 'elsewhere',
    config: { doNotDisturb: 'yes', askCallQuality: 0, serverOrder: 5, favoriteServerId: 12, feedbackPrompt: 'x', serverNotificationPrefs: { s1: 'loud' } },
  });
  const b = await open('bob', { appVolume: 'loud', keybinds: '{"mute":', rnnoiseEnabled: 'maybe', echoCancellation: 'sometimes', screenBitrate: '6' });
  try {
    await openSettingsTab(b.page, 'notifications');
    assert.equal(await toggle(b.page, 'doNotDisturb').isChecked(), false);
    assert.equal(await toggle(b.page, 'askCallQuality').isChecked(), true);
    assert.equal(await b.page.locator('[data-setting="appVolume"] [role="slider"]').getAttribute('aria-valuenow'), '1');

    await openSettingsTab(b.page, 'audio');
    assert.equal(await toggle(b.page, 'rnnoiseEnabled').isChecked(), true);
    assert.equal(await toggle(b.page, 'echoCancellation').isChecked(), true);

    await openSettingsTab(b.page, 'keybinds');
    assert.equal(await b.page.locator('#keybind-mute [data-key-recorder]').innerText(), 'Ctrl + Shift + M');

    await waitFor(() => {
      const c = env.double.control.clientConfig({ user: 'bob' }).config;
      return c.doNotDisturb === false && c.askCallQuality === true && Array.isArray(c.serverOrder) && c.serverOrder.length === 0 && c.favoriteServerId === null;
    }, { what: 'the repaired document on the service' });
    assert.deepEqual(env.double.control.clientConfig({ user: 'bob' }).config.serverNotificationPrefs, {});
    assert.deepEqual(b.errors, []);
  } finally {
    await b.context.close();
  }
});
