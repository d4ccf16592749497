// Upload benchmark: a 200 MiB clip from a Chromium page to the service double
// on loopback, through the page's block uploader (4 MiB blocks, four in
// flight, then the block list) and, in the same run, through one plain
// `fetch` PUT of the same file. The file is made as the clip editor makes it
// (block-aligned parts, wrapped in a File). Reports throughput and the peak
// resident memory of all of Chromium's processes above what they held once
// the file was made (the file's own buffer).
//
//   node bench/upload/upload-bench.mjs [--mib 200] [--rounds 3]
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { startServiceDouble } from '../../tests/service-double/index.mjs';

const ROOT = path.resolve(import.meta.dirname, '../..');
const { chromium } = createRequire(path.join(ROOT, 'tests/e2e/package.json'))('playwright-core');
const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const MIB = arg('mib', 200);
const ROUNDS = arg('rounds', 3);
const BLOCK = 4 * 1024 * 1024;

async function bundle() {
  const esbuild = createRequire(path.join(ROOT, 'frontend/package.json'))('esbuild');
  const out = await esbuild.build({
    stdin: { contents: "export { uploadBlocks, blockAlignedBlob } from './blockUpload';", resolveDir: path.join(ROOT, 'frontend/src/lib/clips'), loader: 'ts' },
    bundle: true,
    format: 'iife',
    globalName: '__up',
    target: 'es2021',
    write: false,
    logLevel: 'silent',
    define: { 'import.meta.env': JSON.stringify({ MODE: 'bench', DEV: false, PROD: true }) },
  });
  return out.outputFiles[0].text;
}

// Resident memory of a process tree, from /proc.
function treeRss(root) {
  const parent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      /* gone */
    }
  }
  const pids = [root];
  for (let i = 0; i < pids.length; i++) for (const [c, p] of parent) if (p === pids[i]) pids.push(c);
  let kb = 0;
  for (const p of pids) {
    try {
      const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, 'utf8'));
      if (m) kb += Number(m[1]);
    } catch {
      /* gone */
    }
  }
  return kb * 1024;
}

function sampler(pid) {
  let peak = 0;
  const timer = setInterval(() => (peak = Math.max(peak, treeRss(pid))), 10);
  return { stop: () => (clearInterval(timer), Math.max(peak, treeRss(pid))) };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const double = await startServiceDouble();
double.control.configureClips({ maxClipBytes: 1024 * 1024 * 1024, limit: 1000 });
const browser = await chromium.launch({ executablePath: process.env.TOLVA_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
// Chromium's main process: the child of this process named chromium
const pid = readdirSync('/proc')
  .filter((d) => /^\d+$/.test(d))
  .map(Number)
  .find((p) => {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === process.pid && /chrom/.test(readFileSync(`/proc/${p}/comm`, 'utf8'));
    } catch {
      return false;
    }
  });
if (!pid) throw new Error('no Chromium process found');
const page = await (await browser.newContext()).newPage();
await page.goto(`${double.url}/__test/page`);
await page.addScriptTag({ content: await bundle() });
const session = double.control.signIn({ user: 'alice' });

async function run(kind) {
  // a fresh storage URL from the service for every run
  const begun = await (await fetch(`${double.url}/api/clips/direct-upload/begin`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${session.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ contentType: 'video/mp4', sizeBytes: MIB * 1024 * 1024 }),
  })).json();
  await page.evaluate((mib) => {
    const bytes = new Uint8Array(mib * 1024 * 1024);
    for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 0xff;
    // as the clip editor makes the file it uploads from the clip's bytes
    window.__file = new File([window.__up.blockAlignedBlob(bytes, 'video/mp4')], 'clip.mp4', { type: 'video/mp4' });
  }, MIB);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  const base = treeRss(pid);
  const s = sampler(pid);
  const ms = await page.evaluate(async ({ kind, url }) => {
    const t0 = performance.now();
    if (kind === 'fetch') {
      const res = await fetch(url, { method: 'PUT', body: window.__file });
      if (!res.ok) throw new Error(`PUT ${res.status}`);
    } else await window.__up.uploadBlocks(url, window.__file);
    return performance.now() - t0;
  }, { kind, url: begun.uploadUrl });
  const peak = s.stop();
  // the storage holds the whole file: commit it as the service would
  const form = new FormData();
  form.append('durationSeconds', '60');
  const commit = await fetch(`${double.url}/api/clips/direct-upload/${begun.uploadId}/commit`, { method: 'POST', headers: { Authorization: `Bearer ${session.token}` }, body: form });
  if (!commit.ok) throw new Error(`commit ${commit.status}: ${await commit.text()}`);
  await page.evaluate(() => {
    window.__file = null;
  });
  return { mibPerS: MIB / (ms / 1000), extraMiB: (peak - base) / (1024 * 1024) };
}

const results = { fetch: [], blocks: [] };
for (let i = 0; i < ROUNDS; i++) {
  for (const kind of i % 2 ? ['blocks', 'fetch'] : ['fetch', 'blocks']) results[kind].push(await run(kind));
}
await browser.close();
await double.close();

const row = (kind) => {
  const r = results[kind];
  return { throughputMiBps: +median(r.map((x) => x.mibPerS)).toFixed(1), peakExtraMiB: +Math.max(...r.map((x) => x.extraMiB)).toFixed(1), runs: r.map((x) => `${x.mibPerS.toFixed(0)} MiB/s, ${x.extraMiB >= 0 ? "+" : ""}${x.extraMiB.toFixed(1)} MiB`) };
};
const out = { fileMiB: MIB, rounds: ROUNDS, fetch: row('fetch'), blocks: row('blocks') };
out.ratio = +(out.blocks.throughputMiBps / out.fetch.throughputMiBps).toFixed(2);
out.goal = { throughput: out.ratio >= 0.9, memory: out.blocks.peakExtraMiB <= (2 * BLOCK) / (1024 * 1024) };
console.log(JSON.stringify(out, null, 2));
