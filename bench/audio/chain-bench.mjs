// The next microphone chain ("voice-next": RNNoise, gate, leveler, compressor,
// limiter) inside Chromium: processing time per 10 ms frame over 60 s of
// audio, against the same RNNoise wasm alone in the same run (the anchor).
// The audio is spoken phrases (espeak-ng) over light noise.
//
// The frames are run where the processor's own script can be fed frame by
// frame: a dedicated worker of a cross-origin isolated page, with the worklet
// globals it needs. The main figure is the worker thread's CPU time over the
// whole round divided by its frames, read from the kernel's scheduler
// statistics of that thread (nanoseconds, and not counting the time the
// thread waited for a core, which a loaded machine adds to any wall clock).
// Beside it, the page's clock (5 µs steps, about a sixth of a frame's work)
// read over blocks of 100 frames (1 s of audio): the median over the round of
// each block's mean per frame. The per-frame p99 is read frame by frame, in
// the clock's 5 µs steps.
//
// Rounds alternate anchor and chain (ABAB…), each a fresh worker over the
// whole signal; every round prints both figures, their ratios and the load.
//   node bench/audio/chain-bench.mjs [seconds=60] [rounds=6]
// Needs a built front end (frontend/dist), espeak-ng and Debian's chromium.
import { readFileSync, readdirSync } from 'node:fs';
import { DIST, launchChromium } from '../../tests/e2e/lib/chromium.mjs';
import { RATE, concat, mix, noise, rnnoiseAsset, silence, speech } from '../../tests/e2e/lib/audio-signals.mjs';
import { startStaticServer } from '../../tests/e2e/lib/static-server.mjs';

const SECONDS = Number(process.argv[2] ?? 60);
const RUNS = Number(process.argv[3] ?? 6);
const FRAME = 480;
const FRAME_MS = 10;
const BLOCK = 100;

const WORKER = `
self.sampleRate = ${RATE};
const port = { postMessage() {}, addEventListener() {}, removeEventListener() {}, start() {}, onmessage: null };
self.AudioWorkletProcessor = class { constructor() { this.port = port; } };
const processors = {};
self.registerProcessor = (name, cls) => { processors[name] = cls; };
importScripts('/voice-next.js');
let job = null;
onmessage = (e) => {
  if (e.data !== 'go') {
    const { signal, wasm, mode } = e.data;
    const p = new processors['voice-next']({ processorOptions: { wasm, rnnoiseDelay: 2, noise: true, gateDb: -55 } });
    if (!p.rnn) throw new Error('rnnoise did not load');
    p.writeAt = ${FRAME - 32};
    job = { p, signal, mode };
    postMessage('ready');
    return;
  }
  const { p, signal, mode } = job;
  const frames = Math.floor(signal.length / ${FRAME});
  const times = new Float64Array(frames);
  const blocks = new Float64Array(Math.floor(frames / ${BLOCK}));
  let blockStart = performance.now();
  for (let f = 0; f < frames; f++) {
    p.frame.set(signal.subarray(f * ${FRAME}, (f + 1) * ${FRAME}));
    const t = performance.now();
    if (mode === 'rnnoise') p.rnn.process(p.frame, p.denoised);
    else p.processFrame();
    const end = performance.now();
    times[f] = end - t;
    if ((f + 1) % ${BLOCK} === 0) {
      // the block's clock includes the copy of each frame in, the same for both
      blocks[(f + 1) / ${BLOCK} - 1] = (end - blockStart) / ${BLOCK};
      blockStart = performance.now();
    }
  }
  postMessage({ times, blocks }, [times.buffer, blocks.buffer]);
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
  // The worker's own CPU time, in nanoseconds from the kernel's scheduler
  // statistics of its thread (a "DedicatedWorker" thread of this browser):
  // unlike the page's clock it does not count the time the thread waited for
  // a core, which a loaded machine adds to the wall clock.
  const ours = () => {
    const parent = new Map();
    for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
        parent.set(Number(pid), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      } catch {
        // gone
      }
    }
    const mine = (pid) => {
      for (let p = pid, n = 0; p > 1 && n < 50; p = parent.get(p) ?? 0, n++) if (p === process.pid) return true;
      return false;
    };
    const threads = [];
    for (const pid of parent.keys()) {
      if (pid === process.pid || !mine(pid)) continue;
      try {
        for (const tid of readdirSync(`/proc/${pid}/task`)) {
          if (readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').startsWith('DedicatedWorker')) threads.push(`/proc/${pid}/task/${tid}/schedstat`);
        }
      } catch {
        // gone
      }
    }
    return threads;
  };
  const onCpuNs = (files) => files.reduce((sum, f) => sum + Number(readFileSync(f, 'utf8').split(' ')[0]), 0);
  const runOnce = async (mode) => {
    await page.evaluate(
      (mode) =>
        new Promise((resolve, reject) => {
          const w = new Worker('/bench-worker.js');
          window.benchRun = w;
          w.onerror = (e) => reject(new Error(e.message));
          w.onmessage = () => resolve();
          w.postMessage({ signal: window.benchSignal, wasm: window.benchWasm, mode });
        }),
      mode,
    );
    const threads = ours();
    if (threads.length !== 1) throw new Error(`expected one worker thread of this browser, found ${threads.length}`);
    const cpu0 = onCpuNs(threads);
    const out = await page.evaluate(
      () =>
        new Promise((resolve) => {
          window.benchRun.onmessage = (e) => resolve({ times: Array.from(e.data.times), blocks: Array.from(e.data.blocks) });
          window.benchRun.postMessage('go');
        }),
    );
    const cpuMs = (onCpuNs(threads) - cpu0) / 1e6;
    await page.evaluate(() => window.benchRun.terminate());
    return { ...out, cpuMs };
  };
  const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const us = (ms) => (ms * 1000).toFixed(2).padStart(7);
  // one unmeasured round each: compiles the wasm and warms the JIT
  await runOnce('rnnoise');
  await runOnce('chain');
  const all = { rnnoise: { times: [], blocks: [] }, chain: { times: [], blocks: [] } };
  const rounds = [];
  console.log(`audio: ${SECONDS} s of 10 ms frames per round, ${RUNS} rounds (anchor, chain alternating), Chromium ${browser.version()}`);
  console.log("CPU: the worker thread's time on a core over the round / frames; clock: median over the round of 1 s blocks of the page's clock / 100");
  console.log('round  CPU µs/frame: RNNoise   chain   ratio   clock µs/frame: RNNoise   chain   ratio   loadavg');
  for (let run = 0; run < RUNS; run++) {
    const load = loadavg();
    const r = {};
    for (const mode of ['rnnoise', 'chain']) {
      const { times, blocks, cpuMs } = await runOnce(mode);
      // the clock's figures leave out the first second of each round
      const keptBlocks = blocks.slice(1);
      all[mode].times.push(...times.slice(BLOCK));
      all[mode].blocks.push(...keptBlocks);
      r[mode] = { cpu: cpuMs / times.length, median: median(keptBlocks) };
    }
    rounds.push({ ...r, load });
    console.log(
      `${String(run + 1).padStart(5)}            ${us(r.rnnoise.cpu)} ${us(r.chain.cpu)}   ${(r.chain.cpu / r.rnnoise.cpu).toFixed(3)}                  ${us(r.rnnoise.median)} ${us(r.chain.median)}   ${(r.chain.median / r.rnnoise.median).toFixed(3)}   ${load}`,
    );
  }
  const summary = {};
  for (const [key, { times, blocks }] of Object.entries(all)) {
    const sorted = [...times].sort((a, b) => a - b);
    summary[key] = {
      frames: sorted.length,
      cpu_us: median(rounds.map((r) => r[key].cpu)) * 1000,
      clock_median_us: median(blocks) * 1000,
      p99_us: pct(sorted, 0.99) * 1000,
    };
  }
  const ratio = summary.chain.cpu_us / summary.rnnoise.cpu_us;
  const roundRatios = rounds.map((r) => r.chain.cpu / r.rnnoise.cpu);
  const clockRatio = summary.chain.clock_median_us / summary.rnnoise.clock_median_us;
  const realTime = (summary.chain.cpu_us / 1000 / FRAME_MS) * 100;
  for (const [key, s] of Object.entries(summary)) console.log(`  ${key.padEnd(8)} CPU ${s.cpu_us.toFixed(2)} µs/frame (median of rounds)  clock ${s.clock_median_us.toFixed(2)} µs/frame (median of blocks)  p99 frame ${s.p99_us.toFixed(1)} µs (clock, 5 µs steps)`);
  console.log(`  chain / RNNoise alone, CPU: ${ratio.toFixed(3)}×  (rounds' ratios: median ${median(roundRatios).toFixed(3)}, ${Math.min(...roundRatios).toFixed(3)}–${Math.max(...roundRatios).toFixed(3)}); by the clock ${clockRatio.toFixed(3)}×  (goal ≤ 1.3×)`);
  console.log(`  chain share of real time (CPU per frame / 10 ms): ${realTime.toFixed(2)} %  (goal ≤ 3 %)`);
  console.log(JSON.stringify({ seconds: SECONDS, rounds: RUNS, ...summary, ratio, clockRatio, roundRatios, realTimePercent: realTime, loads: rounds.map((r) => r.load) }));
} finally {
  await browser.close();
  await site.close();
}
