// Voice area of the service double: seats in voice channels handed out over
// the hub (`seat.take`, `seat.find`, `seat.region`), passes signed for the
// voice node(s) the double is pointed at, the voice roster (hub events
// `seat`, `seat.source`, `seat.gone`, the bootstrap's and REST's participants),
// leaving, lurk passes and the region list. `install(ctx)` answers
// { routes, calls, control, api } (see servers.mjs for the shapes).
//
// Nodes: `startServiceDouble({ voice: { secret, nodes: [{ name, endpoint, region }] } })`
// or the control `voiceNodes` later. Nodes report seats they lose and sources
// they see through the control `voiceNodeEvent` (tests/voice-node/cli.mjs
// --service does that over HTTP).
import { randomBytes } from 'node:crypto';
import { signPass } from '../voice-node/token.mjs';
import { PERM } from './servers.mjs';

export function install(ctx) {
  const { world, shape, json, publish, tell, userById, channelById, serversOf } = ctx;
  const options = ctx.options?.voice ?? {};
  const voice = (world.voice = {
    secret: options.secret ?? randomBytes(32).toString('hex'),
    nodes: [...(options.nodes ?? [])],
    seats: new Map(), // user id → { channel, client, node, muted, deafened, sharing, camera, take }
    takes: 0,
    activeSince: new Map(), // channel id → µs
  });
  world.seats ??= {};

  // Direct conversations (types 2 and 3) hold calls: their events go to each member.
  const groups = (ch) => ctx.channelGroups(ch);
  const publishTo = (ch, type, d) => {
    for (const g of groups(ch)) publish(g, type, d);
  };
  const isVoice = (ch) => ch && (ch.type === 1 || ch.type === 2 || ch.type === 3);
  const memberOf = (userId, ch) => ctx.canSee(userId, ch);
  /** Areas that follow seats (calls): fn({ type: 'seat' | 'gone', channel, user }). */
  const seatWatchers = (ctx.seatWatchers ??= []);
  const seatChanged = (type, channel, user) => {
    for (const fn of seatWatchers) fn({ type, channel, user });
  };
  const seatedIn = (channelId) => [...voice.seats.entries()].filter(([, s]) => s.channel === channelId);
  const nodeByName = (name) => voice.nodes.find((n) => n.name === name) ?? null;
  // Without a node the seat names an address where nothing answers.
  const placeholder = () => ({ name: 'none', endpoint: `${ctx.self().wsUrl}/voice`, region: 'test' });

  /** The node a channel's room is on: where its people sit, else the region asked for, else the first. */
  function nodeFor(channelId, region) {
    for (const [, s] of seatedIn(channelId)) {
      const n = nodeByName(s.node);
      if (n) return n;
    }
    return voice.nodes.find((n) => n.region === region) ?? voice.nodes[0] ?? placeholder();
  }

  function passFor(user, channelId, node) {
    const take = voice.seats.get(user.id)?.take;
    return signPass(voice.secret, { kind: 'seat', room: channelId, user: user.id, name: user.nickname, avatar: user.avatarUrl ?? null, node: node.name, take });
  }

  function seatAnswer(userId, cause, movedBy) {
    const s = voice.seats.get(userId);
    const ch = channelById(s.channel);
    const node = nodeByName(s.node) ?? placeholder();
    const peers = seatedIn(ch.id).map(([id, x]) => ({ user: userById(id), ...x }));
    return shape.seat(ch, peers, node.region, node.endpoint, passFor(userById(userId), ch.id, node), cause, movedBy);
  }

  function announceSeat(userId) {
    const s = voice.seats.get(userId);
    const ch = channelById(s.channel);
    const u = userById(userId);
    if (!voice.activeSince.has(ch.id)) voice.activeSince.set(ch.id, shape.nowUs());
    publishTo(ch, 'seat', { channel: ch.id, user: u.id, name: u.nickname, avatar: u.avatarUrl ?? undefined, sharing: s.sharing, camera: s.camera, since: voice.activeSince.get(ch.id) });
    seatChanged('seat', ch.id, u.id);
  }

  /** Tells a node (through its test controls, when known) that another page of the user took the seat elsewhere. */
  function displaceOn(nodeName, userId) {
    const control = nodeByName(nodeName)?.control;
    if (!control) return;
    fetch(`${control}/removePeer`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ user: userId, reason: 'displaced' }),
    }).catch(() => {});
  }

  /** Seats a user (leaving any other seat first). */
  function seat(userId, channelId, { client = null, region } = {}) {
    const held = voice.seats.get(userId);
    const heldNode = held?.node;
    const otherPage = held?.client && client && held.client !== client;
    if (held && held.channel !== channelId) unseat(userId);
    const node = nodeFor(channelId, region);
    // Another page on the same node is displaced by the node itself (4003) when the new page joins.
    if (otherPage && heldNode !== node.name) displaceOn(heldNode, userId);
    const s = voice.seats.get(userId);
    // Every taking of a seat is a new one: what a node says of the member of
    // an earlier one (its late "left") does not touch it.
    const take = ++voice.takes;
    if (s) {
      s.client = client ?? s.client;
      s.node = node.name;
      s.take = take;
    } else {
      voice.seats.set(userId, { channel: channelId, client, node: node.name, muted: false, deafened: false, sharing: false, camera: false, take });
    }
    world.seats[userId] = channelId;
    announceSeat(userId);
    return voice.seats.get(userId);
  }

  function unseat(userId) {
    const s = voice.seats.get(userId);
    if (!s) return false;
    voice.seats.delete(userId);
    delete world.seats[userId];
    const ch = channelById(s.channel);
    if (!ch) return true;
    if (seatedIn(ch.id).length === 0) voice.activeSince.delete(ch.id);
    const d = { channel: ch.id, user: userId };
    if (voice.activeSince.has(ch.id)) d.since = voice.activeSince.get(ch.id);
    publishTo(ch, 'seat.gone', d);
    seatChanged('gone', ch.id, userId);
    return true;
  }

  /** Moves a seat to another channel for the user's page (the `voice.moved` push). */
  function moveSeat(userId, channelId, { cause = 'moved', movedBy } = {}) {
    const held = voice.seats.get(userId);
    if (!held) return false;
    const client = held.client;
    unseat(userId);
    seat(userId, channelId, { client });
    tell(userId, 'voice.moved', { seat: seatAnswer(userId, cause, movedBy), client });
    return true;
  }

  /** Moves every seat of a channel to a node, pushing each page its new seat. */
  function migrate(channelId, node, { movedBy, cause = 'migrated' } = {}) {
    const seated = seatedIn(channelId);
    for (const [, s] of seated) s.node = node.name;
    for (const [userId, s] of seated) tell(userId, 'voice.moved', { seat: seatAnswer(userId, cause, movedBy), client: s.client });
    return seated.length;
  }

  function participants(serverIds, viewer = null) {
    const voiceParticipants = {};
    const voiceChannelActiveSince = {};
    for (const [userId, s] of voice.seats) {
      const ch = channelById(s.channel);
      if (!ch || !(ch.serverId ? serverIds.has(ch.serverId) : viewer && ctx.canSee(viewer, ch))) continue;
      const u = userById(userId);
      (voiceParticipants[ch.id] ??= []).push({ userId, displayName: u.nickname, isStreaming: s.sharing, isCameraOn: s.camera, avatarUrl: u.avatarUrl ?? null });
      voiceChannelActiveSince[ch.id] = Math.floor(voice.activeSince.get(ch.id) / 1000);
    }
    return { voiceParticipants, voiceChannelActiveSince };
  }
  ctx.voiceView = (userId) => participants(new Set(serversOf(userId).map((s) => s.id)), userId);

  const calls = {
    'seat.take': ({ conn, d, reply }) => {
      const ch = channelById(d.channel);
      if (!isVoice(ch) || !memberOf(conn.userId, ch)) return reply.refuse('not_found', 'no such voice channel');
      if (typeof d.client !== 'string' || !d.client) return reply.error({ e: 'refused', why: 'field', field: 'client', rule: 'needed', w: 'client is needed' });
      seat(conn.userId, ch.id, { client: d.client, region: typeof d.region === 'string' ? d.region : undefined });
      return reply.ok(seatAnswer(conn.userId, 'joined'));
    },
    'seat.find': ({ conn, d, reply }) => {
      const s = voice.seats.get(conn.userId);
      if (!s || !s.client) return reply.ok({ none: true });
      if (s.client !== d.client) return reply.ok({ displaced: true });
      return reply.ok({ seat: seatAnswer(conn.userId, 'resume') });
    },
    'seat.region': ({ conn, d, reply }) => {
      const ch = channelById(d.channel);
      if (!isVoice(ch) || !memberOf(conn.userId, ch)) return reply.refuse('not_found', 'no such voice channel');
      const server = world.servers.find((s) => s.id === ch.serverId);
      if (!ctx.can?.(server, conn.userId, PERM.MoveMembers)) return reply.refuse('permission', 'only people who can move members can change the region');
      const node = voice.nodes.find((n) => n.region === d.region);
      if (!node) return reply.refuse('not_found', 'no such region');
      if (seatedIn(ch.id).some(([, s]) => s.node !== node.name)) migrate(ch.id, node, { movedBy: conn.userId });
      return reply.ok(null);
    },
  };

  const routes = [
    ['POST', /^\/api\/voice\/channels\/([^/]+)\/leave$/, ({ userId, m }) => {
      if (voice.seats.get(userId)?.channel === m[1]) unseat(userId);
      return json(204);
    }, true],
    ['POST', /^\/api\/voice\/channels\/([^/]+)\/lurk$/, ({ userId, m, body }) => {
      const ch = channelById(m[1]);
      if (!isVoice(ch) || !memberOf(userId, ch)) return json(403, shape.error("you can't lurk this stream"));
      if (voice.seats.get(userId)?.channel === ch.id) return json(409, shape.error("you're already in this call"));
      const sharer = voice.seats.get(body.sharerId);
      if (!sharer || sharer.channel !== ch.id || !sharer.sharing) return json(404, shape.error('that stream ended'));
      const node = nodeByName(sharer.node) ?? placeholder();
      const u = userById(userId);
      const token = signPass(voice.secret, { kind: 'lurk', room: ch.id, user: u.id, name: u.nickname, avatar: u.avatarUrl ?? null, node: node.name, sharer: body.sharerId });
      return json(200, { endpoint: node.endpoint, token });
    }, true],
    ['GET', /^\/api\/voice\/regions$/, () => {
      const seen = new Map();
      for (const n of voice.nodes) if (!seen.has(n.region)) seen.set(n.region, shape.voiceRegion(n));
      return json(200, [...seen.values()]);
    }, true],
    ['GET', /^\/api\/servers\/([^/]+)\/channels\/voice-participants$/, ({ userId, m }) => {
      if (!serversOf(userId).some((s) => s.id === m[1])) return json(404, shape.error('no such server'));
      const v = participants(new Set([m[1]]));
      return json(200, { peers: v.voiceParticipants, invitations: {}, activeSince: v.voiceChannelActiveSince });
    }, true],
  ];

  const control = {
    /** Points the double at voice nodes ([{ name, endpoint, region, pingHost?, pingPort?, control? }]); answers the pass secret. */
    voiceNodes({ nodes, secret } = {}) {
      if (Array.isArray(nodes)) voice.nodes = nodes.map((n) => ({ ...n }));
      if (secret) voice.secret = secret;
      return { secret: voice.secret, nodes: voice.nodes };
    },
    /** What a node tells the service: a seat it lost ("left"), a source turned on or off, mute and deafen. */
    voiceNodeEvent({ node, type, room, user, take, source, on, muted, deafened }) {
      const s = voice.seats.get(user);
      if (!s || s.channel !== room || (node && s.node !== node)) return { applied: false };
      if (type === 'left' && take !== undefined && take !== s.take) return { applied: false };
      if (type === 'left') unseat(user);
      else if (type === 'source' && (source === 'screen' || source === 'camera')) {
        s[source === 'screen' ? 'sharing' : 'camera'] = on === true;
        publishTo(channelById(room), 'seat.source', { channel: room, user, source, on: on === true });
      } else if (type === 'state') {
        s.muted = muted === true;
        s.deafened = deafened === true;
      }
      return { applied: true };
    },
    /** Moves a channel's room to another node: seats point there and every page gets `voice.moved`;
     *  answers what the old node's `handOver` control needs. */
    voiceHandOver({ channel, node: name, cause = 'migrated', push = false }) {
      const node = nodeByName(name);
      if (!node) throw new Error(`unknown voice node ${name}`);
      const seated = seatedIn(channel);
      for (const [, s] of seated) s.node = node.name;
      const tokens = {};
      for (const [userId] of seated) tokens[userId] = passFor(userById(userId), channel, node);
      if (push) migrate(channel, node, { cause });
      return { room: channel, endpoint: node.endpoint, region: node.region, node: node.name, tokens };
    },
    /** A seat pass for a user, as `seat.take` would sign it (for tests that talk to a node directly). */
    voicePass({ user, channel, node: name, kind = 'seat', sharer, exp }) {
      const u = world.users.find((x) => x.id === user || x.username === user);
      const node = name ? nodeByName(name) : nodeFor(channel);
      if (!u || !node) throw new Error('unknown user or node');
      const claims = { kind, room: channel, user: u.id, name: u.nickname, node: node.name };
      if (sharer) claims.sharer = sharer;
      if (exp) claims.exp = exp;
      return { token: signPass(voice.secret, claims), endpoint: node.endpoint, user: u.id };
    },
    /** Seats a user as `seat.take` would (for tests whose client talks to the node directly); answers the seat. */
    voiceSeat({ user, channel, client = 'test-client', region }) {
      const u = world.users.find((x) => x.id === user || x.username === user);
      if (!u || !isVoice(channelById(channel))) throw new Error('unknown user or voice channel');
      seat(u.id, channel, { client, region });
      return seatAnswer(u.id, 'joined');
    },
    voiceSeats() {
      return Object.fromEntries(voice.seats);
    },
  };

  return { routes, calls, control, api: { seat, unseat, moveSeat, migrate, seats: voice.seats } };
}
