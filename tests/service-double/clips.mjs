// Clips, block storage and the GIF service in the service double. `install`
// follows messages.mjs and also answers `raw` routes, which get the request
// before its body is read (block bodies are bytes, commits are multipart):
//   raw: [method, pattern, handler({ req, res, url, m, userId, send, body }) → { status, body, headers } | undefined]
//
// Storage: "PUT <uploadUrl>&comp=block&blockid=…" keeps a block,
// "&comp=blocklist" makes the listed blocks the file (every listed block must
// be there), a PUT without "comp" stores the body as the whole file. A commit
// checks the file's size against the size declared at begin, so a half file is
// never stored as a whole one.
import { randomBytes, randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';

const MB = 1024 * 1024;
const ID_CHARS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
const clipId = () => Array.from(randomBytes(14), (b) => ID_CHARS[b % ID_CHARS.length]).join('');
// a 1x1 GIF
const PIXEL = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64');

export function install(ctx) {
  const { world, shape, json } = ctx;
  const settings = { maxClipBytes: 150 * MB, limit: 25, sameIdOnReplace: false, clipPage: 'https://clips.tolva.app', gifMedia: 'https://static.klipy.com' };
  /** blob key → { blocks: Map<id, Buffer>, parts: Buffer[] | null (the file, joined when committed), size, type } */
  const blobs = new Map();
  /** upload id → { kind, userId, sizeBytes, contentType, name, game, replacesId, key, channelId, fileName } */
  const uploads = new Map();
  /** clip id → { rec, userId, bytes, thumbnail } */
  const clips = new Map();
  const stats = new Map();
  const faults = []; // { skip, drop | status }
  const seen = { blocks: 0, blockLists: [], commits: [], gifShares: [], gifSearches: [], deletes: [] };

  const originOf = (req) => `${req.headers['x-forwarded-proto'] ?? (req.socket.encrypted ? 'https' : 'http')}://${req.headers.host}`;

  function newBlob(req, upload) {
    const key = randomUUID();
    blobs.set(key, { blocks: new Map(), parts: null, size: 0, type: null });
    upload.key = key;
    const id = randomUUID();
    uploads.set(id, upload);
    return { id, url: `${originOf(req)}/__storage/${key}?sv=2024&sig=${randomBytes(8).toString('hex')}` };
  }

  function clipRecord(c) {
    return { ...c.rec, views: stats.get(c.rec.id)?.views ?? 0, likes: stats.get(c.rec.id)?.likes ?? 0 };
  }
  const clipsOf = (userId) => [...clips.values()].filter((c) => c.userId === userId).sort((a, b) => b.at - a.at);

  async function readBody(req) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    return Buffer.concat(chunks);
  }

  async function formOf(req, buf) {
    return new Request('http://x/', { method: 'POST', headers: { 'content-type': req.headers['content-type'] ?? '' }, body: buf }).formData();
  }

  const raw = [
    // Block storage
    ['PUT', /^\/__storage\/([^/]+)$/, async ({ req, res, url, m }) => {
      const blob = blobs.get(m[1]);
      if (!blob || !url.searchParams.get('sig')) {
        await readBody(req);
        return { status: 403, body: '<Error><Code>AuthenticationFailed</Code></Error>' };
      }
      const comp = url.searchParams.get('comp');
      if (comp === 'block') {
        const fault = faults[0];
        if (fault && fault.skip-- <= 0) {
          if (--fault.times <= 0) faults.shift();
          if (fault.drop) {
            // take part of the body, then cut the connection
            let got = 0;
            await new Promise((resolve) => {
              req.on('data', (c) => {
                got += c.length;
                if (got >= 64 * 1024) (req.socket.destroy(), resolve());
              });
              req.on('end', resolve);
              req.on('close', resolve);
            });
            req.socket.destroy();
            return undefined;
          }
          await readBody(req);
          return { status: fault.status };
        }
        const id = url.searchParams.get('blockid') ?? '';
        if (!/^[A-Za-z0-9+/=]{1,64}$/.test(id)) {
          await readBody(req);
          return { status: 400, body: '<Error><Code>InvalidQueryParameterValue</Code></Error>' };
        }
        blob.blocks.set(id, await readBody(req));
        seen.blocks++;
        return { status: 201 };
      }
      const body = await readBody(req);
      if (comp === 'blocklist') {
        const ids = [...body.toString('utf8').matchAll(/<Latest>([^<]*)<\/Latest>/g)].map((x) => x[1]);
        seen.blockLists.push({ key: m[1], ids, type: req.headers['x-ms-blob-content-type'] ?? null });
        if (ids.some((id) => !blob.blocks.has(id))) return { status: 400, body: '<Error><Code>InvalidBlockList</Code></Error>' };
        blob.parts = ids.map((id) => blob.blocks.get(id));
        blob.size = blob.parts.reduce((n, b) => n + b.length, 0);
        blob.type = req.headers['x-ms-blob-content-type'] ?? 'application/octet-stream';
        blob.blocks.clear();
        return { status: 201 };
      }
      if (comp) return { status: 400 };
      blob.parts = [body]; // a whole-file PUT
      blob.size = body.length;
      blob.type = req.headers['content-type'] ?? 'application/octet-stream';
      return { status: 201 };
    }],
    // Clip commit: multipart with the poster
    ['POST', /^\/api\/clips\/direct-upload\/([^/]+)\/commit$/, async ({ req, m, userId }) => {
      const buf = await readBody(req);
      if (!userId) return json(401, shape.error('token refused'));
      const up = uploads.get(m[1]);
      if (!up || up.kind !== 'clip' || up.userId !== userId) return json(404, shape.error('no such upload'));
      const blob = blobs.get(up.key);
      const form = await formOf(req, buf);
      seen.commits.push({ uploadId: m[1], fields: Object.fromEntries([...form.entries()].filter(([, v]) => typeof v === 'string')), poster: form.get('thumbnail') ? { name: form.get('thumbnail').name, type: form.get('thumbnail').type, size: form.get('thumbnail').size } : null });
      if (!blob?.parts || blob.size !== up.sizeBytes) return json(400, shape.error(`the file is ${blob?.size ?? 0} of ${up.sizeBytes} bytes`));
      uploads.delete(m[1]);
      blobs.delete(up.key);
      const replaced = up.replacesId ? clips.get(up.replacesId) : null;
      const id = settings.sameIdOnReplace && replaced && replaced.userId === userId ? replaced.rec.id : clipId();
      const origin = originOf(req);
      const name = form.get('name') ?? up.name ?? null;
      const slug = name ? String(name).toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '') : '';
      const thumb = form.get('thumbnail');
      const c = {
        userId,
        at: Date.now(),
        bytes: Buffer.concat(blob.parts),
        thumbnail: thumb && typeof thumb !== 'string' ? Buffer.from(await thumb.arrayBuffer()) : null,
        rec: {
          id,
          name,
          url: `${origin}/__clips/${id}/v.mp4`,
          shareUrl: `${settings.clipPage}/${id}${slug ? `-${slug}` : ''}`,
          thumbnailUrl: null,
          durationSeconds: Number(form.get('durationSeconds') ?? 0) || null,
          width: Number(form.get('width') ?? 0) || null,
          height: Number(form.get('height') ?? 0) || null,
          createdAt: new Date().toISOString(),
          game: form.get('game') ?? up.game ?? null,
        },
      };
      if (c.thumbnail) c.rec.thumbnailUrl = `${origin}/__clips/${id}/t.jpg`;
      clips.set(id, c);
      return json(200, clipRecord(c));
    }],
    // Clip files and posters, also on the share host ("/<id>[-slug]/v.mp4")
    ['GET', /^\/(?:__clips\/)?([A-Za-z0-9]{14})(?:-[A-Za-z0-9._-]*)?\/(v\.mp4|t\.jpg|stats\.json)$/, async ({ req, m }) => {
      await readBody(req);
      const c = clips.get(m[1]);
      if (!c) return { status: 404 };
      if (m[2] === 'stats.json') return json(200, { views: stats.get(m[1])?.views ?? 0, likes: stats.get(m[1])?.likes ?? 0 });
      if (m[2] === 't.jpg') return c.thumbnail ? { status: 200, body: c.thumbnail, headers: { 'Content-Type': 'image/jpeg' } } : { status: 404 };
      return { status: 200, body: c.bytes, headers: { 'Content-Type': 'video/mp4' } };
    }],
    ['POST', /^\/([A-Za-z0-9]{14})(?:-[A-Za-z0-9._-]*)?\/(view|like)$/, async ({ req, m }) => like(req, m, true)],
    ['DELETE', /^\/([A-Za-z0-9]{14})(?:-[A-Za-z0-9._-]*)?\/like$/, async ({ req, m }) => like(req, [m[0], m[1], 'like'], false)],
    // GIF files
    ['GET', /^\/gifmedia\/[^/]+$/, async ({ req }) => (await readBody(req), { status: 200, body: PIXEL, headers: { 'Content-Type': 'image/gif' } })],
  ];

  async function like(req, m, on) {
    await readBody(req);
    if (!clips.has(m[1])) return { status: 404 };
    const s = stats.get(m[1]) ?? { views: 0, likes: 0 };
    if (m[2] === 'view') s.views++;
    else s.likes = Math.max(0, s.likes + (on ? 1 : -1));
    stats.set(m[1], s);
    return json(200, s);
  }

  function gifItem(slug, title) {
    const f = (size) => ({ url: `${settings.gifMedia}/gifmedia/${encodeURIComponent(slug)}-${size}.gif`, width: size === 'hd' ? 480 : 240, height: size === 'hd' ? 270 : 135, size: 1000 });
    return { slug, title, blur_preview: `${settings.gifMedia}/gifmedia/${encodeURIComponent(slug)}-blur.gif`, file: { hd: { gif: f('hd'), webp: { ...f('hd'), url: f('hd').url.replace('.gif', '.webp') } }, sd: { gif: f('sd') } } };
  }
  const GIF_WORDS = ['cat', 'dog', 'party', 'wave', 'dance', 'laugh', 'clap', 'yes', 'no', 'wow'];

  const routes = [
    ['POST', /^\/api\/clips\/direct-upload\/begin$/, ({ req, body, userId }) => {
      const size = Number(body.sizeBytes);
      if (!Number.isFinite(size) || size < 0 || size > settings.maxClipBytes) return json(400, shape.error('too large'));
      const replacing = typeof body.replacesId === 'string' && clips.get(body.replacesId)?.userId === userId;
      if (!replacing && clipsOf(userId).length >= settings.limit) return json(403, shape.error('clip limit reached'));
      const b = newBlob(req, { kind: 'clip', userId, sizeBytes: size, contentType: body.contentType ?? null, name: body.name ?? null, game: body.game ?? null, replacesId: body.replacesId ?? null });
      return json(200, { uploadUrl: b.url, uploadId: b.id });
    }, true],
    ['GET', /^\/api\/clips$/, ({ userId }) => json(200, clipsOf(userId).map(clipRecord)), true],
    ['GET', /^\/api\/clips\/quota$/, () => json(200, { limit: settings.limit }), true],
    ['DELETE', /^\/api\/clips\/([^/]+)$/, ({ m, userId }) => {
      const c = clips.get(m[1]);
      seen.deletes.push(m[1]);
      if (!c || c.userId !== userId) return json(404, shape.error('no such clip'));
      clips.delete(m[1]);
      return json(204);
    }, true],
    ['POST', /^\/api\/channels\/([^/]+)\/messages\/direct-upload\/begin$/, ({ req, ch, body, userId }) => {
      const size = Number(body.sizeBytes);
      if (!Number.isFinite(size) || size < 0) return json(400, shape.error('size needed'));
      const b = newBlob(req, { kind: 'attachment', userId, channelId: ch.id, sizeBytes: size, contentType: body.contentType ?? 'application/octet-stream', fileName: body.fileName ?? 'file' });
      return json(200, { uploadUrl: b.url, tempUploadId: b.id });
    }, true, 'channel'],
    ['POST', /^\/api\/channels\/([^/]+)\/messages\/direct-upload\/([^/]+)\/commit$/, ({ req, ch, m, userId }) => {
      const up = uploads.get(m[2]);
      if (!up || up.kind !== 'attachment' || up.userId !== userId || up.channelId !== ch.id) return json(404, shape.error('no such upload'));
      const blob = blobs.get(up.key);
      seen.commits.push({ uploadId: m[2], size: blob?.parts ? blob.size : null });
      if (!blob?.parts || blob.size !== up.sizeBytes) return json(400, shape.error(`the file is ${blob?.size ?? 0} of ${up.sizeBytes} bytes`));
      uploads.delete(m[2]);
      const id = randomUUID();
      world.files ??= {};
      world.files[id] = { bytes: Buffer.concat(blob.parts), type: blob.type, name: up.fileName };
      blobs.delete(up.key);
      return json(200, { id, url: `${originOf(req)}/__files/${id}/${encodeURIComponent(up.fileName)}`, fileName: up.fileName, contentType: up.contentType, sizeMb: Math.round((up.sizeBytes / MB) * 100) / 100 });
    }, true, 'channel'],
    // The GIF service (any key)
    ['GET', /^\/api\/v1\/([^/]*)\/gifs\/(trending|search)$/, ({ m, url }) => {
      const q = url.searchParams.get('q') ?? '';
      seen.gifSearches.push({ key: m[1], kind: m[2], q, page: Number(url.searchParams.get('page')) });
      const page = Number(url.searchParams.get('page') ?? 1);
      const words = m[2] === 'search' ? GIF_WORDS.filter((w) => w.includes(q.toLowerCase())).map((w) => `${q}-${w}`).concat(q ? [`${q} one`] : []) : GIF_WORDS;
      return json(200, { data: { data: page === 1 ? words.map((w) => gifItem(w.replace(/\s+/g, '-'), w)) : [] } });
    }, false],
    ['POST', /^\/api\/v1\/([^/]*)\/gifs\/share\/([^/]+)$/, ({ m, url }) => {
      seen.gifShares.push({ raw: url.pathname.split('/').pop(), slug: decodeURIComponent(m[2]) });
      return json(204);
    }, false],
  ];

  const control = {
    /** Limits and behaviour: maxClipBytes, limit, sameIdOnReplace, clipPage, gifMedia. */
    configureClips(c = {}) {
      for (const k of Object.keys(settings)) if (k in c) settings[k] = c[k];
      return { ...settings };
    },
    /** The next `times` block PUTs (after `skip` good ones) are cut mid-body (`drop`) or answer `status`; `clear` forgets them. */
    storageFault({ skip = 0, times = 1, drop = false, status = 500, clear = false } = {}) {
      if (clear) faults.length = 0;
      else faults.push({ skip, times, drop, status });
      return { queued: faults.length };
    },
    /** What the storage and the clip routes saw. */
    clipLog() {
      return { ...seen, clips: [...clips.values()].map((c) => ({ ...clipRecord(c), bytes: c.bytes.length, userId: c.userId })), uploads: uploads.size, pendingBlobs: [...blobs.values()].filter((b) => !b.parts).length };
    },
    /** Writes a stored clip's bytes to a file (for ffprobe). */
    saveClip({ id, path }) {
      const c = clips.get(id);
      if (!c) throw new Error(`no clip ${id}`);
      writeFileSync(path, c.bytes);
      return { bytes: c.bytes.length };
    },
    /** Writes a committed attachment's bytes to a file. */
    saveFile({ id, path }) {
      const f = world.files?.[id];
      if (!f) throw new Error(`no file ${id}`);
      writeFileSync(path, f.bytes);
      return { bytes: f.bytes.length };
    },
    /** A clip of a user, made without an upload: the bytes of `file`, else `bytes` zero bytes. */
    seedClip({ user = 'alice', name = null, game = null, createdAt, bytes = 1000, file, durationSeconds = 10 } = {}) {
      const u = world.users.find((x) => x.username === user || x.id === user);
      if (!u) throw new Error(`unknown user ${user}`);
      const id = clipId();
      const data = file ? readFileSync(file) : Buffer.alloc(bytes);
      clips.set(id, { userId: u.id, at: Date.now(), bytes: data, thumbnail: null, rec: { id, name, url: `${settings.clipPage}/${id}/v.mp4?app=1`, shareUrl: `${settings.clipPage}/${id}`, thumbnailUrl: null, durationSeconds, createdAt: createdAt ?? new Date().toISOString(), game } });
      return { id };
    },
  };

  // Attachment files committed by the large upload
  raw.push(['GET', /^\/__files\/([^/]+)\/[^/]*$/, async ({ req, m }) => {
    await readBody(req);
    const f = world.files?.[m[1]];
    return f ? { status: 200, body: f.bytes, headers: { 'Content-Type': f.type } } : { status: 404 };
  }]);

  return { routes, raw, control };
}
