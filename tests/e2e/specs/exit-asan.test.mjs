// The program built with AddressSanitizer ends cleanly while a screen share
// (video and system audio) is running: through the application menu's Quit,
// which skips the page's teardown, and through the window's close button and
// the exit protocol. The share is stopped natively before the application
// goes, and no sanitizer report or crash comes out.
//
// Runs the AddressSanitizer build that scripts/test makes (build-asan; the
// suite names it in TOLVA_ASAN_BINARY). Skipped, and says so, only when run by
// hand without that variable; named but missing is a failure.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import { existsSync } from 'node:fs';
import { Desktop, waitFor } from '../lib/window.mjs';

const ASAN_BINARY = process.env.TOLVA_ASAN_BINARY;
const skip = ASAN_BINARY ? false : 'no AddressSanitizer build named (TOLVA_ASAN_BINARY)';

test('the AddressSanitizer build is there', { skip }, () => {
  assert.ok(existsSync(ASAN_BINARY), `${ASAN_BINARY} is missing: the AddressSanitizer build failed`);
});

let desk;
let pulse;

// Each case gets a desktop of its own (display, folders, PulseAudio), so the
// second program never meets what the first left behind.
async function openDesktop() {
  // A session bus of its own: without one, D-Bus forks to launch a bus, and a
  // fork of the instrumented program can hang in the sanitizer's allocator.
  desk = await new Desktop({ wm: true, dbus: true, binary: ASAN_BINARY }).start();
  // PulseAudio of this desktop only, with a null sink whose monitor the audio
  // capture records.
  pulse = spawn('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '-n', '--load=module-native-protocol-unix',
    '--load=module-null-sink sink_name=tsink rate=48000'], { env: desk.env, stdio: 'ignore' });
  await waitFor(() => spawnSync('pactl', ['info'], { env: desk.env }).status === 0, { what: 'PulseAudio' });
  spawnSync('pactl', ['set-default-source', 'tsink.monitor'], { env: desk.env });
}

async function closeDesktop() {
  if (pulse && pulse.exitCode === null) pulse.kill('SIGKILL');
  pulse = undefined;
  await desk?.close();
  desk = undefined;
}

afterEach(closeDesktop);

function key(combo) {
  const r = spawnSync('xdotool', ['key', '--clearmodifiers', combo], { env: desk.env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// A loopback UDP socket that counts the datagrams it receives.
async function counter() {
  const socket = dgram.createSocket('udp4');
  const c = { socket, count: 0 };
  socket.on('message', () => c.count++);
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  c.port = socket.address().port;
  return c;
}

// Launches the program, starts a share and waits until video and audio flow.
async function launchSharing() {
  await openDesktop();
  // Leaks are not checked (the Qt application object lives until the process
  // ends on purpose). The web engine's own library, which is not built here,
  // frees some objects with a sized delete of another size; that check is off,
  // every other one (use after free, overflows, double frees) stays on.
  const app = await desk.launch([], {
    env: { ASAN_OPTIONS: 'detect_leaks=0:new_delete_type_mismatch=0:halt_on_error=1:abort_on_error=0:exitcode=86' },
    startTimeout: 60000,  // the instrumented program starts slower
  });
  const invoke = (cmd, args = {}) => app.page.evaluate(([c, a]) => window.__TOLVA_IPC__.invoke(c, a).then(
    (v) => ({ ok: true, value: v }), (e) => ({ ok: false, error: String(e) })), [cmd, args]);
  await waitFor(() => desk.log().includes('setup complete'), { timeout: 60000, what: 'the end of set-up' });
  const targets = await invoke('list_capture_targets');
  assert.equal(targets.ok, true, targets.error);
  const display = targets.value.find((t) => t.kind === 'Monitor')?.id;
  assert.ok(display, JSON.stringify(targets.value));
  const video = await counter();
  const audio = await counter();
  assert.deepEqual(await invoke('start_native_capture', {
    targetId: display, ip: '127.0.0.1', port: video.port, ssrc: 0x1234, payloadType: 96, bitrateBps: 1_000_000,
    maxWidth: 320, maxHeight: 240, fps: 15, codec: 'h264', h264Baseline: true, svc: false,
  }), { ok: true, value: null });
  assert.deepEqual(await invoke('start_native_audio', { targetId: display, ip: '127.0.0.1', port: audio.port, ssrc: 0x5678, payloadType: 100 }),
    { ok: true, value: null });
  await waitFor(() => video.count > 5 && audio.count > 5, { timeout: 60000, what: 'video and audio packets' });
  return { app, page: app.page, sockets: [video, audio] };
}

// Waits for the exit: status 0, no sanitizer report. With `nativeStop` the
// program itself must have stopped both captures (the page had no say).
async function endsCleanly({ app, sockets }, { nativeStop }) {
  const exit = await app.exit;
  for (const s of sockets) s.socket.close();
  const report = `${app.stderr}\n${desk.log()}`;
  assert.doesNotMatch(app.stderr, /AddressSanitizer|runtime error:|terminate called/, app.stderr);
  assert.deepEqual(exit, { code: 0, signal: null }, report);
  if (!nativeStop) return;
  const log = desk.log();
  assert.match(log, /\[NativeCapture\] capture stopped at exit/, report);
  assert.match(log, /\[SCK\] audio capture stopped at exit/, report);
}

test('the menu\'s Quit with a share running ends cleanly under AddressSanitizer', { skip }, async () => {
  const sharing = await launchSharing();
  // The page would hold the exit back; the menu's Quit does not ask it.
  await sharing.page.evaluate(() => window.__TOLVA_IPC__.listen('app-will-quit', () => {}));
  const win = await waitFor(() => spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Tolva$'], { env: desk.env, encoding: 'utf8' })
    .stdout.trim().split('\n')[0], { what: 'the window' });
  // Opens the first menu ("Tolva") with the mouse, then takes its last item.
  spawnSync('xdotool', ['mousemove', '--window', win, '20', '10', 'click', '1'], { env: desk.env });
  await waitFor(() => spawnSync('xdotool', ['search', '--onlyvisible', '--class', 'tolva'], { env: desk.env, encoding: 'utf8' })
    .stdout.trim().split('\n').length > 1, { what: 'the open menu' });
  key('Up');
  key('Return');
  await endsCleanly(sharing, { nativeStop: true });
});

test('closing the window with a share running ends cleanly under AddressSanitizer', { skip }, async () => {
  const sharing = await launchSharing();
  await sharing.page.evaluate(() => window.__TOLVA_IPC__.listen('app-will-quit', () => window.__TOLVA_IPC__.invoke('quit_now')));
  key('alt+F4');
  // The page's teardown may stop the share itself; whatever it leaves running
  // the program stops.
  await endsCleanly(sharing, { nativeStop: false });
});
