// Voice nodes for a test file: each a tests/voice-node process on 127.0.0.1 with
// its own media worker, signed passes checked with the service double's
// secret, and its seat and source changes reported to the double. The double
// is pointed at them, so `seat.take` hands out seats naming them.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { once } from 'node:events';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { ROOT } from './chromium.mjs';

const CLI = path.join(ROOT, 'tests/voice-node/cli.mjs');

/**
 * Starts one node per entry ({ name, region, grace?, identifyMs? }) and points
 * the double at them (their STUN responders are the regions' ping targets).
 * Each answers { name, region, url, stunPort, pid, workerPid, control(name, args),
 * stop() }; `stopVoiceNodes` stops them all.
 */
export async function startVoiceNodes(double, wanted = [{ name: 'node-a', region: 'helsinki' }]) {
  const { secret } = double.control.voiceNodes({});
  const nodes = await Promise.all(wanted.map((w) => startOne(double, secret, w)));
  double.control.voiceNodes({ nodes: nodes.map((n) => ({ name: n.name, endpoint: n.url, region: n.region, pingHost: '127.0.0.1', pingPort: n.stunPort, control: n.controlUrl })) });
  return nodes;
}

async function startOne(double, secret, want) {
  const args = [CLI, '--secret', secret, '--name', want.name, '--region', want.region ?? 'test', '--service', double.url];
  if (want.grace) args.push('--grace', String(want.grace));
  if (want.identifyMs) args.push('--identify-ms', String(want.identifyMs));
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-4000);
  });
  const lines = createInterface({ input: child.stdout });
  const first = await Promise.race([
    once(lines, 'line').then(([l]) => l),
    once(child, 'exit').then(([code]) => {
      throw new Error(`voice node ${want.name} exited (${code}): ${stderr}`);
    }),
    new Promise((_, reject) => setTimeout(() => reject(new Error(`voice node ${want.name} did not start: ${stderr}`)), 20000).unref()),
  ]);
  const info = JSON.parse(first);
  return {
    ...info,
    child,
    stderr: () => stderr,
    async control(name, body = {}) {
      const res = await fetch(`${info.controlUrl}/${name}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      const out = await res.json();
      if (!res.ok) throw new Error(`voice node control ${name}: ${out.error}`);
      return out;
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = once(child, 'exit');
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await gone;
      clearTimeout(t);
    },
  };
}

export async function stopVoiceNodes(nodes) {
  await Promise.all((nodes ?? []).map((n) => n.stop()));
}

/**
 * Writes a mono 48 kHz 16-bit WAV of a steady tone (default 440 Hz at half
 * scale, about -9 dBov): with Chromium's `--use-file-for-fake-audio-capture`
 * it is a microphone that the node's level observer hears as speaking (the
 * default fake microphone's short beeps average below speech level).
 */
export function writeToneWav(file, { seconds = 2, hz = 440, amplitude = 0.5 } = {}) {
  const rate = 48000;
  const n = rate * seconds;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20); // PCM
  buf.writeUInt16LE(1, 22); // mono
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(Math.sin((2 * Math.PI * hz * i) / rate) * amplitude * 32767), 44 + i * 2);
  writeFileSync(file, buf);
  return file;
}

/** mediasoup-client from the front end's dependencies, bundled for a blank page. */
export async function bundleMediasoupClient() {
  const esbuild = createRequire(path.join(ROOT, 'frontend/package.json'))('esbuild');
  const out = await esbuild.build({
    stdin: { contents: "export { Device } from 'mediasoup-client';", resolveDir: path.join(ROOT, 'frontend'), loader: 'js' },
    bundle: true, format: 'iife', globalName: '__ms', target: 'es2021', write: false, logLevel: 'silent',
  });
  return out.outputFiles[0].text;
}

/**
 * A bare voice client for a blank page (after the bundle above): `__join(endpoint, pass)`
 * joins a node and answers { producers, handler }; then `__s` has mic(), consume(producerId),
 * inboundBytes(), transportStates(), request(method, data), the loaded `device`, the `send` transport and the notifications in `events`.
 */
export const VOICE_PAGE = `
window.__join = async (url, token) => {
  const ws = new WebSocket(url);
  await new Promise((ok, no) => { ws.onopen = ok; ws.onerror = () => no(new Error('socket error')); });
  const pending = new Map();
  let next = 1;
  const s = { events: [], consumers: [] };
  ws.onmessage = (e) => {
    const f = JSON.parse(e.data);
    if (typeof f.id !== 'number') return void s.events.push(f);
    const p = pending.get(f.id); pending.delete(f.id);
    if (f.ok === true) p.ok(f.data); else p.no(new Error(f.error && f.error.message));
  };
  const request = (method, data = {}) => new Promise((ok, no) => { const id = next++; pending.set(id, { ok, no }); ws.send(JSON.stringify({ id, method, data })); });
  const j = await request('join', { token, resume: false });
  const device = new __ms.Device();
  await device.load({ routerRtpCapabilities: j.rtpCapabilities });
  await request('registerRtpCapabilities', { rtpCapabilities: device.rtpCapabilities });
  const wire = (t) => t.on('connect', ({ dtlsParameters }, ok, no) => request('connectTransport', { transportId: t.id, dtlsParameters }).then(() => ok(), no));
  const send = device.createSendTransport(j.sendTransport);
  wire(send);
  send.on('produce', ({ kind, rtpParameters, appData }, ok, no) =>
    request('produce', { transportId: send.id, kind, rtpParameters, appData: appData || {} }).then((a) => ok({ id: a.producerId }), no));
  const recv = device.createRecvTransport(j.recvTransport);
  wire(recv);
  s.mic = async () => {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    return (await send.produce({ track: stream.getAudioTracks()[0] })).id;
  };
  s.consume = async (producerId) => {
    const c = await request('consume', { transportId: recv.id, producerId, rtpCapabilities: device.rtpCapabilities });
    const consumer = await recv.consume({ id: c.consumerId, producerId: c.producerId, kind: c.kind, rtpParameters: c.rtpParameters });
    await request('resumeConsumer', { consumerId: c.consumerId });
    s.consumers.push(consumer);
    const audio = new Audio();
    audio.srcObject = new MediaStream([consumer.track]);
    audio.play().catch(() => {});
    return consumer.id;
  };
  s.inboundBytes = async () => {
    let n = 0;
    for (const c of s.consumers) (await c.getStats()).forEach((r) => { if (r.type === 'inbound-rtp') n += r.bytesReceived; });
    return n;
  };
  s.transportStates = () => [send.connectionState, recv.connectionState];
  s.request = request;
  s.device = device;
  s.send = send;
  window.__s = s;
  return { producers: j.producers, handler: device.handlerName };
};
`;
