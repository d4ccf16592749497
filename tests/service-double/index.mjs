// An in-memory stand-in for the chat service on 127.0.0.1: the REST calls of
// sign-in, bootstrap, channels, layout, members, messages and read marks, and
// the realtime hub (hello/ready, resume with replay, calls, events, pings,
// close codes, moves). Tests steer it through `control` or, from a browser,
// through the same operations under "/__test/".
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { readFile, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import * as shape from './shapes.mjs';
import * as messagesArea from './messages.mjs';
import * as serversArea from './servers.mjs';
import * as clipsArea from './clips.mjs';
import * as socialArea from './social.mjs';
import * as voiceArea from './voice.mjs';
import * as settingsArea from './settings.mjs';
import * as operatorArea from './operator.mjs';
import * as botsArea from './bots.mjs';
import * as callsArea from './calls.mjs';

export { shape };

const PASSWORD = 'correct horse';

function seedWorld() {
  const t0 = shape.nowUs() - 3_600_000_000;
  const mk = (username, nickname) => ({
    id: randomUUID(),
    username,
    email: `${username}@example.test`,
    password: PASSWORD,
    nickname,
    avatarUrl: null,
    bannerUrl: null,
    bannerColor: null,
    avatarColor: '#aa66cc',
    status: null,
    flags: 0,
    isGuest: false,
    presence: 'offline',
    activity: null,
  });
  const alice = mk('alice', 'Alice');
  const bob = mk('bob', 'Bob');
  bob.presence = 'online';
  const serverId = randomUUID();
  const general = { id: randomUUID(), serverId, name: 'general', type: 0, roles: [] };
  const random = { id: randomUUID(), serverId, name: 'random', type: 0, roles: [] };
  const lounge = { id: randomUUID(), serverId, name: 'Lounge', type: 1, roles: [] };
  const sectionId = randomUUID();
  const everyone = { id: randomUUID(), name: '@everyone', color: null, permissions: 0, admin: false, position: 0, default: true, hoisted: false };
  const world = {
    users: [alice, bob],
    servers: [{ id: serverId, name: 'Test Server', iconUrl: null, ownerId: alice.id, inviteCode: 'test-invite' }],
    channels: [general, random, lounge],
    layouts: {
      [serverId]: [
        { type: 'section', id: sectionId, name: 'Text', children: [{ type: 'channel', id: general.id }, { type: 'channel', id: random.id }] },
        { type: 'channel', id: lounge.id },
      ],
    },
    members: {
      [serverId]: [
        { userId: alice.id, roleIds: [], joinedUs: t0 },
        { userId: bob.id, roleIds: [], joinedUs: t0 + 1_000_000 },
      ],
    },
    roles: { [serverId]: [everyone] },
    messages: { [general.id]: [], [random.id]: [] },
    reads: {},
    clientConfig: {},
    terms: '<h1>Terms</h1><p>Be kind. <a href="https://tolva.app/privacy">Privacy</a></p>',
    termsAccepted: [],
    handoffs: new Map(), // code → { challenge, userId }
  };
  world.messages[general.id].push({
    id: randomUUID(), channelId: general.id, authorId: bob.id, content: 'welcome', atUs: t0 + 2_000_000, edited: false, reactions: [],
  });
  return {
    world,
    seed: { alice, bob, password: PASSWORD, server: world.servers[0], general, random, lounge, voice: lounge, roles: [everyone] },
  };
}

/**
 * `find` by one key over arrays the areas push to, splice and replace freely, without walking
 * them on every call: positions are kept per array and checked on each hit; the index is built
 * again when the array's length or last element has changed (what push, splice and a filtered
 * copy all do). Keys are unique within an array.
 */
function keyedLookup(key) {
  const built = new WeakMap(); // array → { at: Map(key → position), length, last }
  return (list, value) => {
    let ix = built.get(list);
    if (!ix || ix.length !== list.length || ix.last !== list[list.length - 1]) {
      ix = { at: new Map(), length: list.length, last: list[list.length - 1] };
      list.forEach((x, i) => ix.at.has(x[key]) || ix.at.set(x[key], i));
      built.set(list, ix);
    }
    const i = ix.at.get(value);
    if (i === undefined || list[i]?.[key] === value) return i === undefined ? undefined : list[i];
    // an element replaced in place: look it up the slow way and start over next time
    built.delete(list);
    return list.find((x) => x[key] === value);
  };
}

/**
 * @param {{ port?: number, tls?: { key: string, cert: string }, siteRoot?: string, pingMs?: number,
 *   replaySeconds?: number, silenceSeconds?: number, historyMax?: number,
 *   voice?: { secret?: string, nodes?: { name: string, endpoint: string, region: string }[] } }} [opts]
 */
export async function startServiceDouble(opts = {}) {
  const { world, seed } = seedWorld();
  const tokens = new Map(); // access token → user id
  const refreshTokens = new Map(); // refresh token → user id
  const log = { hellos: [], calls: [], notices: [], closes: [], moved: 0, requests: [] };
  const scripted = { calls: [], http: [], hellos: [] };
  const hub = {
    epoch: randomUUID(),
    heads: new Map(), // group → number
    history: new Map(), // group → [{ n, frame }]
    historyMax: opts.historyMax ?? 1000,
    replay: opts.replaySeconds ?? 120,
    silence: opts.silenceSeconds ?? 30,
    retry: { cap: 5, later: 60, after: 30 },
    media: null,
    gateway: undefined,
    pingMs: opts.pingMs ?? 10_000,
    quiet: false,
  };
  const conns = new Set();

  const usersById = keyedLookup('id');
  const channelsById = keyedLookup('id');
  const membersByUser = keyedLookup('userId');
  const userById = (id) => usersById(world.users, id);
  const channelById = (id) => channelsById(world.channels, id);
  const memberIn = (serverId, userId) => (world.members[serverId] ? membersByUser(world.members[serverId], userId) : undefined);
  const serversOf = (userId) => world.servers.filter((s) => memberIn(s.id, userId));
  // Channels outside servers (direct conversations) name their members here; an area fills it.
  world.dmMembers ??= {};
  /** Whether a user may read a channel: a member of its server, or of its conversation. */
  const canSee = (userId, ch) =>
    ch.serverId ? Boolean(memberIn(ch.serverId, userId)) && world.servers.some((s) => s.id === ch.serverId) : (world.dmMembers[ch.id] ?? []).includes(userId);
  /** The groups a channel's events go to: its server's, or each conversation member's own. */
  const channelGroups = (ch) => (ch.serverId ? [`s:${ch.serverId}`] : (world.dmMembers[ch.id] ?? []).map((u) => `u:${u}`));
  /** Areas that look at every stored message (mentions and the like). */
  const messageWatchers = [];
  const messageStored = (msg) => {
    for (const fn of messageWatchers) fn(msg);
  };
  /** Areas that add fields to the bootstrap answer. */
  const bootstrapParts = [];
  const groupsOf = (userId) => [...serversOf(userId).map((s) => `s:${s.id}`), `u:${userId}`];

  function issue(user) {
    const token = `tok-${randomUUID()}`;
    const refresh = `ref-${randomUUID()}`;
    tokens.set(token, user.id);
    refreshTokens.set(refresh, user.id);
    return shape.sessionAnswer(user, token, refresh);
  }

  // -------------------------------------------------------------------------
  // Hub

  function sendFrame(conn, frame) {
    if (conn.ws.readyState === conn.ws.OPEN) conn.ws.send(JSON.stringify(frame));
  }

  /** Sends a sequenced event to everyone following `group` and keeps it for replay. */
  function publish(group, type, d) {
    const n = (hub.heads.get(group) ?? 0) + 1;
    hub.heads.set(group, n);
    const frame = shape.event(type, d, group, n);
    const list = hub.history.get(group) ?? [];
    list.push({ n, frame });
    while (list.length > hub.historyMax) list.shift();
    hub.history.set(group, list);
    for (const conn of conns) if (conn.ready && conn.groups.has(group)) sendFrame(conn, frame);
    return n;
  }

  /** An event without a group (not sequenced) to one user's sockets. */
  function tell(userId, type, d) {
    for (const conn of conns) if (conn.ready && conn.userId === userId) sendFrame(conn, shape.event(type, d));
  }

  function storeMessage(channelId, authorId, content, replyTo) {
    const ch = channelById(channelId);
    if (!ch) return null;
    const msg = { id: randomUUID(), channelId, authorId, content, atUs: shape.nowUs(), edited: false, reactions: [], replyTo };
    (world.messages[channelId] ??= []).push(msg);
    for (const g of channelGroups(ch)) publish(g, 'message', shape.messageEvent(msg, userById(authorId)));
    messageStored(msg);
    return msg;
  }

  function hello(conn, frame) {
    log.hellos.push({ at: Date.now(), frame, url: conn.url });
    const script = scripted.hellos.shift();
    if (script?.close) {
      conn.ws.close(script.close, script.reason ?? '');
      return;
    }
    if (script?.silent) return;
    if (frame.v !== shape.HUB_VERSION) {
      conn.ws.close(shape.CLOSE.versionRefused, 'version');
      return;
    }
    const userId = tokens.get(frame.a);
    if (!userId) {
      conn.ws.close(shape.CLOSE.tokenRefused, 'token');
      return;
    }
    conn.userId = userId;
    conn.groups = new Set(groupsOf(userId));
    conn.view = typeof frame.w === 'string' ? frame.w : null;
    const g = [];
    if (frame.r && typeof frame.r === 'object') {
      const sameEpoch = frame.e === hub.epoch;
      for (const group of conn.groups) {
        const held = frame.r[group];
        if (typeof held !== 'number') continue;
        const head = hub.heads.get(group) ?? 0;
        if (!sameEpoch) {
          g.push(group);
          continue;
        }
        if (held >= head) continue;
        const kept = (hub.history.get(group) ?? []).filter((x) => x.n > held);
        if (kept.length === 0 || kept[0].n !== held + 1) g.push(group);
        for (const x of kept) sendFrame(conn, x.frame);
      }
    }
    const s = {};
    for (const group of conn.groups) s[group] = hub.heads.get(group) ?? 0;
    conn.ready = true;
    sendFrame(conn, shape.ready({
      s,
      e: hub.epoch,
      g,
      replay: hub.replay,
      silence: hub.silence,
      retry: hub.retry,
      media: hub.media ?? `${double.url}/media`,
      gateway: hub.gateway === undefined ? `${double.url}/ws` : hub.gateway,
    }));
  }

  const viewGroup = (channelId) => `v:${channelId}`;

  function call(conn, frame) {
    const { i, t, d = {} } = frame;
    log.calls.push({ at: Date.now(), type: t, payload: d, userId: conn.userId });
    const idx = scripted.calls.findIndex((s) => s.call === t);
    if (idx >= 0) {
      const s = scripted.calls[idx];
      if (--s.times <= 0) scripted.calls.splice(idx, 1);
      if (s.error) return sendFrame(conn, shape.resultError(i, s.error));
      return sendFrame(conn, shape.result(i, s.value));
    }
    const refuse = (why, w) => sendFrame(conn, shape.resultError(i, { e: 'refused', why, w }));
    const extra = areaCalls[t];
    if (extra) {
      const reply = {
        ok: (value = null) => sendFrame(conn, shape.result(i, value)),
        error: (error) => sendFrame(conn, shape.resultError(i, error)),
        refuse,
      };
      return extra({ conn, d, reply });
    }
    switch (t) {
      case 'send': {
        const ch = channelById(d.channel);
        if (!ch || ch.type !== 0) return refuse('not_found', 'no such channel');
        if (typeof d.text !== 'string' || d.text.trim() === '') return sendFrame(conn, shape.resultError(i, { e: 'refused', why: 'field', field: 'text', rule: 'needed', w: 'text is needed' }));
        const msg = storeMessage(ch.id, conn.userId, d.text, d.replyTo);
        return sendFrame(conn, shape.result(i, msg.id));
      }
      case 'read': {
        const ch = channelById(d.channel);
        if (!ch) return refuse('not_found', 'no such channel');
        (world.reads[conn.userId] ??= {})[ch.id] = d.upTo ?? null;
        tell(conn.userId, 'read', shape.readEvent(ch.id, shape.nowUs()));
        return sendFrame(conn, shape.result(i, null));
      }
      case 'view': {
        const next = typeof d.channel === 'string' ? d.channel : null;
        if (conn.view) sendFrame(conn, shape.unfollow(viewGroup(conn.view)));
        conn.view = next;
        if (next) sendFrame(conn, shape.follow(viewGroup(next), (world.messages[next] ?? []).length));
        return sendFrame(conn, shape.result(i, null));
      }
      case 'follow': {
        if (!world.servers.some((s) => s.id === d.server)) return refuse('not_found', 'no such server');
        conn.groups.add(`s:${d.server}`);
        sendFrame(conn, shape.follow(`s:${d.server}`, hub.heads.get(`s:${d.server}`) ?? 0));
        return sendFrame(conn, shape.result(i, null));
      }
      case 'presence': {
        const user = userById(conn.userId);
        user.presence = d.presence;
        for (const s of serversOf(user.id)) publish(`s:${s.id}`, 'presence', shape.presenceEvent(user.id, d.presence));
        return sendFrame(conn, shape.result(i, null));
      }
      case 'activity':
      case 'react':
      case 'invite':
      case 'invite.decline':
      case 'invite.missed':
      case 'invite.cancel':
        return sendFrame(conn, shape.result(i, null));
      case 'members.find': {
        const q = String(d.q ?? '').toLowerCase();
        const list = (world.members[d.server] ?? [])
          .map((m) => [userById(m.userId), m])
          .filter(([u]) => u.nickname.toLowerCase().includes(q))
          .slice(0, d.limit ?? 25)
          .map(([u, m]) => shape.hubMember(d.server, u, m));
        return sendFrame(conn, shape.result(i, list));
      }
      case 'members.show': {
        const out = {};
        for (const id of d.users ?? []) {
          const u = userById(id);
          if (u) out[id] = { presence: u.presence, activity: u.activity };
        }
        return sendFrame(conn, shape.result(i, out));
      }
      default:
        return refuse('unknown_call', `unknown call ${t}`);
    }
  }

  function onSocket(ws, req) {
    const conn = { ws, url: req.url, userId: null, groups: new Set(), ready: false, view: null, id: randomUUID() };
    conns.add(conn);
    const pinger = setInterval(() => {
      if (conn.ready && !hub.quiet) sendFrame(conn, shape.ping());
    }, hub.pingMs);
    ws.on('message', (data) => {
      let frame;
      try {
        frame = JSON.parse(String(data));
      } catch {
        return;
      }
      if (hub.quiet && conn.ready) return;
      if (frame.t === 'hello' && !conn.ready) return hello(conn, frame);
      if (!conn.ready) return;
      if (frame.t === 'moved') {
        log.moved += 1;
        return ws.close(shape.CLOSE.normal);
      }
      if (typeof frame.i === 'number') return call(conn, frame);
      if (frame.t === 'typing') {
        log.notices.push({ type: frame.t, payload: frame.d, userId: conn.userId });
        const ch = channelById(frame.d?.channel);
        if (ch) publish(`s:${ch.serverId}`, 'typing', shape.typingEvent(ch.id, conn.userId));
      }
    });
    ws.on('close', (code, reason) => {
      clearInterval(pinger);
      conns.delete(conn);
      log.closes.push({ code, reason: String(reason), userId: conn.userId });
    });
  }

  // -------------------------------------------------------------------------
  // REST

  const json = (status, body, headers = {}) => ({ status, body, headers });

  function auth(req) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
    return m ? tokens.get(m[1]) ?? null : null;
  }

  /** [method, pattern, handler(ctx) → {status, body}, needs a user] */
  const routes = [
    ['POST', /^\/api\/auth\/login$/, ({ body }) => {
      const u = world.users.find((x) => (x.username === body.username || x.email === body.username) && x.password === body.password);
      return u ? json(200, issue(u)) : json(401, shape.error('wrong username or password'));
    }, false],
    ['POST', /^\/api\/auth\/register$/, ({ body }) => {
      if (!body.username || !body.password || world.users.some((x) => x.username === body.username)) return json(400, shape.error('cannot register'));
      const u = { ...seed.alice, id: randomUUID(), username: body.username, email: body.email ?? null, password: body.password, nickname: body.username, presence: 'offline' };
      world.users.push(u);
      for (const s of world.servers) world.members[s.id].push({ userId: u.id, roleIds: [], joinedUs: shape.nowUs() });
      return json(200, issue(u));
    }, false],
    ['POST', /^\/api\/auth\/guest$/, ({ body }) => {
      if (!body.nickname) return json(400, shape.error('nickname needed'));
      const u = { ...seed.alice, id: randomUUID(), username: null, email: null, password: null, nickname: body.nickname, isGuest: true, presence: 'offline' };
      world.users.push(u);
      return json(200, issue(u));
    }, false],
    ['POST', /^\/api\/auth\/refresh$/, ({ req }) => {
      const rt = req.headers['x-refresh-token'];
      const userId = typeof rt === 'string' ? refreshTokens.get(rt) : undefined;
      if (!userId) return json(401, shape.error('refresh refused'));
      refreshTokens.delete(rt);
      return json(200, issue(userById(userId)));
    }, false],
    ['POST', /^\/api\/auth\/logout$/, ({ req }) => {
      const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
      if (m) tokens.delete(m[1]);
      return json(204);
    }, false],
    ['GET', /^\/api\/auth\/username$/, ({ url }) => json(200, { available: !world.users.some((u) => u.username === url.searchParams.get('name')) }), false],
    ['GET', /^\/api\/terms$/, () => json(200, shape.terms(world.terms)), false],
    ['POST', /^\/api\/terms\/accept$/, ({ userId }) => {
      world.termsAccepted.push(userId);
      return json(204);
    }, true],
    ['POST', /^\/api\/auth\/handoff$/, ({ userId, body }) => {
      if (typeof body.challenge !== 'string' || !/^[A-Za-z0-9_-]{43}$/.test(body.challenge)) return json(400, shape.error('bad challenge'));
      const code = randomBytes(32).toString('base64url');
      world.handoffs.set(code, { challenge: body.challenge, userId });
      return json(200, shape.handoffCode(code));
    }, true],
    ['POST', /^\/api\/auth\/handoff\/redeem$/, ({ body }) => {
      const h = world.handoffs.get(body.code);
      world.handoffs.delete(body.code);
      const ok = h && typeof body.verifier === 'string' && createHash('sha256').update(body.verifier).digest('base64url') === h.challenge;
      return ok ? json(200, issue(userById(h.userId))) : json(401, shape.error('that code is not valid'));
    }, false],
    ['GET', /^\/api\/bootstrap$/, ({ userId }) => json(200, Object.assign(shape.bootstrap(viewOf(userId)), ...bootstrapParts.map((fn) => fn(userId)))), true],
    ['GET', /^\/api\/bootstrap\/servers$/, ({ userId }) => json(200, shape.bootstrapServers(viewOf(userId))), true],
    ['GET', /^\/api\/users\/me$/, ({ userId }) => json(200, { ...shape.profile(userById(userId)), allowLurking: userById(userId)?.allowLurking !== false }), true],
    ['GET', /^\/api\/users\/([^/]+)$/, ({ m }) => {
      const u = userById(m[1]);
      return u ? json(200, shape.profile(u)) : json(404, shape.error('no such user'));
    }, true],
    ['GET', /^\/api\/servers\/([^/]+)\/channels$/, ({ s }) => json(200, world.channels.filter((c) => c.serverId === s.id).map(shape.channel)), true, 'server'],
    ['GET', /^\/api\/servers\/([^/]+)\/layout$/, ({ s }) => json(200, shape.layout(world.layouts[s.id] ?? [])), true, 'server'],
    ['PUT', /^\/api\/servers\/([^/]+)\/layout$/, ({ s, body }) => {
      world.layouts[s.id] = Array.isArray(body.nodes) ? body.nodes : [];
      publish(`s:${s.id}`, 'layout', { server: s.id, nodes: world.layouts[s.id] });
      return json(204);
    }, true, 'server'],
    ['GET', /^\/api\/servers\/([^/]+)\/members$/, ({ s, url }) => {
      const all = (world.members[s.id] ?? []).map((m) => shape.member(userById(m.userId), m));
      const ids = url.searchParams.get('ids');
      if (ids !== null) {
        const want = new Set(ids.split(','));
        return json(200, all.filter((m) => want.has(m.userId)));
      }
      const offset = Number(url.searchParams.get('offset') ?? 0);
      const limit = Number(url.searchParams.get('limit') ?? 100);
      const online = all.filter((m) => m.presence !== 'offline').length;
      return json(200, shape.membersPage(all.slice(offset, offset + limit), [{ id: 'online', count: online }, { id: 'offline', count: all.length - online }]));
    }, true, 'server'],
    ['GET', /^\/api\/servers\/([^/]+)\/members\/presence$/, ({ s }) => {
      const out = {};
      for (const m of world.members[s.id] ?? []) {
        const u = userById(m.userId);
        out[u.id] = { presence: u.presence, activity: u.activity };
      }
      return json(200, out);
    }, true, 'server'],
    ['GET', /^\/api\/servers\/([^/]+)\/roles$/, ({ s }) => json(200, (world.roles[s.id] ?? []).map((r) => shape.role(r, (world.members[s.id] ?? []).length))), true, 'server'],
    ['GET', /^\/api\/channels\/([^/]+)\/messages\/around\/([^/]+)$/, ({ ch, m }) => {
      const list = world.messages[ch.id] ?? [];
      const at = list.findIndex((x) => x.id === m[2]);
      if (at < 0) return json(404, shape.error('no such message'));
      const from = Math.max(0, at - 25);
      const to = Math.min(list.length, at + 25);
      return json(200, {
        messages: list.slice(from, to).map((x) => shape.message(x, userById(x.authorId))).reverse(),
        hasOlder: from > 0,
        hasNewer: to < list.length,
      });
    }, true, 'channel'],
    ['PUT', /^\/api\/channels\/([^/]+)\/read$/, ({ ch, userId, url }) => {
      (world.reads[userId] ??= {})[ch.id] = url.searchParams.get('upTo');
      return json(204);
    }, true, 'channel'],
    ['GET', /^\/api\/dms$/, () => json(200, []), true],
    ['GET', /^\/api\/dms\/unread$/, () => json(200, {}), true],
    ['GET', /^\/api\/notifications$/, () => json(200, []), true],
    ['GET', /^\/api\/friendships\/(friends|requests)$/, () => json(200, []), true],
    ['GET', /^\/api\/emojis\/available$/, () => json(200, []), true],
    ['POST', /^\/api\/logs$/, () => json(204), false],
  ];

  function viewOf(userId) {
    const servers = serversOf(userId);
    const ids = new Set(servers.map((s) => s.id));
    const channelServerMap = {};
    const unreadCounts = {};
    for (const c of world.channels) {
      if (!ids.has(c.serverId)) continue;
      channelServerMap[c.id] = c.serverId;
      if (c.type === 0) {
        const list = world.messages[c.id] ?? [];
        const upTo = world.reads[userId]?.[c.id];
        const at = upTo ? list.findIndex((x) => x.id === upTo) : -1;
        const unread = list.slice(at + 1).filter((x) => x.authorId !== userId).length;
        if (unread) unreadCounts[c.id] = unread;
      }
    }
    const layouts = {};
    for (const s of servers) layouts[s.id] = world.layouts[s.id] ?? [];
    return { servers, channelServerMap, unreadCounts, layouts, selfStatus: userById(userId)?.status ?? null, ...(areaContext.voiceView?.(userId) ?? {}) };
  }

  async function serveSite(req, res, url) {
    if (!opts.siteRoot) return false;
    const base = path.resolve(opts.siteRoot);
    let file = path.resolve(base, decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html');
    if (!file.startsWith(base + path.sep)) file = path.join(base, 'index.html');
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file');
    } catch {
      file = path.join(base, 'index.html');
    }
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.wasm': 'application/wasm' };
    try {
      const data = await readFile(file);
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(data);
    } catch {
      res.writeHead(404);
      res.end();
    }
    return true;
  }

  const CORS = {
    'Access-Control-Allow-Origin': '*',
    'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'Access-Control-Allow-Headers': 'Authorization, Content-Type, Accept-Language, X-Refresh-Token, x-ms-blob-content-type',
  };

  function answer(res, r) {
    const bytes = Buffer.isBuffer(r.body);
    const body = r.body === undefined ? '' : typeof r.body === 'string' || bytes ? r.body : JSON.stringify(r.body);
    res.writeHead(r.status, { ...CORS, ...(r.body !== undefined && typeof r.body !== 'string' && !bytes ? { 'Content-Type': 'application/json' } : {}), ...(r.headers ?? {}) });
    res.end(body);
  }

  async function onRequest(req, res) {
    if (req.method !== 'OPTIONS') {
      // Routes that read their own bodies (bytes, multipart)
      const u = new URL(req.url ?? '/', 'http://x');
      for (const [method, pattern, handler] of rawRoutes) {
        const m = method === req.method ? pattern.exec(u.pathname) : null;
        if (!m) continue;
        log.requests.push({ at: Date.now(), method: req.method, path: u.pathname + u.search });
        const r = await handler({ req, res, url: u, m, userId: auth(req) });
        if (r) answer(res, r);
        return;
      }
    }
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url ?? '/', 'http://x');
    if (req.method === 'OPTIONS') return answer(res, { status: 204 });
    if (url.pathname.startsWith('/__test/')) return answer(res, testRoute(req.method, url.pathname.slice(8), text));
    if (!url.pathname.startsWith('/api/')) {
      if (await serveSite(req, res, url)) return;
      return answer(res, json(404, shape.error('not found')));
    }
    log.requests.push({ at: Date.now(), method: req.method, path: url.pathname + url.search });
    const idx = scripted.http.findIndex((s) => s.method === req.method && s.path === url.pathname);
    if (idx >= 0) {
      const s = scripted.http[idx];
      if (--s.times <= 0) scripted.http.splice(idx, 1);
      return answer(res, { status: s.status, body: s.body ?? shape.error('scripted failure'), headers: s.headers });
    }
    let body = {};
    const multipart = String(req.headers['content-type'] ?? '').startsWith('multipart/');
    if (text !== '' && !multipart) {
      try {
        body = JSON.parse(text);
      } catch {
        return answer(res, json(400, shape.error('body is not JSON')));
      }
    }
    for (const [method, pattern, handler, needsUser, scope] of routes) {
      if (method !== req.method) continue;
      const m = pattern.exec(url.pathname);
      if (!m) continue;
      const userId = auth(req);
      if (needsUser && !userId) return answer(res, json(401, shape.error('token refused')));
      const ctx = { req, url, body, m, userId, text };
      if (scope === 'server') {
        ctx.s = world.servers.find((s) => s.id === m[1]);
        if (!ctx.s || !memberIn(ctx.s.id, userId)) return answer(res, json(404, shape.error('no such server')));
      }
      if (scope === 'channel') {
        ctx.ch = channelById(m[1]);
        if (!ctx.ch || !canSee(userId, ctx.ch)) return answer(res, json(404, shape.error('no such channel')));
      }
      return answer(res, handler(ctx));
    }
    return answer(res, json(404, shape.error('not found')));
  }

  // -------------------------------------------------------------------------
  // Control

  const control = {
    /** Posts a message as another user (default Bob). */
    post({ channel, as, text }) {
      const author = as ? world.users.find((u) => u.id === as || u.username === as) : seed.bob;
      if (!author) throw new Error(`unknown user ${as}`);
      const msg = storeMessage(channel ?? seed.general.id, author.id, text ?? 'hello');
      if (!msg) throw new Error(`unknown channel ${channel}`);
      return shape.message(msg, author);
    },
    /** Drops sockets: without a code the connection is cut with no close frame. */
    drop({ code, reason, user } = {}) {
      let n = 0;
      for (const conn of [...conns]) {
        if (user && conn.userId !== user) continue;
        n++;
        if (code) conn.ws.close(code, reason ?? '');
        else conn.ws.terminate();
      }
      return { dropped: n };
    },
    /** The next hello(s) get a close code, or no answer at all (`silent`). */
    nextHello({ close, reason, silent, times = 1 }) {
      for (let i = 0; i < times; i++) scripted.hellos.push({ close, reason, silent });
      return { queued: scripted.hellos.length };
    },
    /** The next `times` calls of a type fail with `error` ({e, w, why, ...}) or answer `value`. */
    script({ call: type, error, value, times = 1 }) {
      scripted.calls.push({ call: type, error, value, times });
      return { queued: scripted.calls.length };
    },
    /** The next `times` REST requests to `method path` answer `status` (and `body`, `headers`). */
    failHttp({ method = 'GET', path: p, status, body, headers, times = 1 }) {
      scripted.http.push({ method, path: p, status, body, headers, times });
      return { queued: scripted.http.length };
    },
    /** Restarts the hub's numbering: a new epoch, no history. */
    restartEpoch() {
      hub.epoch = randomUUID();
      hub.heads.clear();
      hub.history.clear();
      return { epoch: hub.epoch };
    },
    /** Forgets the history so that a resume cannot be replayed. */
    forgetHistory() {
      hub.history.clear();
      return {};
    },
    /** Asks every socket to move to the gateway. */
    move() {
      let n = 0;
      for (const conn of conns) if (conn.ready) (sendFrame(conn, shape.move()), n++);
      return { asked: n };
    },
    /** Replaces the terms markup the service hands out. */
    setTerms({ html }) {
      world.terms = String(html);
      return {};
    },
    /** A sequenced event to a group (default: the seeded server's), or unsequenced to one user. */
    event({ type, d = {}, group, user }) {
      if (user) {
        tell(user, type, d);
        return {};
      }
      return { n: publish(group ?? `s:${seed.server.id}`, type, d) };
    },
    /** Ready frame fields and hub timing: replay, silence, retry, media, gateway, pingMs, quiet. */
    configure(c) {
      for (const k of ['replay', 'silence', 'retry', 'media', 'gateway', 'historyMax', 'quiet']) if (k in c) hub[k] = c[k];
      if ('pingMs' in c) hub.pingMs = c.pingMs;
      return { ...hub, heads: Object.fromEntries(hub.heads), history: undefined };
    },
    /** Refuses every token issued so far (the refresh tokens still work). */
    revokeTokens() {
      tokens.clear();
      return {};
    },
    /** A signed-in session for a seeded user, without the sign-in screen. */
    signIn({ user = 'alice' } = {}) {
      const u = world.users.find((x) => x.username === user || x.id === user);
      if (!u) throw new Error(`unknown user ${user}`);
      return issue(u);
    },
    state() {
      return {
        log,
        epoch: hub.epoch,
        heads: Object.fromEntries(hub.heads),
        sockets: [...conns].map((c) => ({ id: c.id, userId: c.userId, ready: c.ready, view: c.view, url: c.url })),
      };
    },
  };

  // Areas in their own modules add REST routes (tried before the ones above),
  // hub calls and controls over the same world.
  const areaCalls = {};
  const rawRoutes = [];
  const areaContext = {
    options: opts, self: () => double,
    world, seed, shape, hub, conns, log, json,
    publish, tell, sendFrame, storeMessage, userById, channelById, memberIn, serversOf, groupsOf,
    canSee, channelGroups, messageWatchers, messageStored, bootstrapParts, issue,
    baseUrl: () => double.url,
  };
  for (const area of [voiceArea, messagesArea, serversArea, settingsArea, clipsArea, socialArea, operatorArea, botsArea, callsArea]) {
    const { routes: more = [], calls = {}, control: controls = {}, raw = [], api } = area.install(areaContext);
    if (area === voiceArea) areaContext.voice = api;
    rawRoutes.push(...raw);
    routes.unshift(...more);
    Object.assign(areaCalls, calls);
    Object.assign(control, controls);
  }

  function testRoute(method, name, text) {
    if (name === 'page') return { status: 200, body: '<!doctype html><title>double</title>', headers: { 'Content-Type': 'text/html' } };
    if (name === 'seed') return json(200, seed);
    const fn = control[name];
    if (!fn || (method !== 'POST' && name !== 'state')) return json(404, shape.error(`no control ${name}`));
    try {
      return json(200, fn(text ? JSON.parse(text) : {}) ?? {});
    } catch (err) {
      return json(400, shape.error(String(err?.message ?? err)));
    }
  }

  const server = opts.tls ? createTlsServer(opts.tls, onRequest) : createServer(onRequest);
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url ?? '/', 'http://x');
    if (url.pathname !== '/ws') {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => onSocket(ws, req));
  });
  await new Promise((resolve) => server.listen(opts.port ?? 0, '127.0.0.1', resolve));
  const { port } = server.address();
  const scheme = opts.tls ? 'https' : 'http';
  const double = {
    port,
    url: `${scheme}://127.0.0.1:${port}`,
    wsUrl: `${opts.tls ? 'wss' : 'ws'}://127.0.0.1:${port}/ws`,
    seed,
    world,
    control,
    close: () =>
      new Promise((resolve) => {
        for (const conn of conns) conn.ws.terminate();
        wss.close();
        server.closeAllConnections();
        server.close(() => resolve(undefined));
      }),
  };
  return double;
}
