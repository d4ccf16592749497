// The tray icon for real: a stand-in StatusNotifierWatcher (python3-dbusmock)
// makes a system tray available on the private session bus, the program
// exports its icon and menu there, and the test drives them the way a panel
// does: activating the icon, relabelling and choosing menu items.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { Desktop, waitFor, FIXTURE_BINARY } from '../lib/window.mjs';

let desk;
let watcherLog;
before(async () => {
  desk = await new Desktop({ wm: true, dbus: true, binary: FIXTURE_BINARY }).start();
  watcherLog = path.join(desk.dir, 'watcher.log');
  const watcher = spawn('/usr/bin/python3', ['-m', 'dbusmock', 'org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher',
    'org.kde.StatusNotifierWatcher', '-l', watcherLog], { env: desk.env, stdio: 'ignore' });
  desk.procs.push(watcher);
  const mock = (method, ...args) => spawnSync('gdbus', ['call', '--session', '-d', 'org.kde.StatusNotifierWatcher', '-o',
    '/StatusNotifierWatcher', '-m', `org.freedesktop.DBus.Mock.${method}`, ...args], { env: desk.env, encoding: 'utf8' });
  await waitFor(() => mock('AddProperty', 'org.kde.StatusNotifierWatcher', 'IsStatusNotifierHostRegistered', '<true>').status === 0,
    { what: 'the tray watcher' });
  mock('AddProperty', 'org.kde.StatusNotifierWatcher', 'ProtocolVersion', '<0>');
  mock('AddMethod', 'org.kde.StatusNotifierWatcher', 'RegisterStatusNotifierItem', 's', '', '');
});
after(async () => desk && (await desk.close()));

function send(dest, objectPath, member, ...args) {
  const r = spawnSync('dbus-send', ['--session', '--print-reply', `--dest=${dest}`, objectPath, member, ...args], { env: desk.env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

// The tray menu as [id, label] pairs.
function trayMenu(item) {
  const out = send(item, '/MenuBar', 'com.canonical.dbusmenu.GetLayout', 'int32:0', 'int32:-1', 'array:string:');
  const items = [];
  for (const m of out.matchAll(/struct \{\s*int32 (\d+)\s*array \[([\s\S]*?)\]\s*array \[/g)) {
    const label = m[2].match(/string "label"\s*variant\s*string "([^"]*)"/);
    items.push([Number(m[1]), label ? label[1] : '-']);
  }
  return items.filter(([id]) => id !== 0);
}

const windowVisible = () =>
  spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Tolva$'], { env: desk.env, encoding: 'utf8' }).stdout.trim() !== '';

test('tray: icon click and "Open" bring the window back, labels reach the tray menu, "Quit" runs the exit protocol', async () => {
  const app = await desk.launch([]);
  const { page } = app;
  const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__TOLVA_IPC__.invoke(c, a), [cmd, args]);
  const item = await waitFor(() => (existsSync(watcherLog) ? readFileSync(watcherLog, 'utf8').match(/RegisterStatusNotifierItem "([^"]+)"/)?.[1] : null),
    { what: 'the tray icon registration' });
  await waitFor(() => desk.log().includes('setup complete'), { what: 'the end of set-up' });
  assert.doesNotMatch(desk.log(), /tray icon unavailable/);
  assert.match(desk.log(), /\[app_lib::shell::tray\]\[WARN\] \[Startup\] no default window icon — tray falls back to the system default/);
  assert.match(send(item, '/StatusNotifierItem', 'org.freedesktop.DBus.Properties.Get', 'string:org.kde.StatusNotifierItem', 'string:ToolTip'), /string "Tolva"/);

  assert.deepEqual(trayMenu(item).map(([, l]) => l), ['Open Tolva', '-', 'Quit']);
  await invoke('set_shell_labels', { labels: { open: 'Åpne Tolva', quit: 'Avslutt', settings: 'Innstillinger…', edit: 'Rediger', view: 'Vis', window: 'Vindu' } });
  const menu = await waitFor(() => {
    const m = trayMenu(item);
    return m[0]?.[1] === 'Åpne Tolva' ? m : null;
  }, { what: 'the relabelled tray menu' });
  assert.deepEqual(menu.map(([, l]) => l), ['Åpne Tolva', '-', 'Avslutt']);
  const [openId, , quitId] = menu.map(([id]) => id);

  await page.evaluate(() => {
    window.__vis = 0;
    return window.__TOLVA_IPC__.listen('window-visibility-changed', () => window.__vis++);
  });
  const visEvents = (n) => waitFor(() => page.evaluate((k) => window.__vis >= k, n), { what: `${n} visibility events` });

  // With a tray, closing the window hides it; a click on the icon brings it back.
  assert.ok(windowVisible());
  spawnSync('xdotool', ['key', '--clearmodifiers', 'alt+F4'], { env: desk.env });
  await visEvents(1);
  await waitFor(() => !windowVisible(), { what: 'the window to hide' });
  send(item, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.Activate', 'int32:5', 'int32:5');
  await visEvents(2);
  await waitFor(windowVisible, { what: 'the window to come back' });

  // "Open" from the tray menu does the same.
  spawnSync('xdotool', ['key', '--clearmodifiers', 'alt+F4'], { env: desk.env });
  await waitFor(() => !windowVisible(), { what: 'the window to hide again' });
  send(item, '/MenuBar', 'com.canonical.dbusmenu.Event', `int32:${openId}`, 'string:clicked', 'variant:int32:0', 'uint32:0');
  await waitFor(windowVisible, { what: 'the window after "Open"' });

  // "Quit" asks the page to tear down first.
  await page.evaluate(() => window.__TOLVA_IPC__.listen('app-will-quit', () => {
    window.__TOLVA_IPC__.invoke('quit_now');
  }));
  send(item, '/MenuBar', 'com.canonical.dbusmenu.Event', `int32:${quitId}`, 'string:clicked', 'variant:int32:0', 'uint32:0');
  const exit = await app.exit;
  assert.equal(exit.code, 0);
  const log = desk.log();
  assert.match(log, /\[Exit\] exit requested — running frontend teardown first/);
  assert.doesNotMatch(log, /teardown window elapsed/);
});
