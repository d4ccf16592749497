// Glass to glass of the own screen share: a time code (the sender's clock in
// milliseconds as 32 black or white blocks across the middle of the screen,
// 24 bits of time and an 8-bit check) drawn on a 1920×1080 Xvfb screen by a
// full-screen page, shared by the desktop window (the native share of the
// whole display, started from its picker), and read back from every frame a
// watcher's page decodes (the watcher and the drawing page share the machine's
// clock). Alternating with it, round by round (ours, anchor, ours, ...): the
// anchor, Chromium's own screen share (getDisplayMedia, source picked
// automatically) of the same screen through the same node to the same
// watcher, sent as H.264 at the same bitrate. Each side starts its share anew
// in every round, settles for 3 s and is then measured for the given seconds.
// Every round prints both medians, their ratio, both watcher's jitter buffers
// (the mean delay per emitted frame, jitterBufferDelay over
// jitterBufferEmittedCount from getStats), the key frames decoded and
// /proc/loadavg; the end gives median and p95 latency, frames decoded per
// second and the CPU time of the sending side (the program with its helpers;
// the anchor's browser) of every round.
// Both shares run at the same frame rate and bitrate, 30 fps and 6 Mbit/s
// unless given. The page always asks the native side for 60 fps at its "Low"
// or "High" bitrate, so the bench rewrites those two numbers of the page's
// start command on their way to the shell; everything else is the page's own.
// Needs the built program and a front end built to reach loopback voice nodes
// (as scripts/test builds them), Debian's chromium and the built media worker.
//   node bench/share/glass-to-glass.mjs [seconds=30] [fps=30] [mbps=6] [rounds=4]
import { spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

const ROOT = path.resolve(import.meta.dirname, '../..');
const E2E = path.join(ROOT, 'tests/e2e');
const { chromium } = createRequire(path.join(E2E, 'package.json'))('playwright-core');
const { startServiceDouble } = await import(path.join(ROOT, 'tests/service-double/index.mjs'));
const { API_HOST, CHROMIUM, CHROMIUM_ARGS, DIST, testCertificate } = await import(path.join(E2E, 'lib/chromium.mjs'));
const { VOICE_PAGE, bundleMediasoupClient, startVoiceNodes, stopVoiceNodes } = await import(path.join(E2E, 'lib/voice-node.mjs'));
const { Desktop, descendants, startServiceTunnel, storeSession, waitFor, sleep } = await import(path.join(E2E, 'lib/window.mjs'));

const SECONDS = Number(process.argv[2] ?? 30);
const FPS = Number(process.argv[3] ?? 30);
const BITRATE_MBPS = Number(process.argv[4] ?? 6);
const ROUNDS = Number(process.argv[5] ?? 4);

// The drawing page: the time code on every animation frame.
const CODE_PAGE = `<!doctype html><body style="margin:0;background:#808080;overflow:hidden"><canvas id="c"></canvas><script>
const c = document.getElementById('c');
c.width = innerWidth; c.height = innerHeight;
const g = c.getContext('2d');
const w = c.width / 32;
function draw() {
  const t = Date.now() & 0xffffff;
  const check = ((t & 0xff) + ((t >> 8) & 0xff) + ((t >> 16) & 0xff)) & 0xff;
  const bits = t * 256 + check;
  g.fillStyle = '#808080';
  g.fillRect(0, 0, c.width, c.height);
  for (let i = 0; i < 32; i++) {
    g.fillStyle = Math.floor(bits / 2 ** (31 - i)) % 2 ? '#fff' : '#000';
    g.fillRect(i * w, c.height / 2 - 120, w, 240);
  }
  requestAnimationFrame(draw);
}
draw();
</script>`;

// The watcher's reader: the time code of every frame its page decodes (read
// from the track as frames come out of the decoder) and of every frame it
// presents (read at the video element's frame callbacks, which also carry
// the frame's receive time), each against the page's own clock.
const READER = `
const readCode = (g) => {
  const row = g.getImageData(0, 90, 320, 1).data;
  let bits = 0;
  for (let i = 0; i < 32; i++) {
    const x = Math.floor((i + 0.5) * 10);
    const lum = (row[x * 4] + row[x * 4 + 1] + row[x * 4 + 2]) / 3;
    bits = bits * 2 + (lum > 128 ? 1 : 0);
  }
  const t = Math.floor(bits / 256);
  if ((((t & 0xff) + ((t >> 8) & 0xff) + ((t >> 16) & 0xff)) & 0xff) !== bits % 256) return null;
  return t;
};
const age = (now, t) => {
  const ms = ((now & 0xffffff) - t + 0x1000000) % 0x1000000;
  return ms < 5000 ? ms : null;
};
window.__read = (video, track) => {
  const c = document.createElement('canvas');
  c.width = 320; c.height = 180;
  const g = c.getContext('2d', { willReadFrequently: true });
  const out = { latencies: [], decoded: [], parts: [], bad: 0, on: true };
  const epoch = (t) => (typeof t === 'number' ? performance.timeOrigin + t : null);
  const frame = (_, meta) => {
    if (!out.on) return;
    const now = Date.now();
    g.drawImage(video, 0, 0, 320, 180);
    const t = readCode(g);
    const ms = t === null ? null : age(now, t);
    if (ms === null) out.bad++;
    else {
      out.latencies.push(ms);
      // Where the time went, from the frame's own timing: drawn → its last
      // packet received, received → decoded, received → shown.
      const drawn = now - ms;
      const received = epoch(meta.receiveTime);
      const decoded = received === null || typeof meta.processingDuration !== 'number' ? null : received + meta.processingDuration * 1000;
      if (received !== null) out.parts.push([received - drawn, decoded === null ? 0 : decoded - received, now - received]);
    }
    video.requestVideoFrameCallback(frame);
  };
  video.requestVideoFrameCallback(frame);
  if (typeof MediaStreamTrackProcessor === 'function') {
    const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
    const oc = new OffscreenCanvas(320, 180);
    const og = oc.getContext('2d', { willReadFrequently: true });
    (async () => {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        const now = Date.now();
        if (!out.on) { value.close(); track.stop(); break; }
        og.drawImage(value, 0, 0, 320, 180);
        value.close();
        const t = readCode(og);
        const ms = t === null ? null : age(now, t);
        if (ms !== null) out.decoded.push(ms);
      }
    })();
  }
  return out;
};
window.__watchTimed = async (producerId) => {
  const id = await window.__s.consume(producerId);
  const consumer = window.__s.consumers.find((c) => c.id === id);
  const video = document.createElement('video');
  video.muted = true;
  video.srcObject = new MediaStream([consumer.track]);
  document.body.appendChild(video);
  await video.play();
  window.__reading = window.__read(video, consumer.track.clone());
  window.__consumer = consumer;
};
window.__stopWatching = () => {
  window.__reading.on = false;
  const r = window.__reading;
  window.__consumer.close();
  return { latencies: r.latencies, decoded: r.decoded, parts: r.parts, bad: r.bad };
};
window.__inbound = async () => {
  let s = null;
  (await window.__consumer.getStats()).forEach((r) => { if (r.type === 'inbound-rtp') s = r; });
  return s ?? {};
};
window.__framesDecoded = async () => (await window.__inbound()).framesDecoded ?? 0;
`;

const TICK = 100; // clock ticks per second in /proc
function cpuMs(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]);
    } catch {
      // gone
    }
  }
  return (ticks * 1000) / TICK;
}

const q = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];

async function measure(label, watcher, producerId, senderPids) {
  await watcher.evaluate((id) => window.__watchTimed(id), producerId);
  await waitFor(() => watcher.evaluate(() => window.__reading.latencies.length > 30), { what: `${label}: readable frames`, timeout: 60000 }).catch(async (err) => {
    const state = await watcher.evaluate(async () => ({ bad: window.__reading.bad, read: window.__reading.latencies.length, decoded: await window.__framesDecoded(), size: [document.querySelector('video:last-of-type')?.videoWidth, document.querySelector('video:last-of-type')?.videoHeight] }));
    throw new Error(`${err.message}: ${JSON.stringify(state)}`);
  });
  // settle, then measure from a fresh list
  await sleep(3000);
  await watcher.evaluate(() => { window.__reading.latencies.length = 0; window.__reading.decoded.length = 0; window.__reading.parts.length = 0; window.__reading.bad = 0; });
  const i0 = await watcher.evaluate(() => window.__inbound());
  const f0 = i0.framesDecoded ?? 0;
  const c0 = cpuMs(senderPids());
  const t0 = Date.now();
  await sleep(SECONDS * 1000);
  const i1 = await watcher.evaluate(() => window.__inbound());
  const f1 = i1.framesDecoded ?? 0;
  const d = (k) => (i1[k] ?? 0) - (i0[k] ?? 0);
  const emitted = d('jitterBufferEmittedCount');
  const c1 = cpuMs(senderPids());
  const secs = (Date.now() - t0) / 1000;
  const { latencies, decoded, parts, bad } = await watcher.evaluate(() => window.__stopWatching());
  const sorted = latencies.sort((a, b) => a - b);
  const decodedSorted = decoded.sort((a, b) => a - b);
  const part = (i) => (parts.length ? Math.round(q(parts.map((p) => p[i]).sort((a, b) => a - b), 0.5) * 10) / 10 : null);
  return {
    label,
    // drawn → decoded by the watcher's page
    medianMs: q(decodedSorted, 0.5),
    p95Ms: q(decodedSorted, 0.95),
    decodedReadFrames: decodedSorted.length,
    // drawn → presented by the watcher's video element (its display's frame clock adds up to a frame)
    shownMedianMs: q(sorted, 0.5),
    shownP95Ms: q(sorted, 0.95),
    decodedFps: Math.round(((f1 - f0) / secs) * 10) / 10,
    readFrames: sorted.length,
    // medians of the three legs (they need not add up to the median latency)
    drawnToReceivedMs: part(0),
    decodeMs: part(1),
    receivedToShownMs: part(2),
    // the watcher's jitter buffer: mean delay and target per frame, key frames, mean frame size
    jitterBufferMs: emitted > 0 ? Math.round((d('jitterBufferDelay') / emitted) * 10000) / 10 : null,
    jitterTargetMs: emitted > 0 ? Math.round((d('jitterBufferTargetDelay') / emitted) * 10000) / 10 : null,
    keyFrames: d('keyFramesDecoded'),
    bytesPerFrame: f1 > f0 ? Math.round(d('bytesReceived') / (f1 - f0)) : null,
    unreadable: bad,
    senderCpuS: Math.round((c1 - c0) / 100) / 10,
    senderCpuPct: Math.round(((c1 - c0) / 10 / secs) * 10) / 10,
  };
}

const site = mkdtempSync(path.join(tmpdir(), 'tolva-g2g-'));
cpSync(DIST, site, { recursive: true });
const double = await startServiceDouble({ tls: testCertificate(), siteRoot: site });
const [node] = await startVoiceNodes(double, [{ name: 'node-a', region: 'bench' }]);
const desk = await new Desktop({ wm: true, screen: '1920x1080x24' }).start();
const proxy = await startServiceTunnel(double.port, [API_HOST]);
const browsers = [];
try {
  // Alice in the desktop window, in the voice channel.
  const { server, lounge } = double.seed;
  const flags = [`--proxy-server=http://127.0.0.1:${proxy.address().port}`, '--ignore-certificate-errors'];
  const app = await desk.launch([], { env: { QTWEBENGINE_CHROMIUM_FLAGS: flags.join(' ') } });
  const session = double.control.signIn({ user: 'alice' });
  await storeSession(app.page, session);
  await app.page.evaluate((p) => location.assign(p), `/servers/${server.id}`);
  await waitFor(() => app.page.evaluate((id) => !!document.querySelector(`[data-channel-row="${id}"]`), lounge.id), { what: 'the voice row', timeout: 30000 });
  await app.page.evaluate((id) => document.querySelector(`[data-channel-row="${id}"]`).click(), lounge.id);
  const shareState = () => app.page.evaluate(() => document.querySelector('[data-voice-share]')?.getAttribute('data-voice-share') ?? null);
  await waitFor(async () => (await shareState()) === 'off', { what: 'alice in the call', timeout: 30000 });

  const bundle = await bundleMediasoupClient();
  const joinPage = async (page, user) => {
    await page.goto(`${double.url}/__test/page`);
    await page.addScriptTag({ content: bundle });
    await page.addScriptTag({ content: VOICE_PAGE });
    await page.addScriptTag({ content: READER });
    const pass = double.control.voicePass({ user, channel: lounge.id, node: node.name }).token;
    await page.evaluate(([u, t]) => window.__join(u, t), [node.url, pass]);
  };

  // The anchor's browser on the same screen (started before the drawing page, which covers it).
  const anchorServer = await chromium.launchServer({
    executablePath: CHROMIUM,
    headless: false,
    env: desk.env,
    args: [...CHROMIUM_ARGS, '--ignore-certificate-errors', '--auto-select-desktop-capture-source=Entire screen', '--window-position=1500,880', '--window-size=400,180'],
  });
  const anchorPid = anchorServer.process().pid;
  const anchorBrowser = await chromium.connect(anchorServer.wsEndpoint());
  browsers.push(anchorBrowser);
  const dora = await (await anchorBrowser.newContext({ ignoreHTTPSErrors: true })).newPage();
  await joinPage(dora, 'dora');

  // The drawing page, full screen on top.
  const drawer = await chromium.launch({ executablePath: CHROMIUM, headless: false, env: desk.env, args: [...CHROMIUM_ARGS, '--kiosk', '--window-position=0,0', '--window-size=1920,1080'] });
  browsers.push(drawer);
  const drawPage = await (await drawer.newContext({ viewport: null })).newPage();
  await drawPage.setContent(CODE_PAGE);

  // Bob watches, headless.
  const watcherBrowser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, '--autoplay-policy=no-user-gesture-required'] });
  browsers.push(watcherBrowser);
  const bob = await (await watcherBrowser.newContext({ ignoreHTTPSErrors: true })).newPage();
  await joinPage(bob, 'bob');

  // Ours: the whole display from the picker, at the bench's frame rate and bitrate.
  await app.page.evaluate(([fps, bps]) => {
    // The shell bridge sends every command's arguments through JSON.stringify.
    const stringify = JSON.stringify;
    JSON.stringify = function (value, ...rest) {
      if (value && typeof value === 'object' && typeof value.targetId === 'string' && 'fps' in value && 'bitrateBps' in value) {
        value = { ...value, fps, bitrateBps: bps };
      }
      return stringify.call(this, value, ...rest);
    };
  }, [FPS, BITRATE_MBPS * 1_000_000]);
  const programPids = () => [app.proc.pid, ...descendants(app.proc.pid)];
  let nativeAsked = null;
  const oursRound = async () => {
    await app.page.evaluate(() => document.querySelector('[data-voice-share]').click());
    await waitFor(() => app.page.evaluate(() => !!document.querySelector('[data-capture-target^="display:"]')), { what: 'the picker', timeout: 30000 });
    await app.page.evaluate(() => [...document.querySelectorAll('[data-share-quality] [role="radio"]')][0].click());
    await app.page.evaluate(() => document.querySelector('[data-capture-target^="display:"]').click());
    await waitFor(async () => (await shareState()) === 'on', { what: 'alice sharing', timeout: 30000 });
    const ours = await waitFor(async () => {
      const [s] = await node.control('stats', { user: double.seed.alice.id });
      return s?.producers.find((p) => p.source === 'screen' && p.bytes > 10000)?.id ?? null;
    }, { what: 'our share at the node', timeout: 30000 });
    // What the native side was asked for, from its own statistics.
    nativeAsked ??= await app.page.evaluate(async () => {
      const s = await window.__TOLVA_IPC__.invoke('get_native_capture_stats');
      return { captureFps: s?.capture_fps, capKbps: s?.cap_kbps, codec: s?.codec, profile: s?.profile };
    });
    const figures = await measure('native share (desktop window)', bob, ours, programPids);
    await app.page.evaluate(() => document.querySelector('[data-voice-share]').click());
    await waitFor(async () => (await shareState()) === 'off', { what: 'our share stopped' });
    return figures;
  };

  // The anchor: getDisplayMedia of the same screen, H.264 at the same bitrate.
  let anchorSettings = null;
  const anchorRound = async () => {
    const anchor = await dora.evaluate(async ([mbps, fps]) => {
      const stream = await navigator.mediaDevices.getDisplayMedia({ video: { width: 1920, height: 1080, frameRate: fps }, audio: false });
      const track = stream.getVideoTracks()[0];
      track.contentHint = 'detail';
      const codec = window.__s.device.rtpCapabilities.codecs.find((c) => /h264/i.test(c.mimeType) && c.parameters['profile-level-id'] === '42e01f');
      const p = await window.__s.send.produce({ track, codec, encodings: [{ maxBitrate: mbps * 1_000_000 }], appData: { type: 'screen' } });
      window.__anchorShare = { p, track };
      return { id: p.id, settings: track.getSettings() };
    }, [BITRATE_MBPS, FPS]);
    anchorSettings ??= anchor.settings;
    // Sharing raised the anchor's window: move it off the time code.
    for (const cmd of [['windowsize', '%@', '360', '140'], ['windowmove', '%@', '1540', '920']]) {
      spawnSync('xdotool', ['search', '--name', 'double', ...cmd], { env: desk.env });
    }
    const figures = await measure('anchor (Chromium getDisplayMedia)', bob, anchor.id, () => [anchorPid, ...descendants(anchorPid)]);
    await dora.evaluate(() => {
      window.__anchorShare.p.close();
      window.__anchorShare.track.stop();
      return window.__s.request('closeProducers', { sources: ['screen'] }).catch(() => undefined);
    });
    return figures;
  };

  const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const rounds = [];
  console.log(`glass to glass, ${SECONDS} s a side per round, ${ROUNDS} rounds (ours, anchor alternating), 1920x1080 at ${FPS} fps and ${BITRATE_MBPS} Mbit/s`);
  console.log('round  decoded median ms: ours anchor ratio   jitter buffer ms: ours anchor   key frames: ours anchor   sender CPU %: ours anchor   loadavg');
  for (let i = 0; i < ROUNDS; i++) {
    const load = loadavg();
    const a = await oursRound();
    console.error(JSON.stringify(a));
    const b = await anchorRound();
    console.error(JSON.stringify(b));
    rounds.push({ ours: a, anchor: b, load });
    console.log(
      `${String(i + 1).padStart(5)}  ${String(a.medianMs).padStart(22)} ${String(b.medianMs).padStart(6)} ${(a.medianMs / b.medianMs).toFixed(2).padStart(5)}   ${String(a.jitterBufferMs).padStart(20)} ${String(b.jitterBufferMs).padStart(6)}   ${String(a.keyFrames).padStart(14)} ${String(b.keyFrames).padStart(6)}   ${String(a.senderCpuPct).padStart(16)} ${String(b.senderCpuPct).padStart(6)}   ${load}`,
    );
  }
  const med = (xs) => {
    const v = xs.filter((x) => typeof x === 'number').sort((x, y) => x - y);
    return v.length === 0 ? null : v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  };
  const pick = (side, k) => rounds.map((r) => r[side][k]);
  const summary = (side) => ({
    medianMs: med(pick(side, 'medianMs')),
    p95Ms: med(pick(side, 'p95Ms')),
    shownMedianMs: med(pick(side, 'shownMedianMs')),
    jitterBufferMs: med(pick(side, 'jitterBufferMs')),
    decodedFps: med(pick(side, 'decodedFps')),
    bytesPerFrame: med(pick(side, 'bytesPerFrame')),
    senderCpuPct: med(pick(side, 'senderCpuPct')),
  });
  const ours = summary('ours');
  const anch = summary('anchor');
  console.log(JSON.stringify({ seconds: SECONDS, screen: '1920x1080', fps: FPS, bitrateMbps: BITRATE_MBPS, nativeAsked, anchorCapture: anchorSettings, rounds }, null, 2));
  const ratios = rounds.map((r) => r.ours.medianMs / r.anchor.medianMs);
  console.log(`medians of the rounds: decoded ${ours.medianMs} vs ${anch.medianMs} ms (×${(ours.medianMs / anch.medianMs).toFixed(2)}; rounds' ratios ${ratios.map((x) => x.toFixed(2)).join(' ')}); shown ${ours.shownMedianMs} vs ${anch.shownMedianMs} ms; p95 ${ours.p95Ms} vs ${anch.p95Ms} ms; jitter buffer ${ours.jitterBufferMs} vs ${anch.jitterBufferMs} ms; decoded ${ours.decodedFps?.toFixed(1)} vs ${anch.decodedFps?.toFixed(1)} fps; ${ours.bytesPerFrame} vs ${anch.bytesPerFrame} bytes/frame; sender CPU ${ours.senderCpuPct?.toFixed(1)} % vs ${anch.senderCpuPct?.toFixed(1)} % of a core; loadavg ${rounds[0].load} → ${loadavg()}`);
  await anchorServer.close();
} finally {
  for (const b of browsers) await b.close().catch(() => undefined);
  proxy.close();
  await desk.close();
  await stopVoiceNodes([node]);
  await double.close();
  rmSync(site, { recursive: true, force: true });
}
