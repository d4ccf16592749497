// The set-up hook in the real program under a window manager: its log lines,
// the application menu's Settings shortcut reaching the page (before and
// after the page relabels the menu), start-up without a system tray, the
// update-location probe and the window-button placement of a decorated window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { Desktop, waitFor, FIXTURE_BINARY } from '../lib/window.mjs';

let desk;
before(async () => {
  desk = await new Desktop({ wm: true, binary: FIXTURE_BINARY }).start();
});
after(async () => desk && (await desk.close()));

function key(combo) {
  const r = spawnSync('xdotool', ['key', '--clearmodifiers', combo], { env: desk.env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

test('set-up hook: start-up lines, menu shortcut and labels, no tray, probe and window buttons', async () => {
  const app = await desk.launch([]);
  const { page } = app;
  const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__TOLVA_IPC__.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ err: String(e) })), [cmd, args]);

  await waitFor(() => desk.log().includes('setup complete'), { what: 'the end of set-up' });
  const lines = desk.log().split('\n').filter((l) => l.includes('[Startup]'));
  const ready = lines.findIndex((l) => /\[app_lib\]\[INFO\] \[Startup\] Tolva v8\.17\.5 ready \(pid \d+\)$/.test(l));
  const logFile = lines.findIndex((l) => l.endsWith(`[app_lib][INFO] [Startup] Log file: ${desk.logFile}`));
  const trayLine = lines.findIndex((l) => l.endsWith('[app_lib::shell::tray][ERROR] [Startup] tray icon unavailable (no system tray is available) — closing the window will quit'));
  const done = lines.findIndex((l) => l.endsWith('[app_lib][INFO] [Startup] setup complete — handing off to the webview'));
  assert.ok(ready >= 0 && ready < logFile && logFile < trayLine && trayLine < done, lines.join('\n'));

  // Ctrl+, (the Settings item's accelerator) reaches the page as "menu-open-settings".
  await page.evaluate(() => {
    window.__settings = [];
    return window.__TOLVA_IPC__.listen('menu-open-settings', (p) => window.__settings.push(p));
  });
  key('ctrl+comma');
  assert.deepEqual(await waitFor(() => page.evaluate(() => (window.__settings.length ? window.__settings : null)), { what: 'menu-open-settings' }), [null]);

  // The page's words replace the menu's; the accelerator survives.
  assert.deepEqual(await invoke('set_shell_labels', { labels: { open: 'Åpne', quit: 'Avslutt', settings: 'Innstillinger…', edit: 'Rediger', view: 'Vis', window: 'Vindu', help: 'x' } }), { ok: null });
  await desk.screenshot('shell-menu.png');
  assert.deepEqual(await invoke('set_shell_labels', { labels: ['a', 'b', 'c', 'd', 'e', 'f'] }), { ok: null });
  key('ctrl+comma');
  await waitFor(() => page.evaluate(() => window.__settings.length === 2), { what: 'a second menu-open-settings' });
  assert.deepEqual(await invoke('set_shell_labels', { labels: { open: 'a', quit: 'b', settings: 'c', edit: 'd', view: 'e' } }),
    { err: 'invalid args `labels` for command `set_shell_labels`: missing field `window`' });
  assert.doesNotMatch(desk.log(), /relabel failed/);

  // The probe: three folders up from the program, a probe file next to it that does not stay.
  const probe = await invoke('update_location');
  const bundle = path.dirname(path.dirname(path.dirname(FIXTURE_BINARY)));
  assert.deepEqual(probe, { ok: { bundle, replaceable: true } });
  assert.deepEqual(readdirSync(path.dirname(bundle)).filter((n) => n.startsWith('.tolva-update-probe-')), []);

  // The window manager draws this window's buttons: they are left alone.
  assert.deepEqual(await invoke('place_traffic_lights', { x: 12, centerY: 20 }), { ok: null });
  await waitFor(() => desk.log().includes('[app_lib::shell::title_bar][DEBUG] [Chrome] traffic lights left to AppKit (fullscreen or no buttons)'), { what: 'the title-bar line' });
  assert.match((await invoke('place_traffic_lights', { x: 'a', centerY: 1 })).err, /^invalid args `x` for command `place_traffic_lights`/);

  // Without a tray, closing the window quits.
  await page.evaluate(() => window.__TOLVA_IPC__.listen('app-will-quit', () => window.__TOLVA_IPC__.invoke('quit_now')));
  key('alt+F4');
  const exit = await app.exit;
  assert.equal(exit.code, 0);
  assert.match(desk.log(), /\[Exit\] window closed — quitting/);
});

test('the application menu: Quit ends the program without the page teardown', async () => {
  const before = desk.log().length;
  const app = await desk.launch([]);
  const { page } = app;
  await waitFor(() => desk.log().includes('setup complete'), { what: 'the end of set-up' });
  await page.evaluate(() => window.__TOLVA_IPC__.listen('app-will-quit', () => {}));
  const win = await waitFor(() => spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Tolva$'], { env: desk.env, encoding: 'utf8' }).stdout.trim().split('\n')[0], { what: 'the window' });
  // Open the first menu ("Tolva") with the mouse, then take its last item.
  spawnSync('xdotool', ['mousemove', '--window', win, '20', '10', 'click', '1'], { env: desk.env });
  await new Promise((r) => setTimeout(r, 500));
  key('Up');
  key('Return');
  const exit = await app.exit;
  assert.equal(exit.code, 0);
  const log = desk.log().slice(before).split('\n').filter((l) => l.includes('[Exit]'));
  assert.deepEqual(log.map((l) => l.replace(/^.*\]\[INFO\] /, '')), ['[Exit] shutting down']);
});
