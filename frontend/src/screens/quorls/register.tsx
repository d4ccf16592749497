// Connects bots to the page: the composer's slash-command runner and its
// completion, bot cards and forms in message rows, the form sheet and the
// approval dialog, the bots' hub events, and the reset at sign-out.
import { errorText } from '../../lib/api/errors';
import { setHandOffHandlers } from '../../lib/desktop/start';
import { onHub } from '../../lib/hub/events/onHub';
import { catalog } from '../../lib/i18n/locale';
import { onAside, onFormGone, onMessageRun } from '../../lib/quorls/asides';
import { onCardEvent } from '../../lib/quorls/cards';
import {
  commandProblemText, commandsFor, commandsStale, completeCommands, forgetCommands, loadCommandsFor, markCommandsStale, parseCommandLine, runCommand, type CommandEntry, type ParseContext,
} from '../../lib/quorls/commands';
import { newRun, startSweep, useCommandRunStore } from '../../lib/quorls/runs';
import { useServerStore } from '../../lib/stores/serverStore';
import { onAccountReset } from '../../lib/stores/signOut';
import { registerNavActions } from '../../lib/nav/navActions';
import { registerSlot } from '../../ui/slots';
import { setCommandCompleter, setCommandRunner, type CommandLineContext, type CommandOutcome } from '../chat/Composer';
import { registerMessageBody } from '../chat/MessageRow';
import { openQuorlApproval } from '../../lib/quorls/approval';
import { QuorlApprovalDialog } from './ApprovalDialog';
import { QuorlCard } from './Card';
import { FormMessage, FormSheet } from './FormSheet';

function contextOf(serverId: string): ParseContext {
  const s = useServerStore.getState();
  const channels = s.channelsCache[serverId] ?? (s.activeServerId === serverId ? s.channels : []);
  return {
    members: (s.membersCache[serverId] ?? []).map((m) => ({ id: m.userId, name: m.nickname ?? '' })),
    channels: channels.map((c) => ({ id: c.id, name: c.name })),
    roles: (s.rolesByServer[serverId] ?? []).map((r) => ({ id: r.id, name: r.name })),
  };
}

/** How the composer names a completion it offered: the bot and the command. */
const entryId = (e: CommandEntry) => `${e.quorl}/${e.command.name}`;

export async function runTypedCommand(channelId: string, text: string, { picked, inThread }: CommandLineContext): Promise<CommandOutcome> {
  const serverId = useServerStore.getState().channelServerMap[channelId];
  if (!serverId) return null;
  const entries = await loadCommandsFor(serverId, channelId);
  const preferred = picked ? entries.find((e) => entryId(e) === picked) : null;
  const parsed = parseCommandLine(text, entries, contextOf(serverId), preferred);
  if (parsed.kind === 'none') return null;
  const texts = catalog().chat.composer.command;
  // commands do not run in threads
  if (inThread && parsed.kind !== 'unknown') return { ran: false, notice: texts.inThread, reason: 'thread' };
  if (parsed.kind !== 'run') {
    return { ran: false, notice: commandProblemText(texts, parsed) ?? '', reason: parsed.kind };
  }
  try {
    const id = await runCommand(channelId, parsed.entry, parsed.options);
    if (id) {
      useCommandRunStore.getState().started(newRun({ id, channelId, quorlId: parsed.entry.quorl, quorlName: parsed.entry.quorlName, command: parsed.entry.command.name }));
      startSweep();
    }
    return { ran: true };
  } catch (err) {
    return { ran: false, notice: errorText(err), reason: 'refused' };
  }
}

function completeTyped(channelId: string, prefix: string, onLoaded: () => void) {
  const serverId = useServerStore.getState().channelServerMap[channelId];
  if (!serverId) return [];
  // a stale list is shown at once and the fresh one replaces it when it arrives
  const entries = commandsFor(serverId, channelId, commandsStale(serverId) ? onLoaded : undefined);
  return completeCommands(entries, prefix).map((e) => ({ id: entryId(e), name: e.command.name, hint: e.quorlName }));
}

setCommandRunner(runTypedCommand);
setCommandCompleter(completeTyped);
registerMessageBody('card', QuorlCard);
registerMessageBody('form', FormMessage);
registerSlot('quorlOverlays', () => (
  <>
    <FormSheet />
    <QuorlApprovalDialog />
  </>
));
registerNavActions({ openQuorlApproval });
setHandOffHandlers({ approveBot: (id) => void openQuorlApproval(id) });
onAccountReset(() => {
  forgetCommands();
  useCommandRunStore.getState().reset();
});
onHub('commands', (d) => {
  if (typeof d.server === 'string') markCommandsStale(d.server);
});
onHub('card.live', (d) => onCardEvent('card.live', d));
onHub('card.counts', (d) => onCardEvent('card.counts', d));
onHub('aside', onAside);
onHub('message.run', onMessageRun);
onHub('form.gone', onFormGone);
