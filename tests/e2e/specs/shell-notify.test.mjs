// Desktop notifications end to end: the real program on a private session bus
// with a stand-in notification service (python3-dbusmock's notification
// daemon). Posting, tags, clearing, the avatar picture, and clicks that reach
// the page through the launch-URL road; a forged click is ignored.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { Desktop, waitFor, sleep, FIXTURE_BINARY } from '../lib/window.mjs';

// A 1x1 PNG.
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

// 64-bit FNV-1a of the UTF-8 bytes, as 16 hex digits.
function fnv1a64(text) {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(text, 'utf8')) h = ((h ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
  return h.toString(16).padStart(16, '0');
}

let desk;
let mockLog;
before(async () => {
  desk = await new Desktop({ dbus: true, binary: FIXTURE_BINARY }).start();
  mockLog = path.join(desk.dir, 'notify-mock.log');
  const mock = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--template', 'notification_daemon', '-l', mockLog], {
    env: desk.env,
    stdio: 'ignore',
  });
  desk.procs.push(mock);
  await waitFor(() => bus(['--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner',
    'string:org.freedesktop.Notifications']).includes('boolean true'), { what: 'the notification service' });
});
after(async () => desk && (await desk.close()));

function bus(args) {
  return spawnSync('dbus-send', ['--session', '--print-reply', ...args], { env: desk.env, encoding: 'utf8' }).stdout ?? '';
}
const calls = () => (existsSync(mockLog) ? readFileSync(mockLog, 'utf8').split('\n').filter(Boolean) : []);
const callsOf = (name) => calls().filter((l) => l.split(' ')[1] === name);

// The service (owner of the name) reports a click on notification `id`.
function serviceClick(id) {
  const r = spawnSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.Notifications', '--object-path',
    '/org/freedesktop/Notifications', '--method', 'org.freedesktop.DBus.Mock.EmitSignal', 'org.freedesktop.Notifications',
    'ActionInvoked', 'us', `[<uint32 ${id}>, <'default'>]`], { env: desk.env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}
// Another connection on the bus sends the same signal.
function forgedClick(id) {
  const r = spawnSync('dbus-send', ['--session', '--type=signal', '/org/freedesktop/Notifications',
    'org.freedesktop.Notifications.ActionInvoked', `uint32:${id}`, 'string:default'], { env: desk.env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

test('notifications post to the desktop service and their clicks come back as URLs', async () => {
  const app = await desk.launch([]);
  const { page } = app;
  const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__TOLVA_IPC__.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ err: String(e) })), [cmd, args]);

  // An untagged notification with a context and a picture.
  const shown = await invoke('show_notification', {
    title: 'Ana', body: 'hi there', context: '{"c":"a b&c"}', iconData: `data:image/png;base64,${PNG_B64}`,
    iconKey: 'user:7', suppressPopup: false, count: 3,
  });
  assert.deepEqual(shown, { ok: null });
  const first = await waitFor(() => callsOf('Notify')[0], { what: 'the Notify call' });
  assert.match(first, /Notify "Tolva" 0 "" "Ana" "hi there" \["default", "Open"\]/);
  assert.match(first, /"urgency": 1/);
  const image = first.match(/"image-path": "file:\/\/([^"]+)"/);
  assert.ok(image, first);
  const file = decodeURIComponent(image[1]);
  assert.equal(path.basename(file), `tolva_avatar_${fnv1a64('user:7')}.png`);
  assert.ok(file.startsWith(path.join(desk.env.XDG_RUNTIME_DIR, 'app.tolva.client-avatars') + '/'), file);
  assert.equal(statSync(path.dirname(file)).mode & 0o777, 0o700);
  assert.equal(readFileSync(file).toString('base64'), PNG_B64);

  // The page has not taken its launch URL yet: the click becomes it.
  serviceClick(1);
  const url = 'tolva://notification?context=%7B%22c%22%3A%22a%20b%26c%22%7D';
  assert.deepEqual(await waitFor(async () => {
    const r = await invoke('take_launch_url');
    return r.ok ? r : null;
  }, { what: 'the launch URL' }).catch((e) => {
    throw new Error(`${e.message}\nservice calls:\n${calls().join('\n')}\nprogram log:\n${desk.log().slice(-3000)}`);
  }), { ok: url });

  // Afterwards clicks arrive as "deep-link-url"; a forged click and a click
  // on a notification we never posted are ignored.
  await page.evaluate(() => {
    window.__links = [];
    return window.__TOLVA_IPC__.listen('deep-link-url', (u) => window.__links.push(u));
  });
  forgedClick(1);
  serviceClick(99);
  await sleep(700);
  assert.deepEqual(await page.evaluate(() => window.__links), []);
  serviceClick(1);
  assert.deepEqual(await waitFor(() => page.evaluate(() => (window.__links.length ? window.__links : null)), { what: 'deep-link-url' }), [url]);

  // A tag names the notification: a second post replaces it, clearing closes it.
  assert.deepEqual(await invoke('show_notification', { title: 'Bo', body: 'one', tag: 'dm:42', suppressPopup: true, count: 0 }), { ok: null });
  const tagged = await waitFor(() => callsOf('Notify')[1], { what: 'the tagged Notify' });
  assert.match(tagged, /Notify "Tolva" 0 "" "Bo" "one"/);
  assert.match(tagged, /"urgency": 0/);
  assert.doesNotMatch(tagged, /image-path/);
  await invoke('show_notification', { title: 'Bo', body: 'two', tag: 'dm:42', suppressPopup: true, count: 0 });
  const replaced = await waitFor(() => callsOf('Notify')[2], { what: 'the replacing Notify' });
  assert.match(replaced, /Notify "Tolva" 2 "" "Bo" "two"/);
  assert.deepEqual(await invoke('clear_notification', { tag: 'dm:42' }), { ok: null });
  assert.match(await waitFor(() => callsOf('CloseNotification')[0], { what: 'CloseNotification' }), /CloseNotification 2$/);
  // A tag that was never posted closes nothing.
  await invoke('clear_notification', { tag: 'never' });

  // A bad picture still shows the notification, without one.
  await invoke('show_notification', { title: 'Cy', body: 'x', iconData: 'data:image/png,AAAA', suppressPopup: false, count: 1 });
  const plain = await waitFor(() => callsOf('Notify')[3], { what: 'the Notify without picture' });
  assert.doesNotMatch(plain, /image-path/);

  // `count` must be present.
  assert.deepEqual(await invoke('show_notification', { title: 'a', body: 'b', suppressPopup: false }),
    { err: 'invalid args `count` for command `show_notification`: command show_notification missing required key count' });
  await sleep(300);
  assert.equal(callsOf('CloseNotification').length, 1);
  assert.equal(callsOf('Notify').length, 4);
});
