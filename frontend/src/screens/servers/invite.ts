// Inviting people to a server: who can be asked, sending the server's link
// in a direct message, and copying the link while it is still being fetched.
import { createDm, getPermanentInvite, openExistingDm } from '../../lib/api/endpoints';
import { sendMessageCall } from '../../lib/hub/lobby';
import { inviteLink } from '../../lib/invites/invites';
import { createLogger } from '../../lib/log/logger';
import { makeSendId } from '../../lib/stores/messageStore';
import type { DmConversation, Profile } from '../../lib/stores/types';

const log = createLogger('Invites');
const clipLog = createLogger('Clipboard');

export interface Candidate {
  userId: string;
  name: string;
  avatarUrl: string | null;
}

/**
 * Partners of pair conversations (most recent message first), then friends not
 * listed yet (by nickname, locale order); without the excluded people; kept
 * when their nickname holds the trimmed, lower-cased query.
 */
export function inviteCandidates(
  conversations: readonly DmConversation[],
  friends: readonly { userId: string }[],
  profiles: Record<string, Profile | undefined>,
  exclude: ReadonlySet<string>,
  query: string,
  selfId: string | null,
): Candidate[] {
  const q = query.trim().toLowerCase();
  const seen = new Set<string>();
  const of = (userId: string): Candidate => ({ userId, name: profiles[userId]?.nickname ?? '', avatarUrl: profiles[userId]?.avatarUrl ?? null });
  const out: Candidate[] = [];
  const pairs = conversations
    .filter((c) => c.kind !== 'group' && c.otherUserId)
    .sort((a, b) => (b.lastMessageAt ?? '').localeCompare(a.lastMessageAt ?? ''));
  for (const c of pairs) {
    const id = c.otherUserId!;
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(of(id));
  }
  const rest = friends.filter((f) => !seen.has(f.userId)).map((f) => of(f.userId));
  rest.sort((a, b) => a.name.localeCompare(b.name));
  return [...out, ...rest].filter((c) => c.userId !== selfId && !exclude.has(c.userId) && (q === '' || c.name.toLowerCase().includes(q)));
}

/** Opens (or creates) the pair conversation with a person and sends the server's link in it. */
export async function sendServerLink(userId: string, serverId: string): Promise<boolean> {
  try {
    const code = await getPermanentInvite(serverId);
    let conv: Record<string, unknown> | null = null;
    try {
      conv = (await openExistingDm(userId)) as Record<string, unknown>;
    } catch {
      conv = (await createDm(userId)) as Record<string, unknown>;
    }
    const channel = typeof conv?.channelId === 'string' ? conv.channelId : typeof conv?.id === 'string' ? conv.id : null;
    if (!channel) throw new Error('no conversation');
    await sendMessageCall({ channel, text: inviteLink(code), sendId: makeSendId() });
    return true;
  } catch (err) {
    log.warn("couldn't send the server's link:", { serverId }, err);
    return false;
  }
}

export interface ClipboardLike {
  write?: (items: ClipboardItem[]) => Promise<void>;
  writeText: (text: string) => Promise<void>;
}

/**
 * Starts a clipboard write at once (inside the click) with a text that is
 * filled in when it is known; when the browser refuses that, writes the text
 * directly once known. A text that never comes rejects with "copy cancelled".
 */
export async function copyWhenKnown(text: Promise<string>, clipboard: ClipboardLike | undefined = navigator.clipboard): Promise<void> {
  const known = text.catch(() => {
    throw new Error('copy cancelled');
  });
  known.catch(() => undefined); // a refusal below must not leave it unhandled
  if (!clipboard) throw new Error('copy cancelled');
  if (clipboard.write && typeof ClipboardItem !== 'undefined') {
    try {
      await clipboard.write([new ClipboardItem({ 'text/plain': known.then((t) => new Blob([t], { type: 'text/plain' })) })]);
      return;
    } catch (err) {
      if (err instanceof Error && err.message === 'copy cancelled') throw err;
      clipLog.warn('clipboard refused the pending write:', err);
    }
  }
  const value = await known;
  try {
    await clipboard.writeText(value);
  } catch (err) {
    clipLog.warn('clipboard refused the write:', err);
    throw err;
  }
}
