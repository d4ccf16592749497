// The start of a direct conversation: who it is with, what stands between the
// two (a block, a request either way) and what can be done from here.
import { useCatalog } from '../../lib/i18n/locale';
import { sendRequest } from '../../lib/social/actions';
import { conversationFace, isSelfConversation } from '../../lib/social/model';
import { useSocialStore } from '../../lib/stores/accountStores';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { useProfileStore } from '../../lib/stores/profileStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { Avatar, DisplayName } from '../../ui/Avatar';
import { Button } from '../../ui/Button';
import { useConversationName } from './DmList';

export function DmStart({ channelId, empty }: { channelId: string; empty: boolean }) {
  const t = useCatalog();
  const w = t.chat.dmWelcome;
  const self = useAuthStore((s) => s.userId);
  const c = useServerStore((s) => s.dmConversations.find((d) => d.channelId === channelId));
  const name = useConversationName(c);
  const faceId = c ? conversationFace(c, self) : null;
  const face = useProfileStore((s) => (faceId ? s.profiles[faceId] : undefined));
  const other = c && c.kind !== 'group' ? c.otherUserId ?? null : null;
  const friend = useSocialStore((s) => (other ? s.friends.some((f) => f.userId === other) : false));
  const sent = useSocialStore((s) => (other ? s.sentRequests.some((r) => r.addresseeId === other) : false));
  const received = useSocialStore((s) => (other ? s.pendingRequests.some((r) => r.requesterId === other) : false));
  const blocked = useSocialStore((s) => (other ? s.blockedIds.has(other) : false));
  if (!c) return null;
  const mine = isSelfConversation(c, self);
  const group = c.kind === 'group';
  const line = mine ? w.selfLine : group ? (empty ? w.groupEmpty : w.groupStart) : empty ? w.pairEmpty : w.pairStart(name);
  const note = blocked ? w.notes.blocked : sent ? w.notes.requestSent : received ? w.notes.requestReceived : null;
  return (
    <div className="flex flex-col items-start gap-2 px-4 pt-8 pb-4" data-dm-start>
      <Avatar name={face?.nickname ?? name} src={face?.avatarUrl} size="xl" colour={face?.avatarColor ?? undefined} />
      <DisplayName name={name} className="text-heading font-bold text-on" />
      <p className="text-ui text-subtle">{line}</p>
      {note && <p className="text-label text-hint" data-dm-note>{note}</p>}
      <div className="flex gap-2">
        {other && !mine && !friend && !sent && !received && !blocked && (
          <Button size="sm" variant="secondary" onClick={() => void sendRequest(other).catch(() => undefined)}>{w.actions.addFriend}</Button>
        )}
        {other && !mine && (
          <Button size="sm" variant="ghost" onClick={() => useAppStore.getState().openFullProfileModal(other)}>{w.actions.profile}</Button>
        )}
      </div>
    </div>
  );
}
