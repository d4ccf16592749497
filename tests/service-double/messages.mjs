// Messages area of the service double. `install(ctx)` gets the shared world and
// helpers (see index.mjs) and answers { routes, calls, control }:
//   routes:  [method, pattern, handler(ctx) → { status, body }, needsUser, scope]
//   calls:   { name: ({ conn, d, reply }) => reply.ok(value) | reply.error(e) | reply.refuse(why, w) }
//   control: { name: (args) => result }, also reachable as POST /__test/<name>
//
// Sends are idempotent by `sendId`; edits, deletes and reactions reach every
// member of the channel's server as events. Small attachments are uploaded as
// multipart ("file") and served back with byte ranges, as media players seek.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';

export function install(ctx) {
  const { world, seed, shape, json, publish, userById, channelById, canSee, channelGroups, messageStored } = ctx;
  /** A reason to refuse a send before it is stored (a block between conversation members); areas add them. */
  ctx.sendChecks ??= [];
  /** sendId → stored message id */
  const sends = new Map();

  const publishIn = (ch, type, d) => {
    for (const g of channelGroups(ch)) publish(g, type, d);
  };
  const isOwner = (userId, ch) => world.servers.some((s) => s.id === ch.serverId && s.ownerId === userId);
  const messageIn = (ch, id) => (world.messages[ch.id] ?? []).find((x) => x.id === id);

  function store(ch, authorId, d, atUs = shape.nowUs()) {
    const msg = {
      id: randomUUID(), channelId: ch.id, authorId, content: typeof d.text === 'string' ? d.text : '', atUs, edited: false, reactions: [],
      replyTo: typeof d.replyTo === 'string' ? d.replyTo : undefined,
      files: Array.isArray(d.files) ? d.files.filter((f) => f && typeof f.url === 'string').map((f) => ({ id: randomUUID(), ...f })) : [],
    };
    (world.messages[ch.id] ??= []).push(msg);
    return msg;
  }

  const calls = {
    send({ conn, d, reply }) {
      const ch = channelById(d.channel);
      if (!ch || ch.type === 1 || !canSee(conn.userId, ch)) return reply.refuse('not_found', 'no such channel');
      for (const check of ctx.sendChecks) {
        const refusal = check(conn.userId, ch);
        if (refusal) return reply.error(refusal);
      }
      if (typeof d.sendId !== 'string' || d.sendId === '') return reply.error({ e: 'refused', why: 'field', field: 'sendId', rule: 'needed', w: 'sendId is needed' });
      const text = typeof d.text === 'string' ? d.text : '';
      const files = Array.isArray(d.files) ? d.files : [];
      if (text.trim() === '' && files.length === 0) return reply.error({ e: 'refused', why: 'field', field: 'text', rule: 'needed', w: 'text is needed' });
      const key = `${conn.userId}:${d.sendId}`;
      const held = sends.get(key);
      if (held) return reply.ok(held);
      if (typeof d.parent === 'string') {
        const parent = messageIn(ch, d.parent);
        if (!parent) return reply.refuse('not_found', 'no such message');
        const r = { id: randomUUID(), channelId: ch.id, authorId: conn.userId, content: text, atUs: shape.nowUs(), edited: false, reactions: [], files: [] };
        (parent.replies ??= []).push(r);
        sends.set(key, r.id);
        publishIn(ch, 'message', { ...messageEvent(r), parent: parent.id });
        return reply.ok(r.id);
      }
      const msg = store(ch, conn.userId, d);
      sends.set(key, msg.id);
      publishIn(ch, 'message', messageEvent(msg));
      messageStored(msg);
      return reply.ok(msg.id);
    },
    react({ conn, d, reply }) {
      const found = findMessage(d.message);
      if (!found) return reply.refuse('not_found', 'no such message');
      const { ch, msg } = found;
      const emoji = String(d.emoji ?? '');
      if (!emoji) return reply.error({ e: 'refused', why: 'field', field: 'emoji', rule: 'needed', w: 'emoji is needed' });
      const on = d.on === true;
      const had = msg.reactions.some((r) => r.userId === conn.userId && r.emoji === emoji);
      if (on && !had) msg.reactions.push({ userId: conn.userId, emoji });
      if (!on) msg.reactions = msg.reactions.filter((r) => !(r.userId === conn.userId && r.emoji === emoji));
      if (on !== had) publishIn(ch, 'reaction', { message: msg.id, ...(typeof d.parent === 'string' ? { parent: d.parent } : {}), channel: ch.id, emoji, user: conn.userId, name: userById(conn.userId)?.nickname ?? '', on });
      return reply.ok(null);
    },
  };

  function findMessage(id) {
    for (const ch of world.channels) {
      const msg = messageIn(ch, id);
      if (msg) return { ch, msg };
      for (const p of world.messages[ch.id] ?? []) {
        const r = (p.replies ?? []).find((x) => x.id === id);
        if (r) return { ch, msg: r };
      }
    }
    return null;
  }

  function messageEvent(msg) {
    const d = shape.messageEvent(msg, userById(msg.authorId));
    if (msg.files?.length) d.files = msg.files.map((f) => ({ id: f.id, url: f.url, name: f.name, type: f.type, mb: f.mb, w: f.w, h: f.h }));
    return d;
  }

  const quoted = (msg) => {
    const orig = msg.replyTo ? messageIn(channelById(msg.channelId), msg.replyTo) : null;
    return orig ? { id: orig.id, authorId: orig.authorId, authorNickname: userById(orig.authorId)?.nickname ?? null, content: orig.content } : null;
  };
  const restMessage = (msg) => ({ ...shape.message(msg, userById(msg.authorId)), replyTo: quoted(msg), threadReplies: (msg.replies ?? []).map((r) => restMessage(r)), attachments: (msg.files ?? []).map((f) => ({ id: f.id, url: f.url, fileName: f.name ?? null, contentType: f.type ?? null, sizeMb: f.mb ?? null, width: f.w ?? null, height: f.h ?? null })) });

  const replyIn = (ch, parentId, replyId) => (messageIn(ch, parentId)?.replies ?? []).find((r) => r.id === replyId);

  const routes = [
    ['PATCH', /^\/api\/channels\/([^/]+)\/messages\/([^/]+)\/replies\/([^/]+)$/, ({ ch, m, body, userId }) => {
      const r = replyIn(ch, m[2], m[3]);
      if (!r) return json(404, shape.error('no such reply'));
      if (r.authorId !== userId) return json(403, shape.error('not your reply'));
      if (typeof body.content !== 'string') return json(400, shape.error('content is needed'));
      r.content = body.content;
      r.edited = true;
      publishIn(ch, 'message.edit', { id: r.id, channel: ch.id, parent: m[2], text: r.content, files: [], edited: shape.nowUs() });
      return json(200, restMessage(r));
    }, true, 'channel'],
    ['DELETE', /^\/api\/channels\/([^/]+)\/messages\/([^/]+)\/replies\/([^/]+)$/, ({ ch, m, userId }) => {
      const parent = messageIn(ch, m[2]);
      const r = replyIn(ch, m[2], m[3]);
      if (!parent || !r) return json(404, shape.error('no such reply'));
      if (r.authorId !== userId && !isOwner(userId, ch)) return json(403, shape.error('not allowed'));
      parent.replies = parent.replies.filter((x) => x.id !== r.id);
      publishIn(ch, 'message.gone', { id: r.id, channel: ch.id, parent: m[2] });
      return json(204);
    }, true, 'channel'],
    ['PATCH', /^\/api\/channels\/([^/]+)\/messages\/([^/]+)$/, ({ ch, m, body, userId }) => {
      const msg = messageIn(ch, m[2]);
      if (!msg) return json(404, shape.error('no such message'));
      if (msg.authorId !== userId) return json(403, shape.error('not your message'));
      if (typeof body.content !== 'string') return json(400, shape.error('content is needed'));
      msg.content = body.content;
      msg.edited = true;
      publishIn(ch, 'message.edit', { id: msg.id, channel: ch.id, text: msg.content, files: messageEvent(msg).files ?? [], edited: shape.nowUs() });
      return json(200, restMessage(msg));
    }, true, 'channel'],
    ['DELETE', /^\/api\/channels\/([^/]+)\/messages\/([^/]+)$/, ({ ch, m, userId }) => {
      const list = world.messages[ch.id] ?? [];
      const at = list.findIndex((x) => x.id === m[2]);
      if (at < 0) return json(404, shape.error('no such message'));
      if (list[at].authorId !== userId && !isOwner(userId, ch)) return json(403, shape.error('not allowed'));
      list.splice(at, 1);
      publishIn(ch, 'message.gone', { id: m[2], channel: ch.id });
      return json(204);
    }, true, 'channel'],
    ['GET', /^\/api\/channels\/([^/]+)\/messages$/, ({ ch, url }) => {
      let list = world.messages[ch.id] ?? [];
      const before = url.searchParams.get('before');
      const after = url.searchParams.get('after');
      if (before) list = list.filter((x) => shape.isoOfUs(x.atUs) < before);
      if (after) list = list.filter((x) => shape.isoOfUs(x.atUs) > after);
      const limit = Math.min(100, Number(url.searchParams.get('limit') ?? 50) || 50);
      const page = after ? list.slice(0, limit) : list.slice(-limit);
      return json(200, page.map(restMessage).reverse());
    }, true, 'channel'],
  ];

  const control = {
    /** Posts a message with one attachment (the bytes of `file`) as `as` (default Bob), served from `origin`. */
    postFile({ channel, as, file, name, type, origin = 'https://tolva.app', w = null, h = null }) {
      const ch = channelById(channel ?? seed.general.id);
      const author = as ? world.users.find((u) => u.username === as || u.id === as) : seed.bob;
      if (!ch || !author) throw new Error('unknown channel or user');
      const id = randomUUID();
      const bytes = readFileSync(file);
      world.files ??= {};
      world.files[id] = { bytes, type, name };
      const msg = {
        id: randomUUID(), channelId: ch.id, authorId: author.id, content: '', atUs: shape.nowUs(), edited: false, reactions: [],
        files: [{ id, url: `${origin}/__uploads/${id}/${encodeURIComponent(name)}`, name, type, mb: Math.round((bytes.length / 1024 ** 2) * 100) / 100, w, h }],
      };
      (world.messages[ch.id] ??= []).push(msg);
      publishIn(ch, 'message', messageEvent(msg));
      return { id: msg.id, url: msg.files[0].url };
    },
    /** Adds `count` older messages to a channel (quietly, no events): "history 1" … "history N", a minute apart, oldest first. */
    seedHistory({ channel, count = 100, as, text = 'history' } = {}) {
      const ch = channelById(channel ?? seed.general.id);
      if (!ch) throw new Error(`unknown channel ${channel}`);
      const authors = as ? [world.users.find((u) => u.username === as || u.id === as)] : world.users;
      if (authors.some((u) => !u)) throw new Error(`unknown user ${as}`);
      const list = (world.messages[ch.id] ??= []);
      const oldest = list.length ? Math.min(...list.map((x) => x.atUs)) : shape.nowUs();
      const made = [];
      for (let i = 0; i < count; i++) {
        const author = authors[Math.floor(i / 3) % authors.length];
        made.push({ id: randomUUID(), channelId: ch.id, authorId: author.id, content: `${text} ${i + 1}`, atUs: oldest - (count - i) * 60_000_000, edited: false, reactions: [], files: [] });
      }
      list.unshift(...made);
      return { count: list.length };
    },
    /** A reply from another user (default Bob) to a held message, announced like a sent one. */
    postReply({ channel, as, text = 'a reply', replyTo }) {
      const ch = channelById(channel ?? seed.general.id);
      const author = as ? world.users.find((u) => u.username === as || u.id === as) : seed.bob;
      if (!ch || !author) throw new Error('unknown channel or user');
      const orig = messageIn(ch, replyTo);
      if (!orig) throw new Error(`no message ${replyTo}`);
      const msg = store(ch, author.id, { text, replyTo });
      const d = messageEvent(msg);
      d.reply = { id: orig.id, author: orig.authorId, name: userById(orig.authorId)?.nickname ?? '', text: orig.content };
      publishIn(ch, 'message', d);
      return restMessage(msg);
    },
    /** The messages of a channel as the service holds them. */
    messages({ channel } = {}) {
      return (world.messages[channel ?? seed.general.id] ?? []).map((x) => ({ id: x.id, authorId: x.authorId, content: x.content, edited: x.edited }));
    },
  };

  // Small attachment uploads ("file" in a multipart body) and their files, served with byte ranges
  const readAll = async (req) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    return Buffer.concat(chunks);
  };
  const originOf = (req) => `${req.headers['x-forwarded-proto'] ?? (req.socket.encrypted ? 'https' : 'http')}://${req.headers.host}`;
  const raw = [
    ['POST', /^\/api\/channels\/([^/]+)\/messages\/upload-file$/, async ({ req, m, userId }) => {
      const buf = await readAll(req);
      if (!userId) return json(401, shape.error('token refused'));
      const ch = channelById(m[1]);
      if (!ch || !canSee(userId, ch)) return json(404, shape.error('no such channel'));
      const form = await new Request('http://x/', { method: 'POST', headers: { 'content-type': req.headers['content-type'] ?? '' }, body: buf }).formData();
      const file = form.get('file');
      if (!file || typeof file === 'string') return json(400, shape.error('no file'));
      const id = randomUUID();
      const bytes = Buffer.from(await file.arrayBuffer());
      world.files ??= {};
      world.files[id] = { bytes, type: file.type || 'application/octet-stream', name: file.name };
      const url = `${originOf(req)}/__uploads/${id}/${encodeURIComponent(file.name)}`;
      return json(200, { url, fileName: file.name, contentType: world.files[id].type, sizeMb: Math.round((bytes.length / 1024 ** 2) * 100) / 100 });
    }],
    ['GET', /^\/__uploads\/([^/]+)\/[^/]*$/, async ({ req, m }) => {
      await readAll(req);
      const f = world.files?.[m[1]];
      if (!f) return { status: 404 };
      const head = { 'Content-Type': f.type, 'Accept-Ranges': 'bytes' };
      const r = /^bytes=(\d*)-(\d*)$/.exec(String(req.headers.range ?? ''));
      if (!r) return { status: 200, body: f.bytes, headers: head };
      const size = f.bytes.length;
      let start = r[1] === '' ? size - Number(r[2]) : Number(r[1]);
      let end = r[1] === '' || r[2] === '' ? size - 1 : Math.min(Number(r[2]), size - 1);
      if (start < 0) start = 0;
      if (start >= size || start > end) return { status: 416, headers: { 'Content-Range': `bytes */${size}` } };
      return { status: 206, body: f.bytes.subarray(start, end + 1), headers: { ...head, 'Content-Range': `bytes ${start}-${end}/${size}` } };
    }],
  ];

  return { routes, calls, control, raw };
}
