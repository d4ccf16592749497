// A voice node for tests and for the local stack: the node's side of the
// voice link (one WebSocket per client, JSON requests, answers and
// notifications) over a real mediasoup Router per room, on 127.0.0.1 only.
// mediasoup's own ICE, DTLS and RTP parameter objects pass through unchanged.
//
// Rooms are keyed by the room id of the pass (a voice channel). A user holds
// one seat per node: a second connection of the same user displaces the first
// (close 4003). A link that drops without `leave` keeps its peer (and its media)
// for a grace period so that `join {resume: true}` can pick it up again.
//
// Tests steer a node through `node.control.<name>(args)` or, from another
// process, `POST /__control/<name>` with a JSON body on the same port.
import dgram from 'node:dgram';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { signPass, verifyPass } from './token.mjs';

export { signPass, verifyPass };

/** Close codes of the link. */
export const CLOSE = Object.freeze({ identifyTimeout: 4000, replaced: 4003, normal: 1000 });

/** The router's codecs: Opus for voice; VP8, VP9 and H.264 (constrained baseline, main, high) for video. */
export const MEDIA_CODECS = [
  { kind: 'audio', mimeType: 'audio/opus', clockRate: 48000, channels: 2 },
  { kind: 'video', mimeType: 'video/VP8', clockRate: 90000, parameters: { 'x-google-start-bitrate': 1000 } },
  { kind: 'video', mimeType: 'video/VP9', clockRate: 90000, parameters: { 'profile-id': 0 } },
  { kind: 'video', mimeType: 'video/H264', clockRate: 90000, parameters: { 'packetization-mode': 1, 'profile-level-id': '42e01f', 'level-asymmetry-allowed': 1 } },
  { kind: 'video', mimeType: 'video/H264', clockRate: 90000, parameters: { 'packetization-mode': 1, 'profile-level-id': '4d001f', 'level-asymmetry-allowed': 1 } },
  { kind: 'video', mimeType: 'video/H264', clockRate: 90000, parameters: { 'packetization-mode': 1, 'profile-level-id': '640032', 'level-asymmetry-allowed': 1 } },
];

const HERE = import.meta.dirname;
const DEFAULT_WORKER = path.join(HERE, 'node_modules/mediasoup/worker/out/Release/mediasoup-worker');

class LinkError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}
const fail = (status, message) => {
  throw new LinkError(status, message);
};

/** Reads a process's CPU time (user + system, ms) from /proc; null when it is gone. */
export function processCpuMs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const ticks = Number(fields[11]) + Number(fields[12]); // utime, stime
    return (ticks * 1000) / 100; // USER_HZ is 100 on Linux
  } catch {
    return null;
  }
}

const STUN_COOKIE = 0x2112a442;

/**
 * A STUN Binding success answer (XOR-MAPPED-ADDRESS, IPv4) to a Binding
 * request, or null for anything else. Region pings measure the round trip.
 */
export function stunAnswer(msg, address, port) {
  if (msg.length < 20 || msg.readUInt16BE(0) !== 0x0001 || msg.readUInt32BE(4) !== STUN_COOKIE) return null;
  if (msg.readUInt16BE(2) !== msg.length - 20) return null;
  const ip = address.split('.').map(Number);
  if (ip.length !== 4 || ip.some((n) => !(n >= 0 && n <= 255))) return null;
  const out = Buffer.alloc(32);
  out.writeUInt16BE(0x0101, 0);
  out.writeUInt16BE(12, 2);
  out.writeUInt32BE(STUN_COOKIE, 4);
  msg.copy(out, 8, 8, 20);
  out.writeUInt16BE(0x0020, 20); // XOR-MAPPED-ADDRESS
  out.writeUInt16BE(8, 22);
  out.writeUInt8(0x01, 25); // IPv4
  out.writeUInt16BE(port ^ (STUN_COOKIE >>> 16), 26);
  out.writeUInt32BE((((ip[0] << 24) | (ip[1] << 16) | (ip[2] << 8) | ip[3]) ^ STUN_COOKIE) >>> 0, 28);
  return out;
}

/** H.264 profile names of a profile-level-id, as the decode query reports them. */
function h264Profile(id) {
  if (typeof id !== 'string' || id.length !== 6) return null;
  const idc = id.slice(0, 2).toLowerCase();
  const flags = parseInt(id.slice(2, 4), 16);
  if (idc === '42') return flags & 0x40 ? 'constrained-baseline' : 'baseline';
  if (idc === '4d') return 'main';
  if (idc === '64') return 'high';
  return null;
}

const sourceOf = (appData) => (appData && typeof appData.type === 'string' ? appData.type : 'mic');
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const str = (v, what) => (typeof v === 'string' && v !== '' ? v : fail(400, `${what} is needed`));

/**
 * @param {{ secret: string, port?: number, stunPort?: number, name?: string, region?: string, workerBin?: string,
 *   rtcMinPort?: number, rtcMaxPort?: number, resumeGraceMs?: number, identifyTimeoutMs?: number, speakingDbov?: number,
 *   logLevel?: 'debug' | 'warn' | 'error' | 'none', report?: (event: object) => void }} opts
 */
export async function startVoiceNode(opts) {
  if (!opts?.secret) throw new Error('the voice node needs the secret its passes are signed with');
  const workerBin = opts.workerBin ?? process.env.MEDIASOUP_WORKER_BIN ?? DEFAULT_WORKER;
  process.env.MEDIASOUP_WORKER_BIN = workerBin;
  const mediasoup = await import('mediasoup');
  let worker;
  try {
    worker = await mediasoup.createWorker({
      logLevel: opts.logLevel ?? 'error',
      rtcMinPort: opts.rtcMinPort ?? 40000,
      rtcMaxPort: opts.rtcMaxPort ?? 49999,
    });
  } catch (err) {
    throw new Error(`the media worker did not start (${workerBin}): ${err.message}; build it with scripts/lib/voice-node`);
  }

  const name = opts.name ?? 'node-a';
  const region = opts.region ?? 'test';
  const graceMs = opts.resumeGraceMs ?? 15_000;
  const identifyMs = opts.identifyTimeoutMs ?? 10_000;
  const speakingDbov = opts.speakingDbov ?? -60;
  const report = (event) => {
    try {
      opts.report?.({ node: name, ...event });
    } catch {
      // the service's hook is not ours to break
    }
  };

  /** room id → Promise<room>, and the rooms once made (for the synchronous lookups) */
  const rooms = new Map();
  const settled = new Map();
  const settledRooms = () => [...settled.values()];
  const links = new Set();
  const scripted = { delays: [], failures: [], keyless: 0, capsDrift: 0 };
  const seen = { joins: 0, refused: [], methods: [] };

  // ---------------------------------------------------------------------------
  // Frames

  function send(link, frame) {
    if (link && link.ws.readyState === link.ws.OPEN) link.ws.send(JSON.stringify(frame));
  }
  function notify(member, event, data) {
    if (member?.link) send(member.link, { event, data });
  }
  function toSeats(room, event, data, except) {
    for (const p of room.peers.values()) if (p !== except) notify(p, event, data);
  }

  // ---------------------------------------------------------------------------
  // Rooms and members

  async function roomFor(id) {
    let pending = rooms.get(id);
    if (!pending) {
      pending = (async () => {
        const router = await worker.createRouter({ mediaCodecs: MEDIA_CODECS });
        const observer = await router.createAudioLevelObserver({ maxEntries: 16, threshold: speakingDbov, interval: 400 });
        const room = { id, router, observer, peers: new Map(), lurkers: new Map(), entering: 0 };
        observer.on('volumes', (volumes) => {
          const loud = new Set(volumes.map((v) => v.producer.appData.peerId));
          for (const p of room.peers.values()) setLevel(p, loud.has(p.user) ? 1 : 0);
        });
        observer.on('silence', () => {
          for (const p of room.peers.values()) setLevel(p, 0);
        });
        settled.set(id, room);
        return room;
      })();
      rooms.set(id, pending);
      pending.catch(() => rooms.delete(id));
    }
    return pending;
  }

  function dropRoomIfEmpty(room) {
    if (room.peers.size || room.lurkers.size || room.entering > 0 || room.router.closed) return;
    if (settled.get(room.id) === room) {
      rooms.delete(room.id);
      settled.delete(room.id);
    }
    room.router.close();
  }

  /** Every producer of the room that `member` may see. */
  function visibleProducers(room, member) {
    const out = [];
    for (const p of room.peers.values()) {
      for (const producer of p.producers.values()) if (mayConsume(member, p, producer)) out.push(describe(p, producer));
    }
    return out;
  }

  /** Lurkers see only the screen and screen audio of the sharers they hold a pass for. */
  function mayConsume(member, owner, producer) {
    if (member.kind === 'seat') return true;
    const source = sourceOf(producer.appData.declared);
    return member.sharers.has(owner.user) && (source === 'screen' || source === 'screenAudio');
  }

  const describe = (owner, producer) => ({
    producerId: producer.id,
    peerId: owner.user,
    kind: producer.kind,
    appData: JSON.stringify(producer.appData.declared ?? {}),
  });

  const transportInfo = (t) => t && { id: t.id, iceParameters: t.iceParameters, iceCandidates: t.iceCandidates, dtlsParameters: t.dtlsParameters };

  const watchingOf = (member) => [...member.watching.keys()];

  function roomAnswer(room, member, resumed) {
    const sendSide = member.transports.get(member.sendTransportId);
    const recv = member.transports.get(member.recvTransportId);
    const answer = {
      peers: [...room.peers.values()].filter((p) => p !== member).map((p) => ({ peerId: p.user, name: p.name, muted: p.muted, deafened: p.deafened, watching: watchingOf(p) })),
      lurkers: [...room.lurkers.values()].filter((l) => l !== member).map((l) => ({ peerId: l.user, name: l.name, avatar: l.avatar ?? null, watching: watchingOf(l) })),
      producers: visibleProducers(room, member),
      rtpCapabilities: room.router.rtpCapabilities,
      recvTransport: transportInfo(recv),
      resumed,
    };
    if (sendSide) answer.sendTransport = transportInfo(sendSide);
    return answer;
  }

  async function webRtcTransport(room, member, role) {
    const t = await room.router.createWebRtcTransport({
      listenIps: [{ ip: '127.0.0.1' }],
      enableUdp: true,
      enableTcp: true,
      preferUdp: true,
      appData: { role },
    });
    member.transports.set(t.id, t);
    return t;
  }

  async function newMember(room, pass, link) {
    const member = {
      kind: pass.kind,
      user: pass.user,
      // which taking of the seat the service issued this pass for
      take: pass.take,
      name: typeof pass.name === 'string' ? pass.name : '',
      avatar: pass.avatar ?? null,
      room,
      link,
      muted: false,
      deafened: false,
      transports: new Map(),
      producers: new Map(),
      consumers: new Map(),
      watching: new Map(), // owner id → number of screen consumers
      rtpCapabilities: null,
      hwMimes: null,
      clientFlags: 0,
      levelFlag: 0,
      sentFlags: 0,
      sharers: new Set(pass.kind === 'lurk' ? [pass.sharer] : []),
      graceTimer: null,
      gone: false,
    };
    if (pass.kind === 'seat') member.sendTransportId = (await webRtcTransport(room, member, 'send')).id;
    member.recvTransportId = (await webRtcTransport(room, member, 'recv')).id;
    return member;
  }

  /** Closes everything a member holds; `peerLeft` goes out when `announce`. */
  function teardown(member, { announce = true } = {}) {
    if (member.gone) return;
    member.gone = true;
    clearTimeout(member.graceTimer);
    const room = member.room;
    for (const producer of [...member.producers.values()]) closeProducer(member, producer);
    for (const consumer of [...member.consumers.values()]) closeConsumer(member, consumer);
    for (const t of member.transports.values()) t.close();
    member.transports.clear();
    if (member.kind === 'seat') {
      if (room.peers.get(member.user) === member) room.peers.delete(member.user);
      if (announce) {
        toSeats(room, 'peerLeft', { peerId: member.user });
        for (const l of room.lurkers.values()) if (l.sharers.has(member.user)) notify(l, 'peerLeft', { peerId: member.user });
      }
      if (announce) report({ type: 'left', room: room.id, user: member.user, take: member.take });
    } else if (room.lurkers.get(member.user) === member) {
      room.lurkers.delete(member.user);
    }
    if (member.link?.member === member) member.link.member = null;
    member.link = null;
    dropRoomIfEmpty(room);
  }

  // ---------------------------------------------------------------------------
  // Producers, consumers, watching and speaking

  function closeProducer(owner, producer) {
    if (!owner.producers.delete(producer.id)) return;
    producer.close();
    const room = owner.room;
    const data = { peerId: owner.user, producerId: producer.id };
    toSeats(room, 'producerClosed', data, owner);
    for (const l of room.lurkers.values()) if (mayConsume(l, owner, producer)) notify(l, 'producerClosed', data);
    const source = sourceOf(producer.appData.declared);
    if ((source === 'screen' || source === 'camera') && ![...owner.producers.values()].some((p) => sourceOf(p.appData.declared) === source)) {
      report({ type: 'source', room: room.id, user: owner.user, source, on: false });
    }
    if (source === 'mic') setLevel(owner, 0);
  }

  function closeConsumer(member, consumer) {
    if (!member.consumers.delete(consumer.id)) return;
    consumer.close();
    if (consumer.appData.screenOf) unwatch(member, consumer.appData.screenOf);
  }

  function watchingEvent(member, ownerId, on) {
    return { peerId: member.user, ownerId, on, lurk: member.kind === 'lurk', name: member.name, avatar: member.avatar ?? null };
  }

  function watch(member, ownerId) {
    const n = member.watching.get(ownerId) ?? 0;
    member.watching.set(ownerId, n + 1);
    if (n === 0) toSeats(member.room, 'watching', watchingEvent(member, ownerId, true), member);
    tellAudience(member.room, ownerId);
  }

  function unwatch(member, ownerId) {
    const n = member.watching.get(ownerId) ?? 0;
    if (n <= 1) member.watching.delete(ownerId);
    else member.watching.set(ownerId, n - 1);
    if (n === 1) toSeats(member.room, 'watching', watchingEvent(member, ownerId, false), member);
    tellAudience(member.room, ownerId);
    checkUnconstrained(member.room, ownerId);
  }

  function screenProducerOf(owner) {
    return [...owner.producers.values()].find((p) => p.kind === 'video' && sourceOf(p.appData.declared) === 'screen') ?? null;
  }

  /** The consumers watching `ownerId`'s share, across peers and lurkers. */
  function screenConsumers(room, ownerId) {
    const out = [];
    for (const m of [...room.peers.values(), ...room.lurkers.values()]) {
      for (const c of m.consumers.values()) if (c.appData.screenOf === ownerId && c.kind === 'video') out.push({ member: m, consumer: c });
    }
    return out;
  }

  function advisory(owner, kind, detail) {
    const producer = screenProducerOf(owner);
    notify(owner, 'advisory', {
      kind,
      roomId: owner.room.id,
      epoch: producer?.appData.declared?.shareEpoch ?? 0,
      role: 'sharer',
      atMs: Date.now(),
      detail,
    });
  }

  function tellAudience(room, ownerId) {
    const owner = room.peers.get(ownerId);
    if (!owner || owner.gone) return;
    const watchers = new Set();
    let midDemand = 0;
    let lowDemand = 0;
    for (const { member, consumer } of screenConsumers(room, ownerId)) {
      watchers.add(member.user);
      const layer = consumer.preferredLayers?.spatialLayer;
      if (layer === 1) midDemand++;
      else if (layer === 0) lowDemand++;
    }
    advisory(owner, 'audience', { watchers: watchers.size, midDemand, lowDemand });
  }

  /** A share held to constrained baseline for its watchers may lift it once all of them decode High. */
  function checkUnconstrained(room, ownerId) {
    const owner = room.peers.get(ownerId);
    const producer = owner && screenProducerOf(owner);
    const codec = producer?.rtpParameters.codecs[0];
    if (!codec || codec.mimeType.toLowerCase() !== 'video/h264' || h264Profile(codec.parameters?.['profile-level-id']) !== 'constrained-baseline') return;
    const d = decodable(room, owner);
    if (d.viewers > 0 && d.unknownViewers === 0 && d.h264ProfilesByAll?.includes('high')) advisory(owner, 'codec-unconstrained', { producerId: producer.id });
  }

  function effectiveFlags(p) {
    return p.muted ? 0 : p.clientFlags || p.levelFlag;
  }
  function announceFlags(p) {
    const flags = effectiveFlags(p);
    if (flags === p.sentFlags || p.gone) return;
    p.sentFlags = flags;
    toSeats(p.room, 'speaking', { peerId: p.user, flags }, p);
  }
  function setLevel(p, level) {
    if (p.levelFlag === level) return;
    p.levelFlag = level;
    announceFlags(p);
  }

  /** What the watchers (or, before anyone watches, everyone else in the room) can decode. */
  function decodable(room, asker) {
    const current = new Set(screenConsumers(room, asker.user).map((x) => x.member));
    const viewers = current.size
      ? [...current]
      : [...room.peers.values(), ...room.lurkers.values()].filter((m) => m !== asker && m.user !== asker.user);
    const known = viewers.filter((v) => v.rtpCapabilities);
    const mimesOf = (v) => new Set((v.rtpCapabilities.codecs ?? []).filter((c) => c.kind === 'video' && !/\/rtx$/i.test(c.mimeType)).map((c) => c.mimeType.toLowerCase()));
    const profilesOf = (v) => new Set((v.rtpCapabilities.codecs ?? []).filter((c) => /\/h264$/i.test(c.mimeType)).map((c) => h264Profile(c.parameters?.['profile-level-id'])).filter(Boolean));
    const intersect = (sets) => (sets.length ? [...sets[0]].filter((x) => sets.every((s) => s.has(x))) : []);
    const out = { viewers: viewers.length, unknownViewers: viewers.length - known.length, decodableByAll: intersect(known.map(mimesOf)) };
    const hw = known.filter((v) => Array.isArray(v.hwMimes));
    if (known.length && hw.length === known.length) out.hwDecodableByAll = intersect(hw.map((v) => new Set(v.hwMimes)));
    if (known.length) {
      const profiles = intersect(known.map(profilesOf)).filter((p) => p === 'high' || p === 'constrained-baseline');
      out.h264ProfilesByAll = profiles;
    }
    return out;
  }

  // ---------------------------------------------------------------------------
  // Methods

  const transportOf = (member, id) => member.transports.get(str(id, 'transportId')) ?? fail(404, 'no such transport');
  const consumerOf = (member, id) => member.consumers.get(str(id, 'consumerId')) ?? fail(404, 'no such consumer');

  async function enter(link, data, { moving = false } = {}) {
    let pass;
    try {
      pass = verifyPass(opts.secret, data.token, { node: name });
    } catch (err) {
      seen.refused.push({ at: Date.now(), why: err.message });
      if (seen.refused.length > 100) seen.refused.shift();
      fail(401, `pass refused: ${err.message}`);
    }
    if (moving && (pass.kind !== 'seat' || pass.user !== link.user)) fail(403, 'that pass is not for this link');
    let room = await roomFor(pass.room);
    // The room may have emptied and closed while this join waited for it.
    if (room.router.closed) room = await roomFor(pass.room);
    seen.joins++;
    room.entering++;
    try {
      return await enterRoom(link, data, pass, room, moving);
    } finally {
      room.entering--;
      dropRoomIfEmpty(room);
    }
  }

  async function enterRoom(link, data, pass, room, moving) {
    if (pass.kind === 'lurk') {
      const held = room.lurkers.get(pass.user);
      if (data.resume === true && held && !held.gone) {
        rebind(held, link);
        held.sharers.add(pass.sharer);
        return roomAnswer(room, held, true);
      }
      if (held) displace(held);
      const member = await newMember(room, pass, link);
      room.lurkers.set(pass.user, member);
      bind(member, link);
      return roomAnswer(room, member, false);
    }

    // A seat: one per user on this node.
    const held = room.peers.get(pass.user);
    if (data.resume === true && held && !held.gone && !moving) {
      for (const other of seatsOf(pass.user)) if (other !== held) displace(other);
      // the seat resumed is the one this pass was issued for
      if (pass.take !== undefined) held.take = pass.take;
      rebind(held, link);
      announceFlags(held);
      return roomAnswer(room, held, true);
    }
    for (const other of seatsOf(pass.user)) {
      if (moving && other === link.member) continue;
      displace(other, { announce: other.room !== room });
    }
    const lurk = room.lurkers.get(pass.user);
    if (lurk) displace(lurk);
    if (moving && link.member) teardown(link.member);
    const member = await newMember(room, pass, link);
    if (link.ws.readyState !== link.ws.OPEN) {
      teardown(member, { announce: false });
      fail(410, 'the link closed while joining');
    }
    room.peers.set(pass.user, member);
    bind(member, link);
    toSeats(room, 'peerJoined', { peerId: member.user, name: member.name, muted: false, deafened: false }, member);
    report({ type: 'joined', room: room.id, user: member.user });
    return roomAnswer(room, member, false);
  }

  function seatsOf(user) {
    const out = [];
    for (const room of settled.values()) {
      const p = room.peers.get(user);
      if (p) out.push(p);
    }
    return out;
  }

  function bind(member, link) {
    link.member = member;
    link.user = member.user;
    member.link = link;
  }

  function rebind(member, link) {
    clearTimeout(member.graceTimer);
    member.graceTimer = null;
    const old = member.link;
    if (old && old !== link) {
      old.member = null;
      old.ws.close(CLOSE.normal, 'resumed on another link');
    }
    bind(member, link);
  }

  /** Another connection of the same user took the seat: the old link is closed with 4003. */
  function displace(member, { announce = false } = {}) {
    const link = member.link;
    if (link) {
      link.member = null;
      link.displaced = true;
      link.ws.close(CLOSE.replaced, 'replaced');
    }
    teardown(member, { announce });
  }

  const methods = {
    join: (link, data) => {
      if (link.member || link.joining) fail(409, 'already joined');
      link.joining = true;
      return enter(link, data).finally(() => {
        link.joining = false;
      });
    },
    move: (link, data) => enter(link, data, { moving: true }),
    lurk: (link, data, member) => {
      if (member.kind !== 'lurk') fail(409, 'a seat cannot lurk');
      let pass;
      try {
        pass = verifyPass(opts.secret, data.token, { node: name });
      } catch (err) {
        fail(401, `pass refused: ${err.message}`);
      }
      if (pass.kind !== 'lurk' || pass.user !== member.user || pass.room !== member.room.id) fail(403, 'that pass is not for this link');
      member.sharers.add(pass.sharer);
      const owner = member.room.peers.get(pass.sharer);
      return { producers: owner ? [...owner.producers.values()].filter((p) => mayConsume(member, owner, p)).map((p) => describe(owner, p)) : [] };
    },
    leave: (link, data, member) => {
      link.left = true;
      teardown(member);
      return {};
    },
    setState: (link, data, member) => {
      const muted = data.muted === true;
      const deafened = data.deafened === true;
      if (member.kind !== 'seat' || (member.muted === muted && member.deafened === deafened)) return {};
      member.muted = muted;
      member.deafened = deafened;
      toSeats(member.room, 'peerState', { peerId: member.user, muted, deafened }, member);
      report({ type: 'state', room: member.room.id, user: member.user, muted, deafened });
      announceFlags(member);
      return {};
    },
    speaking: (link, data, member) => {
      const flags = Number(data.flags);
      member.clientFlags = Number.isFinite(flags) && flags > 0 ? Math.trunc(flags) : 0;
      announceFlags(member);
      return {};
    },
    connectTransport: async (link, data, member) => {
      if (!isObject(data.dtlsParameters)) fail(400, 'dtlsParameters are needed');
      await transportOf(member, data.transportId).connect({ dtlsParameters: data.dtlsParameters });
      return {};
    },
    closeTransport: (link, data, member) => {
      const t = transportOf(member, data.transportId);
      for (const p of [...member.producers.values()]) if (p.appData.transportId === t.id) closeProducer(member, p);
      for (const c of [...member.consumers.values()]) if (c.appData.transportId === t.id) closeConsumer(member, c);
      t.close();
      member.transports.delete(t.id);
      return {};
    },
    restartIce: async (link, data, member) => {
      const t = transportOf(member, data.transportId);
      if (typeof t.restartIce !== 'function') fail(400, 'not a WebRTC transport');
      return { iceParameters: await t.restartIce() };
    },
    createPlainTransport: async (link, data, member) => {
      if (member.kind !== 'seat') fail(403, 'lurkers do not send');
      const enableSrtp = data.enableSrtp === true;
      const t = await member.room.router.createPlainTransport({
        listenIp: { ip: '127.0.0.1' },
        rtcpMux: true,
        comedia: true,
        enableSrtp,
        srtpCryptoSuite: 'AES_CM_128_HMAC_SHA1_80',
        appData: { role: 'plain' },
      });
      member.transports.set(t.id, t);
      const answer = { id: t.id, ip: t.tuple.localIp, port: t.tuple.localPort };
      if (enableSrtp && scripted.keyless > 0) scripted.keyless--;
      else if (enableSrtp) answer.srtpParameters = t.srtpParameters;
      return answer;
    },
    connectPlainTransport: async (link, data, member) => {
      const t = transportOf(member, data.transportId);
      if (t.constructor.name !== 'PlainTransport') fail(400, 'not a plain transport');
      const srtp = data.srtpParameters;
      if (srtp !== undefined && (!isObject(srtp) || typeof srtp.keyBase64 !== 'string' || typeof srtp.cryptoSuite !== 'string')) fail(400, 'srtpParameters need cryptoSuite and keyBase64');
      await t.connect(srtp ? { srtpParameters: { cryptoSuite: srtp.cryptoSuite, keyBase64: srtp.keyBase64 } } : {});
      return {};
    },
    produce: async (link, data, member) => {
      if (member.kind !== 'seat') fail(403, 'lurkers do not send');
      const t = transportOf(member, data.transportId);
      if (data.kind !== 'audio' && data.kind !== 'video') fail(400, 'kind must be audio or video');
      if (!isObject(data.rtpParameters)) fail(400, 'rtpParameters are needed');
      const declared = isObject(data.appData) ? data.appData : {};
      const source = sourceOf(declared);
      // A new producer of a source replaces the old one of that source.
      for (const p of [...member.producers.values()]) if (sourceOf(p.appData.declared) === source && p.kind === data.kind) closeProducer(member, p);
      let producer;
      try {
        producer = await t.produce({ kind: data.kind, rtpParameters: data.rtpParameters, appData: { declared, peerId: member.user, transportId: t.id } });
      } catch (err) {
        fail(400, err.message);
      }
      if (member.gone) {
        producer.close();
        fail(410, 'the peer left');
      }
      member.producers.set(producer.id, producer);
      producer.on('transportclose', () => closeProducer(member, producer));
      const room = member.room;
      if (source === 'mic' && data.kind === 'audio') await room.observer.addProducer({ producerId: producer.id }).catch(() => {});
      const desc = describe(member, producer);
      toSeats(room, 'producerAdded', desc, member);
      for (const l of room.lurkers.values()) if (mayConsume(l, member, producer)) notify(l, 'producerAdded', desc);
      if (source === 'screen' || source === 'camera') report({ type: 'source', room: room.id, user: member.user, source, on: true });
      return { producerId: producer.id };
    },
    closeProducers: (link, data, member) => {
      const sources = Array.isArray(data.sources) ? data.sources.filter((s) => typeof s === 'string') : fail(400, 'sources are needed');
      for (const p of [...member.producers.values()]) if (sources.includes(sourceOf(p.appData.declared))) closeProducer(member, p);
      return {};
    },
    consume: async (link, data, member) => {
      const t = transportOf(member, data.transportId);
      const producerId = str(data.producerId, 'producerId');
      if (!isObject(data.rtpCapabilities)) fail(400, 'rtpCapabilities are needed');
      const room = member.room;
      let owner = null;
      let producer = null;
      for (const p of room.peers.values()) if (p.producers.has(producerId)) (owner = p), (producer = p.producers.get(producerId));
      if (!producer) fail(404, 'no such producer');
      if (!mayConsume(member, owner, producer)) fail(403, 'not allowed to consume that producer');
      const source = sourceOf(producer.appData.declared);
      if (!room.router.canConsume({ producerId, rtpCapabilities: data.rtpCapabilities })) {
        if (source === 'screen') {
          advisory(owner, 'codec-incompatible', { producerId, watcher: member.user });
          fail(409, 'cannot consume: the share restarts on a codec this device decodes');
        }
        fail(400, 'cannot consume that producer with these capabilities');
      }
      const screenOf = source === 'screen' || source === 'screenAudio' ? owner.user : null;
      const consumer = await t.consume({
        producerId,
        rtpCapabilities: data.rtpCapabilities,
        paused: data.paused !== false,
        appData: { transportId: t.id, screenOf: source === 'screen' ? screenOf : null, source },
      });
      if (member.gone) {
        consumer.close();
        fail(410, 'the peer left');
      }
      member.consumers.set(consumer.id, consumer);
      consumer.on('transportclose', () => closeConsumer(member, consumer));
      consumer.on('producerclose', () => closeConsumer(member, consumer));
      if (source === 'screen') watch(member, owner.user);
      return { consumerId: consumer.id, producerId, kind: consumer.kind, rtpParameters: consumer.rtpParameters, type: consumer.type, producerPaused: consumer.producerPaused };
    },
    resumeConsumer: async (link, data, member) => {
      await consumerOf(member, data.consumerId).resume();
      return {};
    },
    pauseConsumer: async (link, data, member) => {
      await consumerOf(member, data.consumerId).pause();
      return {};
    },
    closeConsumer: (link, data, member) => {
      closeConsumer(member, consumerOf(member, data.consumerId));
      return {};
    },
    requestKeyFrame: async (link, data, member) => {
      await consumerOf(member, data.consumerId).requestKeyFrame();
      return {};
    },
    reportStuckWatch: (link, data, member) => {
      const consumer = consumerOf(member, data.consumerId);
      consumer.appData.stuck = data.stuck === true;
      consumer.appData.software = data.software === true;
      const owner = consumer.appData.screenOf ? member.room.peers.get(consumer.appData.screenOf) : null;
      if (owner && data.stuck === true) advisory(owner, 'stream-undecodable', { producerId: consumer.producerId, watcher: member.user, software: data.software === true });
      return {};
    },
    setPreferredLayers: async (link, data, member) => {
      const consumer = consumerOf(member, data.consumerId);
      const spatialLayer = Number(data.spatialLayer);
      if (!Number.isInteger(spatialLayer) || spatialLayer < 0) fail(400, 'spatialLayer must be a whole number');
      const temporalLayer = data.temporalLayer === undefined || data.temporalLayer === null ? undefined : Number(data.temporalLayer);
      await consumer.setPreferredLayers(temporalLayer === undefined ? { spatialLayer } : { spatialLayer, temporalLayer });
      if (consumer.appData.screenOf) tellAudience(member.room, consumer.appData.screenOf);
      return {};
    },
    getRouterRtpCapabilities: (link, data, member) => {
      const caps = member.room.router.rtpCapabilities;
      if (scripted.capsDrift <= 0) return { rtpCapabilities: caps };
      scripted.capsDrift--;
      return { rtpCapabilities: { ...caps, codecs: caps.codecs.slice(0, -1) } };
    },
    registerRtpCapabilities: (link, data, member) => {
      if (!isObject(data.rtpCapabilities)) fail(400, 'rtpCapabilities are needed');
      member.rtpCapabilities = data.rtpCapabilities;
      for (const p of member.room.peers.values()) if (p !== member) checkUnconstrained(member.room, p.user);
      return {};
    },
    registerHardwareDecode: (link, data, member) => {
      if (!Array.isArray(data.mimes)) fail(400, 'mimes are needed');
      member.hwMimes = data.mimes.filter((m) => typeof m === 'string').map((m) => m.toLowerCase());
      return {};
    },
    getDecodableVideo: (link, data, member) => decodable(member.room, member),
  };

  async function onRequest(link, frame) {
    const { id, method } = frame;
    const data = isObject(frame.data) ? frame.data : {};
    seen.methods.push(method);
    if (seen.methods.length > 2000) seen.methods.splice(0, 1000);
    let answer;
    try {
      const fn = Object.hasOwn(methods, method) ? methods[method] : null;
      if (!fn) fail(404, `unknown method ${String(method)}`);
      const delay = take(scripted.delays, method);
      if (delay) await new Promise((r) => setTimeout(r, delay.ms));
      const failure = take(scripted.failures, method);
      if (failure) fail(failure.status ?? 500, failure.message ?? 'scripted failure');
      if (method !== 'join' && !link.member) fail(403, 'join first');
      answer = { id, ok: true, data: (await fn(link, data, link.member)) ?? {} };
    } catch (err) {
      const status = err instanceof LinkError ? err.status : 500;
      answer = { id, ok: false, error: { status, message: String(err?.message ?? err) } };
    }
    send(link, answer);
    // A newcomer hears who is speaking right now.
    if (answer.ok && (method === 'join' || method === 'move') && link.member?.kind === 'seat') {
      for (const p of link.member.room.peers.values()) if (p !== link.member && p.sentFlags) notify(link.member, 'speaking', { peerId: p.user, flags: p.sentFlags });
    }
  }

  function take(list, method) {
    const i = list.findIndex((s) => s.method === method);
    if (i < 0) return null;
    const s = list[i];
    if (--s.times <= 0) list.splice(i, 1);
    return s;
  }

  function onSocket(ws) {
    const link = { ws, member: null, user: null, joining: false, left: false, displaced: false, opened: Date.now() };
    links.add(link);
    const identify = setTimeout(() => {
      if (!link.member && ws.readyState === ws.OPEN) ws.close(CLOSE.identifyTimeout, 'identify timeout');
    }, identifyMs);
    ws.on('message', (raw, binary) => {
      if (binary) return;
      let frame;
      try {
        frame = JSON.parse(String(raw));
      } catch {
        return;
      }
      if (!isObject(frame) || typeof frame.id !== 'number' || typeof frame.method !== 'string') return;
      void onRequest(link, frame);
    });
    ws.on('error', () => {});
    ws.on('close', () => {
      clearTimeout(identify);
      links.delete(link);
      const member = link.member;
      if (!member || member.gone || link.left) return;
      member.link = null;
      link.member = null;
      // The peer (and its media) stays for a resume; after the grace it is gone.
      member.graceTimer = setTimeout(() => teardown(member), graceMs);
    });
  }

  // ---------------------------------------------------------------------------
  // Test controls

  const membersOf = (user, room) => {
    const out = [];
    for (const r of settledRooms()) {
      if (room && r.id !== room) continue;
      for (const m of [...r.peers.values(), ...r.lurkers.values()]) if (!user || m.user === user) out.push(m);
    }
    return out;
  };
  const linksOf = (user) => [...links].filter((l) => !user || l.user === user);

  async function transportStats(t) {
    const stats = await t.getStats();
    const s = stats.find((x) => x.type.endsWith('-transport')) ?? stats[0] ?? {};
    return { id: t.id, role: t.appData.role, bytesReceived: s.bytesReceived ?? 0, bytesSent: s.bytesSent ?? 0, iceState: t.iceState ?? null, dtlsState: t.dtlsState ?? null };
  }

  const control = {
    /** Rooms, peers, lurkers, transports, producers and consumers. */
    state() {
      return {
        name, region, url: node.url, links: links.size, joins: seen.joins, refused: seen.refused,
        rooms: settledRooms().map((r) => ({
          id: r.id,
          peers: [...r.peers.values()].map(memberState),
          lurkers: [...r.lurkers.values()].map(memberState),
        })),
      };
    },
    /** Byte counts of a user's transports, producers and consumers. */
    async stats({ user, room } = {}) {
      const out = [];
      for (const m of membersOf(user, room)) {
        const transports = await Promise.all([...m.transports.values()].map(transportStats));
        const producers = await Promise.all([...m.producers.values()].map(async (p) => ({ id: p.id, kind: p.kind, source: sourceOf(p.appData.declared), paused: p.paused, bytes: (await p.getStats()).reduce((a, s) => a + (s.byteCount ?? 0), 0) })));
        const consumers = await Promise.all([...m.consumers.values()].map(async (c) => ({ id: c.id, kind: c.kind, producerId: c.producerId, paused: c.paused, bytes: (await c.getStats()).filter((s) => s.type === 'outbound-rtp').reduce((a, s) => a + (s.byteCount ?? 0), 0) })));
        out.push({ user: m.user, room: m.room.id, kind: m.kind, transports, producers, consumers });
      }
      return out;
    },
    /** Closes a user's links: with `code` as a close frame, without one the socket is cut. Code 4000 also forgets the peer. */
    drop({ user, code, reason } = {}) {
      let n = 0;
      for (const link of linksOf(user)) {
        n++;
        const member = link.member;
        if (code === CLOSE.identifyTimeout && member) {
          link.member = null;
          teardown(member);
        }
        if (code) link.ws.close(code, reason ?? '');
        else link.ws.terminate();
      }
      return { dropped: n };
    },
    /** As if another connection of the user took the seat: 4003 and the peer is gone. */
    displace({ user }) {
      let n = 0;
      for (const m of membersOf(user)) if (m.kind === 'seat') (displace(m, { announce: true }), n++);
      return { displaced: n };
    },
    /** Sends `peerRemoved` {roomId, reason} and removes the peer. */
    removePeer({ user, room, reason = 'kicked' }) {
      let n = 0;
      for (const m of membersOf(user, room)) {
        notify(m, 'peerRemoved', { roomId: m.room.id, reason });
        teardown(m);
        n++;
      }
      return { removed: n };
    },
    /** Hands a room over to another node: every peer gets `move` with a pass for it. */
    handOver({ room, endpoint, region: toRegion, node: toNode, tokens = {} }) {
      const r = settledRooms().find((x) => x.id === room);
      if (!r) throw new Error(`no room ${room}`);
      const peers = [...r.peers.values()].map((p) => ({ peerId: p.user, name: p.name, muted: p.muted, deafened: p.deafened }));
      let n = 0;
      for (const p of r.peers.values()) {
        const token = tokens[p.user] ?? signPass(opts.secret, { kind: 'seat', room, user: p.user, name: p.name, node: toNode });
        notify(p, 'move', { roomId: room, endpoint, token, region: toRegion ?? region, peers });
        n++;
      }
      return { told: n };
    },
    /** Pauses (or with `resume`, resumes) a user's producers of a source, or one by id. */
    async pauseProducer({ user, source, producerId, resume = false }) {
      let n = 0;
      for (const m of membersOf(user)) {
        for (const p of m.producers.values()) {
          if (producerId ? p.id !== producerId : source && sourceOf(p.appData.declared) !== source) continue;
          if (resume) await p.resume();
          else await p.pause();
          n++;
        }
      }
      return { paused: n };
    },
    /** The next `times` requests of a method wait `ms` before they are handled. */
    delay({ method, ms, times = 1 }) {
      scripted.delays.push({ method, ms, times });
      return {};
    },
    /** The next `times` requests of a method fail with `status` and `message`. */
    failNext({ method, status = 500, message, times = 1 }) {
      scripted.failures.push({ method, status, message, times });
      return {};
    },
    /** Forgets every scripted failure still waiting. */
    clearFailures() {
      scripted.failures.length = 0;
      return {};
    },
    /** The next `times` router-capability questions are answered with a codec less, as if the router had changed. */
    capsDrift({ times = 1 }) {
      scripted.capsDrift = times;
      return {};
    },
    /** The next `times` SRTP plain transports are answered without their key (a faulty node). */
    keylessPlain({ times = 1 }) {
      scripted.keyless = times;
      return {};
    },
    /** Any notification to a user's links (or everyone's). */
    notify({ user, event, data = {} }) {
      let n = 0;
      for (const link of linksOf(user)) (send(link, { event, data }), n++);
      return { told: n };
    },
    /** CPU use of the node's process and its media worker (ms of user + system time). */
    async usage() {
      const ru = await worker.getResourceUsage();
      const cpu = process.cpuUsage();
      return {
        nodePid: process.pid,
        workerPid: worker.pid,
        nodeCpuMs: (cpu.user + cpu.system) / 1000,
        workerCpuMs: ru.ru_utime + ru.ru_stime,
        peers: settledRooms().reduce((a, r) => a + r.peers.size, 0),
      };
    },
    /** Methods asked so far, oldest first. */
    methods() {
      return { methods: [...seen.methods] };
    },
  };

  function memberState(m) {
    return {
      user: m.user,
      name: m.name,
      kind: m.kind,
      linked: !!m.link,
      muted: m.muted,
      deafened: m.deafened,
      flags: m.sentFlags,
      sharers: [...m.sharers],
      watching: watchingOf(m),
      hasRtpCapabilities: !!m.rtpCapabilities,
      hwMimes: m.hwMimes,
      transports: [...m.transports.values()].map((t) => ({ id: t.id, role: t.appData.role, iceState: t.iceState ?? null, dtlsState: t.dtlsState ?? null })),
      producers: [...m.producers.values()].map((p) => {
        const codec = p.rtpParameters.codecs[0];
        return { id: p.id, kind: p.kind, source: sourceOf(p.appData.declared), paused: p.paused, mimeType: codec?.mimeType ?? null, profile: h264Profile(codec?.parameters?.['profile-level-id']) };
      }),
      consumers: [...m.consumers.values()].map((c) => ({ id: c.id, kind: c.kind, producerId: c.producerId, paused: c.paused })),
    };
  }

  // ---------------------------------------------------------------------------
  // Server

  async function onHttp(req, res) {
    const url = new URL(req.url ?? '/', 'http://x');
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const reply = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (!url.pathname.startsWith('/__control/')) return reply(404, { error: 'not found' });
    const fn = control[url.pathname.slice('/__control/'.length)];
    if (!fn || (req.method !== 'POST' && fn !== control.state && fn !== control.usage)) return reply(404, { error: 'no such control' });
    try {
      const text = Buffer.concat(chunks).toString('utf8');
      reply(200, (await fn(text ? JSON.parse(text) : {})) ?? {});
    } catch (err) {
      reply(400, { error: String(err?.message ?? err) });
    }
  }

  // The region's ping target: a STUN responder on loopback, slowed down on request.
  // A page pings from the machine's own address (always so once it may use the
  // microphone), and Chromium drops a reflexive address equal to the one it sent
  // from, as there is no NAT on the way: the ping would never see an answer. So
  // the answer maps the sender to the loopback address the page asked, which
  // Chromium reports as a candidate of its own.
  let pingDelayMs = 0;
  const stun = dgram.createSocket('udp4');
  stun.on('message', (msg, rinfo) => {
    const answer = stunAnswer(msg, stun.address().address, rinfo.port);
    if (!answer) return;
    const reply = () => stun.send(answer, rinfo.port, rinfo.address, () => {});
    if (pingDelayMs > 0) setTimeout(reply, pingDelayMs).unref();
    else reply();
  });
  stun.on('error', () => {});
  await new Promise((resolve) => stun.bind(opts.stunPort ?? 0, '127.0.0.1', resolve));
  control.pingDelay = ({ ms = 0 } = {}) => {
    pingDelayMs = Math.max(0, Number(ms) || 0);
    return { ms: pingDelayMs };
  };

  const server = createServer((req, res) => void onHttp(req, res));
  const wss = new WebSocketServer({ server, maxPayload: 1 << 20 });
  wss.on('connection', onSocket);
  worker.on('died', () => {
    for (const link of links) link.ws.terminate();
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(opts.port ?? 0, '127.0.0.1', resolve);
  });
  const { port } = server.address();

  const node = {
    name,
    region,
    port,
    url: `ws://127.0.0.1:${port}/`,
    controlUrl: `http://127.0.0.1:${port}/__control`,
    stunPort: stun.address().port,
    pid: process.pid,
    workerPid: worker.pid,
    control,
    async close() {
      for (const link of links) link.ws.terminate();
      wss.close();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(() => resolve(undefined)));
      stun.close();
      worker.close();
    },
  };
  return node;
}
