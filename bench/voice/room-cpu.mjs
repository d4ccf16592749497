// CPU of the page in a voice room, against a bare mediasoup-client page doing
// the same media work. A real voice node and the service double; N talkers
// (plain RTP producers fed from this process with a looped spoken phrase,
// bench/voice/talkers.mjs) sit in the room. In alternating rounds:
//  - ours: the built page signed in, joining the room from its channel list
//    (microphone on, noise suppression on as by default) and hearing every
//    talker, in Chromium and, with --window, in the program's window;
//  - bare: mediasoup-client in a blank page, producing the same synthetic
//    microphone and consuming the same talkers into plain audio elements.
// Each side runs in its own browser, so the CPU read from /proc over the
// window (user + system ticks) is the side's own: "page" is the renderer plus
// the audio service (gpu and browser processes shown beside; the window runs
// its gpu work inside the program, the "browser" column). Each round's
// figures, the ratio and the load average are printed; the summary gives the
// medians. N = 0 is "alone in a call with the microphone on"; the cost of the
// talkers is page(N) − page(0) against the bare page's. The idle case is the
// page signed in on a text channel, outside any call.
// Needs a front end built to reach loopback voice nodes
// (VITE_VOICE_HOSTS='ws://127.0.0.1:*' npm run build in frontend/, as
// scripts/test builds it), Debian's chromium, ffmpeg, the built media worker
// (scripts/lib/voice-node) and, for --window, the built program and Xvfb.
//   node bench/voice/room-cpu.mjs [--talkers=0,8,24] [--rounds=3] [--seconds=15] [--settle=3] [--window] [--no-idle]
//     [--threads (the busiest threads of each window)] [--dist=<built front end>] [--binary=<program>]
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { encodeOpus, startTalkers } from './talkers.mjs';

const ROOT = path.resolve(import.meta.dirname, '../..');
const E2E = path.join(ROOT, 'tests/e2e');
const { chromium } = createRequire(path.join(E2E, 'package.json'))('playwright-core');
const { startServiceDouble } = await import(path.join(ROOT, 'tests/service-double/index.mjs'));
const { signPass } = await import(path.join(ROOT, 'tests/voice-node/token.mjs'));
const { API_HOST, API_ORIGIN, CHROMIUM, CHROMIUM_ARGS, DIST, seedStorage, testCertificate, waitFor, sleep } = await import(path.join(E2E, 'lib/chromium.mjs'));
const { VOICE_PAGE, bundleMediasoupClient, startVoiceNodes, stopVoiceNodes } = await import(path.join(E2E, 'lib/voice-node.mjs'));
const { spokenMicFile } = await import(path.join(E2E, 'lib/audio-signals.mjs'));
const { descendants } = await import(path.join(E2E, 'lib/window.mjs'));

const { values: opt } = parseArgs({
  options: {
    talkers: { type: 'string', default: '0,8,24' },
    rounds: { type: 'string', default: '3' },
    seconds: { type: 'string', default: '15' },
    settle: { type: 'string', default: '3' },
    window: { type: 'boolean', default: false },
    'no-idle': { type: 'boolean', default: false },
    threads: { type: 'boolean', default: false },
    dist: { type: 'string' },
    binary: { type: 'string' },
  },
});
const COUNTS = opt.talkers.split(',').map(Number);
const ROUNDS = Number(opt.rounds);
const SECONDS = Number(opt.seconds);
const SETTLE_MS = Number(opt.settle) * 1000;
const TICK = 100; // clock ticks per second of /proc/<pid>/stat on Linux

// ---------------------------------------------------------------------------
// CPU from /proc

/** `pid` and every process below it, each with its parent. */
function tree(pid) {
  const out = [[pid, 0]];
  for (const c of descendants(pid)) {
    try {
      const stat = readFileSync(`/proc/${c}/stat`, 'utf8');
      out.push([c, Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])]);
    } catch {
      /* gone */
    }
  }
  return out;
}

const cmdline = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  } catch {
    return null;
  }
};

/**
 * The kind of a browser process by its command line. Renderers forked from
 * the zygote keep the zygote's command line where the engine does not retitle
 * them (Qt WebEngine): a zygote's child is a renderer.
 */
function kindOf(pid, parent, root) {
  const cmd = cmdline(pid);
  if (cmd === null) return null;
  if (pid === root) return 'browser';
  if (cmd.includes('--type=renderer')) return 'renderer';
  if (cmd.includes('audio.mojom.AudioService')) return 'audio';
  if (cmd.includes('--type=gpu-process')) return 'gpu';
  if (cmd.includes('--type=zygote') && cmdline(parent)?.includes('--type=zygote')) return 'renderer';
  return 'other';
}

function ticks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return null;
  }
}

function snapshot(root) {
  const m = new Map();
  for (const [pid, parent] of tree(root)) {
    const kind = kindOf(pid, parent, root);
    const t = ticks(pid);
    if (kind && t !== null) m.set(pid, { kind, t });
  }
  return m;
}

/** Ticks per thread (process kind and thread name) of the tree under `root`. */
function threadSnapshot(root) {
  const m = new Map();
  for (const [pid, parent] of tree(root)) {
    const kind = kindOf(pid, parent, root);
    if (!kind) continue;
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        m.set(`${pid}/${tid}`, { label: `${kind}:${name}`, t: Number(f[11]) + Number(f[12]) });
      } catch {
        /* gone */
      }
    }
  }
  return m;
}

/** The busiest threads between two thread snapshots, summed by label. */
function busiest(a, b, s) {
  const by = new Map();
  for (const [k, { label, t }] of b) by.set(label, (by.get(label) ?? 0) + (t - (a.get(k)?.t ?? t)) / TICK / s * 100);
  return [...by].filter(([, v]) => v >= 0.3).sort((x, y) => y[1] - x[1]).slice(0, 12).map(([l, v]) => `${l} ${v.toFixed(1)}`).join(', ');
}

/** Percent of one core per process kind of the tree under `root` over SECONDS. */
async function cpuOf(root) {
  const a = snapshot(root);
  const ta = opt.threads ? threadSnapshot(root) : null;
  const t0 = performance.now();
  const load0 = readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
  await sleep(SECONDS * 1000);
  const b = snapshot(root);
  const s = (performance.now() - t0) / 1000;
  if (ta) console.log(`   threads: ${busiest(ta, threadSnapshot(root), s)}`);
  const out = { renderer: 0, audio: 0, gpu: 0, browser: 0, other: 0 };
  for (const [pid, { kind, t }] of b) out[kind] += (t - (a.get(pid)?.t ?? t)) / TICK / s * 100;
  out.page = out.renderer + out.audio;
  out.load = Number(load0);
  return out;
}

// ---------------------------------------------------------------------------
// The stack

const site = mkdtempSync(path.join(tmpdir(), 'tolva-room-cpu-'));
cpSync(opt.dist ?? DIST, path.join(site, 'dist'), { recursive: true });
const double = await startServiceDouble({ tls: testCertificate(), siteRoot: path.join(site, 'dist') });
const [node] = await startVoiceNodes(double, [{ name: 'node-a', region: 'bench' }]);
const mic = spokenMicFile();
const packets = encodeOpus(mic, path.join(site, 'talk.ogg'));
const mediaArgs = ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${mic}`, '--autoplay-policy=no-user-gesture-required'];
/** A browser of its own (a server, for the pid of its process tree). */
async function launch() {
  const server = await chromium.launchServer({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, `--host-resolver-rules=MAP ${API_HOST} 127.0.0.1:${double.port}`, '--ignore-certificate-errors', ...mediaArgs],
  });
  const browser = await chromium.connect(server.wsEndpoint());
  return { browser, root: server.process().pid, close: async () => (await browser.close(), await server.close()) };
}
const { lounge, server } = double.seed;

/** Our page in a browser of its own: join(), leave(), idle() and the process tree's root. */
async function oursInChromium() {
  const { browser, root, close } = await launch();
  const session = double.control.signIn({ user: 'alice' });
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  await seedStorage(page, { token: session.token, refreshToken: session.refreshToken, userId: session.userId, nickname: session.nickname });
  await page.goto(`${API_ORIGIN}/servers/${server.id}`);
  await page.locator('[data-channel-row]').first().waitFor({ timeout: 30000 });
  return { name: 'ours (chromium)', root, close, page, user: session.userId, click: (sel) => page.locator(sel).first().click() };
}

/** Our page in the program's window under Xvfb. */
async function oursInWindow() {
  const { Desktop, startServiceTunnel, storeSession } = await import(path.join(E2E, 'lib/window.mjs'));
  const desk = await new Desktop(opt.binary ? { binary: path.resolve(opt.binary) } : {}).start();
  const proxy = await startServiceTunnel(double.port, [API_HOST]);
  const flags = [`--proxy-server=http://127.0.0.1:${proxy.address().port}`, '--ignore-certificate-errors', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${mic}`, '--autoplay-policy=no-user-gesture-required'];
  const app = await desk.launch([], { env: { QTWEBENGINE_CHROMIUM_FLAGS: flags.join(' ') } });
  const session = double.control.signIn({ user: 'bob' });
  await storeSession(app.page, session);
  await app.page.evaluate((p) => location.assign(p), `/servers/${server.id}`);
  const page = app.page;
  await waitFor(() => page.evaluate(() => !!document.querySelector('[data-channel-row]')), { what: 'the channel list in the window', timeout: 30000 });
  return {
    name: 'ours (window)',
    root: app.proc.pid,
    page,
    user: session.userId,
    click: (sel) =>
      waitFor(() => page.evaluate((s) => {
        const el = document.querySelector(s);
        el?.click();
        return !!el;
      }, sel), { what: sel, timeout: 15000 }),
    close: async () => (await desk.close(), proxy.close()),
  };
}

const status = (page) => page.evaluate(() => document.querySelector('[data-voice-status]')?.getAttribute('data-voice-status') ?? 'idle');

async function peerOf(user) {
  const room = (await node.control('state')).rooms.find((r) => r.id === lounge.id);
  return room?.peers.find((p) => p.user === user) ?? null;
}

async function oursJoin(o, n) {
  await o.click(`[data-channel-row="${lounge.id}"]`);
  await waitFor(async () => (await status(o.page)) === 'connected', { what: `${o.name} connected`, timeout: 30000 });
  await waitFor(async () => {
    const p = await peerOf(o.user);
    return p && p.producers.some((x) => x.kind === 'audio') && p.consumers.filter((c) => c.kind === 'audio' && !c.paused).length >= n;
  }, { what: `${o.name} producing and hearing ${n}`, timeout: 30000 });
}

async function oursLeave(o) {
  await o.click('[data-voice-disconnect]');
  await waitFor(async () => (await status(o.page)) === 'idle', { what: `${o.name} left`, timeout: 15000 });
  await waitFor(async () => !(await peerOf(o.user)), { what: `${o.name} gone from the node`, timeout: 15000 });
}

/** The bare client in a browser of its own. */
async function bareClient() {
  const { browser, root, close } = await launch();
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${double.url}/__test/page`);
  await page.addScriptTag({ content: await bundleMediasoupClient() });
  await page.addScriptTag({ content: VOICE_PAGE });
  return { name: 'bare', root, close, page };
}

let bareN = 0;
async function bareJoin(b, producerIds) {
  const user = `bare-${++bareN}`;
  const token = signPass(double.world.voice.secret, { kind: 'seat', room: lounge.id, user, name: user, node: node.name });
  await b.page.evaluate(
    async ([url, token, ids]) => {
      await window.__join(url, token);
      await window.__s.mic();
      for (const id of ids) await window.__s.consume(id);
    },
    [node.url, token, producerIds],
  );
  b.user = user;
}

async function bareLeave(b) {
  await b.page.evaluate(() => window.__s.request('leave').catch(() => {}));
  // a fresh page drops the peer connections and the audio elements
  await b.page.reload();
  await b.page.addScriptTag({ content: await bundleMediasoupClient() });
  await b.page.addScriptTag({ content: VOICE_PAGE });
  await waitFor(async () => !(await peerOf(b.user)), { what: 'bare gone from the node', timeout: 15000 });
}

// ---------------------------------------------------------------------------
// Rounds

const fmt = (v) => v.toFixed(1).padStart(5);
const line = (who, c) => `${who.padEnd(16)} page ${fmt(c.page)} %  (renderer ${fmt(c.renderer)}, audio ${fmt(c.audio)}, gpu ${fmt(c.gpu)}, browser ${fmt(c.browser)}, other ${fmt(c.other)})  load ${c.load.toFixed(2)}`;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const sides = [await oursInChromium()];
if (opt.window) sides.push(await oursInWindow());
const bare = await bareClient();
const results = []; // { what, n, side, page, load }

console.log(`voice room CPU, ${SECONDS} s windows after ${SETTLE_MS / 1000} s settling, ${ROUNDS} rounds, ${packets.length} Opus packets looped per talker (percent of one core)`);

if (!opt['no-idle']) {
  console.log('\n-- signed in, idle (no call) --');
  for (let r = 1; r <= ROUNDS; r++) {
    for (const o of sides) {
      const c = await cpuOf(o.root);
      console.log(`idle  round ${r}  ${line(o.name, c)}`);
      results.push({ what: 'idle', n: 0, side: o.name, page: c.page, load: c.load });
    }
    const c = await cpuOf(bare.root);
    console.log(`idle  round ${r}  ${line('bare (blank)', c)}`);
    results.push({ what: 'idle', n: 0, side: 'bare', page: c.page, load: c.load });
  }
}

const users = double.control.addMembers({ count: Math.max(...COUNTS), prefix: 'talker' }).ids;
for (const n of COUNTS) {
  console.log(`\n-- ${n} talkers --`);
  const talk = await startTalkers({ double, node, channel: lounge.id, users: users.slice(0, n), packets });
  try {
    for (let r = 1; r <= ROUNDS; r++) {
      const round = {};
      for (const o of sides) {
        await oursJoin(o, n);
        await sleep(SETTLE_MS);
        round[o.name] = await cpuOf(o.root);
        await oursLeave(o);
        console.log(`N=${String(n).padStart(2)} round ${r}  ${line(o.name, round[o.name])}`);
      }
      await bareJoin(bare, talk.producerIds);
      await sleep(SETTLE_MS);
      round.bare = await cpuOf(bare.root);
      await bareLeave(bare);
      console.log(`N=${String(n).padStart(2)} round ${r}  ${line('bare', round.bare)}`);
      for (const o of sides) console.log(`N=${String(n).padStart(2)} round ${r}  ${o.name}/bare = ${(round[o.name].page / round.bare.page).toFixed(2)}`);
      for (const [side, c] of Object.entries(round)) results.push({ what: 'call', n, side, page: c.page, load: c.load });
    }
  } finally {
    await talk.stop();
  }
}

// ---------------------------------------------------------------------------
// Summary

const of = (what, n, side) => results.filter((x) => x.what === what && x.n === n && x.side === side);
const loads = (xs) => `${Math.min(...xs.map((x) => x.load)).toFixed(1)}–${Math.max(...xs.map((x) => x.load)).toFixed(1)}`;
console.log('\nmeasure                               side              ours %   bare %   ratio  rounds  load');
const row = (measure, side, ours, anchor, ratio, rounds, load) =>
  console.log(`${measure.padEnd(37)} ${side.padEnd(16)} ${ours.padStart(7)} ${anchor.padStart(8)} ${ratio.padStart(7)} ${String(rounds).padStart(7)}  ${load}`);
for (const o of sides) {
  if (!opt['no-idle']) {
    const xs = of('idle', 0, o.name);
    const bs = of('idle', 0, 'bare');
    row('signed in, idle (goal ≤ 1 %)', o.name, median(xs.map((x) => x.page)).toFixed(1), median(bs.map((x) => x.page)).toFixed(1), (median(xs.map((x) => x.page)) / median(bs.map((x) => x.page))).toFixed(2), xs.length, loads([...xs, ...bs]));
  }
  for (const n of COUNTS) {
    const xs = of('call', n, o.name);
    const bs = of('call', n, 'bare');
    if (!xs.length) continue;
    const [om, bm] = [median(xs.map((x) => x.page)), median(bs.map((x) => x.page))];
    row(n === 0 ? 'alone, microphone on (goal ≤ 8 %)' : `${n} talkers`, o.name, om.toFixed(1), bm.toFixed(1), (om / bm).toFixed(2), xs.length, loads([...xs, ...bs]));
    if (n > 0 && COUNTS.includes(0)) {
      const [o0, b0] = [median(of('call', 0, o.name).map((x) => x.page)), median(of('call', 0, 'bare').map((x) => x.page))];
      row(`  per added talker (goal ≤ 1.2×)`, o.name, ((om - o0) / n).toFixed(2), ((bm - b0) / n).toFixed(2), ((om - o0) / (bm - b0)).toFixed(2), xs.length, loads([...xs, ...bs]));
    }
  }
}

for (const o of sides) await o.close();
await bare.close();
await stopVoiceNodes([node]);
await double.close();
rmSync(site, { recursive: true, force: true });
