// Voice nodes for a spec: each a tests/voice-node process on 127.0.0.1 with
// its own media worker, signed passes checked with the service double's
// secret, and its seat and source changes reported to the double. The double
// is pointed at them, so `seat.take` hands out seats naming them.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { ROOT } from './chromium.mjs';

const CLI = path.join(ROOT, 'tests/voice-node/cli.mjs');

/**
 * Starts one node per spec ({ name, region, grace?, identifyMs? }) and points
 * the double at them. Each answers { name, region, url, pid, workerPid,
 * control(name, args), stop() }; `stopVoiceNodes` stops them all.
 */
export async function startVoiceNodes(double, specs = [{ name: 'node-a', region: 'helsinki' }]) {
  const { secret } = double.control.voiceNodes({});
  const nodes = await Promise.all(specs.map((s) => startOne(double, secret, s)));
  double.control.voiceNodes({ nodes: nodes.map((n) => ({ name: n.name, endpoint: n.url, region: n.region })) });
  return nodes;
}

async function startOne(double, secret, spec) {
  const args = [CLI, '--secret', secret, '--name', spec.name, '--region', spec.region ?? 'test', '--service', double.url];
  if (spec.grace) args.push('--grace', String(spec.grace));
  if (spec.identifyMs) args.push('--identify-ms', String(spec.identifyMs));
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-4000);
  });
  const lines = createInterface({ input: child.stdout });
  const first = await Promise.race([
    once(lines, 'line').then(([l]) => l),
    once(child, 'exit').then(([code]) => {
      throw new Error(`voice node ${spec.name} exited (${code}): ${stderr}`);
    }),
    new Promise((_, reject) => setTimeout(() => reject(new Error(`voice node ${spec.name} did not start: ${stderr}`)), 20000).unref()),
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
