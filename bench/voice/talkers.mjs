// Talkers for voice benches: people seated in a room of the test voice node
// whose microphones are plain RTP producers fed from this process. Each talker
// joins over the node's own protocol (a signed seat pass), opens a plain
// transport and produces Opus with the audio-level header extension; one
// timer sends every talker's next 20 ms packet from its own socket (comedia
// locks onto the first source it hears). The packets are a spoken phrase
// encoded once with ffmpeg, looped, so every talker costs a listener the same
// as a real one (decode, mix, speaking indicator) and the sender almost nothing.
import { spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const ROOT = path.resolve(import.meta.dirname, '../..');
const WebSocket = createRequire(path.join(ROOT, 'tests/voice-node/package.json'))('ws');

const PT = 100;
const LEVEL_EXT_ID = 1;
const FRAME_MS = 20;
const SAMPLES = 960;

/** The Opus packets of an Ogg Opus file (header and tags packets left out). */
export function oggOpusPackets(buf) {
  const packets = [];
  let partial = [];
  for (let at = 0; at + 27 <= buf.length; ) {
    if (buf.toString('latin1', at, at + 4) !== 'OggS') throw new Error(`no Ogg page at ${at}`);
    const segments = buf[at + 26];
    const lacing = buf.subarray(at + 27, at + 27 + segments);
    let body = at + 27 + segments;
    for (const len of lacing) {
      partial.push(buf.subarray(body, body + len));
      body += len;
      if (len < 255) {
        packets.push(Buffer.concat(partial));
        partial = [];
      }
    }
    at = body;
  }
  return packets.filter((p) => !p.subarray(0, 8).toString('latin1').startsWith('Opus'));
}

/** Mono Opus at 20 ms frames of a wav file (made with ffmpeg). */
export function encodeOpus(wav, ogg) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-i', wav, '-ac', '1', '-ar', '48000', '-c:a', 'libopus', '-b:a', '32k', '-application', 'voip', '-frame_duration', String(FRAME_MS), ogg], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg could not encode ${wav}: ${r.stderr}`);
  return oggOpusPackets(readFileSync(ogg));
}

async function link(url) {
  const ws = new WebSocket(url);
  await once(ws, 'open');
  const pending = new Map();
  let next = 1;
  ws.on('message', (raw) => {
    const f = JSON.parse(String(raw));
    const p = typeof f.id === 'number' && pending.get(f.id);
    if (!p) return;
    pending.delete(f.id);
    if (f.ok === true) p.ok(f.data);
    else p.no(new Error(`${p.method}: ${f.error?.message}`));
  });
  const request = (method, data = {}) =>
    new Promise((ok, no) => {
      const id = next++;
      pending.set(id, { ok, no, method });
      ws.send(JSON.stringify({ id, method, data }));
    });
  return { ws, request };
}

/**
 * Seats `users` (ids known to the double) in `channel` on `node` as talkers;
 * answers { producerIds, stop() }.
 */
export async function startTalkers({ double, node, channel, users, packets }) {
  const talkers = [];
  try {
    for (const [i, user] of users.entries()) {
      const { token } = double.control.voicePass({ user, channel, node: node.name });
      double.control.voiceSeat({ user, channel });
      const l = await link(node.url);
      await l.request('join', { token, resume: false });
      const t = await l.request('createPlainTransport', {});
      await l.request('connectPlainTransport', { transportId: t.id });
      const ssrc = 0x10000000 + i * 7919;
      const { producerId } = await l.request('produce', {
        transportId: t.id,
        kind: 'audio',
        appData: {},
        rtpParameters: {
          codecs: [{ mimeType: 'audio/opus', payloadType: PT, clockRate: 48000, channels: 2, parameters: { useinbandfec: 1 }, rtcpFeedback: [] }],
          headerExtensions: [{ uri: 'urn:ietf:params:rtp-hdrext:ssrc-audio-level', id: LEVEL_EXT_ID, encrypt: false, parameters: {} }],
          encodings: [{ ssrc }],
          rtcp: { cname: `talker-${i}`, reducedSize: true, mux: true },
        },
      });
      const socket = dgram.createSocket('udp4');
      await new Promise((r) => socket.bind(0, '127.0.0.1', r));
      // each talker starts at another point of the phrase
      talkers.push({ l, socket, port: t.port, ssrc, producerId, seq: i * 1000, ts: i * 123456, at: (i * 37) % packets.length });
    }
  } catch (err) {
    for (const t of talkers) (t.l.ws.terminate(), t.socket.close());
    throw err;
  }
  const started = performance.now();
  let sent = 0;
  const tick = () => {
    const due = Math.floor((performance.now() - started) / FRAME_MS);
    for (; sent <= due; sent++) {
      for (const t of talkers) {
        const payload = packets[t.at];
        t.at = (t.at + 1) % packets.length;
        const head = Buffer.alloc(16);
        head[0] = 0x90; // version 2, extension
        head[1] = PT;
        head.writeUInt16BE(t.seq & 0xffff, 2);
        head.writeUInt32BE(t.ts >>> 0, 4);
        head.writeUInt32BE(t.ssrc, 8);
        head.writeUInt16BE(0xbede, 12); // one-byte header extensions, one word
        head.writeUInt16BE(1, 14);
        const ext = Buffer.from([(LEVEL_EXT_ID << 4) | 0, 0x80 | 30, 0, 0]); // voice, -30 dBov
        t.socket.send(Buffer.concat([head, ext, payload]), t.port, '127.0.0.1');
        t.seq++;
        t.ts += SAMPLES;
      }
    }
  };
  const timer = setInterval(tick, FRAME_MS / 2);
  return {
    producerIds: talkers.map((t) => t.producerId),
    async stop() {
      clearInterval(timer);
      for (const t of talkers) {
        await t.l.request('leave').catch(() => {});
        t.l.ws.close();
        t.socket.close();
      }
    },
  };
}
