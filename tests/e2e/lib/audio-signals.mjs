// Known signals for the audio worklets and a page that renders them through a
// worklet processor in an OfflineAudioContext (48 kHz, mono).
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { DIST } from './chromium.mjs';

export const RATE = 48000;
export const dbToRms = (db) => 10 ** (db / 20);

/** RMS level in dBFS of samples [from, to) (seconds). */
export function levelDb(x, from = 0, to = x.length / RATE) {
  const a = Math.floor(from * RATE);
  const b = Math.min(x.length, Math.floor(to * RATE));
  let sum = 0;
  for (let i = a; i < b; i++) sum += x[i] * x[i];
  return 10 * Math.log10(sum / Math.max(1, b - a) + 1e-12);
}

export const peak = (x, from = 0, to = x.length / RATE) => {
  let p = 0;
  for (let i = Math.floor(from * RATE); i < Math.min(x.length, Math.floor(to * RATE)); i++) p = Math.max(p, Math.abs(x[i]));
  return p;
};

export const silence = (s) => new Float32Array(Math.round(s * RATE));

export function tone(db, s, freq = 440) {
  const a = dbToRms(db) * Math.SQRT2;
  return Float32Array.from({ length: Math.round(s * RATE) }, (_, i) => a * Math.sin((2 * Math.PI * freq * i) / RATE));
}

/** White noise at an RMS level (a fixed seed: every run hears the same noise). */
export function noise(db, s, seed = 1) {
  const a = dbToRms(db) * Math.sqrt(3);
  let st = seed >>> 0 || 1;
  return Float32Array.from({ length: Math.round(s * RATE) }, () => {
    st ^= st << 13;
    st ^= st >>> 17;
    st ^= st << 5;
    return a * (((st >>> 0) / 0xffffffff) * 2 - 1);
  });
}

export function concat(...parts) {
  const out = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export const mix = (a, b) => Float32Array.from(a, (v, i) => v + (b[i] ?? 0));

/** Scales a signal so its RMS over the voiced part (frames above −50 dBFS) is `db`. */
export function voicedTo(x, db) {
  const f = 480;
  let sum = 0;
  let n = 0;
  for (let i = 0; i + f <= x.length; i += f) {
    let s = 0;
    for (let j = 0; j < f; j++) s += x[i + j] * x[i + j];
    if (10 * Math.log10(s / f + 1e-12) > -50) {
      sum += s;
      n += f;
    }
  }
  const now = 10 * Math.log10(sum / n);
  const g = dbToRms(db - now);
  return Float32Array.from(x, (v) => v * g);
}

/** A spoken phrase from espeak-ng at 48 kHz (linear resampling), scaled to a voiced level. */
export function speech(text, db = -24) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tolva-speech-'));
  try {
    const file = path.join(dir, 'phrase.wav');
    execFileSync('espeak-ng', ['-v', 'en', '-s', '150', '-w', file, text]);
    return voicedTo(resample(readWav(file)), db);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Writes a spoken phrase as a 48 kHz 16-bit wav (Chromium's fake microphone plays it). */
export function speechWavFile(text, db = -24) {
  const x = speech(text, db);
  const data = Buffer.alloc(x.length * 2);
  for (let i = 0; i < x.length; i++) data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(x[i] * 32767))), i * 2);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(RATE, 24);
  h.writeUInt32LE(RATE * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

function readWav(file) {
  const b = readFileSync(file);
  let at = 12;
  let rate = 22050;
  while (at + 8 <= b.length) {
    const id = b.toString('ascii', at, at + 4);
    const len = b.readUInt32LE(at + 4);
    if (id === 'fmt ') rate = b.readUInt32LE(at + 12);
    if (id === 'data') {
      const n = Math.floor(Math.min(len, b.length - at - 8) / 2);
      const x = new Float32Array(n);
      for (let i = 0; i < n; i++) x[i] = b.readInt16LE(at + 8 + i * 2) / 32768;
      return { x, rate };
    }
    at += 8 + len + (len & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

function resample({ x, rate }) {
  const n = Math.floor((x.length * RATE) / rate);
  return Float32Array.from({ length: n }, (_, i) => {
    const t = (i * rate) / RATE;
    const k = Math.floor(t);
    const f = t - k;
    return (x[k] ?? 0) * (1 - f) + (x[k + 1] ?? 0) * f;
  });
}

/** The RNNoise binary the built page runs in Chromium, the SIMD build (its hashed name under /assets/). */
export function rnnoiseAsset() {
  const name = readdirSync(path.join(DIST, 'assets')).find((f) => /^rnnoise_simd-[\w-]+\.wasm$/.test(f));
  if (!name) throw new Error('no rnnoise wasm in frontend/dist/assets');
  return `/assets/${name}`;
}

/**
 * Renders `signal` through one worklet processor inside the page. `events`:
 * [{ at (s), msg }] posted to the node at that render time (rendering waits
 * until the processor answered when `wait` is set, or, with `ack`, until
 * "voice-next" has taken the message in). Answers the output and
 * every message the processor posted.
 */
export async function render(page, { module, processor, signal, options = {}, wasm = null, dfn = null, events = [] }) {
  const res = await page.evaluate(
    async ({ module, processor, signal, options, wasm, dfn, events, rate }) => {
      const sig = Float32Array.from(signal);
      const ctx = new OfflineAudioContext(1, sig.length, rate);
      await ctx.audioWorklet.addModule(module);
      const po = { ...options };
      if (wasm) po.wasm = await (await fetch(wasm)).arrayBuffer();
      if (dfn) po.dfn = Uint8Array.from(dfn).buffer;
      const node = new AudioWorkletNode(ctx, processor, { outputChannelCount: [1], processorOptions: po });
      const msgs = [];
      node.port.onmessage = (e) => msgs.push(e.data);
      const buf = ctx.createBuffer(1, sig.length, rate);
      buf.copyToChannel(sig, 0);
      const src = ctx.createBufferSource();
      src.buffer = buf;
      src.connect(node).connect(ctx.destination);
      src.start();
      for (const ev of events) {
        ctx.suspend(ev.at).then(async () => {
          const n = msgs.length;
          node.port.postMessage(ev.msg);
          if (ev.wait) while (msgs.length === n) await new Promise((r) => setTimeout(r, 5));
          if (ev.ack) {
            // "voice-next" answers a gate port at once, after every message before it
            const ch = new MessageChannel();
            const acked = new Promise((r) => (ch.port1.onmessage = r));
            node.port.postMessage({ type: 'setGatePort', port: ch.port2 }, [ch.port2]);
            await acked;
            ch.port1.close();
          }
          await ctx.resume();
        });
      }
      const out = await ctx.startRendering();
      await new Promise((r) => setTimeout(r, 50));
      return { out: Array.from(out.getChannelData(0)), msgs };
    },
    { module, processor, signal: Array.from(signal), options, wasm, dfn: dfn ? Array.from(dfn) : null, events, rate: RATE },
  );
  return { out: Float32Array.from(res.out), msgs: res.msgs };
}

/** A wav of a few spoken sentences with pauses, made once per machine, for Chromium's fake microphone. */
export function spokenMicFile() {
  const dir = path.join(tmpdir(), 'tolva-e2e-audio');
  const file = path.join(dir, 'spoken-mic-v1.wav');
  if (!existsSync(file)) {
    mkdirSync(dir, { recursive: true });
    const tmp = `${file}.${process.pid}`;
    writeFileSync(tmp, speechWavFile('Hello, can everyone hear me? I am talking in the voice channel now. Let us keep going for a while longer.', -24));
    renameSync(tmp, file);
  }
  return file;
}
