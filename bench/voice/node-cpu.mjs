// CPU of the test voice node per connected voice peer: N Chromium pages (fake
// devices, a steady tone as microphone, mediasoup-client) sit in one room,
// each sending its microphone and receiving everyone else's. The media
// worker's and the node process's CPU time are read over a window and divided
// by the peers. In the same run, as the anchor, the same peers before anyone
// consumes (every microphone reaches the node, nothing is forwarded).
// Needs Debian's chromium and the built worker (scripts/lib/voice-node).
//   node bench/voice/node-cpu.mjs [peers=4] [seconds=10]
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

const ROOT = path.resolve(import.meta.dirname, '../..');
const E2E = path.join(ROOT, 'tests/e2e');
const { chromium } = createRequire(path.join(E2E, 'package.json'))('playwright-core');
const { startServiceDouble } = await import(path.join(ROOT, 'tests/service-double/index.mjs'));
const { CHROMIUM, CHROMIUM_ARGS, waitFor } = await import(path.join(E2E, 'lib/chromium.mjs'));
const { VOICE_PAGE, bundleMediasoupClient, startVoiceNodes, stopVoiceNodes, writeToneWav } = await import(path.join(E2E, 'lib/voice-node.mjs'));

const PEERS = Number(process.argv[2] ?? 4);
const SECONDS = Number(process.argv[3] ?? 10);

const double = await startServiceDouble();
const [node] = await startVoiceNodes(double, [{ name: 'node-a', region: 'bench' }]);
const dir = mkdtempSync(path.join(tmpdir(), 'tolva-voice-bench-'));
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: [...CHROMIUM_ARGS, '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${writeToneWav(path.join(dir, 'tone.wav'), { seconds: 5 })}`, '--autoplay-policy=no-user-gesture-required'],
});

/** Worker and node CPU (ms per second of wall time) over the window. */
async function measure() {
  const a = await node.control('usage');
  const t0 = performance.now();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const b = await node.control('usage');
  const s = (performance.now() - t0) / 1000;
  return { worker: (b.workerCpuMs - a.workerCpuMs) / s, node: (b.nodeCpuMs - a.nodeCpuMs) / s, peers: b.peers };
}

const script = await bundleMediasoupClient();
const channel = double.seed.lounge.id;
const { ids } = double.control.addMembers({ count: PEERS, prefix: 'bench' });
const pages = [];
for (const id of ids) {
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${double.url}/__test/page`);
  await page.addScriptTag({ content: script });
  await page.addScriptTag({ content: VOICE_PAGE });
  const { token, endpoint } = double.control.voicePass({ user: id, channel, node: 'node-a' });
  await page.evaluate(([u, t]) => window.__join(u, t), [endpoint, token]);
  await page.evaluate(() => window.__s.mic());
  pages.push(page);
}
const stats = async () => node.control('stats', {});
await waitFor(async () => (await stats()).every((m) => m.producers.every((p) => p.bytes > 0)), { what: 'every microphone at the node', timeout: 30000 });
const sending = await measure();

const producers = (await stats()).flatMap((m) => m.producers.map((p) => ({ user: m.user, id: p.id })));
for (const [i, page] of pages.entries()) {
  for (const p of producers) if (p.user !== ids[i]) await page.evaluate((pid) => window.__s.consume(pid), p.id);
}
await waitFor(async () => (await Promise.all(pages.map((p) => p.evaluate(() => window.__s.inboundBytes())))).every((n) => n > 0), { what: 'audio at every page', timeout: 30000 });
const talking = await measure();

const row = (what, m) => `${what.padEnd(34)} ${String(m.peers).padStart(5)} ${(m.worker / 10).toFixed(2).padStart(12)} ${(m.node / 10).toFixed(2).padStart(10)} ${(m.worker / 10 / PEERS).toFixed(3).padStart(16)} ${(m.node / 10 / PEERS).toFixed(3).padStart(14)}`;
console.log(`voice node CPU over ${SECONDS} s, ${PEERS} peers (percent of one core)`);
console.log(`${'room'.padEnd(34)} ${'peers'.padStart(5)} ${'worker %'.padStart(12)} ${'node %'.padStart(10)} ${'worker %/peer'.padStart(16)} ${'node %/peer'.padStart(14)}`);
console.log(row('anchor: every mic in, nothing out', sending));
console.log(row('room: every mic in, all others out', talking));

await browser.close();
await stopVoiceNodes([node]);
await double.close();
rmSync(dir, { recursive: true, force: true });
