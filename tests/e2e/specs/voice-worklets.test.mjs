// The microphone and playback worklets in Chromium, on known signals rendered
// offline: RNNoise inside "voice-next" on noise and on a spoken phrase, the
// gate's threshold, hysteresis and hold, the limiter's ceiling, the leveler
// on a quiet voice, muting and unmuting, the DeepFilterNet 3 contract with a stand-in
// module, and the classic "vad-processor" and the playback "master-limiter".
import { beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { API_ORIGIN } from '../lib/chromium.mjs';
import { useSite } from '../lib/fixtures.mjs';
import { RATE, concat, levelDb, mix, noise, peak, render, rnnoiseAsset, silence, speech, tone } from '../lib/audio-signals.mjs';

const env = useSite();
let page;
const wasm = rnnoiseAsset();
const phrase = speech('The quick brown fox jumps over the lazy dog, and then it runs back home again.', -24);

// one page of the built site (same origin as the worklet modules) for every test
beforeEach(async () => {
  if (page) return;
  const context = await env.browser.newContext();
  page = await context.newPage();
  await page.goto(`${API_ORIGIN}/robots.txt`);
});

const NEXT = { module: '/voice-next.js', processor: 'voice-next' };
// push-to-talk held: the gate stays open, so what leaves is the denoiser's work alone
const OPEN = { pushToTalk: true, held: true, speechDb: -24 };
/** Index of the first sample from which the output is exactly zero to the end (or -1). */
function silentFrom(x) {
  let i = x.length;
  while (i > 0 && x[i - 1] === 0) i--;
  return i === x.length ? -1 : i;
}

test('RNNoise takes white noise at -30 dBFS down at least 10 dB while a spoken phrase keeps its level within 3 dB', { timeout: 60000 }, async () => {
  const hiss = noise(-30, 3);
  const on = await render(page, { ...NEXT, signal: hiss, wasm, options: { ...OPEN, noise: true } });
  assert.deepEqual(on.msgs[0], { type: 'noise', ok: true, engine: 'rnnoise' });
  const inDb = levelDb(hiss, 1, 3);
  const outDb = levelDb(on.out, 1, 3);
  assert.ok(outDb <= inDb - 10, `noise ${inDb.toFixed(1)} dBFS came out at ${outDb.toFixed(1)} dBFS`);

  const voice = concat(silence(0.3), phrase, silence(0.3));
  const [den, dry] = await Promise.all([
    render(page, { ...NEXT, signal: voice, wasm, options: { ...OPEN, noise: true } }),
    render(page, { ...NEXT, signal: voice, wasm, options: { ...OPEN, noise: false } }),
  ]);
  const a = levelDb(den.out);
  const b = levelDb(dry.out);
  assert.ok(b > -40, `the dry phrase is heard (${b.toFixed(1)} dBFS)`);
  assert.ok(Math.abs(a - b) <= 3, `phrase ${b.toFixed(1)} dBFS dry, ${a.toFixed(1)} dBFS denoised`);
});

test('the gate opens on speech above the threshold, not below it, and its edges carry the learned level', { timeout: 60000 }, async () => {
  const voice = concat(silence(0.5), phrase, silence(1));
  const heard = await render(page, { ...NEXT, signal: voice, wasm, options: { gateDb: -55 } });
  const edges = heard.msgs.filter((m) => m.type === 'speaking');
  assert.ok(edges.length >= 2 && edges[0].value === true, `edges: ${JSON.stringify(edges)}`);
  const close = edges.at(-1);
  assert.equal(close.value, false);
  assert.ok(Number.isFinite(close.speechDb) && Math.abs(close.speechDb * 10 - Math.round(close.speechDb * 10)) < 1e-9, `closing edge level ${close.speechDb}`);
  assert.ok(levelDb(heard.out) > -40, 'the open gate lets the phrase through');

  const shut = await render(page, { ...NEXT, signal: voice, wasm, options: { gateDb: -10 } });
  assert.equal(shut.msgs.filter((m) => m.type === 'speaking').length, 0);
  assert.equal(peak(shut.out), 0, 'a shut gate sends exact silence');
});

test('without a denoiser the gate follows the level: threshold, hysteresis and the 300 ms hold', { timeout: 60000 }, async () => {
  // 1 s of tone at -40 dBFS, then 2 s at the tail level; threshold -45 (open stays open down to -51)
  const cases = [
    { gateDb: -45, tail: -60, opens: true, closes: true },
    { gateDb: -45, tail: -48, opens: true, closes: false },
    { gateDb: -35, tail: -60, opens: false, closes: false },
  ];
  for (const c of cases) {
    const signal = concat(tone(-40, 1), tone(c.tail, 2));
    const r = await render(page, { ...NEXT, signal, options: { gateDb: c.gateDb, speechDb: -24 } });
    const edges = r.msgs.filter((m) => m.type === 'speaking').map((m) => m.value);
    const what = JSON.stringify(c);
    assert.equal(edges[0] === true, c.opens, `${what}: edges ${edges}`);
    if (!c.opens) {
      assert.equal(peak(r.out), 0, `${what}: nothing passes`);
      continue;
    }
    assert.equal(edges.at(-1) === false, c.closes, `${what}: edges ${edges}`);
    const zero = silentFrom(r.out);
    if (!c.closes) {
      assert.equal(zero, -1, `${what}: the tail keeps sounding`);
      continue;
    }
    // hold 300 ms, then the 25 ms release falls below 1e-5 after about 290 ms; latency about 30 ms
    const after = zero / RATE - 1;
    assert.ok(after > 0.55 && after < 0.7, `${what}: silent ${after.toFixed(3)} s after the level fell`);
    assert.ok(levelDb(r.out, 1.05, 1.3) > -75, `${what}: still open during the hold`);
  }
});

test('the limiter never exceeds -2 dBFS on a +6 dBFS burst', { timeout: 60000 }, async () => {
  const signal = concat(silence(0.2), tone(6 - 3, 0.5, 1000), silence(0.2), noise(6, 0.3));
  const r = await render(page, { ...NEXT, signal, options: { ...OPEN, noise: false } });
  const p = peak(r.out);
  assert.ok(p > 0.5 && p <= 10 ** (-2 / 20) + 1e-6, `peak ${p}`);
});

test('the leveler brings a quiet voice of an unknown microphone up toward -24 dBFS', { timeout: 60000 }, async () => {
  const quiet = speech('Hello there, this is a quiet voice speaking softly into the microphone for a little while.', -45);
  const signal = concat(quiet, quiet, quiet);
  const r = await render(page, { ...NEXT, signal, options: { gateDb: -70 } });
  const len = signal.length / RATE;
  const inDb = levelDb(signal, len * 0.66, len);
  const outDb = levelDb(r.out, len * 0.66, len);
  assert.ok(outDb - inDb >= 12, `in ${inDb.toFixed(1)} dBFS, out ${outDb.toFixed(1)} dBFS`);
  const closing = r.msgs.filter((m) => m.type === 'speaking' && m.value === false).at(-1);
  assert.ok(!closing || closing.speechDb < -35, `learned ${closing?.speechDb}`);
  // a known microphone starts at its stored level: full ride gain from the first frame
  const known = await render(page, { ...NEXT, signal: quiet, options: { gateDb: -70, speechDb: -45 } });
  const first = levelDb(known.out, 0, 0.5);
  const fresh = levelDb(r.out, 0, 0.5);
  assert.ok(first > fresh + 4, `known ${first.toFixed(1)} dBFS vs unknown ${fresh.toFixed(1)} dBFS in the first half second`);
});

test('muting while speaking silences within the release, without the 300 ms hold', { timeout: 60000 }, async () => {
  const signal = tone(-30, 2);
  const events = [{ at: 1.0, msg: { type: 'setMuted', value: true }, wait: true }];
  const muted = await render(page, { ...NEXT, signal, options: { gateDb: -55, speechDb: -24 }, events });
  const before = levelDb(muted.out, 0.8, 1.0);
  const soon = levelDb(muted.out, 1.15, 1.25);
  assert.ok(before > -40, `open before mute (${before.toFixed(1)} dBFS)`);
  assert.ok(soon < before - 40, `${(before - soon).toFixed(1)} dB down 150 ms after the mute`);
  const zero = silentFrom(muted.out) / RATE;
  assert.ok(zero > 1 && zero < 1.4, `exact silence from ${zero.toFixed(3)} s`);
  assert.deepEqual(muted.msgs.filter((m) => m.type === 'speaking').map((m) => m.value), [true, false]);
});

test('while muted the chain rests in exact silence and on unmute the denoised voice comes back at its level', { timeout: 120000 }, async () => {
  const signal = concat(silence(0.2), phrase);
  const end = signal.length / RATE;
  const options = { ...OPEN, noise: true };
  const events = [
    { at: 1.0, msg: { type: 'setMuted', value: true }, wait: true },
    { at: 2.5, msg: { type: 'setMuted', value: false }, ack: true },
  ];
  const [muted, straight] = await Promise.all([render(page, { ...NEXT, signal, wasm, options, events }), render(page, { ...NEXT, signal, wasm, options })]);
  assert.equal(peak(muted.out.subarray(Math.round(1.4 * RATE), Math.round(2.5 * RATE))), 0, 'nothing leaves while muted');
  assert.deepEqual(muted.msgs.filter((m) => m.type === 'speaking').map((m) => m.value), [true, false, true]);
  const back = levelDb(muted.out, 3, end - 0.3);
  const ref = levelDb(straight.out, 3, end - 0.3);
  assert.ok(ref > -40 && Math.abs(back - ref) <= 1.5, `after the unmute ${back.toFixed(1)} dBFS, never muted ${ref.toFixed(1)} dBFS`);
});

/** A tiny DeepFilterNet 3 stand-in: the module contract, halving every sample (or trapping). */
function standInDeepFilter({ trap = false } = {}) {
  const u = (n) => {
    const out = [];
    do {
      let b = n & 0x7f;
      n >>>= 7;
      if (n) b |= 0x80;
      out.push(b);
    } while (n);
    return out;
  };
  const str = (s) => [...u(s.length), ...Buffer.from(s)];
  const section = (id, body) => [id, ...u(body.length), ...body];
  const vec = (items) => [...u(items.length), ...items.flat()];
  const body = (locals, code) => {
    const b = [...locals, ...code, 0x0b];
    return [...u(b.length), ...b];
  };
  const I32 = 0x7f;
  const F32 = 0x7d;
  const types = vec([[0x60, 3, F32, F32, F32, 1, I32], [0x60, 1, I32, 1, I32], [0x60, 3, I32, I32, I32, 1, F32]]);
  const funcs = vec([[0], [1], [1], [2]]);
  const memory = [1, 0x00, 1];
  const globals = [1, I32, 1, 0x41, 0x80, 0x08, 0x0b];
  const exports = vec([[...str('memory'), 2, 0], [...str('df_init'), 0, 0], [...str('df_hop'), 0, 1], [...str('df_alloc'), 0, 2], [...str('df_process'), 0, 3]]);
  const process = trap
    ? body([0], [0x00])
    : body([1, 1, I32], [
        0x02, 0x40, 0x03, 0x40,
        0x20, 3, 0x41, 0xe0, 0x03, 0x4f, 0x0d, 1,
        0x20, 2, 0x20, 3, 0x41, 4, 0x6c, 0x6a,
        0x20, 1, 0x20, 3, 0x41, 4, 0x6c, 0x6a, 0x2a, 2, 0, 0x43, 0, 0, 0, 0x3f, 0x94,
        0x38, 2, 0,
        0x20, 3, 0x41, 1, 0x6a, 0x21, 3, 0x0c, 0,
        0x0b, 0x0b,
        0x43, 0, 0, 0, 0,
      ]);
  const code = [4, ...body([0], [0x41, 1]), ...body([0], [0x41, 0xe0, 0x03]), ...body([0], [0x23, 0, 0x23, 0, 0x20, 0, 0x41, 4, 0x6c, 0x6a, 0x24, 0]), ...process];
  return Uint8Array.from([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, ...section(1, types), ...section(3, funcs), ...section(5, memory), ...section(6, globals), ...section(7, exports), ...section(10, code)]);
}

test('DeepFilterNet 3 runs by its module contract; one that traps hands over to RNNoise', { timeout: 60000 }, async () => {
  assert.ok(WebAssembly.validate(standInDeepFilter()) && WebAssembly.validate(standInDeepFilter({ trap: true })));
  // below the compressor's threshold either way, so only the denoiser differs
  const signal = concat(tone(-30, 1, 300));
  const dry = await render(page, { ...NEXT, signal, options: { ...OPEN, noise: false } });
  const dfn = await render(page, { ...NEXT, signal, wasm, dfn: standInDeepFilter(), options: { ...OPEN, noise: true } });
  assert.deepEqual(dfn.msgs[0], { type: 'noise', ok: true, engine: 'deepfilternet' });
  // the stand-in halves the frame: 6 dB under the dry path once both run
  const diff = levelDb(dry.out, 0.5, 1) - levelDb(dfn.out, 0.5, 1);
  assert.ok(Math.abs(diff - 6.02) < 0.5, `stand-in output ${diff.toFixed(2)} dB under the dry path`);

  const trapped = await render(page, { ...NEXT, signal, wasm, dfn: standInDeepFilter({ trap: true }), options: { ...OPEN, noise: true } });
  const noiseMsgs = trapped.msgs.filter((m) => m.type === 'noise');
  assert.deepEqual(noiseMsgs, [
    { type: 'noise', ok: true, engine: 'deepfilternet' },
    { type: 'noise', ok: true, engine: 'rnnoise' },
  ]);

  const broken = await render(page, { ...NEXT, signal, dfn: Uint8Array.from([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]), options: { ...OPEN, noise: true } });
  assert.deepEqual(broken.msgs[0], { type: 'noise', ok: false, engine: null }, 'a module without the contract leaves no denoiser');
  assert.ok(levelDb(broken.out, 0.5, 1) > -30, 'and the dry path still sounds');
});

test('the classic vad-processor gates on its RMS threshold and limits at -1 dBFS; the master limiter clamps the mix', { timeout: 60000 }, async () => {
  const VAD = { module: '/vad-processor.js', processor: 'vad-processor' };
  const quiet = await render(page, { ...VAD, signal: tone(-70, 1) });
  assert.equal(peak(quiet.out), 0);
  assert.equal(quiet.msgs.length, 0);
  // the tail stays under the threshold after the make-up gain, so only the gate silences it
  const loud = await render(page, { ...VAD, signal: concat(tone(-30, 1), tone(6 - 3, 0.5, 1000), tone(-70, 1)) });
  assert.deepEqual(loud.msgs.filter((m) => m.type === 'speaking').map((m) => m.value), [true, false]);
  assert.ok(peak(loud.out) <= 10 ** (-1 / 20) + 1e-6, `classic peak ${peak(loud.out)}`);
  const zero = silentFrom(loud.out) / RATE - 1.5;
  assert.ok(zero > 0.45 && zero < 0.75, `classic gate silent ${zero.toFixed(3)} s after the end`);

  const sum = mix(tone(0, 1, 440), tone(0, 1, 660));
  const m = await render(page, { module: '/vad-processor.js', processor: 'master-limiter', signal: sum });
  const p = peak(m.out);
  assert.ok(p <= 10 ** (-1 / 20) + 1e-6 && p > 0.8, `master peak ${p}`);
});

test('the peer leveler brings a quiet person up within their first windows and reports the level it learned', { timeout: 60000 }, async () => {
  const quiet = speech('Somebody far from their microphone is talking quietly to everyone in the room today.', -40);
  const r = await render(page, { module: '/voice-next.js', processor: 'peer-leveler', signal: concat(quiet, quiet) });
  const len = (quiet.length * 2) / RATE;
  const gain = levelDb(r.out, len / 2, len) - levelDb(quiet);
  assert.ok(gain > 10 && gain <= 15.5, `gain ${gain.toFixed(1)} dB`);
  const levels = r.msgs.filter((m) => m.type === 'level').map((m) => m.db);
  assert.ok(levels.length >= 1 && levels.at(-1) < -30, `levels ${levels}`);
  for (let i = 1; i < levels.length; i++) assert.ok(Math.abs(levels[i] - levels[i - 1]) >= 0.9, `posted after a move of 1 dB: ${levels}`);
  const known = await render(page, { module: '/voice-next.js', processor: 'peer-leveler', signal: quiet, options: { levelDb: -40 } });
  assert.ok(levelDb(known.out, 0, 1) > levelDb(r.out, 0, 1) + 6, 'a known person starts at their gain');
});
