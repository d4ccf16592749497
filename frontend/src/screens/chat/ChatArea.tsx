// The open channel or conversation: its messages, who is typing and the
// composer. Opening it loads the newest page when the held one is not current.
import { useCallback, useEffect, useMemo, useState, type ComponentType } from 'react';
import { catalog, useCatalog } from '../../lib/i18n/locale';
import { markRead } from '../../lib/hub/lobby';
import { flushReadMarks, openChannelPage, useMessageStore } from '../../lib/stores/messageStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { useProfileStore } from '../../lib/stores/profileStore';
import { useTypingStore } from '../../lib/stores/typingStore';
import { useEmojiUsageStore } from '../../lib/stores/emojiUsageStore';
import { hasPermission, Permission } from '../../lib/permissions/permissions';
import { ChannelType, type Member, type Message, type Role } from '../../lib/stores/types';
import { normaliseEmoji } from '../../lib/markup/emoji';
import type { TextContext } from '../../lib/markup/MessageText';
import { errorText } from '../../lib/api/errors';
import { confirm } from '../../ui/confirm';
import { MessageList } from './MessageList';
import { MessageRow, type RowActions } from './MessageRow';
import { Composer, lastOwnMessageId } from './Composer';
import { typingNames } from './listModel';
import { ReportDialog } from './ReportDialog';
import { createPendingDm, unblock } from '../../lib/social/actions';
import { useSocialStore } from '../../lib/stores/accountStores';
import { DmStart } from '../social/DmStart';
import { ThreadPanel, lastOwnReplyId, useThreadEditStore } from './ThreadPanel';
import { ReactionPicker } from './EmojiPicker';
import { useAppStore } from '../../lib/stores/appStore';

/** The call panel above a conversation's messages; the calls screens plug it in. */
let CallPanel: ComponentType<{ channelId: string }> | null = null;
export function registerConversationCallPanel(component: ComponentType<{ channelId: string }>): void {
  CallPanel = component;
}

const EMPTY: Message[] = [];
/** A window loaded this recently (by the screen that opened the channel) is not loaded again. */
const JUST_LOADED_MS = 2_000;
const NO_MEMBERS: Member[] = [];
const NO_ROLES: Role[] = [];

function TypingLine({ channelId }: { channelId: string }) {
  const t = useCatalog().chat.typing;
  const typers = useTypingStore((s) => s.typers[channelId]);
  const self = useAuthStore((s) => s.userId);
  const profiles = useProfileStore((s) => s.profiles);
  const names = typingNames(typers, self, (id) => profiles[id]?.nickname ?? null, Date.now()).map((n) => n ?? t.someone);
  const line = names.length === 0 ? '' : names.length === 1 ? t.one(names[0]!) : names.length === 2 ? t.two(names[0]!, names[1]!) : names.length === 3 ? t.three(names[0]!, names[1]!, names[2]!) : t.several;
  return (
    <div className="h-5 shrink-0 truncate px-4 text-caption text-subtle" aria-live="polite" data-typing>
      {line}
    </div>
  );
}

function ChannelStart({ name }: { name: string }) {
  const t = useCatalog().chat.channelWelcome;
  return (
    <div className="px-4 pt-8 pb-4" data-channel-start>
      <p className="text-caption text-hint">{t.welcomeTo}</p>
      <h2 className="text-heading font-bold text-on">#{name}</h2>
      <p className="text-ui text-subtle">{t.start}</p>
    </div>
  );
}

export function ChatArea() {
  const t = useCatalog();
  const channelId = useServerStore((s) => s.activeChannelId);
  const serverId = useServerStore((s) => s.activeServerId);
  const channel = useServerStore((s) => (s.activeChannelId ? s.channels.find((c) => c.id === s.activeChannelId) : undefined));
  const dm = useServerStore((s) => (!s.activeServerId && s.activeChannelId ? s.dmConversations.find((d) => d.channelId === s.activeChannelId) : undefined));
  const dmName = useProfileStore((s) => (dm?.otherUserId ? s.profiles[dm.otherUserId]?.nickname : null));
  const pendingUser = useServerStore((s) => s.pendingDm?.userId ?? null);
  if (!channelId) return pendingUser ? <PendingConversation userId={pendingUser} /> : null;
  const name = channel?.name ?? dm?.name ?? dmName ?? '';
  const placeholder = channel ? t.chat.composer.placeholder.channel(name) : t.chat.composer.placeholder.dm(name);
  return <ChannelView key={channelId} channelId={channelId} serverId={serverId} isDm={!serverId || channel?.type === ChannelType.DM || channel?.type === ChannelType.GroupDm} name={name} placeholder={placeholder} />;
}

/** A conversation with someone that does not exist yet: the first send creates it, then opens it. */
function PendingConversation({ userId }: { userId: string }) {
  const t = useCatalog();
  const name = useProfileStore((s) => s.profiles[userId]?.nickname ?? '');
  const create = useCallback(() => createPendingDm(userId), [userId]);
  return (
    <div className="flex h-full min-h-0 flex-col" data-chat-area data-pending-dm={userId}>
      <div className="flex-1" />
      <Composer channelId={`dm-${userId}`} serverId={null} placeholder={t.chat.composer.placeholder.dm(name)} onEditLast={() => undefined} createChannel={create} />
    </div>
  );
}

function BlockedNotice({ userId }: { userId: string }) {
  const t = useCatalog();
  const entry = useSocialStore((s) => s.blocked.find((b) => b.userId === userId));
  return (
    <div className="mx-4 mb-4 flex items-center gap-3 rounded-xl bg-control px-4 py-3 text-ui text-subtle" data-blocked-notice>
      <span className="flex-1">{t.chat.blocked.youBlocked(entry?.nickname ?? t.chat.blocked.thisPerson)}</span>
      <button type="button" className="font-semibold text-primary hover:underline" onClick={() => void unblock(userId).catch(() => undefined)}>
        {t.chat.blocked.unblock}
      </button>
    </div>
  );
}

function ChannelView({ channelId, serverId, isDm, name, placeholder }: { channelId: string; serverId: string | null; isDm: boolean; name: string; placeholder: string }) {
  const messages = useMessageStore((s) => s.messageCache[channelId] ?? EMPTY);
  const hasMore = useMessageStore((s) => s.messageHasMore[channelId] ?? true);
  const detached = useMessageStore((s) => s.messageHasNewer[channelId] ?? false);
  const flashId = useMessageStore((s) => s.flashMessageId);
  const selfId = useAuthStore((s) => s.userId);
  const [editing, setEditing] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const members = useServerStore((s) => (serverId ? s.membersCache[serverId] ?? s.members : NO_MEMBERS));
  const roles = useServerStore((s) => (serverId ? s.rolesByServer[serverId] ?? NO_ROLES : NO_ROLES));
  const server = useServerStore((s) => s.servers.find((x) => x.id === serverId));
  const dmPartners = useServerStore((s) => s.dmConversations);
  const blockedPartner = useSocialStore((s) => {
    const dm = dmPartners.find((d) => d.channelId === channelId);
    return dm && dm.kind !== 'group' && dm.otherUserId && s.blockedIds.has(dm.otherUserId) ? dm.otherUserId : null;
  });
  const [picker, setPicker] = useState<{ m: Message; at: HTMLElement } | null>(null);
  const threadOpen = useMessageStore((s) => !!s.activeThreadMessageId && (s.messageCache[channelId] ?? EMPTY).some((m) => m.id === s.activeThreadMessageId));
  const t = useCatalog();
  const profiles = useProfileStore((s) => s.profiles);

  useEffect(() => {
    useMessageStore.getState().primeChannel(channelId);
    // the server screens load a channel they open; this covers the other ways in (an address, a conversation)
    const validated = useMessageStore.getState().messageValidatedAt[channelId];
    if (validated === undefined || Date.now() - validated > JUST_LOADED_MS) void openChannelPage(channelId, isDm);
    void markRead(channelId).catch(() => undefined);
    window.addEventListener('blur', flushReadMarks);
    return () => {
      window.removeEventListener('blur', flushReadMarks);
      flushReadMarks();
    };
  }, [channelId, isDm]);

  const canManage = useMemo(() => {
    if (!serverId || !selfId) return false;
    const me = members.find((m) => m.userId === selfId) ?? { userId: selfId, roleIds: [] };
    return hasPermission(me, roles, server?.ownerId, Permission.ManageMessages);
  }, [serverId, selfId, members, roles, server?.ownerId]);

  const text = useMemo<TextContext>(() => {
    const byName = new Map<string, { userId: string; nickname: string }>();
    for (const m of members) if (m.nickname) byName.set(m.nickname.toLowerCase(), { userId: m.userId, nickname: m.nickname });
    for (const d of dmPartners) {
      const p = d.otherUserId ? profiles[d.otherUserId] : undefined;
      if (p?.nickname) byName.set(p.nickname.toLowerCase(), { userId: p.userId, nickname: p.nickname });
    }
    return {
      resolveMention: (n) => byName.get(n.toLowerCase()) ?? null,
      onMention: (userId, at) => {
        const r = at.getBoundingClientRect();
        useAppStore.getState().openProfileModal(userId, { x: r.left, y: r.top, width: r.width, height: r.height });
      },
    };
  }, [members, dmPartners, profiles]);

  const actions = useMemo<RowActions>(() => {
    const store = () => useMessageStore.getState();
    const guard = (p: Promise<unknown>) => p.catch((err) => setError(errorText(err)));
    return {
      reply: (m) => store().setReplyingTo(m),
      react: (m, e) => {
        if (!selfId) return;
        useEmojiUsageStore.getState().recordEmojiUse(normaliseEmoji(e));
        void guard(store().toggleReaction(m.id, e, selfId));
      },
      edit: (m, content, keep) => store().editMessage(channelId, m.id, content, keep),
      remove: (m) => {
        void confirm({ title: catalog().message.actions.delete, danger: true, confirmLabel: catalog().common.delete }).then((ok) => {
          if (ok) void guard(store().deleteMessage(channelId, m.id));
        });
      },
      retry: (m) => void store().retryMessage(channelId, m.id),
      discard: (m) => store().removeLocalMessage(channelId, m.id),
      jumpTo: (id) => void store().jumpToMessage(channelId, id),
      openThread: (m) => store().openThread(m.id),
      pickReaction: (m, at) => setPicker({ m, at }),
      removeEmbed: (m, url) => void guard(store().removeEmbed(channelId, m.id, url)),
      report: (m) => useAppStore.getState().openReport({ kind: 'message', messageId: m.id }),
      dismissAside: (m) =>
        useMessageStore.setState((s) => ({ messageCache: { ...s.messageCache, [channelId]: (s.messageCache[channelId] ?? []).filter((x) => x.id !== m.id) } })),
    };
  }, [channelId, selfId]);

  const loadOlder = useCallback(() => void useMessageStore.getState().loadMoreMessages(channelId), [channelId]);
  const loadNewer = useCallback(() => void useMessageStore.getState().loadNewerMessages(channelId), [channelId]);
  const flashDone = useCallback(() => useMessageStore.getState().setFlashMessage(null), []);
  const renderMessage = useCallback(
    (m: Message, grouped: boolean) => (
      <MessageRow message={m} grouped={grouped} selfId={selfId} canManage={canManage} editing={editing === m.id} setEditing={setEditing} actions={actions} text={text} />
    ),
    [selfId, canManage, editing, actions, text],
  );

  return (
    <div className="flex h-full min-h-0 flex-col" data-chat-area data-channel={channelId}>
      {error && (
        <div className="mx-4 mt-2 rounded-md bg-danger/15 px-3 py-1 text-label text-danger" role="alert" onClick={() => setError(null)}>
          {error}
        </div>
      )}
      {isDm && CallPanel && <CallPanel channelId={channelId} />}
      <MessageList
        channelId={channelId}
        messages={messages}
        hasMore={hasMore}
        detached={detached}
        selfId={selfId}
        flashId={flashId}
        onLoadOlder={loadOlder}
        onLoadNewer={loadNewer}
        onFlashDone={flashDone}
        renderMessage={renderMessage}
        header={isDm ? <DmStart channelId={channelId} empty={messages.length === 0} /> : name ? <ChannelStart name={name} /> : undefined}
      />
      <TypingLine channelId={channelId} />
      <ReportDialog />
      <ThreadPanel channelId={channelId} selfId={selfId} canManage={canManage} text={text} />
      {blockedPartner ? (
        <BlockedNotice userId={blockedPartner} />
      ) : (
        <Composer
          channelId={channelId}
          serverId={serverId}
          placeholder={threadOpen ? t.chat.composer.placeholder.thread : placeholder}
          onEditLast={() => setEditing(lastOwnMessageId(channelId, selfId))}
          onEditLastReply={() => useThreadEditStore.setState({ editing: lastOwnReplyId(channelId, selfId) })}
        />
      )}
      {picker && <ReactionPicker anchor={picker.at} onPick={(e) => actions.react(picker.m, e)} onClose={() => setPicker(null)} />}
    </div>
  );
}
