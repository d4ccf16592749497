// The two places the page runs in a bench: the program's window (Qt WebEngine
// under Xvfb, reaching the service double through a tunnelling proxy) and
// Debian's Chromium showing the same built page as an app window on the same
// display. Both are signed in through stored tokens and driven over CDP
// through the page's DOM (playwright's locators do not run in Chromium 102).
// Also: the process tree of each and its private memory from /proc.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const ROOT = path.resolve(import.meta.dirname, '../..');
const E2E = path.join(ROOT, 'tests/e2e');
const { chromium } = createRequire(path.join(E2E, 'package.json'))('playwright-core');
const { Desktop, descendants, freePort, sleep, startServiceTunnel, storeSession, waitFor } = await import(path.join(E2E, 'lib/window.mjs'));
const { API_HOST, API_ORIGIN, CHROMIUM, STATUS_HOST } = await import(path.join(E2E, 'lib/chromium.mjs'));

export { Desktop, sleep, startServiceTunnel, waitFor, API_HOST, STATUS_HOST };

// ---------------------------------------------------------------- processes

/** `pid` and every process below it. */
export const processTree = (pid) => [pid, ...descendants(pid)];

/** The kind of a web-engine process from its command line: main, renderer, gpu, network, audio, ... */
export function processKind(pid, root) {
  if (pid === root) return 'main';
  let args;
  try {
    args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
  } catch {
    return null;
  }
  const flag = (name) => args.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3);
  const type = flag('type');
  if (!type) return 'other';
  if (type === 'utility') return (flag('utility-sub-type') ?? 'utility').split('.')[0];
  if (type === 'gpu-process') return 'gpu';
  if (type === 'zygote') {
    // a zygote's children are renderers (their command line stays the zygote's)
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
      if (readFileSync(`/proc/${ppid}/cmdline`, 'utf8').includes('--type=zygote')) return 'renderer';
    } catch { /* gone */ }
  }
  return type;
}

const kib = (text, key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0);

/**
 * Private memory (MiB) of the tree under `pid`: Private_Dirty (smaps_rollup)
 * and RssAnon (status), in total and by process kind. Shared pages (which
 * follow other programs on a shared machine) are left out.
 */
export function privateMemory(pid) {
  const total = { dirty: 0, anon: 0, processes: 0 };
  const byKind = {};
  for (const p of processTree(pid)) {
    const kind = processKind(p, pid);
    if (!kind) continue;
    try {
      const dirty = kib(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'), 'Private_Dirty') / 1024;
      const anon = kib(readFileSync(`/proc/${p}/status`, 'utf8'), 'RssAnon') / 1024;
      total.dirty += dirty;
      total.anon += anon;
      total.processes += 1;
      const k = (byKind[kind] ??= { dirty: 0, anon: 0, count: 0 });
      k.dirty += dirty;
      k.anon += anon;
      k.count += 1;
    } catch { /* gone */ }
  }
  return { ...total, byKind };
}

/** CPU time (s) of the tree under `pid`, from /proc/<pid>/stat (utime + stime). */
export function cpuSeconds(pid) {
  let ticks = 0;
  for (const p of processTree(pid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]);
    } catch { /* gone */ }
  }
  return ticks / 100;
}

export const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// ---------------------------------------------------------------- the page in either place

/** Waits until the signed-in page shows the server's channel list. */
async function channelListShown(page) {
  await waitFor(() => page.evaluate(() => !!document.querySelector('[data-channel-row]')), { what: 'the channel list', timeout: 120000, interval: 50 });
}

/**
 * The program's window on `desk`, signed in as `session` and at `at`.
 * `flags` are more engine switches. Answers { page, browser, pid, close }.
 */
export async function openWindow(desk, proxyPort, session, at, { flags = [] } = {}) {
  const all = [`--proxy-server=http://127.0.0.1:${proxyPort}`, '--ignore-certificate-errors', ...flags];
  const inst = await desk.launch([], { env: { QTWEBENGINE_CHROMIUM_FLAGS: all.join(' ') }, startTimeout: 60000 });
  await storeSession(inst.page, session);
  await inst.page.evaluate((p) => location.assign(p), at);
  await channelListShown(inst.page);
  return {
    page: inst.page,
    browser: inst.browser,
    pid: inst.proc.pid,
    async close() {
      const helpers = processTree(inst.proc.pid).slice(1);
      inst.proc.kill('SIGKILL');
      await inst.exit;
      await inst.browser.close().catch(() => {});
      for (const p of helpers) try { process.kill(p, 'SIGKILL'); } catch { /* gone */ }
    },
  };
}

/**
 * Debian's Chromium on `desk`'s display showing the built page as an app
 * window (the service's host names mapped to the double on `port`), signed in
 * as `session` and at `at`. Answers { page, browser, pid, close }.
 */
export async function openChromium(desk, port, session, at, { flags = [], size = '1280,800' } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), 'tolva-bench-chromium-'));
  const cdp = await freePort();
  const proc = spawn(CHROMIUM, ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--no-first-run', '--disable-sync', '--ignore-certificate-errors', `--window-size=${size}`,
    `--host-resolver-rules=${[API_HOST, STATUS_HOST].map((h) => `MAP ${h} 127.0.0.1:${port}`).join(',')}`,
    `--user-data-dir=${profile}`, `--remote-debugging-port=${cdp}`, ...flags, `--app=${API_ORIGIN}/`], { env: desk.env, stdio: 'ignore' });
  const exit = new Promise((r) => proc.on('exit', r));
  const browser = await waitFor(() => chromium.connectOverCDP(`http://127.0.0.1:${cdp}`), { timeout: 60000, what: 'Chromium' });
  const page = await waitFor(() => browser.contexts()[0]?.pages().find((p) => p.url().startsWith(API_ORIGIN)), { timeout: 60000, what: 'the page in Chromium' });
  await page.waitForLoadState('load');
  await storeSession(page, session);
  await page.evaluate((p) => location.assign(p), at);
  await channelListShown(page);
  return {
    page,
    browser,
    pid: proc.pid,
    async close() {
      const all = processTree(proc.pid);
      proc.kill('SIGTERM');
      await Promise.race([exit, sleep(10000)]);
      for (const p of all) try { process.kill(p, 'SIGKILL'); } catch { /* gone */ }
      await browser.close().catch(() => {});
      try { rmSync(profile, { recursive: true, force: true, maxRetries: 5 }); } catch { /* a helper may still be closing */ }
    },
  };
}

/** Clicks the channel row of `id` in the page. */
export const clickChannel = (page, id) =>
  waitFor(() => page.evaluate((id) => {
    const row = document.querySelector(`[data-channel-row="${id}"]`);
    row?.click();
    return !!row;
  }, id), { what: `the row of channel ${id}`, timeout: 30000 });

export const voiceStatus = (page) => page.evaluate(() => document.querySelector('[data-voice-status]')?.getAttribute('data-voice-status') ?? 'idle');

// ---------------------------------------------------------------- heap snapshots

/**
 * A heap snapshot of the page (after a collection) summed by constructor:
 * Map name -> { count, size } (self sizes, bytes).
 */
export async function heapByConstructor(page) {
  const session = await page.context().newCDPSession(page);
  const chunks = [];
  session.on('HeapProfiler.addHeapSnapshotChunk', (e) => chunks.push(e.chunk));
  await session.send('HeapProfiler.enable');
  await session.send('HeapProfiler.collectGarbage');
  await session.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  await session.send('HeapProfiler.disable');
  await session.detach().catch(() => {});
  const snap = JSON.parse(chunks.join(''));
  const fields = snap.snapshot.meta.node_fields;
  const types = snap.snapshot.meta.node_types[0];
  const [T, N, S] = ['type', 'name', 'self_size'].map((f) => fields.indexOf(f));
  const out = new Map();
  for (let i = 0; i < snap.nodes.length; i += fields.length) {
    const type = types[snap.nodes[i + T]];
    const name = type === 'object' || type === 'native' ? snap.strings[snap.nodes[i + N]] : `(${type})`;
    const e = out.get(name) ?? { count: 0, size: 0 };
    e.count += 1;
    e.size += snap.nodes[i + S];
    out.set(name, e);
  }
  return out;
}

/** The constructors that grew most between two summaries, as printable lines. */
export function heapGrowth(before, after, top = 15) {
  const rows = [];
  for (const [name, b] of after) {
    const a = before.get(name) ?? { count: 0, size: 0 };
    rows.push({ name, count: b.count - a.count, size: b.size - a.size, now: b.size });
  }
  return rows
    .sort((x, y) => y.size - x.size)
    .slice(0, top)
    .map((r) => `  ${r.name.slice(0, 48).padEnd(48)} ${(r.size / 1024).toFixed(0).padStart(9)} KiB ${String(r.count).padStart(8)} objects (now ${(r.now / 1024).toFixed(0)} KiB)`);
}

/** Least-squares slope of y over x. */
export function slope(xs, ys) {
  const n = xs.length;
  if (n < 2) return NaN;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0, den = 0;
  for (let i = 0; i < n; i++) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return num / den;
}
