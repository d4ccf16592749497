// A native screen share driven from the page of the real window: video and
// system audio sent over SRTP to ffmpeg receivers on loopback, the statistics
// object, the preview decoded by the page's VideoDecoder, the stops, a second
// start over a running one, and the commands' refusals.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import dgram from 'node:dgram';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Desktop, waitFor, sleep } from '../lib/window.mjs';

const STATS_KEYS = [
  'backend', 'codec', 'ten_bit', 'sim_rung', 'capture_fps', 'adapt_reason', 'profile', 'bframes', 'width', 'height',
  'target_kbps', 'cap_kbps', 'loss_pct', 'avg_qp', 'bytes_sent', 'frames_encoded', 'wgc_frames', 'encode_us', 'pli',
  'nack', 'keyframes_emitted', 'kf_deferred', 'kf_hold_ms', 'idle_refreshes', 'src_width', 'src_height', 'rtx_bytes',
  'rtx_pkts', 'idr_join', 'idr_switch', 'idr_repair', 'invalidations', 'srtp_on', 'srtp_drop', 'audience_gated',
  'rungs_idle', 'mid_idle', 'mid_pressure_idled', 'net_dropped_frames', 'net_dropped_stale', 'net_dropped_backlog',
  'encoder_name', 'adapter', 'amf_av1', 'rc_mode', 'rc_peak_bps', 'rc_vbv_bits', 'rc_min_qp', 'rc_gop_frames',
  'skipped_passes', 'stream_watchers', 'mid_demand',
];
const SVC_WARNING = '[NativeCapture] svc/simulcast requested but unsupported on macOS — sending single stream';

let desk;
let app;
let work;
let display;
const children = [];

function startChild(cmd, args, { env = desk.env, log } = {}) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  child.output = '';
  child.stderr.on('data', (c) => {
    child.output += c;
    if (log) writeFileSync(log, child.output);
  });
  child.done = new Promise((resolve) => child.on('exit', resolve));
  children.push(child);
  return child;
}

async function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGINT');
  await Promise.race([child.done, sleep(5000)]);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

// An even UDP port whose pair (RTP, RTCP) is free right now.
async function freeUdpPair() {
  for (let i = 0; i < 50; i++) {
    const port = 20000 + 2 * Math.floor(Math.random() * 20000);
    const ok = await Promise.all([port, port + 1].map((p) => new Promise((resolve) => {
      const s = dgram.createSocket('udp4');
      s.once('error', () => resolve(false));
      s.bind(p, '127.0.0.1', () => s.close(() => resolve(true)));
    })));
    if (ok.every(Boolean)) return port;
  }
  throw new Error('no free UDP port pair');
}

// Whether some socket is bound to the UDP port (the receiver is listening).
function udpPortTaken(port) {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return readFileSync('/proc/net/udp', 'utf8').split('\n').slice(1)
    .some((line) => line.trim().split(/\s+/)[1]?.endsWith(hex));
}

// An ffmpeg receiver for one SRTP stream described by an SDP file.
async function receiver(name, media, key, outputArgs) {
  const port = await freeUdpPair();
  const rtpmap = media === 'video' ? 'a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1' : 'a=rtpmap:100 opus/48000/2';
  const pt = media === 'video' ? 96 : 100;
  const sdp = path.join(work, `${name}.sdp`);
  writeFileSync(sdp, `v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=${name}\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n`
    + `m=${media} ${port} RTP/SAVP ${pt}\r\n${rtpmap}\r\na=rtcp-mux\r\n`
    + `a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:${key}\r\n`);
  // A busy machine may drop the first key frame: ffmpeg waits for a later one.
  const child = startChild('ffmpeg', ['-hide_banner', '-loglevel', 'info', '-nostats', '-y', '-protocol_whitelist', 'file,udp,rtp,srtp',
    '-analyzeduration', '60000000', '-probesize', '100000000', '-i', sdp, ...outputArgs], { env: process.env, log: path.join(work, `${name}.log`) });
  await waitFor(() => udpPortTaken(port), { what: `${name} receiver on ${port}` });
  return { port, child };
}

// Lines of an ffmpeg framecrc file: one per decoded frame.
function frameLines(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter((l) => l && !l.startsWith('#'));
}

const invoke = (cmd, args = {}) => app.page.evaluate(async ({ cmd, args }) => {
  try {
    return { ok: true, value: await window.__TOLVA_IPC__.invoke(cmd, args) };
  } catch (e) {
    return { ok: false, error: String(e) };
  }
}, { cmd, args });

// Waits for `n` decoded frames in `file`. A receiver that lost the key frame
// gets a new one: each preview enable asks the capture for a key frame.
async function waitFrames(file, n, channel, what) {
  let last = 0;
  await waitFor(async () => {
    if (frameLines(file).length >= n) return true;
    if (Date.now() - last > 2000) {
      last = Date.now();
      await invoke('enable_native_capture_preview', { channel });
    }
    return false;
  }, { timeout: 40000, what });
}

function shareArgs(overrides = {}) {
  return {
    targetId: display, ip: '127.0.0.1', port: 9, ssrc: 0x11223344, payloadType: 96, bitrateBps: 2_000_000,
    maxWidth: 640, maxHeight: 360, fps: 30, codec: 'h264', h264Baseline: true, svc: false,
    rtxSsrc: 0x11223345, rtxPt: 97, ...overrides,
  };
}

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'tolva-share-'));
  desk = await new Desktop({ wm: true }).start();
  // PulseAudio of this desktop only (its runtime folder is the desktop's), with
  // a null sink whose monitor is what the program records.
  const pulse = startChild('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '-n', '--load=module-native-protocol-unix',
    '--load=module-null-sink sink_name=tsink rate=48000']);
  await waitFor(() => spawnSync('pactl', ['info'], { env: desk.env }).status === 0, { what: 'PulseAudio' });
  spawnSync('pactl', ['set-default-sink', 'tsink'], { env: desk.env });
  spawnSync('pactl', ['set-default-source', 'tsink.monitor'], { env: desk.env });
  assert.equal(pulse.exitCode, null, pulse.output);
  // A 1 kHz tone played into the sink for the whole run.
  const tone = path.join(work, 'tone.raw');
  spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=1000:sample_rate=48000:duration=120',
    '-ac', '2', '-f', 'f32le', tone]);
  startChild('pacat', ['--playback', '-d', 'tsink', '--format=float32le', '--rate=48000', '--channels=2', tone]);

  app = await desk.launch();
  const targets = await invoke('list_capture_targets');
  assert.equal(targets.ok, true, targets.error);
  display = targets.value.find((t) => t.kind === 'Monitor')?.id;
  assert.ok(display, JSON.stringify(targets.value));
});

after(async () => {
  for (const c of children.reverse()) await stopChild(c);
  await desk?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('a share sends video and system audio over SRTP, reports statistics and feeds the preview', async () => {
  const key = randomBytes(30).toString('base64');
  const audioKey = randomBytes(30).toString('base64');
  const videoOut = path.join(work, 'video.crc');
  const audioOut = path.join(work, 'audio.wav');
  const video = await receiver('video', 'video', key, ['-flush_packets', '1', '-f', 'framecrc', videoOut]);
  const audio = await receiver('audio', 'audio', audioKey, ['-flush_packets', '1', '-ac', '2', '-ar', '48000', '-c:a', 'pcm_s16le', audioOut]);

  // The preview: every message is decoded by a VideoDecoder in the page.
  await app.page.evaluate(() => {
    const p = (window.__preview = { messages: 0, keys: 0, decoded: 0, errors: [], badHeader: 0, lastTs: -1 });
    p.decoder = new VideoDecoder({ output: (f) => { p.decoded++; f.close(); }, error: (e) => p.errors.push(String(e)) });
    p.decoder.configure({ codec: 'avc1.42E01F', optimizeForLatency: true });
    p.channel = window.__TOLVA_IPC__.channel((msg) => {
      if (!(msg instanceof Uint8Array) || msg.length < 17) { p.badHeader++; return; }
      const dv = new DataView(msg.buffer, msg.byteOffset, msg.byteLength);
      const word = dv.getUint32(0, true);
      const ts = Number(dv.getBigUint64(4, true));
      const key = word === 0x100;
      const startCode = msg[12] === 0 && msg[13] === 0 && msg[14] === 0 && msg[15] === 1;
      if ((word !== 0x100 && word !== 0) || !startCode || ts <= p.lastTs) p.badHeader++;
      p.lastTs = ts;
      p.messages++;
      if (key) p.keys++;
      if (p.keys === 0) return;
      p.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: ts, data: msg.subarray(12) }));
    });
  });
  const preview = await app.page.evaluate(() => String(window.__preview.channel));
  assert.deepEqual(await invoke('enable_native_capture_preview', { channel: preview }), { ok: true, value: null });

  const started = await invoke('start_native_capture', shareArgs({ port: video.port, srtpSendKey: key, srtpRecvKey: key, ssrcLo: 7 }));
  assert.deepEqual(started, { ok: true, value: null });
  assert.deepEqual(await invoke('start_native_audio', { targetId: display, ip: '127.0.0.1', port: audio.port, ssrc: 0x5566, payloadType: 100, srtpKey: audioKey }),
    { ok: true, value: null });

  // Statistics: the 52 keys in order, counters that grow.
  const first = await waitFor(async () => {
    const s = (await invoke('get_native_capture_stats')).value;
    return s && s.frames_encoded > 0 ? s : null;
  }, { timeout: 40000, what: 'frames encoded' });
  assert.deepEqual(Object.keys(first), STATS_KEYS);
  assert.equal(first.backend, 'VideoToolbox');
  assert.equal(first.codec, 'H264');
  assert.equal(first.profile, 'ConstrainedBaseline');
  assert.equal(first.srtp_on, true);
  assert.equal(first.stream_watchers, 4294967295);
  await sleep(1500);
  const later = (await invoke('get_native_capture_stats')).value;
  assert.ok(later.frames_encoded > first.frames_encoded, `${later.frames_encoded} after ${first.frames_encoded}`);
  assert.ok(later.bytes_sent > first.bytes_sent);

  // Both receivers decode; the page decodes the preview.
  await waitFrames(videoOut, 20, preview, 'decoded video frames');
  await waitFor(() => existsSync(audioOut) && statSync(audioOut).size > 48000 * 4, { timeout: 40000, what: `decoded audio\n${audio.child.output}` });
  const p = await waitFor(async () => {
    const s = await app.page.evaluate(() => ({ ...window.__preview, decoder: undefined, channel: undefined }));
    return s.decoded >= 10 ? s : null;
  }, { what: 'decoded preview frames' });
  assert.deepEqual(p.errors, []);
  assert.equal(p.badHeader, 0);
  assert.ok(p.keys >= 1);
  assert.equal(await app.page.evaluate(() => window.__preview.decoder.state), 'configured');
  assert.deepEqual(await invoke('get_native_capture_error'), { ok: true, value: null });
  assert.deepEqual(await invoke('get_native_audio_error'), { ok: true, value: null });

  // Stops: the waiting one answers once the thread is gone; then no statistics.
  assert.deepEqual(await invoke('disable_native_capture_preview'), { ok: true, value: null });
  assert.deepEqual(await invoke('stop_native_audio'), { ok: true, value: null });
  assert.deepEqual(await invoke('stop_native_capture_sync'), { ok: true, value: null });
  assert.deepEqual(await invoke('get_native_capture_stats'), { ok: true, value: null });
  assert.deepEqual(await invoke('get_native_capture_error'), { ok: true, value: null });
  await sleep(300);
  assert.deepEqual(await invoke('get_native_audio_error'), { ok: true, value: null });
  await stopChild(video.child);
  await stopChild(audio.child);

  // The audio that ffmpeg decoded carries the tone played into the sink.
  const wav = readFileSync(audioOut);
  const pcm = new Int16Array(wav.buffer.slice(wav.byteOffset + 44, wav.byteOffset + wav.length - (wav.length - 44) % 2));
  const tail = pcm.subarray(Math.floor(pcm.length / 2));
  const rms = Math.sqrt(tail.reduce((a, v) => a + v * v, 0) / tail.length) / 32768;
  assert.ok(rms > 0.05, `audio RMS ${rms}`);

  assert.equal(desk.log().split(SVC_WARNING).length - 1, 1, 'the svc warning is logged once');
  const log = desk.log() + app.stdout + app.stderr;
  for (const k of [key, audioKey]) assert.ok(!log.includes(k), 'no key text in the log');
});

test('a second start over a running share replaces it without its teardown touching the new state', async () => {
  const key = randomBytes(30).toString('base64');
  const out = path.join(work, 'second.crc');
  const video = await receiver('second', 'video', key, ['-flush_packets', '1', '-f', 'framecrc', out]);
  // Left on by a failed earlier test, the preview would count as an audience.
  assert.deepEqual(await invoke('disable_native_capture_preview'), { ok: true, value: null });
  await app.page.evaluate(() => {
    window.__stopped = [];
    window.__TOLVA_IPC__.listen('native-capture-stopped', (e) => window.__stopped.push(e));
  });

  // The first share runs (its frames go to a port nobody reads) when the
  // second replaces it; the first's teardown overlaps the second's start.
  assert.deepEqual(await invoke('start_native_capture', shareArgs({ port: await freeUdpPair() })), { ok: true, value: null });
  assert.deepEqual(await invoke('start_native_audio', { targetId: display, ip: '127.0.0.1', port: 9, ssrc: 1, payloadType: 100 }), { ok: true, value: null });
  await waitFor(async () => (await invoke('get_native_capture_stats')).value?.frames_encoded > 0, { what: 'the first capture to run' });
  assert.deepEqual(await invoke('start_native_capture', shareArgs({ port: video.port, srtpSendKey: key, srtpRecvKey: key })), { ok: true, value: null });
  // An audio capture that fails (at once or a little later) and is replaced
  // right away leaves no error behind for the one that replaced it.
  assert.deepEqual(await invoke('start_native_audio', { targetId: 'window:4000000000', ip: '127.0.0.1', port: 9, ssrc: 1, payloadType: 100 }), { ok: true, value: null });
  const audioPort = await freeUdpPair();
  assert.deepEqual(await invoke('start_native_audio', { targetId: display, ip: '127.0.0.1', port: audioPort, ssrc: 2, payloadType: 100 }), { ok: true, value: null });

  const nudge = await app.page.evaluate(() => String(window.__TOLVA_IPC__.channel(() => {})));
  await waitFrames(out, 10, nudge, 'frames of the second capture');
  assert.deepEqual(await invoke('disable_native_capture_preview'), { ok: true, value: null });
  assert.deepEqual(await invoke('get_native_capture_error'), { ok: true, value: null });
  assert.deepEqual(await invoke('get_native_audio_error'), { ok: true, value: null });
  const a = (await invoke('get_native_capture_stats')).value;
  await sleep(1000);
  const b = (await invoke('get_native_capture_stats')).value;
  assert.ok(b && b.frames_encoded > a.frames_encoded, 'the second capture stays active and counts');
  assert.deepEqual(await app.page.evaluate(() => window.__stopped), []);

  // The page's watcher count reaches the running loop: 0 without a preview gates the share.
  assert.deepEqual(await invoke('set_stream_watchers', { count: 0 }), { ok: true, value: null });
  const gated = await waitFor(async () => {
    const s = (await invoke('get_native_capture_stats')).value;
    return s?.audience_gated ? s : null;
  }, { what: 'the share to be gated' });
  assert.equal(gated.stream_watchers, 0);
  assert.deepEqual(await invoke('set_stream_watchers', { count: 2 }), { ok: true, value: null });
  await waitFor(async () => (await invoke('get_native_capture_stats')).value?.audience_gated === false, { what: 'the gate to open' });

  // A swap to a target that does not exist is logged and both captures go on.
  assert.deepEqual(await invoke('switch_capture_target', { targetId: 'window:4000000000' }), { ok: true, value: null });
  await waitFor(() => desk.log().includes('[SCK] audio swap target unresolvable: window 4000000000 is gone (closed?)'), { what: 'the swap warning' });
  assert.deepEqual(await invoke('get_native_audio_error'), { ok: true, value: null });
  assert.deepEqual(await invoke('get_native_capture_error'), { ok: true, value: null });

  assert.deepEqual(await invoke('stop_native_capture'), { ok: true, value: null });
  assert.deepEqual(await invoke('stop_native_audio'), { ok: true, value: null });
  await waitFor(async () => (await invoke('get_native_capture_stats')).value === null, { what: 'the capture to end' });
  assert.deepEqual(await app.page.evaluate(() => window.__stopped), []);
  await stopChild(video.child);
});

test('capture commands refuse bad arguments and report set-up failures', async () => {
  const refusals = [
    ['start_native_capture', {}, 'invalid args `targetId` for command `start_native_capture`: command start_native_capture missing required key targetId'],
    ['start_native_capture', { ip: '127.0.0.1' }, 'invalid args `targetId` for command `start_native_capture`: command start_native_capture missing required key targetId'],
    ['start_native_capture', shareArgs({ svc: undefined }), 'invalid args `svc` for command `start_native_capture`: command start_native_capture missing required key svc'],
    ['start_native_capture', shareArgs({ port: 70000 }), /^invalid args `port` for command `start_native_capture`: /],
    ['start_native_capture', shareArgs({ rtxPt: 256 }), /^invalid args `rtxPt` for command `start_native_capture`: /],
    ['start_native_capture', shareArgs({ srtpSendKey: 5 }), /^invalid args `srtpSendKey` for command `start_native_capture`: /],
    ['start_native_capture', shareArgs({ codec: 'av1' }), 'AV1 is not available on this platform'],
    ['start_native_audio', { targetId: 'x', ip: '127.0.0.1', port: 70000, ssrc: 1, payloadType: 100 }, /^invalid args `port` for command `start_native_audio`: /],
    ['start_native_audio', { targetId: 'x', ip: '127.0.0.1', port: 5000, ssrc: 1 }, 'invalid args `payloadType` for command `start_native_audio`: command start_native_audio missing required key payloadType'],
    ['switch_capture_target', {}, 'invalid args `targetId` for command `switch_capture_target`: command switch_capture_target missing required key targetId'],
    ['enable_native_capture_preview', { channel: 'nope' }, /invalid channel value `nope`, expected a string in the `__CHANNEL__:ID` format/],
  ];
  for (const [cmd, args, text] of refusals) {
    const r = await invoke(cmd, args);
    assert.equal(r.ok, false, `${cmd} ${JSON.stringify(args)} was accepted`);
    if (text instanceof RegExp) assert.match(r.error, text);
    else assert.equal(r.error, text);
  }

  const answers = [
    ['detect_hw_video_codec', {}, 'h264'],
    ['encoder_simulcast_enabled', {}, false],
    ['encoder_temporal_svc_enabled', {}, false],
    ['stop_native_capture', {}, null],
    ['stop_native_capture_sync', {}, null],
    ['stop_native_audio', {}, null],
    ['disable_native_capture_preview', {}, null],
    ['notify_viewer_joined', {}, null],
  ];
  for (const [cmd, args, value] of answers) assert.deepEqual(await invoke(cmd, args), { ok: true, value }, cmd);

  // "av1" stops a running capture all the same; upper case is not refused.
  assert.deepEqual(await invoke('start_native_capture', shareArgs({ codec: 'AV1', port: await freeUdpPair() })), { ok: true, value: null });
  await waitFor(async () => (await invoke('get_native_capture_stats')).value !== null, { what: 'the AV1-named capture to run' });
  assert.equal((await invoke('start_native_capture', shareArgs({ codec: 'av1' }))).error, 'AV1 is not available on this platform');
  await waitFor(async () => (await invoke('get_native_capture_stats')).value === null, { what: 'the refused start to stop the running capture' });

  // Audio set-up failures land in the audio error, which stays readable.
  const audioFailures = [
    [{ ip: '::1', port: 5000 }, 'bad audio address ::1:5000: invalid socket address syntax'],
    [{ ip: '[::1]', port: 5000 }, /^audio RTP socket: connect: /],
    [{ ip: '127.0.0.1', port: 5000, srtpKey: 'not a key' }, /^audio RTP socket: SRTP key: /],
    [{ ip: '127.0.0.1', port: 5000, targetId: 'window:4000000000' }, 'window 4000000000 is gone (closed?)'],
    [{ ip: '127.0.0.1', port: 5000, targetId: 'screen:1' }, 'unrecognised target id screen:1'],
  ];
  for (const [over, text] of audioFailures) {
    const args = { targetId: display, ssrc: 1, payloadType: 100, ...over };
    assert.deepEqual(await invoke('start_native_audio', args), { ok: true, value: null });
    const error = await waitFor(async () => (await invoke('get_native_audio_error')).value, { what: `the audio error for ${JSON.stringify(over)}` });
    if (text instanceof RegExp) assert.match(error, text);
    else assert.equal(error, text);
    assert.equal((await invoke('get_native_audio_error')).value, error, 'reading keeps the error');
  }
  assert.ok(!(desk.log() + app.stdout).includes('not a key'));
});
