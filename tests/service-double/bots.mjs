// Bots ("quorls") of the service double: one dice bot installed in the seeded
// server, its command list, and the hub's "command" call, which answers the
// run's id and then posts the bot's answer in the channel.
//   routes:  [method, pattern, handler(ctx) → { status, body }, needsUser, scope]
//   calls:   command({ channel, quorl, command, options }) → run id
//   control: botState() → { runs }, botCommandsChanged({ server }) sends the "commands" event
import { randomUUID } from 'node:crypto';

export function install(ctx) {
  const { world, seed, json, publish, storeMessage, channelById, serversOf } = ctx;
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
      const text = d.command === 'roll' ? `rolled ${o.dice}${o.note ? ` for ${o.note}` : ''}` : `picked ${o.colour}`;
      setTimeout(() => storeMessage(ch.id, bot.id, text), 0);
    },
  };

  const control = {
    botState() {
      return { bot: { id: bot.id, name: bot.nickname }, runs };
    },
    botCommandsChanged({ server = serverId } = {}) {
      publish(`s:${server}`, 'commands', { server });
      return {};
    },
  };

  return { routes, calls, control };
}
