// Servers area of the service double. `install(ctx)` gets the shared world and
// helpers (see index.mjs) and answers { routes, calls, control }:
//   routes:  [method, pattern, handler(ctx) → { status, body }, needsUser, scope]
//   calls:   { name: ({ conn, d, reply }) => reply.ok(value) | reply.error(e) | reply.refuse(why, w) }
//   control: { name: (args) => result }, also reachable as POST /__test/<name>
//
// Servers, channels, layout, roles, members, bans and invites, with the
// service's permission checks and the hub events that carry every change to
// the other pages.
import { randomUUID } from 'node:crypto';

export const PERM = Object.freeze({
  ManageChannels: 2, ManageRoles: 4, ManageEmojis: 8, KickMembers: 16, ManageMessages: 32,
  MoveMembers: 64, BanMembers: 128, CreateInvites: 256, ManageInvites: 512,
});
const ALL = Object.values(PERM).reduce((a, b) => a | b, 0);

export function install(ctx) {
  const { world, seed, shape, json, publish, tell, userById, channelById, conns, storeMessage } = ctx;
  world.bans ??= {};
  world.seats ??= {}; // user id → voice channel id, for seats this area placed
  world.invites ??= {};

  const members = (serverId) => (world.members[serverId] ??= []);
  const memberOf = (serverId, userId) => ctx.memberIn(serverId, userId);
  const rolesOf = (serverId) => (world.roles[serverId] ??= []);
  const group = (serverId) => `s:${serverId}`;

  function bits(s, userId) {
    if (s.ownerId === userId) return ALL;
    const m = memberOf(s.id, userId);
    if (!m) return 0;
    let b = 0;
    for (const r of rolesOf(s.id)) {
      if (!r.default && !m.roleIds.includes(r.id)) continue;
      if (r.admin) return ALL;
      b |= r.permissions;
    }
    return b;
  }
  const can = (s, userId, bit) => (bits(s, userId) & bit) === bit;
  ctx.can = can;
  const top = (s, userId) => {
    const m = memberOf(s.id, userId);
    return Math.max(0, ...rolesOf(s.id).filter((r) => !r.default && m?.roleIds.includes(r.id)).map((r) => r.position));
  };
  const refused = () => json(403, shape.error('not allowed'));
  const notFound = (what) => json(404, shape.error(`no such ${what}`));

  const channelEvent = (c, extra = {}) => {
    const d = { id: c.id, name: c.name, server: c.serverId, roles: c.roles, ...extra };
    if (c.type === 1) d.type = 'voice';
    if (c.access) d.access = c.access;
    return d;
  };
  const rolesEvent = (serverId) => ({ server: serverId, roles: rolesOf(serverId).map(({ id, name, color, permissions, admin, position, default: def, hoisted }) => ({ id, name, color, permissions, admin, position, default: def, hoisted })) });
  const roleAnswer = (serverId, r) => shape.role(r, r.default ? members(serverId).length : members(serverId).filter((m) => m.roleIds.includes(r.id)).length);

  const withoutChannel = (nodes, id) => nodes
    .filter((n) => !(n.type !== 'section' && n.id === id))
    .map((n) => (n.type === 'section' ? { ...n, children: (n.children ?? []).filter((c) => c.id !== id) } : n));

  /** Follows the group on every socket of the user (a server they just joined or created). */
  function followFor(userId, serverId) {
    for (const conn of conns) if (conn.userId === userId) conn.groups.add(group(serverId));
  }
  function unfollowFor(userId, serverId) {
    for (const conn of conns) if (conn.userId === userId) conn.groups.delete(group(serverId));
  }

  function newServer(name, owner) {
    const s = { id: randomUUID(), name, iconUrl: null, ownerId: owner.id, inviteCode: randomUUID().replace(/-/g, '').slice(0, 6) };
    world.servers.push(s);
    const general = { id: randomUUID(), serverId: s.id, name: 'general', type: 0, roles: [] };
    world.channels.push(general);
    world.messages[general.id] = [];
    world.layouts[s.id] = [{ type: 'channel', id: general.id }];
    world.members[s.id] = [{ userId: owner.id, roleIds: [], joinedUs: shape.nowUs() }];
    world.roles[s.id] = [{ id: randomUUID(), name: '@everyone', color: null, permissions: PERM.CreateInvites, admin: false, position: 0, default: true, hoisted: false }];
    return s;
  }

  function join(s, user) {
    if (memberOf(s.id, user.id)) return;
    const m = { userId: user.id, roleIds: [], joinedUs: shape.nowUs() };
    members(s.id).push(m);
    publish(group(s.id), 'member', { server: s.id, user: user.id, name: user.nickname, presence: user.presence, joined: m.joinedUs, roleIds: [] });
    followFor(user.id, s.id);
  }

  function leave(s, userId, why) {
    world.members[s.id] = members(s.id).filter((m) => m.userId !== userId);
    publish(group(s.id), 'member.gone', { server: s.id, user: userId });
    unfollowFor(userId, s.id);
    tell(userId, 'server.gone', { id: s.id, why, name: s.name });
  }

  const routes = [
    // servers
    ['POST', /^\/api\/servers$/, ({ userId, body }) => {
      const name = typeof body.name === 'string' ? body.name.trim() : '';
      if (!name) return json(400, shape.error('a name is needed'));
      const s = newServer(name, userById(userId));
      tell(userId, 'server', { id: s.id, name: s.name, owner: s.ownerId, new: true });
      return json(200, shape.server(s));
    }, true],
    ['POST', /^\/api\/servers\/join\/([^/]+)$/, ({ userId, m }) => {
      const code = decodeURIComponent(m[1]).toLowerCase();
      const s = world.servers.find((x) => x.inviteCode?.toLowerCase() === code) ?? world.servers.find((x) => (world.invites[x.id] ?? []).some((i) => i.code === code));
      if (!s) return json(404, shape.error('no such invite'));
      if ((world.bans[s.id] ?? []).some((b) => b.userId === userId)) return json(403, shape.error('you are banned from this server'));
      join(s, userById(userId));
      return json(200, shape.server(s));
    }, true],
    // the pass of a ring: someone rung into one of the server's channels joins it without an invite
    ['POST', /^\/api\/servers\/([^/]+)\/join$/, ({ userId, m }) => {
      const s = world.servers.find((x) => x.id === m[1]);
      if (!s) return json(404, shape.error('no such server'));
      if ((world.bans[s.id] ?? []).some((b) => b.userId === userId)) return json(403, shape.error('you are banned from this server'));
      const now = shape.nowUs();
      const rung = [...(world.calls?.invites ?? new Map()).entries()].some(([channelId, list]) => {
        const held = list.get(userId);
        return held && held.expiresUs > now && world.channels.find((c) => c.id === channelId)?.serverId === s.id;
      });
      if (!rung && !memberOf(s.id, userId)) return json(403, shape.error('no ring into this server'));
      join(s, userById(userId));
      return json(200, shape.server(s));
    }, true],
    ['GET', /^\/api\/servers\/([^/]+)$/, ({ s }) => json(200, { ...shape.server(s), joinNotice: s.joinNotice ?? null }), true, 'server'],
    ['PUT', /^\/api\/servers\/([^/]+)$/, ({ s, userId, body }) => {
      if (bits(s, userId) !== ALL) return refused();
      if (typeof body.name === 'string' && body.name.trim()) s.name = body.name.trim();
      if (body.joinNotice && typeof body.joinNotice === 'object') s.joinNotice = { on: body.joinNotice.on === true, channel: body.joinNotice.channel ?? null };
      publish(group(s.id), 'server', { id: s.id, name: s.name, icon: s.iconUrl, owner: s.ownerId });
      return json(200, { ...shape.server(s), joinNotice: s.joinNotice ?? null });
    }, true, 'server'],
    ['DELETE', /^\/api\/servers\/([^/]+)$/, ({ s, userId }) => {
      if (s.ownerId !== userId) return refused();
      for (const m of members(s.id)) tell(m.userId, 'server.gone', { id: s.id, why: 'deleted', name: s.name });
      world.servers = world.servers.filter((x) => x !== s);
      world.channels = world.channels.filter((c) => c.serverId !== s.id);
      delete world.members[s.id];
      return json(204);
    }, true, 'server'],
    ['DELETE', /^\/api\/servers\/([^/]+)\/leave$/, ({ s, userId }) => {
      if (s.ownerId === userId) return json(400, shape.error('the owner cannot leave'));
      leave(s, userId, 'left');
      return json(204);
    }, true, 'server'],
    ['POST', /^\/api\/servers\/([^/]+)\/transfer-ownership$/, ({ s, userId, body }) => {
      if (s.ownerId !== userId) return refused();
      if (!memberOf(s.id, body.newOwnerId)) return notFound('member');
      s.ownerId = body.newOwnerId;
      publish(group(s.id), 'server', { id: s.id, name: s.name, icon: s.iconUrl, owner: s.ownerId });
      return json(200, shape.server(s));
    }, true, 'server'],

    // channels and layout
    ['POST', /^\/api\/servers\/([^/]+)\/channels$/, ({ s, userId, body }) => {
      if (!can(s, userId, PERM.ManageChannels)) return refused();
      const name = typeof body.name === 'string' ? body.name.trim() : '';
      if (!name) return json(400, shape.error('a name is needed'));
      const c = { id: randomUUID(), serverId: s.id, name, type: body.type === 1 ? 1 : 0, roles: Array.isArray(body.roles) ? body.roles.map(String) : [] };
      if (body.access === 'locked' || body.access === 'hidden') c.access = body.access;
      world.channels.push(c);
      if (c.type === 0) world.messages[c.id] = [];
      (world.layouts[s.id] ??= []).push({ type: 'channel', id: c.id });
      publish(group(s.id), 'channel', channelEvent(c, { new: true }));
      return json(200, shape.channel(c));
    }, true, 'server'],
    ['PUT', /^\/api\/servers\/([^/]+)\/channels\/access$/, ({ s, userId, body }) => {
      if (!can(s, userId, PERM.ManageChannels)) return refused();
      const ids = Array.isArray(body.channels) ? body.channels : [];
      const list = world.channels.filter((c) => c.serverId === s.id && ids.includes(c.id));
      if (list.length !== ids.length) return notFound('channel');
      for (const c of list) {
        if (body.access === 'locked' || body.access === 'hidden') c.access = body.access;
        else delete c.access;
        c.roles = c.access && Array.isArray(body.roles) ? body.roles.map(String) : [];
        publish(group(s.id), 'channel', channelEvent(c));
      }
      return json(204);
    }, true, 'server'],
    ['PUT', /^\/api\/servers\/([^/]+)\/channels\/([^/]+)$/, ({ s, userId, body, m }) => {
      const c = channelById(m[2]);
      if (!c || c.serverId !== s.id) return notFound('channel');
      if (!can(s, userId, PERM.ManageChannels)) return refused();
      const name = typeof body.name === 'string' ? body.name.trim() : '';
      if (!name) return json(400, shape.error('a name is needed'));
      c.name = name;
      publish(group(s.id), 'channel', channelEvent(c));
      return json(204);
    }, true, 'server'],
    ['DELETE', /^\/api\/servers\/([^/]+)\/channels\/([^/]+)$/, ({ s, userId, m }) => {
      const c = channelById(m[2]);
      if (!c || c.serverId !== s.id) return notFound('channel');
      if (!can(s, userId, PERM.ManageChannels)) return refused();
      world.channels = world.channels.filter((x) => x !== c);
      delete world.messages[c.id];
      world.layouts[s.id] = withoutChannel(world.layouts[s.id] ?? [], c.id);
      publish(group(s.id), 'channel.gone', { server: s.id, id: c.id });
      return json(204);
    }, true, 'server'],
    ['PUT', /^\/api\/servers\/([^/]+)\/layout$/, ({ s, userId, body }) => {
      if (!can(s, userId, PERM.ManageChannels)) return refused();
      if (!Array.isArray(body.nodes)) return json(400, shape.error('nodes are needed'));
      world.layouts[s.id] = body.nodes;
      publish(group(s.id), 'layout', { server: s.id, nodes: world.layouts[s.id] });
      return json(204);
    }, true, 'server'],

    // members and moderation
    ['DELETE', /^\/api\/servers\/([^/]+)\/members\/([^/]+)$/, ({ s, userId, m }) => {
      const target = m[2];
      if (!memberOf(s.id, target)) return notFound('member');
      if (target === userId || target === s.ownerId || !can(s, userId, PERM.KickMembers)) return refused();
      if (s.ownerId !== userId && top(s, target) >= top(s, userId)) return refused();
      leave(s, target, 'kicked');
      return json(204);
    }, true, 'server'],
    ['PUT', /^\/api\/servers\/([^/]+)\/members\/([^/]+)\/roles$/, ({ s, userId, m, body }) => {
      const target = memberOf(s.id, m[2]);
      if (!target) return notFound('member');
      if (!can(s, userId, PERM.ManageRoles)) return refused();
      const known = new Set(rolesOf(s.id).filter((r) => !r.default).map((r) => r.id));
      target.roleIds = (Array.isArray(body.roleIds) ? body.roleIds : []).map(String).filter((id) => known.has(id));
      publish(group(s.id), 'member.roles', { server: s.id, user: target.userId, roleIds: target.roleIds });
      return json(200, { roleIds: target.roleIds });
    }, true, 'server'],
    ['GET', /^\/api\/servers\/([^/]+)\/bans$/, ({ s, userId }) => {
      if (!can(s, userId, PERM.BanMembers)) return refused();
      return json(200, (world.bans[s.id] ?? []).map((b) => ({ userId: b.userId, nickname: userById(b.userId)?.nickname ?? null, avatarUrl: null, reason: b.reason })));
    }, true, 'server'],
    ['PUT', /^\/api\/servers\/([^/]+)\/bans\/([^/]+)$/, ({ s, userId, m, body }) => {
      const target = m[2];
      if (target === userId || target === s.ownerId || !can(s, userId, PERM.BanMembers)) return refused();
      if (s.ownerId !== userId && top(s, target) >= top(s, userId)) return refused();
      (world.bans[s.id] ??= []).push({ userId: target, reason: body.reason ?? null });
      if (memberOf(s.id, target)) leave(s, target, 'banned');
      return json(204);
    }, true, 'server'],
    ['DELETE', /^\/api\/servers\/([^/]+)\/bans\/([^/]+)$/, ({ s, userId, m }) => {
      if (!can(s, userId, PERM.BanMembers)) return refused();
      world.bans[s.id] = (world.bans[s.id] ?? []).filter((b) => b.userId !== m[2]);
      return json(204);
    }, true, 'server'],

    // roles
    ['POST', /^\/api\/servers\/([^/]+)\/roles$/, ({ s, userId, body }) => {
      if (!can(s, userId, PERM.ManageRoles)) return refused();
      const position = Math.max(0, ...rolesOf(s.id).map((r) => r.position)) + 1;
      const r = { id: randomUUID(), name: String(body.name ?? 'new role'), color: body.color ?? null, permissions: Number(body.permissions ?? 0), admin: body.admin === true, position, default: false, hoisted: body.hoisted === true };
      rolesOf(s.id).push(r);
      publish(group(s.id), 'roles', rolesEvent(s.id));
      return json(200, shape.role(r, 0));
    }, true, 'server'],
    ['PUT', /^\/api\/servers\/([^/]+)\/roles\/positions$/, ({ s, userId, body }) => {
      if (!can(s, userId, PERM.ManageRoles)) return refused();
      for (const o of Array.isArray(body.ordering) ? body.ordering : []) {
        const r = rolesOf(s.id).find((x) => x.id === o.id && !x.default);
        if (r && Number.isFinite(o.position)) r.position = o.position;
      }
      publish(group(s.id), 'roles', rolesEvent(s.id));
      return json(200, rolesOf(s.id).map((r) => roleAnswer(s.id, r)));
    }, true, 'server'],
    ['PATCH', /^\/api\/servers\/([^/]+)\/roles\/([^/]+)$/, ({ s, userId, body, m }) => {
      const r = rolesOf(s.id).find((x) => x.id === m[2]);
      if (!r) return notFound('role');
      if (!can(s, userId, PERM.ManageRoles) || (s.ownerId !== userId && (r.default || top(s, userId) <= r.position))) return refused();
      if (typeof body.name === 'string' && body.name.trim()) r.name = body.name.trim();
      if ('color' in body) r.color = body.color;
      if (typeof body.permissions === 'number') r.permissions = body.permissions;
      if (typeof body.admin === 'boolean' && !r.default) r.admin = body.admin;
      if (typeof body.hoisted === 'boolean' && !r.default) r.hoisted = body.hoisted;
      publish(group(s.id), 'roles', rolesEvent(s.id));
      return json(200, roleAnswer(s.id, r));
    }, true, 'server'],
    ['DELETE', /^\/api\/servers\/([^/]+)\/roles\/([^/]+)$/, ({ s, userId, m }) => {
      const r = rolesOf(s.id).find((x) => x.id === m[2]);
      if (!r || r.default) return notFound('role');
      if (!can(s, userId, PERM.ManageRoles)) return refused();
      world.roles[s.id] = rolesOf(s.id).filter((x) => x !== r);
      for (const mm of members(s.id)) mm.roleIds = mm.roleIds.filter((id) => id !== r.id);
      publish(group(s.id), 'roles', rolesEvent(s.id));
      return json(204);
    }, true, 'server'],

    // voice moderation
    ['POST', /^\/api\/servers\/([^/]+)\/channels\/voice-admin\/move$/, ({ s, userId, body }) => {
      if (!can(s, userId, PERM.MoveMembers)) return refused();
      const from = world.seats[body.userId];
      const to = channelById(body.targetChannelId);
      if (!from || !to || to.serverId !== s.id || to.type !== 1) return notFound('seat');
      ctx.voice.moveSeat(body.userId, to.id, { movedBy: userId });
      return json(204);
    }, true, 'server'],
    ['POST', /^\/api\/servers\/([^/]+)\/channels\/voice-admin\/disconnect$/, ({ s, userId, body }) => {
      if (!can(s, userId, PERM.MoveMembers)) return refused();
      const from = world.seats[body.userId];
      if (!from) return notFound('seat');
      ctx.voice.unseat(body.userId);
      tell(body.userId, 'voice.out', { channel: from });
      return json(204);
    }, true, 'server'],

    // emoji (uploads are multipart, which this double does not read)
    ['GET', /^\/api\/servers\/([^/]+)\/emojis$/, ({ s }) => json(200, (world.emojis?.[s.id] ?? []).map((e) => ({ ...e }))), true, 'server'],
    ['DELETE', /^\/api\/servers\/([^/]+)\/emojis\/([^/]+)$/, ({ s, userId, m }) => {
      if (!can(s, userId, PERM.ManageEmojis)) return refused();
      world.emojis ??= {};
      world.emojis[s.id] = (world.emojis[s.id] ?? []).filter((e) => e.id !== m[2]);
      publish(group(s.id), 'emoji.gone', { id: m[2] });
      return json(204);
    }, true, 'server'],

    // invites
    ['GET', /^\/api\/servers\/([^/]+)\/invites$/, ({ s, userId }) => {
      if (!can(s, userId, PERM.CreateInvites) && !can(s, userId, PERM.ManageInvites)) return refused();
      const list = (world.invites[s.id] ?? []).map((i) => ({ ...i }));
      if (s.inviteCode) list.unshift({ id: 'permanent', code: s.inviteCode, permanent: true, uses: 0, maxUses: null });
      return json(200, list);
    }, true, 'server'],
    ['POST', /^\/api\/servers\/([^/]+)\/invites\/permanent$/, ({ s, userId }) => {
      if (!s.inviteCode) {
        if (!can(s, userId, PERM.ManageInvites)) return refused();
        s.inviteCode = randomUUID().replace(/-/g, '').slice(0, 6);
      }
      return json(200, { code: s.inviteCode });
    }, true, 'server'],
    ['POST', /^\/api\/servers\/([^/]+)\/invites$/, ({ s, userId, body }) => {
      if (!can(s, userId, PERM.CreateInvites)) return refused();
      const i = { id: randomUUID(), code: randomUUID().replace(/-/g, '').slice(0, 8), permanent: false, uses: 0, maxUses: body.maxUses ?? null, expiresInMinutes: body.expiresInMinutes ?? null };
      (world.invites[s.id] ??= []).push(i);
      return json(200, i);
    }, true, 'server'],
    ['DELETE', /^\/api\/servers\/([^/]+)\/invites\/([^/]+)$/, ({ s, userId, m }) => {
      if (!can(s, userId, PERM.ManageInvites)) return refused();
      if (m[2] === 'permanent') s.inviteCode = null;
      else world.invites[s.id] = (world.invites[s.id] ?? []).filter((i) => i.id !== m[2]);
      return json(204);
    }, true, 'server'],
  ];

  const control = {
    /** Seats a user in a voice channel, as the voice service would announce it. */
    seat({ user, channel }) {
      const u = world.users.find((x) => x.id === user || x.username === user);
      const ch = channelById(channel);
      if (!u || !ch || ch.type !== 1) throw new Error('unknown user or voice channel');
      ctx.voice.seat(u.id, ch.id);
      return {};
    },
    /** Adds `count` users to a server (default the seeded one); every `onlineEvery`-th is online. */
    addMembers({ count = 1, server, onlineEvery = 0, prefix = 'member' } = {}) {
      const s = world.servers.find((x) => x.id === (server ?? seed.server.id));
      if (!s) throw new Error('unknown server');
      const ids = [];
      for (let i = 0; i < count; i++) {
        const n = String(members(s.id).length).padStart(4, '0');
        const u = { ...seed.bob, id: randomUUID(), username: `${prefix}${n}`, email: null, nickname: `${prefix}${n}`, presence: onlineEvery && i % onlineEvery === 0 ? 'online' : 'offline', activity: null };
        world.users.push(u);
        members(s.id).push({ userId: u.id, roleIds: [], joinedUs: shape.nowUs() });
        ids.push(u.id);
      }
      return { ids };
    },
    /**
     * Adds `count` channels to a server (default the seeded one), every `voiceEvery`-th a voice
     * channel, in sections of `perSection` (0: at the top level); text channels get `messages`
     * messages each, from the server's members in turn.
     */
    addChannels({ count = 1, server, voiceEvery = 0, perSection = 0, messages = 0, prefix = 'channel' } = {}) {
      const s = world.servers.find((x) => x.id === (server ?? seed.server.id));
      if (!s) throw new Error('unknown server');
      const layout = (world.layouts[s.id] ??= []);
      const authors = members(s.id).map((m) => m.userId);
      const ids = [];
      let section = null;
      for (let i = 0; i < count; i++) {
        const voice = voiceEvery > 0 && i % voiceEvery === voiceEvery - 1;
        const c = { id: randomUUID(), serverId: s.id, name: `${prefix}-${String(i + 1).padStart(3, '0')}`, type: voice ? 1 : 0, roles: [] };
        world.channels.push(c);
        if (!voice) {
          world.messages[c.id] = [];
          for (let k = 0; k < messages; k++) storeMessage(c.id, authors[k % authors.length], `message ${k + 1} in ${c.name}`);
        }
        if (perSection > 0) {
          if (i % perSection === 0) {
            section = { type: 'section', id: randomUUID(), name: `Section ${i / perSection + 1}`, children: [] };
            layout.push(section);
          }
          section.children.push({ type: 'channel', id: c.id });
        } else layout.push({ type: 'channel', id: c.id });
        publish(group(s.id), 'channel', channelEvent(c, { new: true }));
        ids.push(c.id);
      }
      return { ids };
    },
    /** Sets a user's presence and tells the servers they are in. */
    setPresence({ user, presence }) {
      const u = world.users.find((x) => x.id === user || x.username === user);
      if (!u) throw new Error(`unknown user ${user}`);
      u.presence = presence;
      for (const s of world.servers) if (memberOf(s.id, u.id)) publish(group(s.id), 'presence', shape.presenceEvent(u.id, presence));
      return {};
    },
    /** Gives a user a new role with `permissions` (and `admin`, `hoisted`, `name`, `position`) in a server. */
    grantRole({ user, server, permissions = 0, admin = false, name = 'granted', hoisted = false, position }) {
      const s = world.servers.find((x) => x.id === (server ?? seed.server.id));
      const u = world.users.find((x) => x.id === user || x.username === user);
      const m = u && s ? memberOf(s.id, u.id) : null;
      if (!m) throw new Error('unknown member');
      const r = { id: randomUUID(), name, color: null, permissions, admin: admin === true, position: position ?? Math.max(0, ...rolesOf(s.id).map((x) => x.position)) + 1, default: false, hoisted };
      rolesOf(s.id).push(r);
      m.roleIds.push(r.id);
      publish(group(s.id), 'roles', rolesEvent(s.id));
      publish(group(s.id), 'member.roles', { server: s.id, user: u.id, roleIds: m.roleIds });
      return { role: r.id };
    },
  };

  return { routes, calls: {}, control };
}
