// Bots ("quorls") of the service double: a dice bot installed in the seeded
// server and a helper bot that is not, their command lists, the hub's
// "command" call, which answers the run's id and then posts the bot's answer
// in the channel, forms, and adding bots to servers.
//   routes:  GET /api/servers/:id/commands, GET /api/quorls/:id (the bot's page),
//            GET|POST /api/servers/:id/quorls, PATCH|DELETE /api/servers/:id/quorls/:bot
//            (adding, listing and changing need the owner or an administrator role: 403 otherwise)
//   calls:   command({ channel, quorl, command, options }) → run id ("/poll" posts a card with two
//            tallies; "/signup" sends an aside with a form, before the call's answer)
//            act({ message, action }) → { on } and the "card.counts" event
//            act({ message, action, quorl, channel, values }) on a form → { id } (the run), then the
//            bot's message carrying `run`
//   control: botState() → { bot, helper, runs, cards, forms, servers }, botCommandsChanged({ server })
//            sends the "commands" event, liveCard({ message, question }) sends "card.live" with the
//            whole new card, dropForm({ message }) sends "form.gone"
//   A server bot entry: { id, name, avatarUrl, hears, does, permissions (the grant), asks { hears,
//   does, permissions, requiredHears, requiredDoes }, seen, extra, everywhere, channels }
import { randomUUID } from 'node:crypto';

export function install(ctx) {
  const { world, seed, shape, json, publish, tell, storeMessage, channelById, serversOf } = ctx;
  const bot = {
    id: randomUUID(), username: 'dicebot', email: null, password: null, nickname: 'Dicebot', avatarUrl: null, bannerUrl: null,
    bannerColor: null, avatarColor: '#55aa55', status: null, flags: 2, isGuest: false, presence: 'online', activity: null,
  };
  const helper = {
    ...bot, id: randomUUID(), username: 'helperbot', nickname: 'Helper', avatarColor: '#5555aa',
  };
  world.users.push(bot, helper);
  const serverId = seed.server.id;
  const owner = seed.alice;
  const installed = (world.quorls = {
    [serverId]: [{
      quorl: bot.id, name: bot.nickname, avatarUrl: null,
      commands: [
        { name: 'roll', options: [{ name: 'dice', kind: 'number', required: true }, { name: 'note', kind: 'text', required: false }] },
        { name: 'poll', options: [{ name: 'question', kind: 'text', required: true }] },
        { name: 'pick', options: [{ name: 'colour', kind: 'choice', required: true, choices: [{ value: 'r', label: 'red' }, { value: 'g', label: 'green' }] }] },
        { name: 'signup', options: [] },
      ],
    }],
  });
  const helperCommands = [{ name: 'remind', options: [{ name: 'what', kind: 'text', required: true }] }];

  // What each bot asks of a server, and the grants it holds where it is added.
  const pages = {
    [bot.id]: { id: bot.id, name: bot.nickname, avatarUrl: null, ownerName: owner.nickname, hears: ['shape', 'messages'], does: ['post', 'react', 'commands'], requiredHears: ['shape'], requiredDoes: ['commands'], permissions: 0 },
    [helper.id]: { id: helper.id, name: helper.nickname, avatarUrl: null, ownerName: 'Helper Co', hears: ['shape', 'members', 'messages'], does: ['post', 'commands'], requiredHears: ['shape'], requiredDoes: ['post'], permissions: 16 | 32 },
  };
  const added = (world.serverQuorls = {
    // the dice bot was granted less than it asks now: it wants to react too
    [serverId]: [{ quorl: bot.id, hears: ['shape', 'messages'], does: ['post', 'commands'], permissions: 0, seen: false, extra: 0, everywhere: true, channels: [] }],
  });
  const PERM_ALL = 2 | 4 | 8 | 16 | 32 | 64 | 128 | 256 | 512;
  const administers = (s, userId) => ctx.can(s, userId, PERM_ALL);
  const entryOf = (a) => {
    const p = pages[a.quorl];
    return {
      id: a.quorl, name: p.name, avatarUrl: p.avatarUrl, hears: a.hears, does: a.does, permissions: a.permissions,
      asks: { hears: p.hears, does: p.does, permissions: p.permissions, requiredHears: p.requiredHears, requiredDoes: p.requiredDoes },
      seen: a.seen, extra: a.extra, everywhere: a.everywhere, channels: a.channels,
    };
  };
  const inOrder = (all, v) => (Array.isArray(v) ? all.filter((x) => v.includes(x)) : null);
  const HEARS = ['shape', 'members', 'messages', 'voice'];
  const DOES = ['post', 'react', 'commands'];
  const runs = [];

  const refused = () => json(403, shape.error('not allowed'));
  const routes = [
    ['GET', /^\/api\/servers\/([^/]+)\/commands$/, ({ s }) => json(200, installed[s.id] ?? []), true, 'server'],
    ['GET', /^\/api\/quorls\/([^/]+)$/, ({ m }) => {
      const p = pages[decodeURIComponent(m[1])];
      if (!p) return json(404, shape.error('no such quorl'));
      return json(200, { ...p, servers: Object.values(added).filter((l) => l.some((a) => a.quorl === p.id)).length });
    }, true],
    ['GET', /^\/api\/servers\/([^/]+)\/quorls$/, ({ s, userId }) => (administers(s, userId) ? json(200, (added[s.id] ?? []).map(entryOf)) : refused()), true, 'server'],
    ['POST', /^\/api\/servers\/([^/]+)\/quorls$/, ({ s, userId, body }) => {
      if (!administers(s, userId)) return refused();
      const p = pages[body.quorl];
      if (!p) return json(404, shape.error('no such quorl'));
      const list = (added[s.id] ??= []);
      if (list.some((a) => a.quorl === p.id)) return json(409, shape.error('already added'));
      const hears = inOrder(HEARS, body.hears) ?? [];
      const does = inOrder(DOES, body.does) ?? [];
      if (p.requiredHears.some((h) => !hears.includes(h)) || p.requiredDoes.some((d) => !does.includes(d))) return json(400, shape.error('a required ask is missing'));
      const channels = Array.isArray(body.channels) ? body.channels.filter((c) => typeof c === 'string') : null;
      list.push({ quorl: p.id, hears, does, permissions: Number(body.permissions) & p.permissions, seen: true, extra: 0, everywhere: !channels, channels: channels ?? [] });
      const commands = p.id === helper.id ? helperCommands : [];
      (installed[s.id] ??= []).push({ quorl: p.id, name: p.name, avatarUrl: null, ...(channels ? { channels } : {}), commands });
      publish(`s:${s.id}`, 'commands', { server: s.id });
      return json(204);
    }, true, 'server'],
    ['PATCH', /^\/api\/servers\/([^/]+)\/quorls\/([^/]+)$/, ({ s, m, userId, body }) => {
      if (!administers(s, userId)) return refused();
      const a = (added[s.id] ?? []).find((x) => x.quorl === decodeURIComponent(m[2]));
      if (!a) return json(404, shape.error('no such quorl here'));
      const p = pages[a.quorl];
      if (body.hears !== undefined) a.hears = (inOrder(HEARS, body.hears) ?? a.hears).filter((h) => p.hears.includes(h) || a.hears.includes(h));
      if (body.does !== undefined) a.does = (inOrder(DOES, body.does) ?? a.does).filter((d) => p.does.includes(d) || a.does.includes(d));
      if (typeof body.permissions === 'number') a.permissions = body.permissions & p.permissions;
      if (body.seen === true) a.seen = true;
      if (body.everywhere === true) {
        a.everywhere = true;
        a.channels = [];
      }
      if (Array.isArray(body.channels) && body.channels.length) {
        a.everywhere = false;
        a.channels = body.channels.filter((c) => typeof c === 'string');
      }
      return json(200, entryOf(a));
    }, true, 'server'],
    ['DELETE', /^\/api\/servers\/([^/]+)\/quorls\/([^/]+)$/, ({ s, m, userId }) => {
      if (!administers(s, userId)) return refused();
      const id = decodeURIComponent(m[2]);
      const list = added[s.id] ?? [];
      const at = list.findIndex((x) => x.quorl === id);
      if (at < 0) return json(404, shape.error('no such quorl here'));
      list.splice(at, 1);
      installed[s.id] = (installed[s.id] ?? []).filter((q) => q.quorl !== id);
      publish(`s:${s.id}`, 'commands', { server: s.id });
      return json(204);
    }, true, 'server'],
  ];

  const calls = {
    command({ conn, d, reply }) {
      const ch = channelById(d.channel);
      if (!ch || !serversOf(conn.userId).some((s) => s.id === ch.serverId)) return reply.refuse('not_found', 'no such channel');
      const entry = (installed[ch.serverId] ?? []).find((q) => q.quorl === d.quorl);
      const command = entry?.commands.find((c) => c.name === d.command);
      if (!command) return reply.refuse('noCommand', 'no such command');
      const run = { id: randomUUID(), channel: ch.id, user: conn.userId, quorl: d.quorl, command: d.command, options: d.options ?? {} };
      runs.push(run);
      if (d.command === 'signup') {
        // the form's aside goes out before the call's answer
        sendForm(conn.userId, ch, run.id);
        return reply.ok(run.id);
      }
      reply.ok(run.id);
      const o = run.options;
      if (d.command === 'poll') {
        setTimeout(() => postCard(ch, String(o.question)), 0);
        return;
      }
      const text = d.command === 'roll' ? `rolled ${o.dice}${o.note ? ` for ${o.note}` : ''}` : `picked ${o.colour}`;
      setTimeout(() => storeMessage(ch.id, bot.id, text), 0);
    },
  };

  /** Cards posted by the bot: message id → { channel, votes: action → Set of user ids } */
  const cards = new Map();
  const pollCard = (question, votes) => ({
    blocks: [
      { kind: 'text', text: `**${question}**` },
      { kind: 'actions', actions: [
        { kind: 'tally', id: 'yes', label: 'Yes', count: votes.yes.size },
        { kind: 'tally', id: 'no', label: 'No', count: votes.no.size },
        { kind: 'link', id: 'more', label: 'Details', url: 'https://example.test/poll' },
        { kind: 'link', id: 'bad', label: 'Sneaky', url: 'javascript:alert(1)' },
      ] },
    ],
  });
  function postCard(ch, question) {
    const msg = { id: randomUUID(), channelId: ch.id, authorId: bot.id, content: question, atUs: shape.nowUs(), edited: false, reactions: [] };
    const votes = { yes: new Set(), no: new Set() };
    msg.card = pollCard(question, votes);
    (world.messages[ch.id] ??= []).push(msg);
    cards.set(msg.id, { msg, ch, votes, question });
    publish(`s:${ch.serverId}`, 'message', { ...shape.messageEvent(msg, bot), card: msg.card });
  }

  /** Forms sent as asides: message id → { user, channel } */
  const forms = new Map();
  const signupForm = {
    text: 'Join a team for the **weekend game**.',
    action: 'signup',
    fields: [
      { name: 'nick', kind: 'text', label: 'Nickname', required: true, max: 20 },
      { name: 'players', kind: 'number', label: 'Players', whole: true, min: 1, max: 6, prefill: 2 },
      { name: 'team', kind: 'choice', label: 'Team', required: true, choices: [{ value: 'red', label: 'Red' }, { value: 'blue', label: 'Blue' }] },
      { name: 'rules', kind: 'toggle', label: 'I accept the rules', required: true },
    ],
  };
  function sendForm(userId, ch, runId) {
    const id = randomUUID();
    forms.set(id, { user: userId, channel: ch.id, submitted: null });
    tell(userId, 'aside', { id, channel: ch.id, author: bot.id, name: bot.nickname, text: 'Sign up for the game', at: shape.nowUs(), form: signupForm, to: runId });
  }
  function answerForm(conn, d, reply) {
    const held = forms.get(d.message);
    if (!held || held.user !== conn.userId) return reply.refuse('gone', 'no such form');
    const v = d.values ?? {};
    if (typeof v.nick !== 'string' || v.nick.length > 20) return reply.error({ e: 'refused', why: 'field', field: 'nick', rule: 'long', limit: 20, w: 'nick too long' });
    if (v.nick.toLowerCase() === 'admin') return reply.error({ e: 'refused', why: 'field', field: 'nick', rule: 'short', limit: 6, w: 'nick taken' });
    held.submitted = v;
    const run = { id: randomUUID(), channel: held.channel, user: conn.userId, quorl: bot.id, command: null, options: v };
    runs.push(run);
    reply.ok({ id: run.id });
    const ch = channelById(held.channel);
    setTimeout(() => {
      const msg = { id: randomUUID(), channelId: ch.id, authorId: bot.id, content: `${v.nick} joins ${v.team} with ${v.players ?? 1}`, atUs: shape.nowUs(), edited: false, reactions: [] };
      (world.messages[ch.id] ??= []).push(msg);
      publish(`s:${ch.serverId}`, 'message', { ...shape.messageEvent(msg, bot), run: { id: run.id, user: conn.userId } });
    }, 0);
  }

  calls.act = ({ conn, d, reply }) => {
    if (forms.has(d.message) || d.values !== undefined) return answerForm(conn, d, reply);
    const held = cards.get(d.message);
    if (!held || !serversOf(conn.userId).some((s) => s.id === held.ch.serverId)) return reply.refuse('cardGone', 'no such card');
    const set = held.votes[d.action];
    if (!set) return reply.refuse('notThere', 'no such action');
    const on = !set.has(conn.userId);
    if (on) set.add(conn.userId);
    else set.delete(conn.userId);
    held.msg.card = pollCard(held.question, held.votes);
    reply.ok({ on });
    publish(`s:${held.ch.serverId}`, 'card.counts', { id: held.msg.id, channel: held.ch.id, parent: null, counts: { yes: held.votes.yes.size, no: held.votes.no.size } });
  };

  const control = {
    /** Replaces a card's question live (the "card.live" event with a whole card). */
    liveCard({ message, question }) {
      const held = cards.get(message);
      if (!held) throw new Error('no such card');
      held.question = question;
      held.msg.card = pollCard(question, held.votes);
      publish(`s:${held.ch.serverId}`, 'card.live', { id: message, channel: held.ch.id, parent: null, card: held.msg.card });
      return {};
    },
    botState() {
      return {
        bot: { id: bot.id, name: bot.nickname }, helper: { id: helper.id, name: helper.nickname }, runs,
        cards: [...cards.values()].map((c) => ({ id: c.msg.id, votes: { yes: [...c.votes.yes], no: [...c.votes.no] } })),
        forms: [...forms].map(([id, f]) => ({ id, ...f })),
        servers: Object.fromEntries(Object.entries(added).map(([k, l]) => [k, l.map((a) => ({ ...a }))])),
      };
    },
    /** The bot withdraws a form ("form.gone" to its user). */
    dropForm({ message }) {
      const held = forms.get(message);
      if (!held) throw new Error('no such form');
      forms.delete(message);
      tell(held.user, 'form.gone', { id: message });
      return {};
    },
    botCommandsChanged({ server = serverId } = {}) {
      publish(`s:${server}`, 'commands', { server });
      return {};
    },
  };

  return { routes, calls, control };
}
