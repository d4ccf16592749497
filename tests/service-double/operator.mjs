// The operator's console of the service double: accounts, media nodes, the
// busiest bots, feedback and support tickets. Only the operator account (the
// page's configured operator id) may call these routes; anyone else gets 403.
//   routes:  [method, pattern, handler(ctx) → { status, body }, needsUser]
//   control: operatorState() → { nodes, tickets, feedback, quorls, refused }
//            addFeedback({ user, kind, message, telemetry }), addTicket({ ...fields })
import { randomUUID } from 'node:crypto';
import { DEFAULT_OPERATOR_USER_ID } from '../../frontend/src/lib/config/defaults.js';

export const OPERATOR_ID = DEFAULT_OPERATOR_USER_ID;

export function install(ctx) {
  const { world, shape, json, userById } = ctx;
  const operator = {
    id: OPERATOR_ID, username: 'operator', email: 'operator@example.test', password: 'correct horse', nickname: 'Operator',
    avatarUrl: null, bannerUrl: null, bannerColor: null, avatarColor: '#447799', status: null, flags: 0, isGuest: false,
    presence: 'offline', activity: null,
  };
  world.users.push(operator);
  const iso = (msAgo) => new Date(Date.now() - msAgo).toISOString();
  const node = (id, over) => ({
    id, baseUrl: `https://${id}.media.test`, lastSeenUtc: iso(4000), region: 'eu', draining: false, overloaded: false,
    healthy: true, consecutiveMisses: 0, load: 2, cpu: 0.31, roomCount: 2, ...over,
  });
  const admin = (world.admin = {
    nodes: [node('node-a'), node('node-b', { healthy: false, consecutiveMisses: 3, cpu: 0, roomCount: 1 })],
    quorls: [{ id: randomUUID(), name: 'Weatherbot', calls: 42, limited: 3, busy: 1, suspended: false }],
    feedback: [],
    tickets: [],
    debug: new Set(),
    refused: 0,
  });

  const u = (name) => world.users.find((x) => x.username === name || x.id === name);
  admin.feedback.push({ id: randomUUID(), userId: u('bob').id, kind: 'bug', message: 'The call dropped twice.', createdAt: iso(60_000), telemetry: '{"rttMs":80}' });
  admin.tickets.push(
    { id: randomUUID(), kind: 'contact', status: 'open', topic: 'billing', topicLabel: 'Billing', email: 'bob@example.test', userId: u('bob').id,
      message: 'Please look at my invoice.', attachments: [{ url: 'https://files.test/invoice.pdf', fileName: 'invoice.pdf' }, { url: 'javascript:alert(1)', fileName: 'evil.txt' }],
      adminNote: null, handledAt: null, createdAt: iso(120_000), userAgent: 'test' },
  );

  const deny = () => {
    admin.refused += 1;
    return json(403, shape.error('operator only'));
  };
  /** Wraps a handler so that only the operator reaches it. */
  const op = (fn) => (c) => (c.userId === OPERATOR_ID ? fn(c) : deny());
  const userRecord = (x) => ({
    id: x.id, nickname: x.nickname, avatarUrl: x.avatarUrl, email: x.email ?? null, isGuest: Boolean(x.isGuest),
    createdAt: x.createdAt ?? iso(86_400_000), flags: x.flags ?? 0, debugTelemetry: admin.debug.has(x.id),
  });
  const page = (url, size) => {
    const p = Math.max(1, Number(url.searchParams.get('page')) || 1);
    const n = Math.max(1, Math.min(100, Number(url.searchParams.get('pageSize')) || size));
    return (list) => list.slice((p - 1) * n, p * n);
  };
  const countBy = (list, key) => list.reduce((o, x) => ({ ...o, [x[key]]: (o[x[key]] ?? 0) + 1 }), {});
  const nodeById = (id) => admin.nodes.find((n) => n.id === id);
  const USERS = /^\/api\/admin\/users\/([^/]+)/;

  const routes = [
    ['GET', /^\/api\/admin\/users$/, op(({ url }) => {
      const q = (url.searchParams.get('q') ?? '').toLowerCase();
      const list = world.users.filter((x) => !q || x.username.toLowerCase().includes(q) || String(x.email ?? '').toLowerCase().includes(q) || String(x.nickname).toLowerCase().includes(q));
      return json(200, { items: page(url, 50)(list).map(userRecord), total: list.length });
    }), true],
    ['DELETE', new RegExp(`${USERS.source}$`), op(({ m }) => {
      const x = userById(decodeURIComponent(m[1]));
      if (!x) return json(404, shape.error('no such user'));
      if (x.id === OPERATOR_ID) return json(400, shape.error('the admin account cannot be deleted'));
      world.users.splice(world.users.indexOf(x), 1);
      return json(204);
    }), true],
    ['PATCH', new RegExp(`${USERS.source}/flags$`), op(({ m, body }) => {
      const x = userById(decodeURIComponent(m[1]));
      if (!x) return json(404, shape.error('no such user'));
      const flag = Number(body.flag);
      if (![1, 4].includes(flag) || typeof body.enabled !== 'boolean') return json(400, shape.error('flag and enabled required'));
      x.flags = body.enabled ? (x.flags | flag) : (x.flags & ~flag);
      return json(200, { flags: x.flags });
    }), true],
    ['PUT', new RegExp(`${USERS.source}/debug-telemetry$`), op(({ m, body }) => {
      const x = userById(decodeURIComponent(m[1]));
      if (!x) return json(404, shape.error('no such user'));
      if (body.enabled) admin.debug.add(x.id);
      else admin.debug.delete(x.id);
      return json(200, { enabled: admin.debug.has(x.id) });
    }), true],
    ['GET', /^\/api\/admin\/quorls\/busiest$/, op(() => json(200, admin.quorls)), true],
    ['PUT', /^\/api\/admin\/quorls\/([^/]+)\/suspended$/, op(({ m, body }) => {
      const b = admin.quorls.find((x) => x.id === decodeURIComponent(m[1]));
      if (!b) return json(404, shape.error('no such quorl'));
      b.suspended = Boolean(body.suspended);
      return json(200, { suspended: b.suspended });
    }), true],
    ['GET', /^\/api\/admin\/feedback$/, op(({ url }) => {
      const kind = url.searchParams.get('kind');
      const list = admin.feedback.filter((f) => !kind || f.kind === kind);
      const items = page(url, 25)(list).map((f) => {
        const x = userById(f.userId);
        return { ...f, user: { id: f.userId, name: x?.nickname ?? '', email: x?.email ?? '' } };
      });
      return json(200, { items, counts: countBy(admin.feedback, 'kind'), total: list.length });
    }), true],
    ['GET', /^\/api\/admin\/support$/, op(({ url }) => {
      const status = url.searchParams.get('status');
      const kind = url.searchParams.get('kind');
      const list = admin.tickets.filter((t) => (!status || t.status === status) && (!kind || t.kind === kind));
      return json(200, { items: page(url, 25)(list), counts: countBy(admin.tickets, 'status'), kindCounts: countBy(admin.tickets, 'kind'), total: list.length });
    }), true],
    ['PATCH', /^\/api\/admin\/support\/([^/]+)$/, op(({ m, body }) => {
      const t = admin.tickets.find((x) => x.id === decodeURIComponent(m[1]));
      if (!t) return json(404, shape.error('no such ticket'));
      if (body.status !== undefined) {
        if (!['open', 'closed', 'spam'].includes(body.status)) return json(400, shape.error('bad status'));
        t.status = body.status;
        t.handledAt = body.status === 'open' ? null : new Date().toISOString();
      }
      if (body.adminNote !== undefined) {
        if (typeof body.adminNote !== 'string' || body.adminNote.length > 4000) return json(400, shape.error('bad note'));
        t.adminNote = body.adminNote;
      }
      return json(200, t);
    }), true],
    ['POST', /^\/api\/admin\/support\/([^/]+)\/invite$/, op(({ m }) => {
      const t = admin.tickets.find((x) => x.id === decodeURIComponent(m[1]));
      if (!t) return json(404, shape.error('no such ticket'));
      if (t.kind !== 'access' || t.topic !== 'android') return json(400, shape.error('not an android request'));
      t.invited = true;
      return json(204);
    }), true],
    ['GET', /^\/api\/admin\/media-nodes$/, op(() => json(200, admin.nodes)), true],
    ['POST', /^\/api\/admin\/media-nodes\/([^/]+)\/drain$/, op(({ m }) => {
      const n = nodeById(decodeURIComponent(m[1]));
      if (!n) return json(404, shape.error('no such node'));
      n.draining = true;
      const migrated = n.roomCount;
      n.roomCount = 0;
      return json(200, { migrated });
    }), true],
    ['POST', /^\/api\/admin\/media-nodes\/([^/]+)\/undrain$/, op(({ m }) => {
      const n = nodeById(decodeURIComponent(m[1]));
      if (!n) return json(404, shape.error('no such node'));
      n.draining = false;
      return json(204);
    }), true],
    ['DELETE', /^\/api\/admin\/media-nodes\/([^/]+)$/, op(({ m }) => {
      const n = nodeById(decodeURIComponent(m[1]));
      if (!n) return json(404, shape.error('no such node'));
      admin.nodes.splice(admin.nodes.indexOf(n), 1);
      return json(200, { migrated: n.roomCount });
    }), true],
    ['GET', /^\/api\/admin\/metrics\/presence$/, op(() => {
      const by = (p) => world.users.filter((x) => x.presence === p).length;
      return json(200, { online: by('online'), mobile: 0, dnd: by('dnd'), invisible: by('invisible'), away: by('away') });
    }), true],
  ];

  const control = {
    operatorState() {
      return { nodes: admin.nodes, tickets: admin.tickets, feedback: admin.feedback, quorls: admin.quorls, refused: admin.refused, debug: [...admin.debug] };
    },
    addTicket(fields = {}) {
      const t = { id: randomUUID(), kind: 'contact', status: 'open', topic: 'other', topicLabel: 'Other', email: 'someone@example.test', message: '', adminNote: null, handledAt: null, createdAt: new Date().toISOString(), ...fields };
      admin.tickets.push(t);
      return t;
    },
    addFeedback({ user = 'bob', ...fields } = {}) {
      const f = { id: randomUUID(), userId: u(user).id, kind: 'idea', message: '', createdAt: new Date().toISOString(), ...fields };
      admin.feedback.push(f);
      return f;
    },
  };

  return { routes, control };
}
