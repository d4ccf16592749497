// The next microphone chain ("voice-next": RNNoise, gate, leveler, compressor,
// limiter) inside Chromium: processing time per 10 ms frame over 60 s of
// audio, median and p99, against the same RNNoise wasm alone in the same run
// (the anchor). The audio is spoken phrases (espeak-ng) over light noise.
//
// The frames are timed where a clock exists: the processor's own script is
// loaded into a dedicated worker of a cross-origin isolated page (5 µs
// timers; the audio worklet scope has no clock), with the worklet globals it
// needs, and fed the signal frame by frame. Chain and anchor alternate per
// run, so both see the same machine load.
//   node bench/audio/chain-bench.mjs [seconds] [runs]
// Needs a built front end (frontend/dist), espeak-ng and Debian's chromium.
import { DIST, launchChromium } from '../../tests/e2e/lib/chromium.mjs';
import { RATE, concat, mix, noise, rnnoiseAsset, silence, speech } from '../../tests/e2e/lib/audio-signals.mjs';
import { startStaticServer } from '../../tests/e2e/lib/static-server.mjs';

const SECONDS = Number(process.argv[2] ?? 60);
const RUNS = Number(process.argv[3] ?? 3);
const FRAME = 480;
const FRAME_MS = 10;

const WORKER = `
self.sampleRate = ${RATE};
const port = { postMessage() {}, addEventListener() {}, removeEventListener() {}, start() {}, onmessage: null };
self.AudioWorkletProcessor = class { constructor() { this.port = port; } };
const processors = {};
self.registerProcessor = (name, cls) => { processors[name] = cls; };
importScripts('/voice-next.js');
onmessage = (e) => {
  const { signal, wasm, mode } = e.data;
  const p = new processors['voice-next']({ processorOptions: { wasm, rnnoiseDelay: 2, noise: true, gateDb: -55 } });
  if (!p.rnn) throw new Error('rnnoise did not load');
  p.writeAt = ${FRAME - 32};
  const frames = Math.floor(signal.length / ${FRAME});
  const times = new Float64Array(frames);
  for (let f = 0; f < frames; f++) {
    p.frame.set(signal.subarray(f * ${FRAME}, (f + 1) * ${FRAME}));
    const t = performance.now();
    if (mode === 'rnnoise') p.rnn.process(p.frame, p.denoised);
    else p.processFrame();
    times[f] = performance.now() - t;
  }
  postMessage(times, [times.buffer]);
};
`;

function signal() {
  const phrases = [
    'Can you hear me now? I think the connection is better than it was yesterday.',
    'Let us go over the plan once more before we start the next round.',
    'That sounds good to me, but I would like to hear what the others think first.',
  ].map((t) => speech(t, -24));
  const parts = [];
  let len = 0;
  for (let i = 0; len < SECONDS * RATE; i++) {
    const p = concat(phrases[i % phrases.length], silence(0.4 + (i % 3) * 0.3));
    parts.push(p);
    len += p.length;
  }
  return mix(concat(...parts).subarray(0, SECONDS * RATE), noise(-50, SECONDS));
}

const pct = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

const ISOLATED = { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' };
const site = await startStaticServer(DIST, {
  routes: {
    '/bench.html': () => ({ status: 200, headers: { ...ISOLATED, 'Content-Type': 'text/html' }, body: '<!doctype html><title>audio bench</title>' }),
    '/bench-worker.js': () => ({ status: 200, headers: { ...ISOLATED, 'Content-Type': 'text/javascript' }, body: WORKER }),
  },
});
const browser = await launchChromium(null);
try {
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${site.url}/bench.html`);
  if (!(await page.evaluate(() => crossOriginIsolated))) throw new Error('the bench page is not cross-origin isolated');
  const wasm = rnnoiseAsset();
  const sig = signal();
  await page.evaluate(
    async ({ signal, wasm }) => {
      window.benchSignal = Float32Array.from(signal);
      window.benchWasm = await (await fetch(wasm)).arrayBuffer();
    },
    { signal: Array.from(sig), wasm },
  );
  const results = { rnnoise: [], chain: [] };
  for (let run = 0; run < RUNS; run++) {
    for (const mode of ['rnnoise', 'chain']) {
      const times = await page.evaluate(
        (mode) =>
          new Promise((resolve, reject) => {
            const w = new Worker('/bench-worker.js');
            w.onerror = (e) => reject(new Error(e.message));
            w.onmessage = (e) => {
              resolve(Array.from(e.data));
              w.terminate();
            };
            w.postMessage({ signal: window.benchSignal, wasm: window.benchWasm, mode });
          }),
        mode,
      );
      // the first second of each run warms the JIT and is left out
      results[mode].push(...times.slice(100));
    }
  }
  const summary = {};
  for (const [key, times] of Object.entries(results)) {
    const sorted = [...times].sort((a, b) => a - b);
    summary[key] = { frames: sorted.length, median_us: pct(sorted, 0.5) * 1000, p99_us: pct(sorted, 0.99) * 1000, mean_us: (sorted.reduce((s, v) => s + v, 0) / sorted.length) * 1000 };
  }
  const ratio = summary.chain.median_us / summary.rnnoise.median_us;
  const realTime = (summary.chain.median_us / 1000 / FRAME_MS) * 100;
  console.log(`audio: ${SECONDS} s × ${RUNS} runs of 10 ms frames, Chromium ${browser.version()}`);
  for (const [key, s] of Object.entries(summary)) console.log(`  ${key.padEnd(8)} median ${s.median_us.toFixed(1)} µs  p99 ${s.p99_us.toFixed(1)} µs  mean ${s.mean_us.toFixed(1)} µs  (${s.frames} frames)`);
  console.log(`  chain / RNNoise alone (median): ${ratio.toFixed(2)}×  (goal ≤ 1.3×)`);
  console.log(`  chain share of real time (median frame / 10 ms): ${realTime.toFixed(2)} %  (goal ≤ 3 %)`);
  console.log(JSON.stringify({ seconds: SECONDS, runs: RUNS, ...summary, ratio, realTimePercent: realTime }));
} finally {
  await browser.close();
  await site.close();
}
