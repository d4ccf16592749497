// A video attachment's fullscreen in the real program window: the player
// fills the screen, the window itself goes full screen, and leaving gives the
// window back its size and position.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Desktop, waitFor, startServiceTunnel, storeSession } from '../lib/window.mjs';
import { testCertificate } from '../lib/chromium.mjs';
import { startServiceDouble } from '../../service-double/index.mjs';

let double;
let proxy;
let desk;
let page;
let work;

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'tolva-players-desk-'));
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=4', '-c:v', 'libvpx', '-b:v', '300k', path.join(work, 'bars.webm')]);
  double = await startServiceDouble({ tls: testCertificate() });
  proxy = await startServiceTunnel(double.port, ['tolva.app:443']);
  desk = await new Desktop({ wm: true, env: { QTWEBENGINE_CHROMIUM_FLAGS: `--proxy-server=http://127.0.0.1:${proxy.address().port} --ignore-certificate-errors` } }).start();
  ({ page } = await desk.launch());
  const s = double.control.signIn({ user: 'alice' });
  await storeSession(page, s);
});
after(async () => {
  await desk?.close();
  proxy?.close();
  await double?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__TOLVA_IPC__.invoke(c, a), [cmd, args]);
const refusal = (cmd, args) => page.evaluate(([c, a]) => window.__TOLVA_IPC__.invoke(c, a).then(() => null, (e) => String(e)), [cmd, args]);
const geometry = async () => ({ size: await invoke('plugin:window|outer_size'), position: await invoke('plugin:window|outer_position'), maximized: await invoke('plugin:window|is_maximized') });

test('a video goes fullscreen with the window, which gets its geometry back afterwards', { timeout: 120000 }, async () => {
  const { server, general } = double.seed;
  await page.evaluate((r) => (location.href = r), `/servers/${server.id}/${general.id}`);
  await waitFor(() => page.evaluate(() => !!document.querySelector('[data-composer-field]')).catch(() => false), { what: 'the channel', timeout: 30000 });
  double.control.postFile({ file: path.join(work, 'bars.webm'), name: 'bars.webm', type: 'video/webm', w: 320, h: 240 });
  await waitFor(() => page.evaluate(() => document.querySelector('[data-video-player] video')?.readyState >= 1), { what: 'the video loaded', timeout: 30000 });

  // the window's own size first, so its return is visible
  await invoke('plugin:window|set_size', { value: { width: 1100, height: 760 } });
  await invoke('plugin:window|set_position', { value: { x: 40, y: 30 } });
  await waitFor(async () => (await invoke('plugin:window|outer_size')).width === 1100, { what: 'the window resized' });
  const before = await geometry();
  for (const [cmd, args] of [
    ['plugin:window|set_fullscreen', { value: 'yes' }],
    ['plugin:window|set_size', { value: { width: 0, height: 500 } }],
    ['plugin:window|set_size', { value: { width: 1.5, height: 500 } }],
    ['plugin:window|set_position', { value: { x: 10 } }],
  ]) assert.match(await refusal(cmd, args) ?? 'accepted', /invalid args/, `${cmd} ${JSON.stringify(args)}`);
  assert.deepEqual(await geometry(), before, 'bad arguments change nothing');

  // a real click: fullscreen needs the user's gesture
  const box = await page.evaluate(() => {
    const r = document.querySelector('[data-video-player] [data-player-fullscreen]').getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  await page.mouse.click(box.x, box.y);
  await waitFor(() => page.evaluate(() => document.fullscreenElement?.hasAttribute('data-video-player') === true), { what: 'the player fullscreen' });
  await waitFor(() => invoke('plugin:window|is_fullscreen'), { what: 'the window full screen' });
  assert.equal(await page.evaluate(() => document.querySelector('[data-player-fullscreen]').getAttribute('aria-label')), 'Exit fullscreen');

  await page.evaluate(() => document.querySelector('[data-video-player] [data-player-fullscreen]').click());
  await waitFor(() => page.evaluate(() => document.fullscreenElement === null), { what: 'fullscreen left' });
  await waitFor(async () => (await invoke('plugin:window|is_fullscreen')) === false, { what: 'the window out of full screen' });
  await waitFor(async () => JSON.stringify(await geometry()) === JSON.stringify(before), { what: `the window back at ${JSON.stringify(before)}` });
  assert.equal(await page.evaluate(() => document.querySelector('[data-app-shell]').style.width), '', 'the page layout is unpinned');
});
