// Start-up and idle memory of the program against Debian's Chromium showing
// the same page, and the raw-body transport against base64 over the page
// channel, in one run. Prints a table; needs a built program and front end.
//   node bench/shell/startup.mjs [runs]
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const ROOT = path.resolve(import.meta.dirname, '../..');
const require = createRequire(path.join(ROOT, 'tests/e2e/package.json'));
const { chromium } = require('playwright-core');
const { Desktop, freePort, sleep } = await import(path.join(ROOT, 'tests/e2e/lib/window.mjs'));
import http from 'node:http';

// The built page over loopback HTTP for the peer.
function serveStatic(dir) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
  const srv = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(dir, path.normalize(rel));
    let body;
    try { body = readFileSync(file.startsWith(dir) ? file : path.join(dir, 'index.html')); } catch { body = readFileSync(path.join(dir, 'index.html')); }
    res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${srv.address().port}/`, close: () => srv.close() })));
}

const runs = Number(process.argv[2] ?? 5);

function descendants(pid) {
  const all = readdirSync('/proc').filter((d) => /^\d+$/.test(d));
  const parent = new Map();
  for (const p of all) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      parent.set(Number(p), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) for (const [c, pp] of parent) if (pp === out[i]) out.push(c);
  return out;
}

function memory(pid) {
  let rss = 0, pss = 0;
  for (const p of descendants(pid)) {
    try {
      const t = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+)/m.exec(t)[1]);
      pss += Number(/^Pss:\s+(\d+)/m.exec(t)[1]);
    } catch { /* gone */ }
  }
  return { rss: rss / 1024, pss: pss / 1024 };
}

async function firstScriptMs(page, t0) {
  return page.evaluate((t0) => {
    const nav = performance.getEntriesByType('navigation')[0];
    return performance.timeOrigin + nav.responseEnd - t0;
  }, t0);
}

async function ours(desk) {
  const t0 = Date.now();
  const inst = await desk.launch();
  const ms = await firstScriptMs(inst.page, t0);
  await sleep(5000);
  const mem = memory(inst.proc.pid);
  // Raw body in: 5 MiB to a clip command over the loopback endpoint, and the
  // same bytes as base64 text over the page channel.
  const transport = await inst.page.evaluate(async () => {
    const bytes = new Uint8Array(5 * 1024 * 1024);
    for (let i = 0; i < bytes.length; i++) bytes[i] = i * 31;
    const t1 = performance.now();
    await window.__TOLVA_IPC__.invokeRaw('mix_clip_audio', bytes, { 'x-keep': '1' }).catch(() => {});
    const raw = performance.now() - t1;
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    const t2 = performance.now();
    await window.__TOLVA_IPC__.invoke('mix_clip_audio', { body: btoa(s) }).catch(() => {});
    return { raw, base64: performance.now() - t2 };
  });
  inst.proc.kill('SIGKILL');
  await inst.exit;
  return { ms, ...mem, ...transport };
}

async function peer(desk, url) {
  const port = await freePort();
  const profile = mkdtempSync(path.join(tmpdir(), 'tolva-bench-chromium-'));
  const t0 = Date.now();
  const proc = spawn('/usr/bin/chromium', ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--no-first-run', '--disable-sync', `--user-data-dir=${profile}`, `--remote-debugging-port=${port}`, `--app=${url}`], { env: desk.env, stdio: 'ignore' });
  let browser;
  for (let i = 0; i < 200 && !browser; i++) {
    try { browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`); } catch { await sleep(50); }
  }
  let page;
  for (let i = 0; i < 200 && !page; i++) {
    page = browser.contexts()[0]?.pages().find((p) => p.url().startsWith(url));
    if (!page) await sleep(50);
  }
  await page.waitForLoadState('load');
  const ms = await firstScriptMs(page, t0);
  await sleep(5000);
  const mem = memory(proc.pid);
  const gone = new Promise((r) => proc.on('exit', r));
  proc.kill('SIGKILL');
  await gone;
  await browser.close().catch(() => {});
  await sleep(300);
  try { rmSync(profile, { recursive: true, force: true, maxRetries: 5 }); } catch { /* a helper process may still be closing */ }
  return { ms, ...mem };
}

const desk = await new Desktop({ wm: true }).start();
const server = await serveStatic(process.env.TOLVA_PAGE_DIR ?? path.join(ROOT, 'frontend/dist'));
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  const a = [], b = [];
  for (let i = 0; i < runs; i++) {
    a.push(await ours(desk));
    if (server) b.push(await peer(desk, server.url));
  }
  const row = (name, xs, key) => (xs.length ? median(xs.map((x) => x[key])).toFixed(0) : 'n/a');
  console.log('| measure (median of %d) | tolva | chromium, same page |', runs);
  console.log('|---|---|---|');
  console.log(`| start to first page script (ms) | ${row('a', a, 'ms')} | ${row('b', b, 'ms')} |`);
  console.log(`| idle memory, all processes, RSS (MiB) | ${row('a', a, 'rss')} | ${row('b', b, 'rss')} |`);
  console.log(`| idle memory, all processes, PSS (MiB) | ${row('a', a, 'pss')} | ${row('b', b, 'pss')} |`);
  console.log(`| 5 MiB raw body in, loopback endpoint (ms) | ${row('a', a, 'raw')} | |`);
  console.log(`| 5 MiB as base64 over the page channel (ms) | ${row('a', a, 'base64')} | |`);
} finally {
  server?.close();
  await desk.close();
}
