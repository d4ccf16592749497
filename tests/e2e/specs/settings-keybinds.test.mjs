// Keybinds of the built front end in Chromium against the service double,
// dressed as the desktop window (a fake shell records its commands): the
// channel keys step through the channels, the zoom keys zoom the web view, a
// rebound key fires its action and the old one no longer does, a bare
// modifier is recorded for push-to-talk, and the menu's "menu-open-settings"
// event opens the settings window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { emitShellEvent, shellCalls, waitFor } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite();

const zooms = async (page) => (await shellCalls(page, 'plugin:webview|set_webview_zoom')).map((c) => c.args.value);
const recorder = (page, action) => page.locator(`#keybind-${action} [data-key-recorder]`);

test('channel keys step through the list; a rebound zoom key zooms and the old key no longer does; push-to-talk takes a bare Control key', { timeout: 120000 }, async () => {
  const { server, general, random } = env.double.seed;
  const { page, context, errors } = await openSignedIn(env, 'alice', `/servers/${server.id}/${general.id}`, { surface: 'macos-desktop' });
  try {
    await page.locator('[data-user-bar]').waitFor({ timeout: 20000 });
    // the fixed channel keys step through the text channels in list order, wrapping around
    const at = () => page.evaluate(() => location.pathname.split('/').pop());
    await page.locator('[data-channel-list]').waitFor();
    await page.keyboard.press('Alt+ArrowDown');
    await waitFor(async () => (await at()) === random.id, { what: 'the next channel' });
    await page.keyboard.press('Alt+ArrowDown');
    await waitFor(async () => (await at()) === general.id, { what: 'round to the first channel' });

    await page.keyboard.press('Control+Equal');
    await waitFor(async () => (await zooms(page)).join() === '1.1', { what: 'the default zoom key' });

    // the menu's Settings item opens the window; the keybinds tab lists the remappable actions by group
    assert.equal(await emitShellEvent(page, 'menu-open-settings', null), 1);
    await page.locator('[data-settings-window]').waitFor();
    await page.locator('[data-settings-tab="keybinds"]').click();
    assert.deepEqual(await page.$$eval('[data-keybind]', (els) => els.map((e) => e.getAttribute('data-keybind'))),
      ['mute', 'deafen', 'pushToTalk', 'zoomIn', 'zoomOut', 'zoomReset', 'reload']);
    assert.equal(await recorder(page, 'zoomIn').innerText(), 'Meta + =');

    // record Ctrl+U for zoom in: the recorder shows it, the reset button appears
    await recorder(page, 'zoomIn').click();
    assert.equal(await recorder(page, 'zoomIn').innerText(), 'Press a key…');
    await page.keyboard.press('Control+KeyU');
    assert.equal(await recorder(page, 'zoomIn').innerText(), 'Ctrl + U');
    assert.equal(await page.evaluate(() => localStorage.getItem('keybinds')), '{"zoomIn":"Ctrl+KeyU"}');
    assert.equal(await page.locator('#keybind-zoomIn').getByRole('button', { name: 'Reset' }).count(), 1);
    // a key pressed while recording reached no shortcut
    assert.deepEqual(await zooms(page), [1.1]);

    // push-to-talk: hold the left Control key and let go
    await recorder(page, 'pushToTalk').click();
    await page.keyboard.down('Control');
    assert.equal(await recorder(page, 'pushToTalk').innerText(), 'Ctrl + …');
    await page.keyboard.up('Control');
    assert.equal(await recorder(page, 'pushToTalk').innerText(), 'Left Ctrl');
    assert.match(await page.locator('#keybind-pushToTalk').innerText(), /Enabled[\s\S]*Push to talk is on/);
    // Escape leaves a recording without a change
    await recorder(page, 'deafen').click();
    await page.keyboard.press('Escape');
    assert.equal(await recorder(page, 'deafen').innerText(), 'Shift + Meta + D');
    assert.equal(await page.locator('[data-settings-window]').count(), 1);

    await page.keyboard.press('Escape');
    await page.locator('[data-settings-window]').waitFor({ state: 'detached' });
    await page.keyboard.press('Control+KeyU');
    await waitFor(async () => (await zooms(page)).join() === '1.1,1.25', { what: 'the rebound key zooming' });
    await page.keyboard.press('Control+Equal');
    await page.keyboard.press('Meta+Equal');
    await page.keyboard.press('Control+KeyU');
    await waitFor(async () => (await zooms(page)).join() === '1.1,1.25,1.5', { what: 'only the rebound key zooming' });

    // outside a voice channel the push-to-talk key is not taken from the page
    const taken = await page.evaluate(() => {
      const e = new KeyboardEvent('keydown', { code: 'ControlLeft', key: 'Control', ctrlKey: true, bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(taken, false);

    // the reset brings the defaults back
    await emitShellEvent(page, 'menu-open-settings', null);
    await page.locator('[data-settings-tab="keybinds"]').click();
    await page.locator('#keybind-zoomIn').getByRole('button', { name: 'Reset' }).click();
    assert.equal(await recorder(page, 'zoomIn').innerText(), 'Meta + =');
    assert.equal(await page.evaluate(() => localStorage.getItem('keybinds')), '{"pushToTalk":"ControlLeft"}');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
