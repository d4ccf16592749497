// Join time of the built page on loopback: the "seated in" and "consuming in"
// marks of N joins of a voice channel (a real voice node, the service double,
// Chromium with a synthetic microphone; a second person already talks in the
// room, so there is a voice to consume). In the same run, alternating with
// the page's joins, the anchor: a bare mediasoup-client that opens a socket
// to the same node, joins, loads a device and brings a send and a receive
// transport to "connected" (producing its microphone and consuming the same
// voice), timed until both are connected.
// Needs a front end built to reach loopback voice nodes
// (VITE_VOICE_HOSTS='ws://127.0.0.1:*' npm run build in frontend/, as
// scripts/test builds it), Debian's chromium and the built media worker
// (scripts/lib/voice-node).
//   node bench/voice/join-time.mjs [joins=20]
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

const ROOT = path.resolve(import.meta.dirname, '../..');
const E2E = path.join(ROOT, 'tests/e2e');
const { chromium } = createRequire(path.join(E2E, 'package.json'))('playwright-core');
const { startServiceDouble } = await import(path.join(ROOT, 'tests/service-double/index.mjs'));
const { signPass } = await import(path.join(ROOT, 'tests/voice-node/token.mjs'));
const { API_ORIGIN, CHROMIUM, CHROMIUM_ARGS, DIST, seedStorage, testCertificate, waitFor } = await import(path.join(E2E, 'lib/chromium.mjs'));
const { VOICE_PAGE, bundleMediasoupClient, startVoiceNodes, stopVoiceNodes } = await import(path.join(E2E, 'lib/voice-node.mjs'));

const JOINS = Number(process.argv[2] ?? 20);

const site = mkdtempSync(path.join(tmpdir(), 'tolva-join-bench-'));
cpSync(DIST, site, { recursive: true });
const double = await startServiceDouble({ tls: testCertificate(), siteRoot: site });
const [node] = await startVoiceNodes(double, [{ name: 'node-a', region: 'bench' }]);
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: [
    ...CHROMIUM_ARGS,
    `--host-resolver-rules=MAP tolva.app 127.0.0.1:${double.port}`,
    '--ignore-certificate-errors',
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    '--autoplay-policy=no-user-gesture-required',
  ],
});
const { lounge, server } = double.seed;

/** A signed-in page of the built front end on the server. */
async function openPage(user) {
  const session = double.control.signIn({ user });
  const context = await browser.newContext();
  const page = await context.newPage();
  const marks = [];
  page.on('console', (m) => {
    const line = m.text();
    const seated = /seated in (\d+)ms \(joined\)/.exec(line);
    const consuming = /consuming in (\d+)ms \(joined\)/.exec(line);
    if (seated) marks.push({ what: 'seated', ms: Number(seated[1]) });
    if (consuming) marks.push({ what: 'consuming', ms: Number(consuming[1]) });
  });
  await seedStorage(page, { token: session.token, refreshToken: session.refreshToken, userId: session.userId, nickname: session.nickname });
  await page.goto(`${API_ORIGIN}/servers/${server.id}`);
  await page.locator('[data-channel-row]').first().waitFor({ timeout: 30000 });
  return { page, marks, session };
}

const status = (page) => page.evaluate(() => document.querySelector('[data-voice-status]')?.getAttribute('data-voice-status') ?? 'idle');

async function pageJoin(p) {
  p.marks.length = 0;
  await p.page.locator(`[data-channel-row="${lounge.id}"]`).click();
  await waitFor(() => p.marks.some((m) => m.what === 'consuming') && p.marks.some((m) => m.what === 'seated'), { what: 'the join marks', timeout: 30000 });
  const out = { seated: p.marks.find((m) => m.what === 'seated').ms, consuming: p.marks.find((m) => m.what === 'consuming').ms };
  await p.page.locator('[data-voice-disconnect]').click();
  await waitFor(async () => (await status(p.page)) === 'idle', { what: 'left', timeout: 15000 });
  return out;
}

// The other person in the room, talking.
const talker = await openPage('bob');
await talker.page.locator(`[data-channel-row="${lounge.id}"]`).click();
await waitFor(async () => (await status(talker.page)) === 'connected', { what: 'bob connected', timeout: 30000 });
const producerOfBob = async () => {
  const room = (await node.control('state')).rooms.find((r) => r.id === lounge.id);
  return room?.peers.find((x) => x.user === talker.session.userId)?.producers[0]?.id ?? null;
};
await waitFor(producerOfBob, { what: "bob's microphone on the node" });

// The bare client's page (same browser, same origin rules: a blank page of the double).
const bare = await (await browser.newContext()).newPage();
await bare.goto(`${double.url}/__test/page`);
await bare.addScriptTag({ content: await bundleMediasoupClient() });
await bare.addScriptTag({ content: VOICE_PAGE });

let bareN = 0;
async function bareConnect() {
  const user = `bare-${++bareN}`;
  const token = signPass(double.world.voice.secret, { kind: 'seat', room: lounge.id, user, name: user, node: node.name });
  const producerId = await producerOfBob();
  return bare.evaluate(
    async ([url, token, producerId]) => {
      const t0 = performance.now();
      await window.__join(url, token);
      await Promise.all([window.__s.mic(), window.__s.consume(producerId)]);
      while (window.__s.transportStates().some((s) => s !== 'connected')) await new Promise((r) => setTimeout(r, 2));
      const ms = performance.now() - t0;
      window.__s.request('leave').catch(() => {});
      return Math.round(ms);
    },
    [node.url, token, producerId],
  );
}

const alice = await openPage('alice');
// one unmeasured round each: the first join stores the router's capabilities and warms the device
await pageJoin(alice);
await bareConnect();

const seated = [];
const consuming = [];
const anchor = [];
for (let i = 0; i < JOINS; i++) {
  const r = await pageJoin(alice);
  seated.push(r.seated);
  consuming.push(r.consuming);
  anchor.push(await bareConnect());
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const row = (name, xs) => `${name.padEnd(34)} p50 ${String(pct(xs, 50)).padStart(5)} ms   p95 ${String(pct(xs, 95)).padStart(5)} ms`;
console.log(`join time on loopback, ${JOINS} joins (one warm-up round not counted)`);
console.log(row('page: seated in', seated));
console.log(row('page: consuming in', consuming));
console.log(row('anchor: bare send+recv connect', anchor));
const ratio = pct(seated, 50) / pct(anchor, 50);
console.log(`seated p50 / bare connect p50 = ${ratio.toFixed(2)} (goal ≤ 1.3); consuming p50 ${pct(consuming, 50)} ms (goal < 400)`);

await browser.close();
await stopVoiceNodes([node]);
await double.close();
rmSync(site, { recursive: true, force: true });
