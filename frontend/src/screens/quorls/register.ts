// Connects bots to the page: the composer's slash-command runner, bot cards
// in message rows, and the hub's "commands", "card.live" and "card.counts" events.
import { errorText } from '../../lib/api/errors';
import { configureEventHooks } from '../../lib/hub/events/handlers';
import { catalog } from '../../lib/i18n/locale';
import { commandProblemText, loadCommandsFor, markCommandsStale, parseCommandLine, runCommand, type ParseContext } from '../../lib/quorls/commands';
import { useServerStore } from '../../lib/stores/serverStore';
import { setCommandRunner, type CommandOutcome } from '../chat/Composer';
import { registerMessageBody } from '../chat/MessageRow';
import { onCardEvent } from '../../lib/quorls/cards';
import { QuorlCard } from './Card';

function contextOf(serverId: string): ParseContext {
  const s = useServerStore.getState();
  const channels = s.channelsCache[serverId] ?? (s.activeServerId === serverId ? s.channels : []);
  return {
    members: (s.membersCache[serverId] ?? []).map((m) => ({ id: m.userId, name: m.nickname ?? '' })),
    channels: channels.map((c) => ({ id: c.id, name: c.name })),
    roles: (s.rolesByServer[serverId] ?? []).map((r) => ({ id: r.id, name: r.name })),
  };
}

export async function runTypedCommand(channelId: string, text: string): Promise<CommandOutcome> {
  const serverId = useServerStore.getState().channelServerMap[channelId];
  if (!serverId) return null;
  const entries = await loadCommandsFor(serverId, channelId);
  const parsed = parseCommandLine(text, entries, contextOf(serverId));
  if (parsed.kind === 'none') return null;
  if (parsed.kind !== 'run') {
    return { ran: false, notice: commandProblemText(catalog().chat.composer.command, parsed) ?? '', reason: parsed.kind };
  }
  try {
    await runCommand(channelId, parsed.entry, parsed.options);
    return { ran: true };
  } catch (err) {
    return { ran: false, notice: errorText(err), reason: 'refused' };
  }
}

setCommandRunner(runTypedCommand);
registerMessageBody('card', QuorlCard);
configureEventHooks({
  bots: (type, d) => {
    if (type === 'commands' && typeof d.server === 'string') markCommandsStale(d.server);
    else if (type === 'card.live' || type === 'card.counts') onCardEvent(type, d);
  },
});
