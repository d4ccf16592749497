// Harness for the real program window: a private X display (Xvfb, optional
// openbox and D-Bus session), the program with remote debugging on a loopback
// port, and playwright-core attached over CDP. Everything started here is
// ended by pid in close().
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readFileSync, readdirSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { sleep, waitFor as pollFor } from './wait.mjs';

export const ROOT = process.env.TOLVA_ROOT ?? path.resolve(import.meta.dirname, '../../..');
export const BINARY = process.env.TOLVA_BINARY ?? path.join(ROOT, 'build/src/tolva');
// The same program with a small page of the tests' own (tests/e2e/fixtures/page),
// for tests of the shell that must not depend on what the application's page does.
export const FIXTURE_BINARY =
  process.env.TOLVA_FIXTURE_BINARY ?? path.join(path.dirname(path.dirname(BINARY)), 'tests/e2e/tolva-fixture-page');
export const RESULTS = process.env.TOLVA_RESULTS ?? path.join(ROOT, 'build/results');


export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// The program takes longer to answer than a browser page: wait longer, poll less.
const waitFor = (fn, opts = {}) => pollFor(fn, { timeout: 20000, interval: 100, ...opts });

// Chromium 102 lacks Element.checkVisibility, which playwright's actions use.
const CHECK_VISIBILITY_SHIM = `
if (!Element.prototype.checkVisibility) {
  Element.prototype.checkVisibility = function () {
    const s = getComputedStyle(this);
    if (s.display === 'none' || s.visibility === 'hidden') return false;
    const r = this.getBoundingClientRect();
    return r.width > 0 || r.height > 0 || this.getClientRects().length > 0;
  };
}`;

// Every process below `pid`, from /proc.
export function descendants(pid) {
  const parent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const out = [];
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    for (const [c, pp] of parent) if (pp === p) { out.push(c); queue.push(c); }
  }
  return out;
}

/**
 * playwright-core attached over CDP to a program started with
 * QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:`port` (its DevTools endpoint already
 * answering): { browser, page } once the page's bridge is there.
 */
export async function attachWindow(port) {
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
  const ctx = browser.contexts()[0];
  const page = await waitFor(() => ctx.pages().find((p) => p.url().startsWith('tolva-app://')), { what: 'the page' });
  const session = await ctx.newCDPSession(page);
  await session.send('Page.addScriptToEvaluateOnNewDocument', { source: CHECK_VISIBILITY_SHIM });
  await page.evaluate(CHECK_VISIBILITY_SHIM);
  await page.waitForFunction(() => !!window.__TOLVA_IPC__);
  return { browser, page };
}

export class Desktop {
  constructor({ wm = false, dbus = false, env = {}, binary = BINARY, screen = '1600x1000x24' } = {}) {
    this.opts = { wm, dbus, screen };
    this.binary = binary;
    this.extraEnv = env;
    this.procs = [];
    this.dir = mkdtempSync(path.join(tmpdir(), 'tolva-e2e-'));
  }

  // A start that fails ends what it had started (the caller never gets the
  // instance to close, and a live Xvfb child would keep the test running).
  async start() {
    try {
      return await this.startAll();
    } catch (err) {
      await this.close();
      throw err;
    }
  }

  async startAll() {
    const d = this.dir;
    for (const sub of ['runtime', 'data', 'cache', 'config', 'state', 'home']) mkdirSync(path.join(d, sub), { recursive: true, mode: 0o700 });
    // Several Xvfb started at once can race for one display number: try again.
    // -noreset keeps the server from resetting when its last client leaves
    // (a client connecting during that reset is dropped).
    let display;
    for (let attempt = 0; attempt < 6 && !display; attempt++) {
      const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', this.opts.screen, '-nolisten', 'tcp', '-noreset'], {
        stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
      });
      display = await new Promise((resolve) => {
        let buf = '';
        const t = setTimeout(() => resolve(null), 30000);
        xvfb.on('exit', () => { clearTimeout(t); resolve(null); });
        xvfb.stdio[3].on('data', (c) => {
          buf += c.toString();
          if (buf.includes('\n')) {
            clearTimeout(t);
            resolve(':' + buf.trim());
          }
        });
      });
      if (display && xvfb.exitCode === null) this.procs.push(xvfb);
      else {
        display = null;
        xvfb.kill();
        await sleep(100 + Math.random() * 400);
      }
    }
    if (!display) throw new Error('Xvfb did not start');
    this.env = {
      ...process.env,
      DISPLAY: display,
      HOME: path.join(d, 'home'),
      XDG_RUNTIME_DIR: path.join(d, 'runtime'),
      XDG_DATA_HOME: path.join(d, 'data'),
      XDG_CACHE_HOME: path.join(d, 'cache'),
      XDG_CONFIG_HOME: path.join(d, 'config'),
      XDG_STATE_HOME: path.join(d, 'state'),
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      ...this.extraEnv,
    };
    delete this.env.DBUS_SESSION_BUS_ADDRESS;
    if (this.opts.dbus) {
      const out = spawnSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1', '--nopidfile'], {
        env: this.env,
        encoding: 'utf8',
      });
      const [addr, pid] = out.stdout.trim().split('\n');
      this.env.DBUS_SESSION_BUS_ADDRESS = addr;
      this.dbusPid = Number(pid);
    }
    if (this.opts.wm) {
      // openbox can take long to come up on a busy machine, and can quit while
      // it does: one that quits is started again, and what it said is kept.
      const said = [];
      const startWm = () => {
        const wm = spawn('openbox', ['--sm-disable'], { env: this.env, stdio: ['ignore', 'ignore', 'pipe'] });
        wm.stderr.on('data', (c) => said.push(c.toString()));
        this.procs.push(wm);
        return wm;
      };
      let wm = startWm();
      let starts = 1;
      await waitFor(() => {
        if (spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: this.env, encoding: 'utf8' }).stdout.includes('window id')) return true;
        if (wm.exitCode !== null && starts < 4) {
          wm = startWm();
          starts += 1;
        }
        return false;
      }, { what: 'the window manager', timeout: 60000 }).catch((err) => {
        throw new Error(`${err.message} (started ${starts} times; it said: ${said.join('').trim() || 'nothing'})`);
      });
    }
    return this;
  }

  get logFile() {
    return path.join(this.dir, 'state', 'app.tolva.client', 'logs', 'tolva.log');
  }

  log() {
    return existsSync(this.logFile) ? readFileSync(this.logFile, 'utf8') : '';
  }

  // Starts the program; resolves once its page answers over CDP.
  async launch(args = [], { debug = true, env: extra = {}, startTimeout = 15000 } = {}) {
    const port = await freePort();
    const env = { ...this.env, ...extra };
    if (debug) env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`;
    const proc = spawn(this.binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const inst = { proc, port, stdout: '', stderr: '', exited: null };
    proc.stdout.on('data', (c) => (inst.stdout += c));
    proc.stderr.on('data', (c) => (inst.stderr += c));
    inst.exit = new Promise((resolve) => proc.on('exit', (code, signal) => resolve((inst.exited = { code, signal }))));
    this.procs.push(proc);
    if (!debug) return inst;
    const wsInfo = await waitFor(async () => {
      if (inst.exited) throw new Error(`program exited early: ${JSON.stringify(inst.exited)}\n${inst.stderr}`);
      const r = await fetch(`http://127.0.0.1:${port}/json/version`);
      return r.ok ? r.json() : null;
    }, { timeout: startTimeout, what: 'the DevTools endpoint' });
    Object.assign(inst, await attachWindow(port));
    inst.wsInfo = wsInfo;
    return inst;
  }

  // A second launch of the program in the same desktop (no debugging port).
  runSecond(args = []) {
    const r = spawnSync(this.binary, args, { env: this.env, encoding: 'utf8', timeout: 30000 });
    return { code: r.status, stdout: r.stdout, stderr: r.stderr };
  }

  /**
   * PulseAudio of this desktop only (its runtime folder is the desktop's) with
   * a null sink `tsink` as the default output; ended in close().
   */
  async startPulse() {
    const pulse = spawn('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '-n', '--load=module-native-protocol-unix',
      '--load=module-null-sink sink_name=tsink rate=48000'], { env: this.env, stdio: 'ignore' });
    this.procs.push(pulse);
    await waitFor(() => {
      if (pulse.exitCode !== null) throw new Error(`pulseaudio exited (${pulse.exitCode})`);
      return spawnSync('pactl', ['info'], { env: this.env }).status === 0;
    }, { what: 'PulseAudio' });
    spawnSync('pactl', ['set-default-sink', 'tsink'], { env: this.env });
    return pulse;
  }

  /**
   * Records what this desktop's PulseAudio plays to `tsink` (its monitor, 48 kHz
   * mono): `seconds()` recorded so far, `loudestDb(from, to)` the loudest RMS
   * level of a 20 ms block in a stretch (seconds from the start), `stop()`.
   */
  recordSink() {
    const rec = spawn('parec', ['-d', 'tsink.monitor', '--format=s16le', '--rate=48000', '--channels=1', '--latency-msec=20'], {
      env: this.env, stdio: ['ignore', 'pipe', 'ignore'],
    });
    this.procs.push(rec);
    const chunks = [];
    let bytes = 0;
    rec.stdout.on('data', (c) => { chunks.push(c); bytes += c.length; });
    const BLOCK = 960;
    return {
      seconds: () => bytes / 2 / 48000,
      loudestDb(from = 0, to = Infinity) {
        const b = Buffer.concat(chunks);
        const end = Math.min(b.length >> 1, Math.floor(to * 48000));
        let loudest = -Infinity;
        for (let at = Math.floor(from * 48000); at + BLOCK <= end; at += BLOCK) {
          let sum = 0;
          for (let i = at; i < at + BLOCK; i++) sum += (b.readInt16LE(i * 2) / 32768) ** 2;
          loudest = Math.max(loudest, 10 * Math.log10(sum / BLOCK + 1e-12));
        }
        return loudest;
      },
      stop: () => rec.kill('SIGTERM'),
    };
  }

  async screenshot(name) {
    mkdirSync(path.join(RESULTS, 'screenshots'), { recursive: true });
    const file = path.join(RESULTS, 'screenshots', name);
    spawnSync('import', ['-window', 'root', file], { env: this.env });
    return file;
  }

  async close() {
    // The web engine's helper processes outlive a killed program: end them too.
    const helpers = this.procs.flatMap((p) => (p.pid ? descendants(p.pid) : []));
    for (const p of this.procs.reverse()) {
      if (p.exitCode === null && p.signalCode === null) {
        try { p.kill('SIGTERM'); } catch { /* gone */ }
      }
    }
    await sleep(200);
    for (const p of this.procs) {
      if (p.exitCode === null && p.signalCode === null) {
        try { p.kill('SIGKILL'); } catch { /* gone */ }
      }
    }
    for (const pid of helpers) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    if (this.dbusPid) {
      try { process.kill(this.dbusPid, 'SIGTERM'); } catch { /* gone */ }
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export { waitFor, sleep };

// Signs the window's page in by storing a session from the double, as the
// page keeps it after a sign-in; the next load starts signed in.
export function storeSession(page, session) {
  const { token, refreshToken, userId, nickname } = session;
  return page.evaluate((kv) => {
    for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
  }, { token, refreshToken, userId, nickname });
}

/**
 * A tunnelling proxy for the desktop window: CONNECT to one of `hosts` (port
 * 443 unless a host names its own) goes to the service double on loopback;
 * anything else is refused. The window's flags cannot carry a host-mapping
 * rule, so `--proxy-server=http://127.0.0.1:<port>` is how it reaches the
 * service's names. `elsewhere` sends more hosts (by name) to other loopback
 * ports. Resolves to the listening server (`address()`, `close()`).
 */
export async function startServiceTunnel(targetPort, hosts, { elsewhere = {} } = {}) {
  const { createServer } = await import('node:http');
  const allowed = (url) => hosts.some((h) => (h.includes(':') ? url === h : url.startsWith(`${h}:`)));
  const proxy = createServer((req, res) => res.writeHead(405).end());
  proxy.on('connect', (req, client, head) => {
    const other = Object.keys(elsewhere).find((h) => req.url.startsWith(`${h}:`));
    if (!other && !allowed(req.url)) return client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
    const upstream = net.connect(other ? elsewhere[other] : targetPort, '127.0.0.1', () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    upstream.on('error', () => client.destroy());
    client.on('error', () => upstream.destroy());
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  return proxy;
}
