// The page's side of the desktop shell in the real program: links from a
// second launch and notification clicks reach the page's routes, a message
// while the window is away posts a notification that reading the channel
// withdraws, the page's exit teardown hands the exit back through quit_now,
// and the close button follows the close-to-tray setting. The page talks to the service double
// (mapped to the service's host name) and a stand-in notification service
// and tray watcher on a private session bus.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { Desktop, waitFor, sleep, startServiceTunnel } from '../lib/window.mjs';
import { API_HOST, testCertificate } from '../lib/chromium.mjs';
import { startServiceDouble } from '../../service-double/index.mjs';

const SERVER = '5e0c2b7a-1111-4222-8333-944455556666';
const CHANNEL = '0b6f7c1e-4a53-4f1c-9c6d-2d3e4f5a6b7c';

let desk;
let double;
let notifyLog;
let pageEnv;
let proxy;

function dbusMock(args, log) {
  const p = spawn('/usr/bin/python3', ['-m', 'dbusmock', ...args, '-l', log], { env: desk.env, stdio: 'ignore' });
  desk.procs.push(p);
}
const gdbus = (args) => spawnSync('gdbus', ['call', '--session', ...args], { env: desk.env, encoding: 'utf8' });

before(async () => {
  double = await startServiceDouble({ tls: testCertificate() });
  desk = await new Desktop({ wm: true, dbus: true }).start();
  // The page's API host answers from the double, reached through a tunnelling
  // proxy (the web view's flags cannot carry a host-mapping rule, which has
  // blanks); the double's certificate is a throw-away one.
  proxy = await startServiceTunnel(double.port, [API_HOST]);
  pageEnv = {
    QTWEBENGINE_CHROMIUM_FLAGS: `--proxy-server=http://127.0.0.1:${proxy.address().port} --ignore-certificate-errors`,
  };
  notifyLog = path.join(desk.dir, 'notify.log');
  dbusMock(['--template', 'notification_daemon'], notifyLog);
  const watcherLog = path.join(desk.dir, 'watcher.log');
  dbusMock(['org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher', 'org.kde.StatusNotifierWatcher'], watcherLog);
  const watcher = (method, ...args) =>
    gdbus(['-d', 'org.kde.StatusNotifierWatcher', '-o', '/StatusNotifierWatcher', '-m', `org.freedesktop.DBus.Mock.${method}`, ...args]);
  await waitFor(() => watcher('AddProperty', 'org.kde.StatusNotifierWatcher', 'IsStatusNotifierHostRegistered', '<true>').status === 0,
    { what: 'the tray watcher' });
  watcher('AddProperty', 'org.kde.StatusNotifierWatcher', 'ProtocolVersion', '<0>');
  watcher('AddMethod', 'org.kde.StatusNotifierWatcher', 'RegisterStatusNotifierItem', 's', '', '');
  await waitFor(() => gdbus(['-d', 'org.freedesktop.DBus', '-o', '/org/freedesktop/DBus', '-m', 'org.freedesktop.DBus.NameHasOwner',
    'org.freedesktop.Notifications']).stdout.includes('true'), { what: 'the notification service' });
});
after(async () => {
  if (desk) await desk.close();
  if (proxy) proxy.close();
  if (double) await double.close();
});

const notifyCalls = (name) => (existsSync(notifyLog) ? readFileSync(notifyLog, 'utf8').split('\n').filter((l) => l.split(' ')[1] === name) : []);
const notifies = () => notifyCalls('Notify');

// The notification service reports a click on notification `id`.
function serviceClick(id) {
  const r = gdbus(['--dest', 'org.freedesktop.Notifications', '--object-path', '/org/freedesktop/Notifications', '--method',
    'org.freedesktop.DBus.Mock.EmitSignal', 'org.freedesktop.Notifications', 'ActionInvoked', 'us', `[<uint32 ${id}>, <'default'>]`]);
  assert.equal(r.status, 0, r.stderr);
}

const mounted = (page) => page.evaluate(() => !window.__before && document.getElementById('root')?.childElementCount === 1);

async function launchApp() {
  const app = await desk.launch([], { env: pageEnv });
  await waitFor(() => mounted(app.page), { what: 'the app mounted' });
  return app;
}

// Ends an instance that a failed test left running, so the next launch is a first one.
function stop(app) {
  if (app && app.exited === null && app.proc.exitCode === null) app.proc.kill('SIGKILL');
}

const invoke = (page, cmd, args) =>
  page.evaluate(([c, a]) => window.__TOLVA_IPC__.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ err: String(e) })), [cmd, args]);

test('an invite from a second launch opens the join screen and joins nothing; a notification click opens its channel', { timeout: 120000 }, async (t) => {
  double.control.failHttp({
    method: 'GET', path: '/api/servers/invite/Abc123/preview', status: 200,
    body: { name: 'Invited Place', iconUrl: null, memberCount: 3, members: [] },
  });
  const app = await launchApp();
  t.after(() => stop(app));
  const { page } = app;
  await waitFor(() => desk.log().includes('[Window] close button hides to tray'), { what: 'the close-to-tray setting' });

  const second = desk.runSecond(['tolva://invite/Abc123']);
  assert.equal(second.code, 0);
  const screenName = () => page.evaluate(() => {
    const el = document.querySelector('[data-screen="invite"]');
    return el ? { code: el.dataset.inviteCode, name: el.querySelector('[data-invite-name]')?.textContent ?? null } : null;
  });
  const shown = () => page.evaluate(() => `${location.pathname}: ${document.getElementById('root')?.innerText ?? ''}`);
  await waitFor(async () => (await screenName())?.name === 'Invited Place', { what: 'the join screen with its preview' }).catch(async (e) => {
    throw new Error(`${e.message}; page shows ${await shown()}; asked ${JSON.stringify(double.control.state().log.requests)}`);
  });
  assert.deepEqual(await screenName(), { code: 'Abc123', name: 'Invited Place' });
  assert.equal(await page.evaluate(() => location.pathname), '/invite');
  await sleep(1000);
  const asked = double.control.state().log.requests.map((r) => `${r.method} ${r.path}`);
  assert.ok(asked.includes('GET /api/servers/invite/Abc123/preview'), asked.join('\n'));
  assert.ok(!asked.some((r) => r.startsWith('POST /api/servers/join')), asked.join('\n'));

  // A link whose code is not letters and digits only is not an invite.
  assert.equal(desk.runSecond(['tolva://invite/abc-def']).code, 0);
  await sleep(500);
  assert.deepEqual(await screenName(), { code: 'Abc123', name: 'Invited Place' });

  // Notifications posted as the page posts them; clicks come back through the
  // shell. The addresses the page moves to are recorded (signed out, the route
  // guard then moves on to the join screen).
  await page.evaluate(() => {
    window.__moves = [];
    const push = history.pushState.bind(history);
    history.pushState = (state, title, url) => {
      window.__moves.push(String(url));
      return push(state, title, url);
    };
  });
  const post = (context) => invoke(page, 'show_notification', {
    title: '#general', body: 'hi', context: JSON.stringify(context), iconData: null, iconKey: null, tag: null, suppressPopup: false, count: 1,
  });
  assert.deepEqual(await post({ type: 'server_message', serverId: 'x/../../admin', channelId: 'javascript:1' }), { ok: null });
  assert.deepEqual(await post({ type: 'server_message', serverId: SERVER, channelId: CHANNEL }), { ok: null });
  await waitFor(() => notifies().length === 2, { what: 'two Notify calls' });
  serviceClick(1);
  await waitFor(() => desk.log().includes('toast click received with a context that is not ours'), { what: 'the refused click' });
  serviceClick(2);
  await waitFor(() => page.evaluate(() => window.__moves.length > 0), { what: 'the channel opened' });
  assert.equal(await page.evaluate(() => window.__moves[0]), `/servers/${SERVER}/${CHANNEL}`);
  assert.match(desk.log(), /toast click received \(server_message\)[\s\S]*toast click navigating after \d+ms/);

  await invoke(page, 'plugin:process|exit', { code: 0 });
  assert.equal((await app.exit).code, 0);
});

test('a message while another window has the focus posts a notification; reading the channel withdraws it', { timeout: 120000 }, async (t) => {
  const { server, general, random } = double.seed;
  const app = await launchApp();
  t.after(() => stop(app));
  const { page } = app;
  const alice = double.control.signIn({ user: 'alice' });
  await page.evaluate(([s, path]) => {
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    location.assign(path);
  }, [{ token: alice.token, refreshToken: alice.refreshToken, userId: alice.userId, nickname: alice.nickname }, `/servers/${server.id}/${general.id}`]);
  await waitFor(() => page.evaluate(() => !!document.querySelector('[data-chat-area] [data-composer-field]')).catch(() => false), { what: 'the signed-in channel' });
  await waitFor(() => double.control.state().sockets.some((x) => x.userId === alice.userId), { what: 'the hub line' });

  // away: another window takes the focus (the debugging connection's focus emulation is switched off, so the page sees it)
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false });
  const other = spawn('xmessage', ['-center', 'elsewhere'], { env: desk.env, stdio: 'ignore' });
  desk.procs.push(other);
  await waitFor(() => page.evaluate(() => !document.hasFocus()), { what: 'the window unfocused' });
  const before = notifies().length;
  double.control.post({ text: 'are you there?' });
  const posted = await waitFor(() => notifies().slice(before).find((l) => l.includes('are you there?')), { what: 'the Notify call' });
  assert.match(posted, /Notify "Tolva" 0 "" "Test Server · #general" "Bob: are you there\?"/);
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-app-blurred')), 'true');

  // back, and reading the channel (leaving it for another marks it read) closes the notification
  const closes = notifyCalls('CloseNotification').length;
  other.kill();
  await waitFor(() => page.evaluate(() => document.hasFocus() && !document.documentElement.hasAttribute('data-app-blurred')), { what: 'the focus back' });
  await page.evaluate((path) => {
    history.pushState(null, '', path);
    dispatchEvent(new PopStateEvent('popstate'));
  }, `/servers/${server.id}/${random.id}`);
  const closed = await waitFor(() => notifyCalls('CloseNotification')[closes], { what: 'CloseNotification' });
  assert.match(closed, /CloseNotification \d+$/);
  await invoke(page, 'plugin:process|exit', { code: 0 });
  assert.equal((await app.exit).code, 0);
});

test('close-to-tray follows the setting, and the page\'s teardown ends the process through quit_now', { timeout: 120000 }, async (t) => {
  // Setting on (the default): the close button hides the window and the program keeps running.
  let from = desk.log().length;
  let app = await launchApp();
  t.after(() => stop(app));
  await waitFor(() => desk.log().slice(from).includes('[Window] close button hides to tray'), { what: 'close-to-tray on' });
  assert.deepEqual(await invoke(app.page, 'plugin:window|is_visible'), { ok: true });
  await invoke(app.page, 'plugin:window|close');
  await waitFor(async () => (await invoke(app.page, 'plugin:window|is_visible')).ok === false, { what: 'the window hidden' });
  await sleep(1500);
  assert.equal(app.exited, null);
  // The setting is switched off for the next start; the exit request runs the page's teardown.
  await app.page.evaluate(() => localStorage.setItem('closeToTray', 'false'));
  from = desk.log().length;
  await invoke(app.page, 'plugin:process|exit', { code: 0 });
  assert.equal((await app.exit).code, 0);
  assert.match(desk.log().slice(from), /running frontend teardown first[\s\S]*\[Quit\] teardown done, handing the exit back[\s\S]*\(teardown already ran\)/);

  // Setting off: the close button quits, through the page's teardown and quit_now
  // inside the shell's 1.2 s window (its timer would have logged "elapsed").
  from = desk.log().length;
  app = await launchApp();
  await waitFor(() => desk.log().slice(from).includes('[Window] close button quits'), { what: 'the stored setting sent at start' });
  await app.page.evaluate(() => window.__TOLVA_IPC__.invoke('plugin:window|close').catch(() => {}));
  assert.equal((await app.exit).code, 0);
  const log = desk.log().slice(from);
  assert.match(log, /\[Exit\] window closed — quitting[\s\S]*running frontend teardown first[\s\S]*\[Quit\] teardown done, handing the exit back[\s\S]*\[Exit\] exit requested \(teardown already ran\)[\s\S]*\[Exit\] shutting down/);
  assert.doesNotMatch(log, /teardown window elapsed/);
});
