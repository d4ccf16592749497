// The loopback endpoint that carries the page's raw bodies, against the real
// program: a huge body from a caller without the secret is refused from its
// head (the program's memory stays put), a body past the limit gets a clear
// error, sockets that trickle their head in do not hold up the page's calls,
// and an exit with raw calls in flight takes as long as one without them,
// after which the next launch shows the window.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { readFileSync } from 'node:fs';
import { Desktop, waitFor, sleep, FIXTURE_BINARY } from '../lib/window.mjs';

const ORIGIN = 'tolva-app://localhost';
const GIB = 1024 ** 3;
// How far the program's resident memory may rise while a 1 GiB body is
// thrown at it (it idles at about 150 MiB; reading the body whole adds 1 GiB).
const MEMORY_BOUND = 96 * 1024 ** 2;
// How long the page's raw call may take beside sockets that trickle in.
const STALL_BOUND_MS = 8000;
// How much longer than a plain exit an exit with raw calls in flight may take.
const EXIT_MARGIN_MS = 8000;

// Each case has a desktop of its own: a program killed by one case leaves
// nothing the next launch could meet.
let desk;
beforeEach(async () => {
  desk = await new Desktop({ binary: FIXTURE_BINARY }).start();
});
afterEach(async () => {
  await desk?.close();
  desk = undefined;
});

// The endpoint's address and this launch's secret, as the page's own raw call
// would send them (the call is held back: no connection is made).
async function endpointOf(page) {
  const seen = await page.evaluate(async () => {
    const real = window.fetch;
    let call;
    window.fetch = (url, init) => {
      call = { url: String(url), secret: init.headers['x-tolva-ipc'] };
      return Promise.reject(new Error('held back'));
    };
    try {
      await window.__TOLVA_IPC__.invokeRaw('trim_clip', new Uint8Array([1]), {}).catch(() => {});
    } finally {
      window.fetch = real;
    }
    return call;
  });
  const url = new URL(seen.url);
  return { host: url.hostname, port: Number(url.port), base: `${url.origin}/invoke/`, secret: seen.secret };
}

const rss = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

// POSTs a body of `total` bytes made of one reused 1 MiB buffer (never held
// whole), as fast as the program takes it; ends at the first answer.
function streamBody(url, headers, total) {
  return new Promise((resolve) => {
    const req = http.request(url, { method: 'POST', headers: { ...headers, 'content-length': String(total) } });
    const chunk = Buffer.alloc(1 << 20, 0x61);
    let sent = 0;
    let done = false;
    const finish = (r) => {
      if (done) return;
      done = true;
      req.destroy();
      resolve({ ...r, sent });
    };
    req.on('response', (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => finish({ status: res.statusCode, text }));
      res.on('error', () => finish({ status: res.statusCode, text }));
    });
    req.on('error', (err) => finish({ error: err.code }));
    const pump = () => {
      while (!done && sent < total) {
        sent += chunk.length;
        if (!req.write(chunk)) return void req.once('drain', pump);
      }
      if (!done) req.end();
    };
    pump();
  });
}

// Sockets that send `now` at once, then `slowly` one byte a second (each byte
// well inside any per-read timeout) until closed.
async function tricklers(ep, count, { now = '', slowly }) {
  const sockets = await Promise.all(Array.from({ length: count }, () => new Promise((resolve, reject) => {
    const s = net.connect(ep.port, ep.host, () => resolve(s));
    s.on('error', reject);
  })));
  for (const s of sockets) {
    s.on('error', () => {});
    s.write(now);
  }
  let at = 0;
  const send = () => {
    for (const s of sockets) if (!s.destroyed && at < slowly.length) s.write(slowly[at]);
    at++;
  };
  send();
  const timer = setInterval(send, 1000);
  return { sockets, close: () => { clearInterval(timer); for (const s of sockets) s.destroy(); } };
}

test('a 1 GiB body is refused from its head, without the program\'s memory growing', async () => {
  const app = await desk.launch();
  const ep = await endpointOf(app.page);
  const pid = app.proc.pid;
  const before = rss(pid);
  let peak = before;
  const sampler = setInterval(() => (peak = Math.max(peak, rss(pid))), 20);
  let stranger;
  let page;
  try {
    stranger = await streamBody(`${ep.base}trim_clip`, { Origin: ORIGIN }, GIB);
    page = await streamBody(`${ep.base}trim_clip`, { Origin: ORIGIN, 'x-tolva-ipc': ep.secret }, GIB);
  } finally {
    clearInterval(sampler);
  }
  peak = Math.max(peak, rss(pid));
  const grew = peak - before;
  console.log(`# endpoint memory: ${Math.round(before / 2 ** 20)} MiB before, peak ${Math.round(peak / 2 ** 20)} MiB (+${Math.round(grew / 2 ** 20)} MiB)`);
  assert.ok(grew < MEMORY_BOUND, `resident memory rose by ${Math.round(grew / 2 ** 20)} MiB`);
  assert.equal(stranger.status, 403, JSON.stringify(stranger));
  assert.equal(page.status, 413, JSON.stringify(page));
  assert.match(page.text, /^the body is 1073741824 bytes, more than the limit of \d+ bytes$/);
  // The page's own calls still go through.
  const r = await app.page.evaluate(() => window.__TOLVA_IPC__.invokeRaw('trim_clip', new Uint8Array(16), {}).then(() => 'ok', (e) => String(e)));
  assert.equal(r, 'missing/invalid x-start-ms header');
  app.proc.kill('SIGKILL');
  await app.exit;
});

test('idle sockets and sockets that trickle their head in do not hold up the page\'s raw calls', async () => {
  const app = await desk.launch();
  const ep = await endpointOf(app.page);
  // Sockets that send nothing, and sockets that send their head a byte at a time.
  const idle = await tricklers(ep, 24, { slowly: '' });
  const slow = await tricklers(ep, 8, { slowly: `POST /invoke/trim_clip HTTP/1.1\r\nOrigin: ${ORIGIN}\r\nContent-Length: 10\r\n\r\n` });
  try {
    const t0 = Date.now();
    const r = await Promise.race([
      app.page.evaluate(() => window.__TOLVA_IPC__.invokeRaw('trim_clip', new Uint8Array(1 << 16), { 'x-start-ms': '0', 'x-end-ms': '1000' })
        .then(() => 'ok', (e) => String(e))),
      sleep(3 * STALL_BOUND_MS).then(() => 'no answer'),
    ]);
    const took = Date.now() - t0;
    console.log(`# raw call beside 32 idle or trickling sockets: ${took} ms`);
    assert.notEqual(r, 'no answer');
    assert.notEqual(r, 'ok');  // 64 KiB of zeros is no clip: the command's own error comes back
    assert.doesNotMatch(r, /TypeError|Failed to fetch/);
    assert.ok(took < STALL_BOUND_MS, `the page's call took ${took} ms`);
  } finally {
    idle.close();
    slow.close();
  }
  app.proc.kill('SIGKILL');
  await app.exit;
});

// Asks the program to quit through the exit protocol: the time until it has
// ended, or null when it has not within `limit`.
async function timedExit(app, limit) {
  await app.page.evaluate(() => window.__TOLVA_IPC__.listen('app-will-quit', () => window.__TOLVA_IPC__.invoke('quit_now')));
  const t0 = Date.now();
  app.page.evaluate(() => window.__TOLVA_IPC__.invoke('plugin:process|exit', { code: 0 }).catch(() => {})).catch(() => {});
  const exit = await Promise.race([app.exit, sleep(limit).then(() => null)]);
  if (!exit) return null;
  assert.deepEqual(exit, { code: 0, signal: null }, app.stderr);
  return Date.now() - t0;
}

test('an exit with raw calls in flight ends as fast as one without, and the next launch shows the window', async () => {
  const plain = await timedExit(await desk.launch(), 60000);
  assert.ok(plain !== null, 'a plain exit ended');

  const app = await desk.launch();
  const ep = await endpointOf(app.page);
  // The test's own calls: heads with the secret, bodies that trickle in.
  const head = `POST /invoke/trim_clip HTTP/1.1\r\nOrigin: ${ORIGIN}\r\nx-tolva-ipc: ${ep.secret}\r\nContent-Length: 1000\r\n\r\n`;
  const calls = await tricklers(ep, 4, { now: head, slowly: 'x'.repeat(1000) });
  let busy;
  try {
    await waitFor(() => calls.sockets.every((s) => s.bytesWritten > head.length), { what: 'the heads of the calls' });
    // The page's calls: several clips' worth of bytes, not waited for.
    await app.page.evaluate(() => {
      for (let i = 0; i < 6; i++) {
        window.__TOLVA_IPC__.invokeRaw('trim_clip', new Uint8Array(8 << 20), { 'x-start-ms': '0', 'x-end-ms': '1000' }).catch(() => {});
      }
    });
    busy = await timedExit(app, plain + EXIT_MARGIN_MS);
  } finally {
    calls.close();
  }
  console.log(`# exit: ${plain} ms without raw calls, ${busy ?? 'no end'} ms with raw calls in flight`);
  if (busy === null) {
    app.proc.kill('SIGKILL');
    await app.exit;
  }
  assert.ok(busy !== null, `the exit with raw calls in flight did not end within ${plain + EXIT_MARGIN_MS} ms`);

  const next = await desk.launch();
  assert.equal(await next.page.evaluate(() => window.__TOLVA_IPC__.invoke('plugin:window|is_visible')), true);
  next.proc.kill('SIGKILL');
  await next.exit;
});
