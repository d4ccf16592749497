// A big server against a small one, in the program's window and in Debian's
// Chromium showing the same built page (both on one Xvfb display each, against
// the service double): a server of 1,000 channels and 20,000 members against
// one of 50 channels and 200 members (the anchor), the opened channel holding
// the same 100 messages in both.
//
// Usable channel view: from the start of the navigation to the channel (signed
// in, the page loading afresh) until the channel's newest message and the
// composer are drawn and the page's main thread is then free (the first idle
// callback after that frame). Rounds alternate small and big (ABAB...), each
// round's ratio is printed with /proc/loadavg. After each view: the page's
// elements and its JavaScript heap after a collection.
//
// Burst: 1,000 messages at 50 a second into the open channel; frame times
// from requestAnimationFrame deltas over the burst (fps, p95, worst).
//
// Needs a built program and front end (npm run build in frontend/) and
// Debian's chromium.
//   node bench/page/big-server.mjs [rounds=5] [places=window,chromium] [bursts=2]
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { API_HOST, Desktop, ROOT, cpuSeconds, loadavg, openChromium, openWindow, sleep, startServiceTunnel, waitFor } from '../lib/sides.mjs';

const E2E = path.join(ROOT, 'tests/e2e');
const { startServiceDouble } = await import(path.join(ROOT, 'tests/service-double/index.mjs'));
const { DIST, testCertificate } = await import(path.join(E2E, 'lib/chromium.mjs'));

const argv = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const ROUNDS = Number(argv[0] ?? 5);
const PLACES = (argv[1] ?? 'window,chromium').split(',');
const BURSTS = Number(argv[2] ?? 2);
// with --profile, the first big-server burst in each place is profiled (CPU, main thread) and its costliest functions printed
const PROFILE = process.argv.includes('--profile');
const PAGE_DIR = process.env.TOLVA_PAGE_DIR ?? DIST;
const SIZES = { small: { channels: 50, members: 200 }, big: { channels: 1000, members: 20000 } };
const HISTORY = 100;
const BURST = { count: 1000, perSecond: 50 };

const log = (s) => console.log(`[${new Date().toISOString().slice(11, 19)}] ${s}`);

// Runs in every document before the page's own scripts: resolves
// `__usable` once the newest message and the composer are drawn and the main
// thread is free after that frame, and offers a frame-time recorder.
const PROBE = `(() => {
  window.__usable = null;
  const newest = sessionStorage.getItem('__bench_newest');
  const check = () => {
    const rows = document.querySelectorAll('[data-message-row]');
    const last = rows[rows.length - 1];
    const ready = newest && last && last.textContent.includes(newest) && document.querySelector('[data-composer-field]');
    if (!ready) return requestAnimationFrame(check);
    const drawn = performance.now();
    requestIdleCallback(() => { window.__usable = { drawn, idle: performance.now() }; }, { timeout: 10000 });
  };
  requestAnimationFrame(check);
  window.__frames = (until) => new Promise((resolve) => {
    const frames = [];
    let last = null;
    const tick = (now) => {
      if (last !== null) frames.push(now - last);
      last = now;
      if (until()) resolve(frames); else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
})();`;

/** A double with the seeded server grown to `size`, its text channels general and random holding the same history. */
async function makeDouble(siteDir, size) {
  const double = await startServiceDouble({ tls: testCertificate(), siteRoot: siteDir });
  const { channels, members } = SIZES[size];
  // the seed has alice and bob, general, random and a voice channel
  double.control.addMembers({ count: members - 2, onlineEvery: 10 });
  double.control.addChannels({ count: channels - 3, voiceEvery: 10, perSection: 20, messages: 1 });
  const { general, random } = double.seed;
  for (const c of [general, random]) for (let i = 1; i <= HISTORY; i++) double.control.post({ channel: c.id, text: `history ${i} in ${c.name}` });
  return double;
}

/** Self time by function (and own time of the whole profile) of a CPU profile, the costliest first. */
function printProfile(v, profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const n = byId.get(profile.samples[i]);
    const f = n.callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url ? `${path.basename(f.url)}:${f.lineNumber + 1}` : ''}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  }
  const total = (profile.endTime - profile.startTime) / 1000;
  const idle = self.get('(idle) ') ?? 0;
  console.log(`${v.place} ${v.size}: CPU profile of the burst, ${total.toFixed(0)} ms, busy ${(total - idle).toFixed(0)} ms; self time by function:`);
  for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  ${ms.toFixed(1).padStart(8)} ms  ${k}`);
}

const siteDir = mkdtempSync(path.join(tmpdir(), 'tolva-big-server-'));
cpSync(PAGE_DIR, siteDir, { recursive: true });
const env = {};
const views = []; // every place × size: { place, size, page, cdp, channel, close }
try {
  for (const size of Object.keys(SIZES)) {
    const t0 = performance.now();
    const double = await makeDouble(siteDir, size);
    log(`${size} server seeded in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
    const proxy = await startServiceTunnel(double.port, [API_HOST]);
    const desk = await new Desktop({ screen: '1600x1000x24' }).start();
    env[size] = { double, proxy, desk };
    const { server, general, random } = double.seed;
    for (const place of PLACES) {
      // the window signs in as alice and opens general; Chromium as bob and opens random (bursts go to one at a time)
      const [user, channel] = place === 'window' ? ['alice', general] : ['bob', random];
      const session = double.control.signIn({ user });
      const at = `/servers/${server.id}`;
      const side = place === 'window' ? await openWindow(desk, proxy.address().port, session, at) : await openChromium(desk, double.port, session, at);
      const cdp = await side.page.context().newCDPSession(side.page);
      await cdp.send('Page.enable');
      await cdp.send('Page.addScriptToEvaluateOnNewDocument', { source: PROBE });
      await side.page.evaluate((v) => sessionStorage.setItem('__bench_newest', v), `history ${HISTORY} in ${channel.name}`);
      views.push({ place, size, ...side, cdp, channel, server, double });
    }
  }

  /** Opens the channel afresh and answers the usable time (ms from navigation start), elements and heap. */
  async function openView(v) {
    await v.page.evaluate(() => (window.__old = true));
    const cpu0 = cpuSeconds(v.pid);
    await v.page.evaluate((p) => location.assign(p), `/servers/${v.server.id}/${v.channel.id}`).catch(() => {});
    const usable = await waitFor(
      () => v.page.evaluate(() => (window.__old ? null : window.__usable)).catch(() => null),
      { what: `${v.place} ${v.size}: the usable channel view`, timeout: 120000, interval: 50 },
    );
    // (CPU of the place's processes from the navigation until the view is usable, polling included: under load it
    // says more than the wall time)
    const cpuMs = (cpuSeconds(v.pid) - cpu0) * 1000;
    await sleep(2000);
    await v.cdp.send('HeapProfiler.collectGarbage');
    const heap = (await v.cdp.send('Runtime.getHeapUsage')).usedSize / 1048576;
    const nodes = await v.page.evaluate(() => document.getElementsByTagName('*').length);
    return { ms: usable.idle, drawnMs: usable.drawn, cpuMs, nodes, heap };
  }

  /** 1,000 messages at 50/s into the view's open channel; frame times over the burst. */
  async function burst(v, round, profile = false) {
    if (profile) {
      await v.cdp.send('Profiler.enable');
      await v.cdp.send('Profiler.setSamplingInterval', { interval: 500 });
      await v.cdp.send('Profiler.start');
    }
    const last = `burst ${round} message ${BURST.count}`;
    const frames = v.page.evaluate((text) => window.__frames(() => {
      const rows = document.querySelectorAll('[data-message-row]');
      return !!rows[rows.length - 1]?.textContent.includes(text);
    }), last);
    await sleep(500);
    const cpu0 = cpuSeconds(v.pid);
    const t0 = performance.now();
    let sent = 0;
    while (sent < BURST.count) {
      const due = Math.min(BURST.count, Math.floor(((performance.now() - t0) / 1000) * BURST.perSecond) + 1);
      for (; sent < due; sent++) v.double.control.post({ channel: v.channel.id, text: `burst ${round} message ${sent + 1}` });
      await sleep(5);
    }
    const ft = await frames;
    const cpuMs = ((cpuSeconds(v.pid) - cpu0) * 1000) / BURST.count;
    if (profile) printProfile(v, (await v.cdp.send('Profiler.stop')).profile);
    const total = ft.reduce((a, b) => a + b, 0);
    const sorted = [...ft].sort((a, b) => a - b);
    const nodes = await v.page.evaluate(() => document.getElementsByTagName('*').length);
    return { cpuMs, fps: (ft.length / total) * 1000, p95: sorted[Math.floor(sorted.length * 0.95)], worst: sorted.at(-1), frames: ft.length, nodes };
  }

  const results = {};
  const keep = (place, what, size, r) => (((results[place] ??= {})[what] ??= { small: [], big: [] })[size].push(r));
  const view = (place, size) => views.find((v) => v.place === place && v.size === size);
  // one unmeasured open of each: caches warm alike
  for (const v of views) await openView(v);

  /** `rounds` rounds, small and big alternating which goes first, in each place; `line` describes a round's pair. */
  async function abab(what, rounds, measure, line) {
    for (let i = 0; i < rounds; i++) {
      const order = i % 2 === 0 ? ['small', 'big'] : ['big', 'small'];
      for (const place of PLACES) {
        const got = {};
        const loads = [];
        for (const size of order) {
          loads.push(loadavg());
          got[size] = await measure(view(place, size), i);
          keep(place, what, size, got[size]);
        }
        log(`${what} ${i + 1} ${place}: ${line(got)}; load ${loads.join(' → ')}`);
      }
    }
  }
  await abab('view', ROUNDS, (v) => openView(v), ({ small, big }) =>
    `small ${small.ms.toFixed(0)} ms, big ${big.ms.toFixed(0)} ms, ratio ${(big.ms / small.ms).toFixed(2)}; CPU ${small.cpuMs.toFixed(0)} / ${big.cpuMs.toFixed(0)} ms, ratio ${(big.cpuMs / small.cpuMs).toFixed(2)}; nodes ${small.nodes} / ${big.nodes}; heap ${small.heap.toFixed(1)} / ${big.heap.toFixed(1)} MiB`);
  const f = (b) => `${b.cpuMs.toFixed(1)} CPU ms/message, ${b.fps.toFixed(1)} fps, p95 ${b.p95.toFixed(1)} ms, worst ${b.worst.toFixed(1)} ms`;
  await abab('burst', BURSTS, (v, i) => burst(v, i + 1, PROFILE && i === 0 && v.size === 'big'), ({ small, big }) => `small ${f(small)}; big ${f(big)}`);

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`\nbig server (1,000 channels, 20,000 members) against small (50 channels, 200 members); medians of ${ROUNDS} view rounds and ${BURSTS} bursts (${BURST.count} messages at ${BURST.perSecond}/s)`);
  console.log('| place | measure | big | small (anchor) | big / small |');
  console.log('|---|---|---|---|---|');
  for (const place of PLACES) {
    const row = (label, what, f, digits = 0) => {
      const r = results[place][what];
      if (!r) return;
      const big = median(r.big.map(f));
      const small = median(r.small.map(f));
      console.log(`| ${place} | ${label} | ${big.toFixed(digits)} | ${small.toFixed(digits)} | ${(big / small).toFixed(2)} |`);
    };
    row('usable channel view (ms)', 'view', (x) => x.ms);
    row('  newest message and composer drawn (ms)', 'view', (x) => x.drawnMs);
    row('  CPU of all processes until usable (ms)', 'view', (x) => x.cpuMs);
    row('elements in the page', 'view', (x) => x.nodes);
    row('JS heap after a collection (MiB)', 'view', (x) => x.heap, 1);
    row('burst: CPU of all processes per message (ms)', 'burst', (x) => x.cpuMs, 2);
    row('burst: fps', 'burst', (x) => x.fps, 1);
    row('burst: p95 frame (ms)', 'burst', (x) => x.p95, 1);
    row('burst: worst frame (ms)', 'burst', (x) => x.worst, 1);
    row('burst: elements after', 'burst', (x) => x.nodes);
  }
  console.log('goals: usable view ≤ 1.2× the small server\'s; burst ≥ 55 fps with p95 frame ≤ 20 ms in the window');
} finally {
  for (const v of views) await v.close().catch(() => {});
  for (const e of Object.values(env)) {
    await e.desk.close();
    e.proxy.close();
    await e.double.close();
  }
  rmSync(siteDir, { recursive: true, force: true });
}
