// Bots ("quorls") of the service double: one dice bot installed in the seeded
// server, its command list, and the hub's "command" call, which answers the
// run's id and then posts the bot's answer in the channel.
//   routes:  [method, pattern, handler(ctx) → { status, body }, needsUser, scope]
//   calls:   command({ channel, quorl, command, options }) → run id ("/poll" posts a card with two tallies)
//            act({ message, action }) → { on } and the "card.counts" event
//   control: botState() → { runs, cards }, botCommandsChanged({ server }) sends the "commands" event,
//            liveCard({ message, question }) sends "card.live" with the whole new card
import { randomUUID } from 'node:crypto';

export function install(ctx) {
  const { world, seed, shape, json, publish, storeMessage, channelById, serversOf } = ctx;
  const bot = {
    id: randomUUID(), username: 'dicebot', email: null, password: null, nickname: 'Dicebot', avatarUrl: null, bannerUrl: null,
    bannerColor: null, avatarColor: '#55aa55', status: null, flags: 2, isGuest: false, presence: 'online', activity: null,
  };
  world.users.push(bot);
  const serverId = seed.server.id;
  const installed = (world.quorls = {
    [serverId]: [{
      quorl: bot.id, name: bot.nickname, avatarUrl: null,
      commands: [
        { name: 'roll', options: [{ name: 'dice', kind: 'number', required: true }, { name: 'note', kind: 'text', required: false }] },
        { name: 'poll', options: [{ name: 'question', kind: 'text', required: true }] },
        { name: 'pick', options: [{ name: 'colour', kind: 'choice', required: true, choices: [{ value: 'r', label: 'red' }, { value: 'g', label: 'green' }] }] },
      ],
    }],
  });
  const runs = [];

  const routes = [
    ['GET', /^\/api\/servers\/([^/]+)\/commands$/, ({ s }) => json(200, installed[s.id] ?? []), true, 'server'],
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

  calls.act = ({ conn, d, reply }) => {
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
      return { bot: { id: bot.id, name: bot.nickname }, runs, cards: [...cards.values()].map((c) => ({ id: c.msg.id, votes: { yes: [...c.votes.yes], no: [...c.votes.no] } })) };
    },
    botCommandsChanged({ server = serverId } = {}) {
      publish(`s:${server}`, 'commands', { server });
      return {};
    },
  };

  return { routes, calls, control };
}
