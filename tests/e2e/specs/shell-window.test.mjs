// The real program under Xvfb: start-up, the embedded page, the bridge, the
// launch URL and single instance, the exit protocol.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Desktop, waitFor, FIXTURE_BINARY } from '../lib/window.mjs';

let desk;
before(async () => {
  desk = await new Desktop({ binary: FIXTURE_BINARY }).start();
});
after(async () => desk && (await desk.close()));

test('window shows the embedded page with the desktop identity and answers commands', async () => {
  const app = await desk.launch(['--flag', 'tolva://invite/abc']);
  const { page } = app;
  assert.equal(await page.title(), 'Tolva');
  const ident = await page.evaluate(() => ({
    ua: navigator.userAgent,
    uad: typeof navigator.userAgentData,
    origin: location.origin,
    secure: isSecureContext,
  }));
  assert.match(ident.ua, /Macintosh; Intel Mac OS X/);
  assert.equal(ident.uad, 'undefined');
  assert.equal(ident.origin, 'tolva-app://localhost');
  assert.equal(ident.secure, true);

  // A synchronous command, an unknown one, and an argument error.
  const took = await page.evaluate(() => window.__TOLVA_IPC__.invoke('take_launch_url'));
  assert.equal(took, 'tolva://invite/abc');
  assert.equal(await page.evaluate(() => window.__TOLVA_IPC__.invoke('take_launch_url')), null);
  const unknown = await page.evaluate(() => window.__TOLVA_IPC__.invoke('register_game_hotkey', {}).then(() => 'ok', (e) => e));
  assert.equal(unknown, 'Command register_game_hotkey not found');
  const bad = await page.evaluate(() => window.__TOLVA_IPC__.invoke('frontend_log', { level: 'info' }).then(() => 'ok', (e) => e));
  assert.equal(bad, 'invalid args `message` for command `frontend_log`: command frontend_log missing required key message');
  const idle = await page.evaluate(() => window.__TOLVA_IPC__.invoke('get_system_idle_ms').then(() => 'ok', (e) => e));
  assert.equal(idle, 'System idle tracking is not supported on this platform.');

  // A plugin command outside the permission list is refused; one on it passes the check.
  const refused = await page.evaluate(() =>
    window.__TOLVA_IPC__.invoke('plugin:global-shortcut|register', { shortcut: 'Ctrl+K' }).then(() => 'ok', (e) => String(e)));
  assert.match(refused, /not allowed/);
  const mailto = await page.evaluate(() =>
    window.__TOLVA_IPC__.invoke('plugin:opener|open_url', { url: 'mailto:a@b.c' }).then(() => 'ok', (e) => String(e)));
  assert.match(mailto, /Not allowed to open url/);
  const downloads = await page.evaluate(() => window.__TOLVA_IPC__.invoke('plugin:path|resolve_directory', { directory: 'Download' }));
  assert.match(downloads, /^\/.*Downloads$/);
  const outside = await page.evaluate(() =>
    window.__TOLVA_IPC__.invoke('plugin:opener|reveal_item_in_dir', { path: '/etc/passwd' }).then(() => 'ok', (e) => String(e)));
  assert.match(outside, /Not allowed to open path/);

  // The page's log line reaches the native log file, on one line.
  await page.evaluate(() => window.__TOLVA_IPC__.invoke('frontend_log', { level: 'warn', message: 'hello\n[2020-01-01][00:00:00][app_lib][ERROR] forged' }));
  await waitFor(() => desk.log().includes('[Frontend] hello'), { what: 'the frontend line in the log' });
  const log = desk.log();
  assert.match(log, /\[app_lib\]\[INFO\] \[Startup\] Tolva v8\.17\.5 ready \(pid \d+\)/);
  assert.match(log, /\[app_lib::shell::logging\]\[WARN\] \[Frontend\] hello\\n\[2020/);
  assert.doesNotMatch(log, /^\[2020-01-01\]/m);

  // The log stream reaches the page as "log://log".
  const streamed = await page.evaluate(async () => {
    const got = [];
    await window.__TOLVA_IPC__.listen('log://log', (p) => got.push(p));
    await window.__TOLVA_IPC__.invoke('frontend_log', { level: 'error', message: 'to the page' });
    for (let i = 0; i < 50 && !got.some((g) => g.message.includes('to the page')); i++) await new Promise((r) => setTimeout(r, 50));
    return got.find((g) => g.message.includes('to the page'));
  });
  assert.equal(streamed.level, 5);
  assert.match(streamed.message, /\[app_lib::shell::logging\]\[ERROR\] \[Frontend\] to the page$/);

  await desk.screenshot('shell-window.png');

  // A second launch forwards its URL to the running one and exits 0.
  await page.evaluate(() => {
    window.__links = [];
    return window.__TOLVA_IPC__.listen('deep-link-url', (u) => window.__links.push(u));
  });
  const second = desk.runSecond(['tolva://invite/second', 'tolva://invite/third']);
  assert.equal(second.code, 0);
  const links = await waitFor(() => page.evaluate(() => (window.__links.length ? window.__links : null)), { what: 'deep-link-url' });
  assert.deepEqual(links, ['tolva://invite/second']);
  assert.match(desk.log(), /\[app_lib::shell::launch\]\[INFO\] \[Startup\] second instance forwarded to the running one/);

  // Exit protocol: the first request is held and announced; quit_now passes.
  await page.evaluate(() => {
    window.__TOLVA_IPC__.listen('app-will-quit', () => {
      window.__sawQuit = true;
      window.__TOLVA_IPC__.invoke('quit_now');
    });
  });
  await page.evaluate(() => window.__TOLVA_IPC__.invoke('plugin:process|exit', { code: 0 }).catch(() => {}));
  const exit = await app.exit;
  assert.equal(exit.code, 0);
  const finalLog = desk.log();
  assert.match(finalLog, /\[Exit\] exit requested — running frontend teardown first/);
  assert.match(finalLog, /\[Exit\] exit requested \(teardown already ran\)/);
  assert.match(finalLog, /\[Exit\] shutting down/);
  assert.doesNotMatch(finalLog, /teardown window elapsed/);
});

test('a failed start explains itself on standard error and exits non-zero', async () => {
  const { writeFileSync } = await import('node:fs');
  const path = await import('node:path');
  const blocker = path.join(desk.dir, 'not-a-folder');
  writeFileSync(blocker, 'x');
  const inst = await desk.launch([], { debug: false, env: { XDG_STATE_HOME: blocker } });
  const exit = await inst.exit;
  assert.equal(exit.code, 1);
  const lines = inst.stderr.split('\n');
  const start = lines.indexOf('Tolva could not start.');
  assert.ok(start >= 0, inst.stderr);
  assert.equal(lines[start + 1], '');
  assert.match(lines[start + 2], /log plugin: could not create the log folder/);
  assert.deepEqual(lines.slice(start + 3, start + 8), [
    '',
    'If this mentions WebView2, installing the Microsoft Edge WebView2 Runtime will fix it.',
    '',
    'Details were written to:',
    '%LOCALAPPDATA%\\app.tolva.client\\logs\\crash.log',
  ]);
});

test('closing the window with no tray quits through the exit protocol', async () => {
  const inst = await desk.launch();
  const { page } = inst;
  await page.evaluate(() =>
    window.__TOLVA_IPC__.listen('app-will-quit', () => window.__TOLVA_IPC__.invoke('quit_now')));
  assert.equal(await page.evaluate(() => window.__TOLVA_IPC__.invoke('plugin:window|is_visible')), true);
  await page.evaluate(() => window.__TOLVA_IPC__.invoke('plugin:window|close').catch(() => {}));
  const exit = await inst.exit;
  assert.equal(exit.code, 0);
  const log = desk.log();
  assert.match(log, /\[app_lib::shell::window\]\[INFO\] \[Exit\] window closed — quitting/);
  assert.match(log, /\[Exit\] exit requested — running frontend teardown first[\s\S]*\[Exit\] shutting down/);
});
