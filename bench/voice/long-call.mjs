// Memory over a long call: the page sits in a voice room with its microphone
// on (a synthetic voice) while two others talk, with its text channel open
// and 5 messages a second arriving in it. Every minute the private memory
// (Private_Dirty and RssAnon, by process kind) of every process of each side
// is read: the program's window (the program and its web-engine helpers) and,
// in the same run and the same room, Debian's Chromium showing the same page
// (browser, GPU, renderer, utilities). Growth is the least-squares slope
// after the first 10 minutes (MiB per hour), against the first 10 minutes as
// the anchor. Shared pages (PSS) are left out: on a shared machine they follow
// other programs. With heap snapshots on, each page's JavaScript heap is
// summed by constructor at minute 10 and at the end, and the constructors
// that grew are printed.
//
// The two talkers are the other side (each measured page hears the other one)
// and a bare mediasoup-client peer with the same voice.
//
// Needs a built program and a front end built to reach loopback voice nodes
// (VITE_VOICE_HOSTS='ws://127.0.0.1:*' npm run build in frontend/), Debian's
// chromium and the built media worker (scripts/lib/voice-node).
//   node bench/voice/long-call.mjs [minutes=60] [sides=window,chromium] [--snapshots]
import { appendFileSync, cpSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  API_HOST, Desktop, ROOT, clickChannel, heapByConstructor, heapGrowth, loadavg, openChromium, openWindow,
  privateMemory, sleep, slope, startServiceTunnel, voiceStatus, waitFor,
} from '../lib/sides.mjs';

const E2E = path.join(ROOT, 'tests/e2e');
const { chromium } = createRequire(path.join(E2E, 'package.json'))('playwright-core');
const { startServiceDouble } = await import(path.join(ROOT, 'tests/service-double/index.mjs'));
const { CHROMIUM, CHROMIUM_ARGS, DIST, testCertificate } = await import(path.join(E2E, 'lib/chromium.mjs'));
const { VOICE_PAGE, bundleMediasoupClient, startVoiceNodes, stopVoiceNodes } = await import(path.join(E2E, 'lib/voice-node.mjs'));
const { spokenMicFile } = await import(path.join(E2E, 'lib/audio-signals.mjs'));

const args = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const MINUTES = Number(args[0] ?? 60);
const SIDES = (args[1] ?? 'window,chromium').split(',');
const SNAPSHOTS = process.argv.includes('--snapshots');
const SAMPLE_MS = Number(process.env.LONG_CALL_SAMPLE_MS ?? 60000);
const WARM_MIN = Math.min(10, MINUTES / 2);
const RATE = 5; // messages a second
const RESULTS = process.env.TOLVA_RESULTS ?? path.join(ROOT, 'build/results');
mkdirSync(RESULTS, { recursive: true });
const samplesFile = path.join(RESULTS, `long-call-${new Date().toISOString().replace(/[:.]/g, '-')}.jsonl`);

const log = (s) => console.log(`[${new Date().toISOString().slice(11, 19)}] ${s}`);
const MEDIA_FLAGS = ['--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${spokenMicFile()}`, '--autoplay-policy=no-user-gesture-required'];

const siteDir = mkdtempSync(path.join(tmpdir(), 'tolva-long-call-'));
cpSync(DIST, siteDir, { recursive: true });
const double = await startServiceDouble({ tls: testCertificate(), siteRoot: siteDir });
const [node] = await startVoiceNodes(double, [{ name: 'node-a', region: 'bench' }]);
const { server, lounge, general } = double.seed;
const { ids: [talkerId] } = double.control.addMembers({ count: 1, prefix: 'talker' });
const proxy = await startServiceTunnel(double.port, [API_HOST]);
const desk = await new Desktop().start();
const sides = [];
let talkerBrowser;
let poster;

/** Joins the lounge from the page, then opens the text channel (the call stays up). */
async function joinAndOpen(page) {
  await clickChannel(page, lounge.id);
  await waitFor(async () => (await voiceStatus(page)) === 'connected', { what: 'connected to voice', timeout: 60000 });
  await clickChannel(page, general.id);
  await waitFor(() => page.evaluate(() => !!document.querySelector('[data-composer-field]')), { what: 'the text channel open', timeout: 30000 });
}

const userOf = { window: 'alice', chromium: 'bob' };

try {
  for (const name of SIDES) {
    const session = double.control.signIn({ user: userOf[name] });
    const at = `/servers/${server.id}`;
    const side = name === 'window'
      ? await openWindow(desk, proxy.address().port, session, at, { flags: MEDIA_FLAGS })
      : await openChromium(desk, double.port, session, at, { flags: [...MEDIA_FLAGS, '--use-fake-ui-for-media-stream'] });
    side.name = name;
    side.userId = session.userId;
    side.errors = [];
    side.page.on('pageerror', (e) => side.errors.push(e.message));
    // (performance.memory is coarse in the window: the engine's own count is read)
    side.cdp = await side.page.context().newCDPSession(side.page);
    await joinAndOpen(side.page);
    sides.push(side);
    log(`${name}: in the call, text channel open`);
  }

  // the bare talker
  talkerBrowser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, '--ignore-certificate-errors', '--use-fake-ui-for-media-stream', ...MEDIA_FLAGS],
  });
  const talker = await (await talkerBrowser.newContext()).newPage();
  await talker.goto(`${double.url}/__test/page`);
  await talker.addScriptTag({ content: await bundleMediasoupClient() });
  await talker.addScriptTag({ content: VOICE_PAGE });
  double.control.voiceSeat({ user: talkerId, channel: lounge.id });
  const pass = double.control.voicePass({ user: talkerId, channel: lounge.id, node: node.name });
  await talker.evaluate(([u, t]) => window.__join(u, t), [pass.endpoint, pass.token]);
  await talker.evaluate(() => window.__s.mic());

  // each side consumes both other talkers and sends its own voice
  await waitFor(async () => {
    const stats = await node.control('stats', { room: lounge.id });
    return sides.every((s) => {
      const me = stats.find((m) => m.user === s.userId);
      return me && me.producers.some((p) => p.bytes > 0) && me.consumers.filter((c) => c.kind === 'audio').length >= SIDES.length;
    });
  }, { what: 'every side sending and hearing the two talkers', timeout: 60000 });
  log('call up: two talkers heard by each side');

  // 5 messages a second into the open channel, on a schedule that does not drift
  let sent = 0;
  const t0 = performance.now();
  poster = setInterval(() => {
    const due = Math.floor(((performance.now() - t0) / 1000) * RATE);
    for (; sent < due; sent++) double.control.post({ channel: general.id, as: talkerId, text: `message ${sent + 1}: the quick brown fox jumps over the lazy dog` });
  }, 50);

  const samples = Object.fromEntries(sides.map((s) => [s.name, []]));
  const snapshots = {};
  const start = Date.now();
  for (let minute = 0; minute <= MINUTES; minute++) {
    const wait = start + minute * SAMPLE_MS - Date.now();
    if (wait > 0) await sleep(wait);
    const load = loadavg();
    const parts = [];
    for (const s of sides) {
      const mem = privateMemory(s.pid);
      const heap = await s.cdp.send('Runtime.getHeapUsage').then((h) => h.usedSize / 1048576, () => NaN);
      const page = await s.page.evaluate((heap) => ({
        heap,
        nodes: document.getElementsByTagName('*').length,
        voice: document.querySelector('[data-voice-status]')?.getAttribute('data-voice-status') ?? 'idle',
      }), heap).catch(() => ({ heap, nodes: NaN, voice: 'gone' }));
      const row = { minute, load, sent, ...mem, ...page };
      samples[s.name].push(row);
      appendFileSync(samplesFile, JSON.stringify({ side: s.name, ...row }) + '\n');
      const r = mem.byKind.renderer ?? { dirty: 0 };
      parts.push(`${s.name} dirty ${mem.dirty.toFixed(1)} anon ${mem.anon.toFixed(1)} (renderer ${r.dirty.toFixed(1)}) heap ${page.heap.toFixed(1)} nodes ${page.nodes} ${page.voice}`);
      if (SNAPSHOTS && (minute === WARM_MIN || minute === MINUTES)) (snapshots[s.name] ??= []).push(await heapByConstructor(s.page));
    }
    log(`min ${String(minute).padStart(2)} load ${load} sent ${sent} | ${parts.join(' | ')}`);
  }
  clearInterval(poster);

  // the table
  // a heap snapshot leaves the renderer holding the memory it took: with snapshots the fit starts after the first
  const FIT_FROM = SNAPSHOTS ? WARM_MIN + 1 : WARM_MIN;
  const fit = (rows, f, from, to) => {
    const sel = rows.filter((r) => r.minute >= from && r.minute <= to);
    return slope(sel.map((r) => r.minute / 60), sel.map(f));
  };
  console.log(`\nprivate memory over a ${MINUTES}-minute call (two talkers, ${RATE} messages/s into the open channel), samples every ${SAMPLE_MS / 1000} s; ${samplesFile}`);
  console.log(`| side | measure | growth after minute ${FIT_FROM} (MiB/h) | anchor: growth over the first ${WARM_MIN} min (MiB/h) | start (MiB) | end (MiB) | load (start / end) |`);
  console.log('|---|---|---|---|---|---|---|');
  for (const s of sides) {
    const rows = samples[s.name];
    const kinds = [...new Set(rows.flatMap((r) => Object.keys(r.byKind)))].sort();
    const measures = [
      ['Private_Dirty, all processes', (r) => r.dirty],
      ['RssAnon, all processes', (r) => r.anon],
      ...kinds.map((k) => [`Private_Dirty, ${k}`, (r) => r.byKind[k]?.dirty ?? 0]),
      ['JS heap used', (r) => r.heap],
    ];
    for (const [label, f] of measures) {
      const late = fit(rows, f, FIT_FROM, MINUTES);
      const early = fit(rows, f, 0, WARM_MIN);
      console.log(`| ${s.name} | ${label} | ${late.toFixed(1)} | ${early.toFixed(1)} | ${f(rows[0]).toFixed(1)} | ${f(rows.at(-1)).toFixed(1)} | ${rows[0].load} / ${rows.at(-1).load} |`);
    }
    if (s.errors.length) console.log(`${s.name}: page errors: ${[...new Set(s.errors)].slice(0, 5).join('; ')}`);
    const snaps = snapshots[s.name];
    if (snaps?.length === 2) {
      console.log(`${s.name}: JS heap growth by constructor, minute ${WARM_MIN} to ${MINUTES} (self sizes):`);
      for (const line of heapGrowth(snaps[0], snaps[1])) console.log(line);
    }
  }
  console.log('goal: ≤ 20 MiB/h after the first 10 minutes, in the window and in Chromium');
} finally {
  if (poster) clearInterval(poster);
  for (const s of sides) await s.close().catch(() => {});
  await talkerBrowser?.close().catch(() => {});
  await desk.close();
  proxy.close();
  await stopVoiceNodes([node]);
  await double.close();
  rmSync(siteDir, { recursive: true, force: true });
}
