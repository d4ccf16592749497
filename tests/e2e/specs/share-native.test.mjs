// The native screen share driven from the real desktop window: alice joins
// voice in the window, picks a target in the share picker and shares it; the
// native pipeline sends SRTP H.264 and Opus to the voice node's plain
// transports; bob, in the page in Chromium, opens her share from its tile in
// the call view and decodes the colour that is on alice's screen, and sees
// the switch to another window. The later cases drive the node directly, so
// there bob is a bare mediasoup-client page. A node answering without an SRTP key makes the start fail
// and leaves nothing behind. A watcher that cannot decode the share's profile
// moves it to one it can; a hand-over of the room to another node takes the
// running share along; a lost link (rejoined by itself, and by Reconnect once
// the tries stopped) comes back with the share; alice's preview decodes
// again from the next key frame after its decoder failed; the node forgetting
// alice stops the share.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Desktop, waitFor, startServiceTunnel, storeSession } from '../lib/window.mjs';
import { API_HOST, CHROMIUM, CHROMIUM_ARGS, DIST, launchChromium, testCertificate } from '../lib/chromium.mjs';
import { openSignedIn } from '../lib/fixtures.mjs';
import { VOICE_PAGE, bundleMediasoupClient, startVoiceNodes, stopVoiceNodes } from '../lib/voice-node.mjs';
import { nodePeer } from '../lib/voice-page.mjs';
import { startServiceDouble } from '../../service-double/index.mjs';

const env = {};
let desk;
let proxy;
let app;
let bob;
const children = [];

// Two solid colour cards on alice's screen, right of the program's window.
const CARDS = [
  { title: 'card-red', colour: 'red', rgb: [255, 0, 0], left: 1300, top: 40 },
  { title: 'card-blue', colour: 'blue', rgb: [0, 0, 255], left: 1300, top: 420 },
];

function startChild(cmd, args) {
  const child = spawn(cmd, args, { env: desk.env, stdio: ['ignore', 'ignore', 'pipe'] });
  child.output = '';
  child.stderr.on('data', (c) => (child.output += c));
  children.push(child);
  return child;
}

const invoke = (cmd, args = {}) => app.page.evaluate(({ cmd, args }) => window.__TOLVA_IPC__.invoke(cmd, args), { cmd, args });
const shareState = () => app.page.evaluate(() => document.querySelector('[data-voice-share]')?.getAttribute('data-voice-share') ?? null);
const click = (selector) => app.page.evaluate((s) => document.querySelector(s).click(), selector);

// Bob's page: a video element per consumer and the colour at its centre.
const WATCH = `
window.__watch = async (producerId) => {
  const id = await window.__s.consume(producerId);
  const consumer = window.__s.consumers.find((c) => c.id === id);
  const video = document.createElement('video');
  video.muted = true;
  video.srcObject = new MediaStream([consumer.track]);
  document.body.appendChild(video);
  video.play().catch(() => {});
  window.__video = video;
};
window.__colour = () => {
  const v = window.__video;
  if (!v || !v.videoWidth) return null;
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  const p = g.getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;
  return { rgb: [p[0], p[1], p[2]], width: c.width, height: c.height };
};
`;

const near = (got, want) => got && got.rgb.every((v, i) => Math.abs(v - want[i]) < 60);

before(async () => {
  env.siteDir = mkdtempSync(path.join(tmpdir(), 'tolva-site-'));
  cpSync(DIST, env.siteDir, { recursive: true });
  env.double = await startServiceDouble({ tls: testCertificate(), siteRoot: env.siteDir });
  // Two nodes of one region: seats go to the first; the second takes the room in the hand-over test.
  // The first keeps a dropped peer for a minute: refused resumes on a loaded machine still leave the seat for the rejoin.
  env.nodes = await startVoiceNodes(env.double, [{ name: 'node-a', region: 'helsinki', grace: 60000 }, { name: 'node-b', region: 'helsinki' }]);
  desk = await new Desktop({ wm: true }).start();
  // System audio: this desktop's own PulseAudio with a null sink playing a tone.
  const pulse = startChild('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '-n', '--load=module-native-protocol-unix',
    '--load=module-null-sink sink_name=tsink rate=48000']);
  await waitFor(() => spawnSync('pactl', ['info'], { env: desk.env }).status === 0, { what: 'PulseAudio' });
  spawnSync('pactl', ['set-default-sink', 'tsink'], { env: desk.env });
  assert.equal(pulse.exitCode, null, pulse.output);
  startChild('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-re', '-f', 'lavfi', '-i', 'sine=frequency=1000:sample_rate=48000',
    '-ac', '2', '-f', 'pulse', '-device', 'tsink', 'tone']);
  for (const c of CARDS) {
    startChild('ffplay', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `color=c=${c.colour}:s=240x180:r=10`,
      '-window_title', c.title, '-left', String(c.left), '-top', String(c.top), '-an']);
  }
  await waitFor(() => CARDS.every((c) => spawnSync('xdotool', ['search', '--name', c.title], { env: desk.env }).status === 0), { what: 'the colour cards' });
  // The window reaches the service's host through a tunnelling proxy; loopback (the node) goes direct.
  proxy = await startServiceTunnel(env.double.port, [API_HOST]);

  // Alice in the window, in the voice channel.
  const { server, lounge } = env.double.seed;
  const flags = [`--proxy-server=http://127.0.0.1:${proxy.address().port}`, '--ignore-certificate-errors', '--use-fake-device-for-media-stream'];
  app = await desk.launch([], { env: { QTWEBENGINE_CHROMIUM_FLAGS: flags.join(' ') } });
  const session = env.double.control.signIn({ user: 'alice' });
  env.alice = session.userId;
  await storeSession(app.page, session);
  await app.page.evaluate((p) => location.assign(p), `/servers/${server.id}`);
  await waitFor(() => app.page.evaluate((id) => !!document.querySelector(`[data-channel-row="${id}"]`), lounge.id), { what: 'the voice row', timeout: 30000 });
  await app.page.evaluate((id) => document.querySelector(`[data-channel-row="${id}"]`).click(), lounge.id);
  await waitFor(async () => (await shareState()) === 'off', { what: 'the share button of a connected call', timeout: 30000 });

  env.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, '--autoplay-policy=no-user-gesture-required'] });
});

/** Bob's watching page, joined to a node's room. */
async function watcherPage(node) {
  const page = await (await env.browser.newContext({ ignoreHTTPSErrors: true })).newPage();
  await page.goto(`${env.double.url}/__test/page`);
  await page.addScriptTag({ content: await bundleMediasoupClient() });
  await page.addScriptTag({ content: VOICE_PAGE });
  await page.addScriptTag({ content: WATCH });
  const pass = env.double.control.voicePass({ user: 'bob', channel: env.double.seed.lounge.id, node: node.name }).token;
  await page.evaluate(([u, t]) => window.__join(u, t), [node.url, pass]);
  return page;
}

/** Bob starts watching a share (its video producer); rejects when the node refuses. */
const watch = (page, producerId) => page.evaluate((id) => window.__watch(id), producerId);
/** The colour at the centre of what bob decodes, or null before the first frame. */
const seenColour = (page) => page.evaluate(() => window.__colour());

/** Bob in the page, watching from the call view (the first case). */
let viewer;
// What bob's tile of alice's share shows: the colour at its centre.
const tile = () => `[data-stream-tile="${env.alice}"]`;
const colour = () =>
  viewer.page.evaluate((sel) => {
    const v = document.querySelector(`${sel} video`);
    if (!v || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const p = g.getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;
    return { rgb: [p[0], p[1], p[2]], width: c.width, height: c.height };
  }, tile());


after(async () => {
  if (desk) await desk.close();
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  proxy?.close();
  await env.browser?.close();
  await env.pageBrowser?.close();
  await stopVoiceNodes(env.nodes ?? []);
  await env.double?.close();
  if (env.siteDir) rmSync(env.siteDir, { recursive: true, force: true });
});

async function alicePeer(node = env.nodes[0]) {
  return nodePeer(node, env.double.seed.lounge.id, env.alice);
}

/** Alice's share producer on a node once it carries video. */
async function shareOn(node, what, not = null) {
  return waitFor(async () => {
    const [s] = await node.control('stats', { user: env.alice });
    const screen = s?.producers.find((p) => p.source === 'screen' && p.id !== not);
    if (!(screen?.bytes > 1000)) return null;
    const described = (await alicePeer(node))?.producers.find((p) => p.id === screen.id);
    return described ? { ...screen, ...described } : null;
  }, { what, timeout: 40000 });
}

/** Starts sharing a target from the picker. */
async function startShare(match) {
  const targets = await openPicker('[data-voice-share]');
  await click(`[data-capture-target="${targets.find(match).id}"]`);
  await waitFor(async () => (await shareState()) === 'on', { what: 'alice sharing', timeout: 30000 });
}

async function stopShare(node = env.nodes[0]) {
  await click('[data-voice-share]');
  await waitFor(async () => (await shareState()) === 'off', { what: 'the share stopped' });
  await waitFor(async () => !(await alicePeer(node))?.producers.some((x) => x.source === 'screen'), { what: 'no share producer on the node' });
}

async function openPicker(button) {
  await click(button);
  return waitFor(() => app.page.evaluate(() => {
    const ts = [...document.querySelectorAll('[data-capture-target]')].map((b) => {
      const img = b.querySelector('img');
      return { id: b.getAttribute('data-capture-target'), name: b.textContent, w: img?.naturalWidth ?? 0, h: img?.naturalHeight ?? 0 };
    });
    return ts.length && ts.every((t) => t.w > 0) ? ts : null;
  }), { what: 'the picker with thumbnails', timeout: 30000 });
}

test('a share picked in the window reaches a watcher as SRTP H.264 and Opus, switches source and stops', { timeout: 240000 }, async () => {
  // Bob: the page in Chromium, in the same room, showing the call view.
  const { server, lounge } = env.double.seed;
  env.pageBrowser = await launchChromium({ port: env.double.port }, { args: ['--autoplay-policy=no-user-gesture-required'] });
  viewer = await openSignedIn({ ...env, browser: env.pageBrowser }, 'bob', `/servers/${server.id}`);
  await viewer.page.locator(`[data-channel-row="${lounge.id}"]`).click({ timeout: 20000 });
  await viewer.page.locator('[data-voice-status="connected"]').waitFor({ timeout: 30000 });
  if (!(await viewer.page.locator('[data-call-view]').count())) await viewer.page.locator(`[data-channel-row="${lounge.id}"]`).click();
  await viewer.page.locator('[data-call-view]').waitFor({ timeout: 10000 });
  const targets = await openPicker('[data-voice-share]');
  const display = targets.find((t) => t.id.startsWith('display:'));
  const red = targets.find((t) => t.name.includes('card-red'));
  const blue = targets.find((t) => t.name.includes('card-blue'));
  assert.ok(display && red && blue, JSON.stringify(targets));
  // Thumbnails keep the source's shape: the 1600×1000 screen, the 240×180 cards.
  assert.ok(Math.abs(display.w / display.h - 1.6) < 0.05, `display thumbnail ${display.w}×${display.h}`);
  assert.ok(Math.abs(red.w / red.h - 4 / 3) < 0.1, `window thumbnail ${red.w}×${red.h}`);

  await click(`[data-capture-target="${red.id}"]`);
  await waitFor(async () => (await shareState()) === 'on', { what: 'alice sharing', timeout: 30000 });

  // The node decrypts both streams (SRTP with the page's keys); with nobody watching the encoder idles at its gated rate.
  let last = null;
  const media = await waitFor(async () => {
    const [s] = (last = await env.nodes[0].control('stats', { user: env.alice }));
    const screen = s?.producers.find((p) => p.source === 'screen');
    const audio = s?.producers.find((p) => p.source === 'screenAudio');
    return screen?.bytes > 1000 && audio?.bytes > 2000 ? { screen, audio } : null;
  }, { what: 'SRTP video and audio at the node', timeout: 30000 }).catch(async (err) => {
    const native = { stats: await invoke('get_native_capture_stats'), video: await invoke('get_native_capture_error'), audio: await invoke('get_native_audio_error') };
    throw new Error(`${err.message}: node ${JSON.stringify(last)} native ${JSON.stringify(native)}`);
  });
  assert.equal(media.screen.kind, 'video');
  assert.equal(media.audio.kind, 'audio');
  const plain = (await alicePeer()).transports.filter((t) => t.role === 'plain');
  assert.equal(plain.length, 2);

  // Bob decodes the red card, then the blue one after the switch.
  await viewer.page.locator(`${tile()}[data-watching="false"]`).click({ timeout: 20000 });
  await waitFor(async () => near(await colour(), CARDS[0].rgb), { what: 'bob seeing red', timeout: 40000 });
  assert.equal((await invoke('get_native_capture_stats')).audience_gated, false, 'a watcher opens the gate');
  const seen = await colour();
  assert.ok(seen.width >= 200 && seen.width <= 260, `decoded ${seen.width}×${seen.height}`);
  assert.equal((await invoke('get_native_capture_stats')).srtp_on, true);
  // Alice's own preview, decoded in the window from the preview channel, shows the same card.
  await click('[data-voice-preview="off"]');
  await waitFor(async () => near(await app.page.evaluate(() => {
    const v = document.querySelector('[data-own-preview="on"]');
    if (!v || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const p = g.getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;
    return { rgb: [p[0], p[1], p[2]] };
  }), CARDS[0].rgb), { what: "alice's preview showing red", timeout: 30000 });
  // Her tile's statistics read the encoder: its frame rate and what it sends.
  if (!(await app.page.evaluate(() => !!document.querySelector('[data-call-view]')))) await click(`[data-channel-row="${lounge.id}"]`);
  await waitFor(() => app.page.evaluate((s) => !!document.querySelector(s), `${tile()} [data-tile-stats]`), { what: "alice's own tile in the call view" });
  await click(`${tile()} [data-tile-stats]`);
  const encodeStats = await waitFor(async () => {
    const t = await app.page.evaluate(() => document.querySelector('[data-encode-stats]')?.textContent ?? '');
    return /[1-9]\d*fps/.test(t) && /Send[1-9][\d.]* Mbps|Send0\.[1-9]\d* Mbps/.test(t) ? t : null;
  }, { what: 'the encoder statistics on her tile', timeout: 20000 });
  assert.match(encodeStats, /h264/i);
  await click(`${tile()} [data-tile-stats]`);
  await click('[data-voice-preview="on"]');
  await waitFor(async () => !(await app.page.evaluate(() => document.querySelector('[data-own-preview]'))), { what: 'the preview closed' });

  // Bob stops watching: the node's audience reaches the encoder, which gates; bob returns and it opens again.
  await viewer.page.locator(`${tile()} [data-tile-stop-watching]`).click();
  await waitFor(async () => (await invoke('get_native_capture_stats'))?.audience_gated === true, { what: 'the encoder gated without watchers', timeout: 30000 });
  await viewer.page.locator(`${tile()}[data-watching="false"]`).click();
  await waitFor(async () => (await invoke('get_native_capture_stats'))?.audience_gated === false, { what: 'the encoder open again', timeout: 30000 });
  await waitFor(async () => near(await colour(), CARDS[0].rgb), { what: 'bob seeing red again', timeout: 40000 });

  await click('[data-voice-stream-options]');
  const again = await openPicker('[data-voice-share-source]');
  await click(`[data-capture-target="${again.find((t) => t.name.includes('card-blue')).id}"]`);
  await waitFor(async () => near(await colour(), CARDS[1].rgb), { what: 'bob seeing blue', timeout: 40000 });

  // Stop: the capture ends, the node's share transports and producers go.
  await click('[data-voice-share]');
  await waitFor(async () => (await shareState()) === 'off', { what: 'the share stopped' });
  await waitFor(async () => {
    const p = await alicePeer();
    return !p.transports.some((t) => t.role === 'plain') && !p.producers.some((x) => x.source === 'screen' || x.source === 'screenAudio');
  }, { what: 'no share transports or producers on the node' });
  await waitFor(async () => (await invoke('get_native_capture_stats')) === null, { what: 'the native capture to end' });
  // bob leaves the page; the next cases watch through a bare page of his
  await viewer.page.context().close();
});

test('a node answering without an SRTP key fails the start and leaves nothing behind', { timeout: 120000 }, async () => {
  await env.nodes[0].control('keylessPlain', { times: 1 });
  const targets = await openPicker('[data-voice-share]');
  await click(`[data-capture-target="${targets.find((t) => t.id.startsWith('display:')).id}"]`);
  await waitFor(() => app.page.evaluate(() => document.body.textContent.includes("Couldn't start the stream. Try again.")), { what: 'the start error' });
  assert.equal(await shareState(), 'off');
  await waitFor(() => desk.log().includes('no SRTP key for the share video'), { what: 'the logged reason' });
  const p = await alicePeer();
  assert.deepEqual(p.transports.filter((t) => t.role === 'plain'), []);
  assert.deepEqual(p.producers.filter((x) => x.source === 'screen' || x.source === 'screenAudio'), []);
  assert.equal(await invoke('get_native_capture_stats'), null);
  const methods = (await env.nodes[0].control('methods')).methods;
  assert.ok(!methods.slice(methods.lastIndexOf('createPlainTransport')).includes('produce'), 'nothing was declared');
});

test('a watcher that cannot decode the share moves it to a profile it decodes, and keeps watching', { timeout: 180000 }, async () => {
  bob ??= await watcherPage(env.nodes[0]);
  // Bob first claims the high profile, so alice's share starts on it.
  await bob.evaluate(() => {
    const caps = structuredClone(window.__s.device.rtpCapabilities);
    const h264 = caps.codecs.find((c) => /h264/i.test(c.mimeType));
    caps.codecs.push({ ...h264, preferredPayloadType: 125, parameters: { ...h264.parameters, 'profile-level-id': '640028' } });
    return window.__s.request('registerRtpCapabilities', { rtpCapabilities: caps });
  });
  await startShare((t) => t.name.includes('card-red'));
  const high = await shareOn(env.nodes[0], 'the share on the high profile');
  assert.equal(high.profile, 'high');

  // Bob's real decoder lacks it: the node refuses the watch and advises alice, whose share restarts on constrained baseline.
  await bob.evaluate(() => window.__s.request('registerRtpCapabilities', { rtpCapabilities: window.__s.device.rtpCapabilities }));
  await assert.rejects(watch(bob, high.id), /codec this device decodes/);
  const baseline = await shareOn(env.nodes[0], 'the share restarted on baseline', high.id);
  assert.equal(baseline.profile, 'constrained-baseline');
  assert.equal(await shareState(), 'on');
  assert.equal((await alicePeer()).transports.filter((t) => t.role === 'plain').length, 2, 'the old run left nothing behind');

  await watch(bob, baseline.id);
  await waitFor(async () => near(await seenColour(bob), CARDS[0].rgb), { what: 'bob seeing red after the move', timeout: 40000 });
  await stopShare();
});

test('the node handing the room over takes the running share along', { timeout: 180000 }, async () => {
  const [from, to] = env.nodes;
  await startShare((t) => t.name.includes('card-blue'));
  const before = await shareOn(from, 'the share on the first node');
  // Bob is in the room on the second node already, so the moved share declares what he decodes.
  const bobThere = await watcherPage(to);
  const handOver = env.double.control.voiceHandOver({ channel: env.double.seed.lounge.id, node: to.name });
  await from.control('handOver', handOver);

  const moved = await shareOn(to, 'the share on the second node');
  assert.equal((await alicePeer(to)).transports.filter((t) => t.role === 'plain').length, 2);
  assert.equal(await shareState(), 'on');
  assert.equal(desk.log().includes('share resume after move failed'), false);
  await watch(bobThere, moved.id);
  await waitFor(async () => near(await seenColour(bobThere), CARDS[1].rgb), { what: 'bob seeing blue on the second node', timeout: 40000 });
  assert.notEqual(moved.id, before.id);
  await stopShare(to);
  // Back to the first node for the tests after this one.
  await to.control('handOver', env.double.control.voiceHandOver({ channel: env.double.seed.lounge.id, node: from.name }));
  await waitFor(async () => (await alicePeer(from))?.linked === true && (await shareState()) === 'off', { what: 'alice back on the first node', timeout: 30000 });
  await bobThere.context().close();
});

test('a lost link comes back with the share, by itself and by Reconnect, and a watcher decodes it again', { timeout: 300000 }, async () => {
  const node = env.nodes[0];
  bob ??= await watcherPage(node);
  await startShare((t) => t.name.includes('card-red'));
  let share = await shareOn(node, 'the share on the node');
  await watch(bob, share.id);
  await waitFor(async () => near(await seenColour(bob), CARDS[0].rgb), { what: 'bob seeing red', timeout: 40000 });
  const pageLog = (from) => desk.log().slice(from).split('\n').filter((l) => /Voice|Share|share/.test(l)).slice(-30).join('\n');
  const backWithShare = async (what, from) => {
    share = await shareOn(node, `${what}: the share on the node again`, share.id).catch((e) => {
      throw new Error(`${e.message}; log:\n${pageLog(from)}`);
    });
    assert.equal(await shareState(), 'on');
    await watch(bob, share.id);
    await waitFor(async () => near(await seenColour(bob), CARDS[0].rgb), { what: `${what}: bob seeing red again`, timeout: 40000 });
  };

  // the link drops and every resume is refused: the session is lost and rejoined by itself, the share along
  let from = desk.log().length;
  await node.control('failNext', { method: 'join', status: 500, message: 'not now', times: 5 });
  await node.control('drop', { user: env.alice });
  await backWithShare('automatic rejoin', from);

  // every join refused until the automatic tries stop; Reconnect brings the share back
  from = desk.log().length;
  await node.control('failNext', { method: 'join', status: 500, message: 'not now', times: 1000 });
  await node.control('drop', { user: env.alice });
  await waitFor(() => desk.log().slice(from).includes('auto-rejoin stopped'), { what: 'the automatic tries stopped', timeout: 120000 }).catch((e) => {
    throw new Error(`${e.message}; log:\n${pageLog(from)}`);
  });
  await node.control('clearFailures');
  await click('[data-voice-reconnect]');
  await backWithShare('Reconnect', from);
  await stopShare();
});

test("alice's preview decodes again from the next key frame after its decoder failed", { timeout: 180000 }, async () => {
  const node = env.nodes[0];
  bob ??= await watcherPage(node);
  // the window's decoders count what they put out and their errors; one delta frame can be spoilt on demand
  await app.page.evaluate(() => {
    if (window.__pv) return;
    const pv = (window.__pv = { frames: 0, errors: 0, spoil: false });
    const Base = window.VideoDecoder;
    window.VideoDecoder = class extends Base {
      constructor(init) {
        super({ output: (f) => (pv.frames++, init.output(f)), error: (e) => (pv.errors++, init.error(e)) });
      }
      decode(chunk) {
        if (!pv.spoil || chunk.type !== 'delta') return super.decode(chunk);
        pv.spoil = false;
        const junk = new Uint8Array(300).map((_, i) => (i * 91 + 7) & 255);
        junk.set([0, 0, 0, 1, 0x41]);
        return super.decode(new EncodedVideoChunk({ type: 'delta', timestamp: chunk.timestamp, data: junk }));
      }
    };
  });
  const pv = () => app.page.evaluate(() => ({ ...window.__pv }));
  await startShare((t) => t.name.includes('card-red'));
  const share = await shareOn(node, 'the share on the node');
  await click('[data-voice-preview="off"]');
  await waitFor(async () => (await pv()).frames > 10, { what: 'preview frames decoded', timeout: 30000 });
  await app.page.evaluate(() => (window.__pv.spoil = true));
  await waitFor(async () => (await pv()).errors === 1, { what: 'the preview decoder failing', timeout: 30000 });
  const { frames } = await pv();
  // a watcher's arrival asks the encoder for a key frame
  await watch(bob, share.id);
  await waitFor(async () => (await pv()).frames > frames + 10, { what: 'preview frames decoded again', timeout: 30000 }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(desk.log().split('\n').filter((l) => /preview|keyframe|decoder/i.test(l)).slice(-10))}`);
  });
  assert.equal((await pv()).errors, 1);
  await click('[data-voice-preview="on"]');
  await stopShare();
});

test('the node forgetting the sharer stops the share', { timeout: 120000 }, async () => {
  const targets = await openPicker('[data-voice-share]');
  await click(`[data-capture-target="${targets.find((t) => t.id.startsWith('display:')).id}"]`);
  await waitFor(async () => (await shareState()) === 'on', { what: 'alice sharing', timeout: 30000 });
  await waitFor(async () => (await invoke('get_native_capture_stats'))?.frames_encoded > 0, { what: 'frames encoded' });
  await env.nodes[0].control('drop', { user: env.alice, code: 4000 });
  await waitFor(async () => (await invoke('get_native_capture_stats')) === null, { what: 'the native capture to stop', timeout: 30000 });
  await waitFor(() => app.page.evaluate(() => !document.querySelector('[data-voice-share="on"]')), { what: 'the share shown as ended' });
});
