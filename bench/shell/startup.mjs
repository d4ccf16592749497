// Start-up and idle memory of the program against Debian's Chromium showing
// the same page, signed out and signed in, and the raw-body transport against
// base64 over the page channel, in one run. Both run against the service
// double (a server of 50 channels and 200 members) on loopback. Prints tables;
// needs a built program and front end.
//   node bench/shell/startup.mjs [runs] [idle seconds]
//
// Each run starts the program and Chromium one after the other (which one
// first alternates), lets both sit idle, then reads the memory of every
// process of each, by kind.
import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const ROOT = path.resolve(import.meta.dirname, '../..');
const require = createRequire(path.join(ROOT, 'tests/e2e/package.json'));
const { chromium } = require('playwright-core');
const { Desktop, freePort, sleep, startServiceTunnel, waitFor } = await import(path.join(ROOT, 'tests/e2e/lib/window.mjs'));
const { API_HOST, STATUS_HOST, testCertificate } = await import(path.join(ROOT, 'tests/e2e/lib/chromium.mjs'));
const { startServiceDouble } = await import(path.join(ROOT, 'tests/service-double/index.mjs'));
const { processKind, processTree } = await import(path.join(ROOT, 'bench/lib/sides.mjs'));

const runs = Number(process.argv[2] ?? 5);
const idleMs = Number(process.argv[3] ?? 60) * 1000;
const PAGE_DIR = process.env.TOLVA_PAGE_DIR ?? path.join(ROOT, 'frontend/dist');
const ORIGIN = `https://${API_HOST}/`;

// ---------------------------------------------------------------- processes

/** PSS and RSS (MiB) of every process under `pid`, summed by kind, and the count of each kind. */
function memory(pid) {
  const byKind = {};
  let rss = 0, pss = 0;
  for (const p of processTree(pid)) {
    const kind = processKind(p, pid);
    if (!kind) continue;
    try {
      const t = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const r = Number(/^Rss:\s+(\d+)/m.exec(t)[1]) / 1024;
      const s = Number(/^Pss:\s+(\d+)/m.exec(t)[1]) / 1024;
      rss += r;
      pss += s;
      const k = (byKind[kind] ??= { pss: 0, count: 0 });
      k.pss += s;
      k.count += 1;
    } catch { /* gone */ }
  }
  return { rss, pss, byKind };
}

async function firstScriptMs(page, t0) {
  return page.evaluate((t0) => {
    const nav = performance.getEntriesByType('navigation')[0];
    return performance.timeOrigin + nav.responseEnd - t0;
  }, t0);
}

/** Waits until the page is up: the loader hidden (signed in: on a route past sign-in). */
async function settled(page, signedIn) {
  await waitFor(() => page.evaluate((signedIn) => {
    const hidden = document.getElementById('boot-loader')?.classList.contains('boot-loader--hidden');
    if (!hidden) return false;
    const onSignIn = /^\/(login|register|forgot-password|invite|continue)/.test(location.pathname);
    return signedIn ? !onSignIn && !!localStorage.getItem('token') : onSignIn;
  }, signedIn), { timeout: 60000, interval: 250, what: signedIn ? 'the signed-in page' : 'the sign-in page' }).catch(async (err) => {
    throw new Error(`${err.message} (at ${await page.evaluate(() => location.href + ' ' + Object.keys(localStorage).join(',')).catch(() => '?')})`);
  });
}

// ---------------------------------------------------------------- the program

function storedOnDisk(dir, text) {
  const files = readdirSync(dir, { recursive: true }).filter((f) => String(f).includes('Local Storage') && !String(f).endsWith('LOCK'));
  return files.some((f) => {
    try {
      return readFileSync(path.join(dir, String(f))).includes(text);
    } catch {
      return false;
    }
  });
}

// Each start begins signed in with a session of its own: before a signed-in
// page is stopped, a fresh one is stored and waited for on disk (the web view
// writes its storage out late, and a token refreshed at start would otherwise
// be lost with the kill).
let newSession = null;
async function keepSession(page, dir) {
  const signedIn = await page.evaluate(() => localStorage.getItem('token') !== null).catch(() => false);
  if (!signedIn || !newSession) return;
  const s = newSession();
  await page.evaluate((kv) => {
    for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
  }, s);
  await waitFor(() => storedOnDisk(dir, s.refreshToken), { timeout: 60000, what: 'the session written to disk' });
}

class Ours {
  constructor(desk, proxyPort) {
    this.desk = desk;
    this.env = { QTWEBENGINE_CHROMIUM_FLAGS: `--proxy-server=http://127.0.0.1:${proxyPort} --ignore-certificate-errors` };
  }

  async start(signedIn) {
    const t0 = Date.now();
    this.inst = await this.desk.launch([], { env: this.env, startTimeout: 60000 });
    this.ms = await firstScriptMs(this.inst.page, t0);
    await settled(this.inst.page, signedIn);
    return this.ms;
  }

  memory() {
    return memory(this.inst.proc.pid);
  }

  // Raw body in: 5 MiB to a clip command over the loopback endpoint, and the
  // same bytes as base64 text over the page channel.
  transport() {
    return this.inst.page.evaluate(async () => {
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
  }

  async signIn(session) {
    const inst = await this.desk.launch([], { env: this.env, startTimeout: 60000 });
    await inst.page.evaluate((kv) => {
      for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
    }, session);
    // the web view writes its storage out late: wait for it before the exit
    await waitFor(() => storedOnDisk(this.desk.dir, session.token), { timeout: 60000, what: 'the session written to disk' });
    await inst.page.evaluate(() => window.__TOLVA_IPC__.invoke('plugin:process|exit', { code: 0 })).catch(() => {});
    await inst.exit;
  }

  async stop() {
    if (!this.inst) return;
    await keepSession(this.inst.page, this.desk.dir);
    const { proc, exit, browser } = this.inst;
    const helpers = processTree(proc.pid).slice(1);
    proc.kill('SIGKILL');
    await exit;
    await browser.close().catch(() => {});
    for (const p of helpers) try { process.kill(p, 'SIGKILL'); } catch { /* gone */ }
    this.inst = null;
  }
}

// ---------------------------------------------------------------- the peer

class Peer {
  constructor(desk, port) {
    this.desk = desk;
    this.port = port;
    this.profile = mkdtempSync(path.join(tmpdir(), 'tolva-bench-chromium-'));
  }

  async launch() {
    const cdp = await freePort();
    const proc = spawn('/usr/bin/chromium', ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync', '--ignore-certificate-errors',
      `--host-resolver-rules=${[API_HOST, STATUS_HOST].map((h) => `MAP ${h} 127.0.0.1:${this.port}`).join(',')}`,
      `--user-data-dir=${this.profile}`, `--remote-debugging-port=${cdp}`, `--app=${ORIGIN}`], { env: this.desk.env, stdio: 'ignore' });
    const exit = new Promise((r) => proc.on('exit', r));
    const browser = await waitFor(() => chromium.connectOverCDP(`http://127.0.0.1:${cdp}`), { timeout: 60000, what: 'Chromium' });
    const page = await waitFor(() => browser.contexts()[0]?.pages().find((p) => p.url().startsWith(ORIGIN)), { timeout: 60000, what: 'the page in Chromium' });
    await page.waitForLoadState('load');
    return { proc, exit, browser, page };
  }

  async start(signedIn) {
    const t0 = Date.now();
    this.inst = await this.launch();
    this.ms = await firstScriptMs(this.inst.page, t0);
    await settled(this.inst.page, signedIn);
    return this.ms;
  }

  memory() {
    return memory(this.inst.proc.pid);
  }

  async signIn(session) {
    this.inst = await this.launch();
    await this.inst.page.evaluate((kv) => {
      for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
    }, session);
    await waitFor(() => storedOnDisk(this.profile, session.token), { timeout: 60000, what: 'the session written to disk' });
    await this.stop();
  }

  async stop() {
    if (!this.inst) return;
    await keepSession(this.inst.page, this.profile);
    const { proc, exit, browser } = this.inst;
    proc.kill('SIGTERM'); // a clean shutdown keeps the profile's storage
    await Promise.race([exit, sleep(10000)]);
    for (const p of processTree(proc.pid)) try { process.kill(p, 'SIGKILL'); } catch { /* gone */ }
    await browser.close().catch(() => {});
    this.inst = null;
  }

  close() {
    try { rmSync(this.profile, { recursive: true, force: true, maxRetries: 5 }); } catch { /* a helper may still be closing */ }
  }
}

// ---------------------------------------------------------------- runs

async function scenario(ours, peer, signedIn, log) {
  // one start of each that is not counted: profiles and system caches warm
  for (const side of [ours, peer]) {
    await side.start(signedIn);
    await side.stop();
  }
  const a = [], b = [];
  for (let i = 0; i < runs; i++) {
    const order = i % 2 === 0 ? [ours, peer] : [peer, ours];
    const started = new Map();
    try {
      for (const side of order) {
        await side.start(signedIn);
        started.set(side, Date.now());
        await sleep(3000); // the first one's start-up work has finished before the second starts
      }
      for (const side of order) {
        const wait = started.get(side) + idleMs - Date.now();
        if (wait > 0) await sleep(wait);
        const mem = side.memory();
        const row = { ms: side.ms, ...mem };
        if (side === ours && !signedIn) Object.assign(row, await ours.transport());
        (side === ours ? a : b).push(row);
      }
    } finally {
      for (const side of order) await side.stop();
    }
    log(`  run ${i + 1}: tolva ${a.at(-1).ms.toFixed(0)} ms ${a.at(-1).pss.toFixed(0)} MiB PSS; chromium ${b.at(-1).ms.toFixed(0)} ms ${b.at(-1).pss.toFixed(0)} MiB PSS`);
  }
  return { a, b };
}

const median = (xs) => {
  const s = [...xs].sort((x, y) => x - y);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};

function report(title, { a, b }) {
  const med = (xs, f) => median(xs.map(f));
  const cell = (v) => (Number.isFinite(v) ? v.toFixed(0) : 'n/a');
  const ratio = (x, y) => (Number.isFinite(x) && Number.isFinite(y) && y > 0 ? (x / y).toFixed(2) : '');
  const line = (label, f) => {
    const x = med(a, f), y = med(b, f);
    console.log(`| ${label} | ${cell(x)} | ${cell(y)} | ${ratio(x, y)} |`);
  };
  console.log(`\n### ${title} (median of ${runs}, after ${idleMs / 1000} s idle)\n`);
  console.log('| measure | tolva | chromium, same page | tolva / chromium |');
  console.log('|---|---|---|---|');
  line('start to first page script (ms)', (x) => x.ms);
  line('idle memory, all processes, PSS (MiB)', (x) => x.pss);
  line('idle memory, all processes, RSS (MiB)', (x) => x.rss);
  const kinds = [...new Set([...a, ...b].flatMap((x) => Object.keys(x.byKind)))].sort((x, y) => (x === 'main' ? -1 : y === 'main' ? 1 : x.localeCompare(y)));
  for (const k of kinds) {
    const n = (xs) => median(xs.map((x) => x.byKind[k]?.count ?? 0));
    line(`  PSS of ${k} (${n(a)} / ${n(b)} processes) (MiB)`, (x) => x.byKind[k]?.pss ?? 0);
  }
  if (a.some((x) => 'raw' in x)) {
    console.log(`| 5 MiB raw body in, loopback endpoint (ms) | ${cell(med(a, (x) => x.raw))} | | |`);
    console.log(`| 5 MiB as base64 over the page channel (ms) | ${cell(med(a, (x) => x.base64))} | | |`);
  }
}

const log = (s) => console.error(s);
const siteDir = mkdtempSync(path.join(tmpdir(), 'tolva-bench-site-'));
cpSync(PAGE_DIR, siteDir, { recursive: true });
const double = await startServiceDouble({ tls: testCertificate(), siteRoot: siteDir });
// the seeded server grows to 50 channels (in sections, with some history) and 200 members
double.control.addMembers({ count: 198, onlineEvery: 4 });
double.control.addChannels({ count: 47, voiceEvery: 8, perSection: 10, messages: 30 });
// the window reaches the service's host names through a tunnelling proxy
const proxy = await startServiceTunnel(double.port, [API_HOST, STATUS_HOST]);
const desk = await new Desktop({ wm: true }).start();
const ours = new Ours(desk, proxy.address().port);
const peer = new Peer(desk, double.port);
try {
  log('signed out');
  const out = await scenario(ours, peer, false, log);
  // a session each: a refresh by one would end the other's
  newSession = () => {
    const s = double.control.signIn({ user: 'alice' });
    return { token: s.token, refreshToken: s.refreshToken, userId: s.userId, nickname: s.nickname };
  };
  await ours.signIn(newSession());
  await peer.signIn(newSession());
  log('signed in');
  const inn = await scenario(ours, peer, true, log);
  report('Signed out', out);
  report('Signed in (a server of 50 channels and 200 members)', inn);
} finally {
  await ours.stop().catch(() => {});
  await peer.stop().catch(() => {});
  peer.close();
  await desk.close();
  proxy.close();
  await double.close();
  rmSync(siteDir, { recursive: true, force: true });
}
