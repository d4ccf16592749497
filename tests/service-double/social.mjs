// Social area of the service double. `install(ctx)` gets the shared world and
// helpers (see index.mjs) and answers { routes, calls, control }.
//
// Direct conversations (pairs, groups, the one with oneself), friends and
// requests, blocks, the inbox with mentions, the user's own profile (name,
// colours, status, avatar and banner pictures) and the people search. Every
// change reaches the people concerned as hub events on their own groups.
import { randomUUID } from 'node:crypto';

export function install(ctx) {
  const { world, seed, shape, json, publish, userById, channelById, canSee, messageWatchers, bootstrapParts } = ctx;

  // A third person for groups; in no server.
  const dora = {
    ...seed.alice, id: randomUUID(), username: 'dora', email: 'dora@example.test', nickname: 'Dora', avatarColor: '#44aa88', presence: 'online',
  };
  world.users.push(dora);
  seed.dora = dora;

  world.dms = {}; // channel id → { id, kind: 'pair' | 'group' | 'self', memberIds, name, lastUs, closedBy: [] }
  world.friends = []; // [a, b] pairs
  world.requests = []; // { from, to, atUs }
  world.blocks = []; // { by, user, atUs }
  world.notifications = {}; // user id → records
  world.pictures = {}; // picture id → colour

  const own = (userId) => `u:${userId}`;
  const nowIso = () => shape.isoOfUs(shape.nowUs());
  const user = (idOrName) => world.users.find((u) => u.id === idOrName || u.username === idOrName);
  const blocked = (a, b) => world.blocks.some((x) => (x.by === a && x.user === b) || (x.by === b && x.user === a));
  const blocks = (by, userId) => world.blocks.some((x) => x.by === by && x.user === userId);
  const friends = (a, b) => world.friends.some(([x, y]) => (x === a && y === b) || (x === b && y === a));

  // ---------------------------------------------------------------------------
  // Conversations

  const hubPerson = (u) => ({
    user: u.id, name: u.nickname, avatar: u.avatarUrl ?? undefined, banner: u.bannerUrl ?? undefined, bannerColor: u.bannerColor, avatarColor: u.avatarColor,
    status: u.status, presence: u.presence, activity: u.activity, flags: u.flags,
  });
  const restPerson = (u, prefix = '') => {
    const p = shape.profile(u);
    if (!prefix) return p;
    return Object.fromEntries(Object.entries(p).map(([k, v]) => [k === 'userId' ? `${prefix}Id` : `${prefix}${k[0].toUpperCase()}${k.slice(1)}`, v]));
  };

  /** A conversation as the REST answers carry it, seen by `viewer`. */
  function restDm(dm, viewer) {
    const out = { channelId: dm.id, lastMessageAt: dm.lastUs ? shape.isoOfUs(dm.lastUs) : null, name: dm.name };
    if (dm.kind === 'group') return { ...out, kind: 'group', members: dm.memberIds.map((id) => shape.profile(userById(id))) };
    const other = dm.kind === 'self' ? viewer : dm.memberIds.find((id) => id !== viewer);
    return { ...out, kind: dm.kind, otherUserId: other, ...restPerson(userById(other), 'other') };
  }

  /** The hub's "dm" event for one member. */
  function hubDm(dm, viewer, isNew) {
    const d = { channel: dm.id, at: dm.lastUs ?? undefined, name: dm.name ?? undefined };
    if (dm.kind === 'group') {
      d.kind = 'group';
      d.members = dm.memberIds.map((id) => hubPerson(userById(id)));
    } else {
      if (dm.kind === 'self') d.kind = 'self';
      d.other = hubPerson(userById(dm.kind === 'self' ? viewer : dm.memberIds.find((id) => id !== viewer)));
    }
    if (isNew) d.new = true;
    return d;
  }

  function makeDm(kind, memberIds, name = null) {
    const id = randomUUID();
    const dm = { id, kind, memberIds: [...memberIds], name, lastUs: null, closedBy: [] };
    world.dms[id] = dm;
    world.dmMembers[id] = dm.memberIds;
    world.channels.push({ id, serverId: null, name: '', type: kind === 'group' ? 3 : 2, roles: [] });
    world.messages[id] = [];
    return dm;
  }

  const announce = (dm, isNew) => {
    for (const id of dm.memberIds) publish(own(id), 'dm', hubDm(dm, id, isNew));
  };
  ctx.social = { restDm, hubDm, makeDm, announce, own };

  const pairOf = (a, b) => Object.values(world.dms).find((dm) => dm.kind !== 'group' && (a === b ? dm.kind === 'self' && dm.memberIds[0] === a : dm.kind === 'pair' && dm.memberIds.includes(a) && dm.memberIds.includes(b)));
  const visibleTo = (userId) => Object.values(world.dms).filter((dm) => dm.memberIds.includes(userId) && !dm.closedBy.includes(userId));

  function unreadOf(userId, dm) {
    const list = world.messages[dm.id] ?? [];
    const upTo = world.reads[userId]?.[dm.id];
    const at = upTo ? list.findIndex((x) => x.id === upTo) : -1;
    return list.slice(at + 1).filter((x) => x.authorId !== userId).length;
  }

  /** Opens (or re-opens) the pair conversation of two people. */
  function pairConversation(a, b) {
    let dm = pairOf(a, b);
    if (dm) {
      const reopen = dm.closedBy.includes(a);
      dm.closedBy = dm.closedBy.filter((x) => x !== a);
      if (reopen) publish(own(a), 'dm', hubDm(dm, a, true));
      return dm;
    }
    dm = makeDm(a === b ? 'self' : 'pair', a === b ? [a] : [a, b]);
    announce(dm, true);
    return dm;
  }

  // A message in a conversation moves its time, and re-opens it for members who closed it.
  messageWatchers.push((msg) => {
    const dm = world.dms[msg.channelId];
    if (!dm) return;
    dm.lastUs = msg.atUs;
    for (const id of dm.closedBy) publish(own(id), 'dm', hubDm(dm, id, true));
    dm.closedBy = [];
  });

  // A block between the members of a pair conversation refuses sends there.
  ctx.sendChecks.push((userId, ch) => {
    const dm = world.dms[ch.id];
    if (!dm || dm.kind !== 'pair') return null;
    const other = dm.memberIds.find((id) => id !== userId);
    return blocked(userId, other) ? { e: 'blocked', w: 'blocked' } : null;
  });

  // ---------------------------------------------------------------------------
  // Mentions: "@Nickname" in a message lands in that person's inbox.

  function addNotification(userId, record) {
    const list = (world.notifications[userId] ??= []);
    list.unshift(record);
    publish(own(userId), 'notification', {
      id: record.id, type: record.type, server: record.serverId ?? undefined, payload: record.payload, at: Date.parse(record.createdAt) * 1000,
    });
  }

  messageWatchers.push((msg) => {
    const ch = channelById(msg.channelId);
    if (!ch || typeof msg.content !== 'string') return;
    const author = userById(msg.authorId);
    const server = ch.serverId ? world.servers.find((s) => s.id === ch.serverId) : null;
    const text = msg.content.toLowerCase();
    if (!text.includes('@')) return;
    for (const u of world.users) {
      if (u.id === msg.authorId || !u.nickname || !text.includes(`@${u.nickname.toLowerCase()}`)) continue;
      if (!canSee(u.id, ch)) continue;
      if (blocks(u.id, msg.authorId)) continue;
      addNotification(u.id, {
        id: randomUUID(), type: 'mention', serverId: ch.serverId ?? null, createdAt: shape.isoOfUs(msg.atUs), readAt: null,
        payload: {
          channelId: ch.id, messageId: msg.id, channelName: ch.name || null, channelType: 'Text', serverName: server?.name ?? null,
          authorId: author.id, authorNickname: author.nickname, authorAvatarUrl: author.avatarUrl, preview: msg.content.slice(0, 120),
        },
      });
    }
  });

  // ---------------------------------------------------------------------------
  // Pictures: the double serves a plain picture (SVG) for every stored avatar, banner or file.

  /** A picture's address on the origin the request came in on (the page's own, under the service's host name). */
  function picture(colour, origin = ctx.baseUrl()) {
    const id = randomUUID();
    world.pictures[id] = colour;
    return `${origin}/api/media/pictures/${id}.svg`;
  }
  const originOf = (req) => (req.headers.host ? `${req.socket.encrypted ? 'https' : 'http'}://${req.headers.host}` : ctx.baseUrl());

  function personEvent(u) {
    const d = hubPerson(u);
    const groups = new Set([own(u.id)]);
    for (const s of world.servers) if ((world.members[s.id] ?? []).some((m) => m.userId === u.id)) groups.add(`s:${s.id}`);
    for (const dm of Object.values(world.dms)) if (dm.memberIds.includes(u.id)) for (const m of dm.memberIds) groups.add(own(m));
    for (const [a, b] of world.friends) if (a === u.id || b === u.id) groups.add(own(a === u.id ? b : a));
    for (const g of groups) publish(g, 'person', { user: d.user, name: d.name, avatar: d.avatar, banner: d.banner, bannerColor: d.bannerColor, avatarColor: d.avatarColor, status: d.status, flags: d.flags });
  }
  const profileAnswer = (u) => ({ nickname: u.nickname, avatarUrl: u.avatarUrl, bannerUrl: u.bannerUrl, bannerColor: u.bannerColor, avatarColor: u.avatarColor });

  // ---------------------------------------------------------------------------
  // Bootstrap

  bootstrapParts.push((userId) => {
    const incoming = world.requests.filter((r) => r.to === userId);
    const outgoing = world.requests.filter((r) => r.from === userId);
    const unread = {};
    for (const dm of visibleTo(userId)) {
      const n = unreadOf(userId, dm);
      if (n) unread[dm.id] = n;
    }
    return {
      dmConversations: visibleTo(userId).map((dm) => restDm(dm, userId)),
      dmUnread: unread,
      friends: world.friends.filter((p) => p.includes(userId)).map(([a, b]) => shape.profile(userById(a === userId ? b : a))),
      pendingRequests: incoming.map((r) => ({ ...restPerson(userById(r.from), 'requester'), createdAt: shape.isoOfUs(r.atUs) })),
      sentRequests: outgoing.map((r) => ({ ...restPerson(userById(r.to), 'addressee'), createdAt: shape.isoOfUs(r.atUs) })),
      blockedUsers: world.blocks.filter((b) => b.by === userId).map((b) => {
        const u = userById(b.user);
        return { userId: u.id, nickname: u.nickname, avatarUrl: u.avatarUrl, avatarColor: u.avatarColor, createdAt: shape.isoOfUs(b.atUs) };
      }),
      notifications: world.notifications[userId] ?? [],
    };
  });

  // ---------------------------------------------------------------------------
  // Friends

  function friendEvent(to, about, why) {
    publish(own(to), 'friend', { ...hubPerson(userById(about)), why, at: shape.nowUs() });
  }

  const routes = [
    // conversations
    ['GET', /^\/api\/dms$/, ({ userId }) => json(200, visibleTo(userId).map((dm) => restDm(dm, userId))), true],
    ['GET', /^\/api\/dms\/unread$/, ({ userId }) => json(200, Object.fromEntries(visibleTo(userId).map((dm) => [dm.id, unreadOf(userId, dm)]))), true],
    ['POST', /^\/api\/dms$/, ({ userId, body }) => {
      const other = userById(body.otherUserId);
      if (!other) return json(404, shape.error('no such user'));
      if (blocked(userId, other.id)) return json(403, shape.error('you cannot message this person'));
      return json(200, restDm(pairConversation(userId, other.id), userId));
    }, true],
    ['POST', /^\/api\/dms\/open$/, ({ userId, body }) => {
      const dm = pairOf(userId, body.otherUserId);
      if (!dm) return json(404, shape.error('no conversation'));
      dm.closedBy = dm.closedBy.filter((x) => x !== userId);
      return json(200, restDm(dm, userId));
    }, true],
    ['DELETE', /^\/api\/dms\/([^/]+)$/, ({ userId, m }) => {
      const dm = world.dms[m[1]];
      if (!dm || !dm.memberIds.includes(userId)) return json(404, shape.error('no conversation'));
      if (!dm.closedBy.includes(userId)) dm.closedBy.push(userId);
      publish(own(userId), 'dm.gone', { channel: dm.id });
      return json(204);
    }, true],
    ['PUT', /^\/api\/dms\/([^/]+)\/name$/, ({ userId, m, body }) => {
      const dm = world.dms[m[1]];
      if (!dm || dm.kind !== 'group' || !dm.memberIds.includes(userId)) return json(404, shape.error('no group'));
      dm.name = typeof body.name === 'string' && body.name.trim() ? body.name.trim() : null;
      announce(dm, false);
      return json(200, restDm(dm, userId));
    }, true],
    ['POST', /^\/api\/dms\/([^/]+)\/members$/, ({ userId, m, body }) => {
      const dm = world.dms[m[1]];
      if (!dm || !dm.memberIds.includes(userId)) return json(404, shape.error('no conversation'));
      const add = (Array.isArray(body.userIds) ? body.userIds : []).filter((id) => userById(id) && !dm.memberIds.includes(id));
      if (!add.length) return json(400, shape.error('nobody to add'));
      if (dm.kind === 'group') {
        dm.memberIds.push(...add);
        for (const id of add) publish(own(id), 'dm', hubDm(dm, id, true));
        for (const id of dm.memberIds.filter((x) => !add.includes(x))) publish(own(id), 'dm', hubDm(dm, id, false));
        return json(204);
      }
      announce(makeDm('group', [...dm.memberIds, ...add]), true);
      return json(204);
    }, true],
    ['DELETE', /^\/api\/dms\/([^/]+)\/members\/me$/, ({ userId, m }) => {
      const dm = world.dms[m[1]];
      if (!dm || dm.kind !== 'group' || !dm.memberIds.includes(userId)) return json(404, shape.error('no group'));
      dm.memberIds.splice(dm.memberIds.indexOf(userId), 1);
      publish(own(userId), 'dm.gone', { channel: dm.id });
      announce(dm, false);
      return json(204);
    }, true],

    // friends, requests, blocks
    ['GET', /^\/api\/friendships\/friends$/, ({ userId }) => json(200, world.friends.filter((p) => p.includes(userId)).map(([a, b]) => shape.profile(userById(a === userId ? b : a)))), true],
    ['GET', /^\/api\/friendships\/requests$/, ({ userId }) => json(200, world.requests.filter((r) => r.to === userId).map((r) => ({ ...restPerson(userById(r.from), 'requester'), createdAt: shape.isoOfUs(r.atUs) }))), true],
    ['POST', /^\/api\/friendships\/request$/, ({ userId, body }) => {
      const to = userById(body.addresseeId);
      if (!to || to.id === userId) return json(404, shape.error('no such user'));
      if (blocked(userId, to.id)) return json(403, shape.error("you can't add this person"));
      if (friends(userId, to.id)) return json(409, shape.error('already friends'));
      if (world.requests.some((r) => r.from === to.id && r.to === userId)) return json(409, shape.error('they already asked you'));
      if (!world.requests.some((r) => r.from === userId && r.to === to.id)) {
        world.requests.push({ from: userId, to: to.id, atUs: shape.nowUs() });
        friendEvent(to.id, userId, 'request');
      }
      return json(204);
    }, true],
    ['POST', /^\/api\/friendships\/([^/]+)\/accept$/, ({ userId, m }) => {
      const at = world.requests.findIndex((r) => r.from === m[1] && r.to === userId);
      if (at < 0) return json(409, shape.error('that request is gone'));
      world.requests.splice(at, 1);
      world.friends.push([userId, m[1]]);
      friendEvent(m[1], userId, 'accepted');
      friendEvent(userId, m[1], 'added');
      return json(204);
    }, true],
    ['POST', /^\/api\/friendships\/([^/]+)\/decline$/, ({ userId, m }) => {
      const at = world.requests.findIndex((r) => r.from === m[1] && r.to === userId);
      if (at < 0) return json(409, shape.error('that request is gone'));
      world.requests.splice(at, 1);
      friendEvent(m[1], userId, 'declined');
      return json(204);
    }, true],
    ['DELETE', /^\/api\/friendships\/([^/]+)$/, ({ userId, m }) => {
      const before = world.friends.length;
      world.friends = world.friends.filter((p) => !(p.includes(userId) && p.includes(m[1])));
      if (before === world.friends.length) return json(404, shape.error('not friends'));
      friendEvent(m[1], userId, 'removed');
      friendEvent(userId, m[1], 'removed');
      return json(204);
    }, true],
    ['POST', /^\/api\/blocks\/([^/]+)$/, ({ userId, m }) => {
      const u = userById(m[1]);
      if (!u || u.id === userId) return json(404, shape.error('no such user'));
      if (!blocks(userId, u.id)) world.blocks.push({ by: userId, user: u.id, atUs: shape.nowUs() });
      world.friends = world.friends.filter((p) => !(p.includes(userId) && p.includes(u.id)));
      world.requests = world.requests.filter((r) => !((r.from === userId && r.to === u.id) || (r.from === u.id && r.to === userId)));
      publish(own(userId), 'block', { on: true, user: u.id, name: u.nickname, avatar: u.avatarUrl ?? undefined, avatarColor: u.avatarColor, at: shape.nowUs() });
      return json(204);
    }, true],
    ['DELETE', /^\/api\/blocks\/([^/]+)$/, ({ userId, m }) => {
      world.blocks = world.blocks.filter((b) => !(b.by === userId && b.user === m[1]));
      publish(own(userId), 'block', { on: false, user: m[1], at: shape.nowUs() });
      return json(204);
    }, true],

    // people
    ['GET', /^\/api\/users\/search$/, ({ userId, url }) => {
      const q = String(url.searchParams.get('q') ?? '').toLowerCase();
      if (!q) return json(200, []);
      return json(200, world.users.filter((u) => u.id !== userId && u.nickname?.toLowerCase().includes(q)).map((u) => ({ id: u.id, nickname: u.nickname, avatarUrl: u.avatarUrl, bannerUrl: u.bannerUrl, bannerColor: u.bannerColor, avatarColor: u.avatarColor })));
    }, true],
    ['GET', /^\/api\/servers\/mutual\/([^/]+)$/, ({ userId, m }) => json(200, world.servers.filter((s) => [userId, m[1]].every((id) => (world.members[s.id] ?? []).some((x) => x.userId === id))).map(shape.server)), true],

    // the inbox
    ['GET', /^\/api\/notifications$/, ({ userId }) => json(200, world.notifications[userId] ?? []), true],
    ['POST', /^\/api\/notifications\/read$/, ({ userId, body }) => {
      const list = world.notifications[userId] ?? [];
      const want = Array.isArray(body.ids) ? new Set(body.ids) : null;
      const ids = [];
      for (const n of list) if (!n.readAt && (!want || want.has(n.id))) (n.readAt = nowIso(), ids.push(n.id));
      if (ids.length) publish(own(userId), 'notifications.read', { ids });
      return json(204);
    }, true],
    ['DELETE', /^\/api\/notifications\/([^/]+)$/, ({ userId, m }) => {
      world.notifications[userId] = (world.notifications[userId] ?? []).filter((n) => n.id !== m[1]);
      publish(own(userId), 'notifications.gone', { ids: [m[1]] });
      return json(204);
    }, true],
    ['DELETE', /^\/api\/notifications$/, ({ userId }) => {
      const ids = (world.notifications[userId] ?? []).map((n) => n.id);
      world.notifications[userId] = [];
      if (ids.length) publish(own(userId), 'notifications.gone', { ids });
      return json(204);
    }, true],

    // the user's own profile
    ['PATCH', /^\/api\/users\/me\/nickname$/, ({ userId, body }) => {
      const name = typeof body.nickname === 'string' ? body.nickname.trim() : '';
      if (name.length < 2 || name.length > 32) return json(400, shape.error('names are 2 to 32 characters'));
      const u = userById(userId);
      u.nickname = name;
      personEvent(u);
      return json(200, profileAnswer(u));
    }, true],
    ['PATCH', /^\/api\/users\/me\/colors$/, ({ userId, body }) => {
      const u = userById(userId);
      if (body.bannerColor !== null && body.bannerColor !== undefined) u.bannerColor = String(body.bannerColor);
      if (body.avatarColor !== null && body.avatarColor !== undefined) u.avatarColor = String(body.avatarColor);
      personEvent(u);
      return json(200, profileAnswer(u));
    }, true],
    ['PATCH', /^\/api\/users\/me\/status$/, ({ userId, body }) => {
      const u = userById(userId);
      u.status = typeof body.status === 'string' && body.status.trim() ? body.status : null;
      personEvent(u);
      return json(200, { status: u.status });
    }, true],
    ['POST', /^\/api\/users\/me\/avatar$/, ({ userId, req, text }) => {
      if (!String(req.headers['content-type'] ?? '').startsWith('multipart/') || !text.includes('name="file"')) return json(400, shape.error('a file is needed'));
      const u = userById(userId);
      const colour = /name="bannerColor"\r\n\r\n(#[0-9a-fA-F]{6})/.exec(text)?.[1];
      u.avatarUrl = picture('#3a86ff', originOf(req));
      if (colour) u.bannerColor = colour;
      personEvent(u);
      return json(200, profileAnswer(u));
    }, true],
    ['POST', /^\/api\/users\/me\/banner$/, ({ userId, req, text }) => {
      if (!String(req.headers['content-type'] ?? '').startsWith('multipart/') || !text.includes('name="file"')) return json(400, shape.error('a file is needed'));
      const u = userById(userId);
      u.bannerUrl = picture('#ff006e', originOf(req));
      personEvent(u);
      return json(200, profileAnswer(u));
    }, true],
    ['GET', /^\/api\/users\/default-avatars$/, () => json(200, []), true],
    ['POST', /^\/api\/auth\/change-password$/, ({ userId, body }) => {
      const u = userById(userId);
      if (body.currentPassword !== u.password) return json(400, shape.error('the current password is wrong'));
      if (typeof body.newPassword !== 'string' || body.newPassword.length < 8) return json(400, shape.error('passwords are at least 8 characters'));
      u.password = body.newPassword;
      return json(204);
    }, true],
    ['GET', /^\/api\/users\/me\/delete-preview$/, ({ userId }) => {
      const owned = world.servers.filter((s) => s.ownerId === userId);
      const others = (s) => (world.members[s.id] ?? []).filter((x) => x.userId !== userId).length;
      return json(200, {
        blockedBy: owned.filter((s) => others(s) > 0).map((s) => ({ serverId: s.id, name: s.name, iconUrl: s.iconUrl, otherMemberCount: others(s) })),
        serversToDelete: owned.filter((s) => others(s) === 0).map((s) => ({ name: s.name })),
        quorlsToDelete: [],
      });
    }, true],
    ['GET', /^\/api\/media\/pictures\/([^/]+)\.svg$/, ({ m }) => {
      const colour = world.pictures[m[1]];
      if (!colour) return json(404, shape.error('no such picture'));
      return { status: 200, body: `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="${colour}"/></svg>`, headers: { 'Content-Type': 'image/svg+xml' } };
    }, false],
  ];

  const control = {
    /** A pair (or self) conversation between two people, as if one of them had started it. */
    openConversation({ from = 'alice', to = 'bob' } = {}) {
      const a = user(from);
      const b = user(to);
      if (!a || !b) throw new Error('unknown user');
      return restDm(pairConversation(a.id, b.id), a.id);
    },
    /** A group made by `owner` with the given members (user names or ids). */
    makeGroup({ owner = 'alice', members = ['bob', 'dora'], name = null } = {}) {
      const ids = [owner, ...members].map((x) => user(x)?.id);
      if (ids.some((x) => !x)) throw new Error('unknown user');
      const dm = makeDm('group', ids, name);
      announce(dm, true);
      return restDm(dm, ids[0]);
    },
    /** `by` blocks `user` (names or ids), as if done from another page. */
    block({ by, user: who }) {
      const a = user(by);
      const b = user(who);
      if (!a || !b) throw new Error('unknown user');
      if (!blocks(a.id, b.id)) world.blocks.push({ by: a.id, user: b.id, atUs: shape.nowUs() });
      publish(own(a.id), 'block', { on: true, user: b.id, name: b.nickname, avatarColor: b.avatarColor, at: shape.nowUs() });
      return {};
    },
    /** A picture URL the double serves (for attachments). */
    picture({ colour = '#8338ec', origin } = {}) {
      return { url: picture(colour, origin) };
    },
    /** A message with files from another user, announced like a sent one. */
    postFiles({ channel, as = 'bob', text = '', files = [] }) {
      const ch = channelById(channel ?? seed.general.id);
      const author = user(as);
      if (!ch || !author) throw new Error('unknown channel or user');
      const msg = { id: randomUUID(), channelId: ch.id, authorId: author.id, content: text, atUs: shape.nowUs(), edited: false, reactions: [], files: files.map((f) => ({ id: randomUUID(), ...f })) };
      (world.messages[ch.id] ??= []).push(msg);
      const d = shape.messageEvent(msg, author);
      d.files = msg.files.map((f) => ({ id: f.id, url: f.url, name: f.name, type: f.type, mb: f.mb, w: f.w, h: f.h }));
      for (const g of ctx.channelGroups(ch)) publish(g, 'message', d);
      ctx.messageStored(msg);
      return { id: msg.id };
    },
    /** The social world as the double holds it. */
    social() {
      return { dms: Object.values(world.dms), friends: world.friends, requests: world.requests, blocks: world.blocks, notifications: world.notifications };
    },
  };

  return { routes, calls: {}, control };
}
