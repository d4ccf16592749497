// Join time on loopback, click to both peer connections connected: the built
// page joining a voice channel (a real voice node, the service double,
// Chromium with a synthetic microphone; a second person already talks in the
// room, so there is a voice to consume) against the anchor, a bare
// mediasoup-client page that does the same work from a click on its own
// button: a socket to the same node, join, its device, a send and a receive
// transport, its microphone produced and the same voice consumed.
//
// Both pages are timed the same way: an init script in each records the
// click (capture phase) and the moment each RTCPeerConnection's
// connectionState becomes "connected"; a join ends when two peer connections
// made after the click are connected. The device is treated alike: the page
// keeps a device loaded with the last router capabilities it saw, and so does
// the anchor (loaded once in the warm-up round, reused while the node's
// capabilities are the same). The page also asks the hub for its seat; the
// anchor's pass is signed before its click (the hub's answer is shown as the
// page's "seat" column).
//
// Rounds alternate page and anchor (ABAB…); every round prints both times,
// their ratio and /proc/loadavg. JOIN_TRACE=1 also prints each side's
// signalling (socket messages, ms after the click) for the median round.
// Needs a front end built to reach loopback voice nodes
// (VITE_VOICE_HOSTS='ws://127.0.0.1:*' npm run build in frontend/, as
// scripts/test builds it), Debian's chromium and the built media worker
// (scripts/lib/voice-node).
//   node bench/voice/join-time.mjs [rounds=20]
// (JOIN_DIST=<dir> serves another build of the page instead of frontend/dist.)
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

const ROOT = path.resolve(import.meta.dirname, '../..');
const E2E = path.join(ROOT, 'tests/e2e');
const { chromium } = createRequire(path.join(E2E, 'package.json'))('playwright-core');
const { startServiceDouble } = await import(path.join(ROOT, 'tests/service-double/index.mjs'));
const { signPass } = await import(path.join(ROOT, 'tests/voice-node/token.mjs'));
const { API_ORIGIN, CHROMIUM, CHROMIUM_ARGS, DIST, seedStorage, testCertificate, waitFor } = await import(path.join(E2E, 'lib/chromium.mjs'));
const { bundleMediasoupClient, startVoiceNodes, stopVoiceNodes } = await import(path.join(E2E, 'lib/voice-node.mjs'));

const ROUNDS = Number(process.argv[2] ?? 20);
const TRACE = process.env.JOIN_TRACE === '1';

// The same stopwatch in both pages: the click, every peer connection's
// "connected", and the socket traffic (method or answer id), on the page's clock.
const STOPWATCH = `
(() => {
  const jt = (window.__jt = { click: null, pcs: [], ws: [] });
  window.__jtReset = () => { jt.click = null; jt.pcs = []; jt.ws = []; };
  document.addEventListener('click', () => { if (jt.click === null) jt.click = performance.now(); }, true);
  const PC = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends PC {
    constructor(...args) {
      super(...args);
      const e = { made: performance.now(), connected: null };
      jt.pcs.push(e);
      this.addEventListener('connectionstatechange', () => {
        if (this.connectionState === 'connected' && e.connected === null) e.connected = performance.now();
      });
    }
  };
  const note = (dir, url, data) => {
    let what = '?';
    try {
      const f = JSON.parse(data);
      // node frames: { id, method } and answers { id }; hub frames: { i, t } and answers { r }
      const id = [f.id, f.i, f.r].find((x) => typeof x === 'number') ?? null;
      const method = f.method ?? f.t;
      what = method ?? (id !== null ? 'answer ' + id : '?');
      if (id !== null && method) what += ' #' + id;
    } catch {}
    jt.ws.push([performance.now(), dir, new URL(url).port, what]);
  };
  // the browser calls a join waits on, for the trace
  const timed = (owner, name, label) => {
    const f = owner && owner[name];
    if (typeof f !== 'function') return;
    owner[name] = function (...args) {
      const t = performance.now();
      const out = f.apply(this, args);
      const end = () => jt.ws.push([t, 'call', performance.now() - t, label]);
      if (out && typeof out.then === 'function') out.then(end, end); else end();
      return out;
    };
  };
  timed(navigator.mediaDevices, 'getUserMedia', 'getUserMedia');
  timed(navigator.mediaDevices, 'enumerateDevices', 'enumerateDevices');
  timed(window.AudioWorklet && AudioWorklet.prototype, 'addModule', 'audioWorklet.addModule');
  timed(window.AudioContext && AudioContext.prototype, 'resume', 'AudioContext.resume');
  timed(PC.prototype, 'createOffer', 'createOffer');
  timed(PC.prototype, 'createAnswer', 'createAnswer');
  timed(PC.prototype, 'setLocalDescription', 'setLocalDescription');
  timed(PC.prototype, 'setRemoteDescription', 'setRemoteDescription');
  timed(WebAssembly, 'compile', 'WebAssembly.compile');
  timed(WebAssembly, 'instantiate', 'WebAssembly.instantiate');
  const WS = window.WebSocket;
  window.WebSocket = class extends WS {
    constructor(...args) {
      super(...args);
      jt.ws.push([performance.now(), 'open', new URL(this.url).port, 'socket']);
      this.addEventListener('message', (e) => note('in', this.url, e.data));
    }
    send(data) { note('out', this.url, data); return super.send(data); }
  };
})();
`;

// The anchor's join, run by its button: the bare mediasoup-client steps, its
// device kept loaded while the router's capabilities stay the same.
const ANCHOR = `
window.__anchor = { next: null, done: null, error: null, device: null, caps: '' };
window.__anchorJoin = async () => {
  const a = window.__anchor;
  const { url, token, producerId } = a.next;
  const ws = new WebSocket(url);
  await new Promise((ok, no) => { ws.onopen = ok; ws.onerror = () => no(new Error('socket error')); });
  const pending = new Map();
  let next = 1;
  ws.onmessage = (e) => {
    const f = JSON.parse(e.data);
    if (typeof f.id !== 'number') return;
    const p = pending.get(f.id); pending.delete(f.id);
    if (f.ok === true) p.ok(f.data); else p.no(new Error(f.error && f.error.message));
  };
  const request = (method, data = {}) => new Promise((ok, no) => { const id = next++; pending.set(id, { ok, no }); ws.send(JSON.stringify({ id, method, data })); });
  const j = await request('join', { token, resume: false });
  const caps = JSON.stringify(j.rtpCapabilities);
  if (!a.device || caps !== a.caps) {
    a.device = new __ms.Device();
    await a.device.load({ routerRtpCapabilities: j.rtpCapabilities });
    a.caps = caps;
  }
  const device = a.device;
  await request('registerRtpCapabilities', { rtpCapabilities: device.rtpCapabilities });
  const wire = (t) => t.on('connect', ({ dtlsParameters }, ok, no) => request('connectTransport', { transportId: t.id, dtlsParameters }).then(() => ok(), no));
  const send = device.createSendTransport(j.sendTransport);
  wire(send);
  send.on('produce', ({ kind, rtpParameters, appData }, ok, no) =>
    request('produce', { transportId: send.id, kind, rtpParameters, appData: appData || {} }).then((x) => ok({ id: x.producerId }), no));
  const recv = device.createRecvTransport(j.recvTransport);
  wire(recv);
  const mic = (async () => {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    await send.produce({ track: stream.getAudioTracks()[0] });
    return stream;
  })();
  const voice = (async () => {
    const c = await request('consume', { transportId: recv.id, producerId, rtpCapabilities: device.rtpCapabilities });
    const consumer = await recv.consume({ id: c.consumerId, producerId: c.producerId, kind: c.kind, rtpParameters: c.rtpParameters });
    await request('resumeConsumer', { consumerId: c.consumerId });
    const audio = new Audio();
    audio.srcObject = new MediaStream([consumer.track]);
    audio.play().catch(() => {});
  })();
  const [stream] = await Promise.all([mic, voice]);
  a.leave = async () => {
    await request('leave').catch(() => {});
    for (const t of stream.getTracks()) t.stop();
    send.close();
    recv.close();
    ws.close();
  };
};
const b = document.createElement('button');
b.id = 'join';
b.textContent = 'join';
b.onclick = () => {
  window.__anchor.done = null;
  window.__anchor.error = null;
  window.__anchorJoin().then(() => { window.__anchor.done = performance.now(); }, (e) => { window.__anchor.error = String(e); });
};
document.body.appendChild(b);
`;

const site = mkdtempSync(path.join(tmpdir(), 'tolva-join-bench-'));
cpSync(process.env.JOIN_DIST ?? DIST, site, { recursive: true });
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
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/** A signed-in page of the built front end on the server. */
async function openPage(user, stopwatch) {
  const session = double.control.signIn({ user });
  const context = await browser.newContext();
  if (stopwatch) await context.addInitScript(STOPWATCH);
  const page = await context.newPage();
  await seedStorage(page, { token: session.token, refreshToken: session.refreshToken, userId: session.userId, nickname: session.nickname });
  await page.goto(`${API_ORIGIN}/servers/${server.id}`);
  await page.locator('[data-channel-row]').first().waitFor({ timeout: 30000 });
  return { page, session };
}

const status = (page) => page.evaluate(() => document.querySelector('[data-voice-status]')?.getAttribute('data-voice-status') ?? 'idle');

/** Click to the second peer connection made after it reaching "connected", with the socket traffic. */
async function stopwatchResult(page, what) {
  return waitFor(
    () =>
      page.evaluate(() => {
        const jt = window.__jt;
        if (jt.click === null) return null;
        const done = jt.pcs.filter((p) => p.made >= jt.click && p.connected !== null).map((p) => p.connected);
        if (done.length < 2) return null;
        done.sort((a, b) => a - b);
        return { ms: done[1] - jt.click, pcs: jt.pcs.length, ws: jt.ws.filter((w) => w[0] >= jt.click).map(([t, ...rest]) => [Math.round((t - jt.click) * 10) / 10, ...rest]) };
      }),
    { what, timeout: 30000, interval: 20 },
  );
}

async function pageJoin(p) {
  await p.page.evaluate(() => window.__jtReset());
  await p.page.locator(`[data-channel-row="${lounge.id}"]`).click();
  const r = await stopwatchResult(p.page, 'the page connected');
  // the page's own seat time: the hub's seat.take
  const ask = r.ws.find((w) => w[1] === 'out' && /^seat\.take #/.test(String(w[3])));
  const seat = ask && r.ws.find((w) => w[1] === 'in' && w[2] === ask[2] && w[3] === `answer ${ask[3].split('#')[1]}`);
  await waitFor(async () => (await status(p.page)) === 'connected', { what: 'the page seated', timeout: 30000 });
  await p.page.locator('[data-voice-disconnect]').click();
  await waitFor(async () => (await status(p.page)) === 'idle', { what: 'left', timeout: 15000 });
  return { ...r, seat: seat ? seat[0] : null };
}

// The other person in the room, talking.
const talker = await openPage('bob', false);
await talker.page.locator(`[data-channel-row="${lounge.id}"]`).click();
await waitFor(async () => (await status(talker.page)) === 'connected', { what: 'bob connected', timeout: 30000 });
const producerOfBob = async () => {
  const room = (await node.control('state')).rooms.find((r) => r.id === lounge.id);
  return room?.peers.find((x) => x.user === talker.session.userId)?.producers[0]?.id ?? null;
};
await waitFor(producerOfBob, { what: "bob's microphone on the node" });

// The bare client's page (same browser, a blank page of the double).
const bareContext = await browser.newContext();
await bareContext.addInitScript(STOPWATCH);
const bare = await bareContext.newPage();
await bare.goto(`${double.url}/__test/page`);
await bare.addScriptTag({ content: await bundleMediasoupClient() });
await bare.addScriptTag({ content: ANCHOR });

let bareN = 0;
async function bareJoin() {
  const user = `bare-${++bareN}`;
  const token = signPass(double.world.voice.secret, { kind: 'seat', room: lounge.id, user, name: user, node: node.name });
  const producerId = await producerOfBob();
  await bare.evaluate(([url, token, producerId]) => {
    window.__jtReset();
    window.__anchor.next = { url, token, producerId };
  }, [node.url, token, producerId]);
  await bare.locator('#join').click();
  const r = await stopwatchResult(bare, 'the anchor connected');
  await waitFor(() => bare.evaluate(() => window.__anchor.done !== null || window.__anchor.error), { what: 'the anchor joined', timeout: 30000 });
  const error = await bare.evaluate(() => window.__anchor.error);
  if (error) throw new Error(`anchor: ${error}`);
  await bare.evaluate(() => window.__anchor.leave());
  return r;
}

const alice = await openPage('alice', true);
// one unmeasured round each: the first join stores the router's capabilities and loads the devices
await pageJoin(alice);
await bareJoin();

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
};
const f1 = (x) => (x === null ? '   -' : x.toFixed(1).padStart(6));

console.log(`join on loopback, click → send and receive peer connections connected; ${ROUNDS} rounds page/anchor alternating (one warm-up round not counted)`);
console.log('round   page ms  anchor ms  ratio   page seat ms   loadavg');
const rows = [];
for (let i = 0; i < ROUNDS; i++) {
  const load = loadavg();
  const a = await pageJoin(alice);
  const b = await bareJoin();
  rows.push({ a, b, load });
  console.log(`${String(i + 1).padStart(5)}  ${f1(a.ms)}   ${f1(b.ms)}   ${(a.ms / b.ms).toFixed(2)}   ${f1(a.seat)}          ${load}`);
}
const pageMs = rows.map((r) => r.a.ms);
const anchorMs = rows.map((r) => r.b.ms);
const ratios = rows.map((r) => r.a.ms / r.b.ms);
const ratio = pct(pageMs, 50) / pct(anchorMs, 50);
console.log(`page   p50 ${pct(pageMs, 50).toFixed(1)} ms  p95 ${pct(pageMs, 95).toFixed(1)} ms`);
console.log(`anchor p50 ${pct(anchorMs, 50).toFixed(1)} ms  p95 ${pct(anchorMs, 95).toFixed(1)} ms`);
console.log(`p50 page / p50 anchor = ${ratio.toFixed(2)} (goal ≤ 1.15); median of the rounds' ratios ${pct(ratios, 50).toFixed(2)}; loadavg from ${rows[0].load} to ${loadavg()}`);
if (TRACE) {
  const mid = rows.find((r) => r.a.ms === pct(pageMs, 50)) ?? rows[0];
  for (const [name, r] of [['page', mid.a], ['anchor', mid.b]]) {
    console.log(`${name} signalling (ms after the click; port; message):`);
    for (const w of r.ws) console.log(`  ${String(w[0]).padStart(7)} ${w[1].padEnd(4)} ${w[1] === 'call' ? `${w[2].toFixed(1)} ms` : w[2]} ${w[3]}`);
    console.log(`  ${String(Math.round(r.ms * 10) / 10).padStart(7)} both peer connections connected`);
  }
}
console.log(JSON.stringify({ rounds: ROUNDS, pageP50: pct(pageMs, 50), anchorP50: pct(anchorMs, 50), ratio, roundRatios: ratios.map((x) => Math.round(x * 100) / 100), loads: rows.map((r) => r.load) }));

await browser.close();
await stopVoiceNodes([node]);
await double.close();
rmSync(site, { recursive: true, force: true });
