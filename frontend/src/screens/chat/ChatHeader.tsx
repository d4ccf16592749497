// The bar above the content: a conversation's identity (with the group's
// rename and member count), a server channel's name with its menu, the search
// button and the call button that the calls screens plug in.
import { useState, type ComponentType } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { Permission } from '../../lib/permissions/permissions';
import { renameGroup } from '../../lib/social/actions';
import { conversationFace, isSelfConversation } from '../../lib/social/model';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { useProfileStore } from '../../lib/stores/profileStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { ChannelType, type DmConversation } from '../../lib/stores/types';
import { Avatar, DisplayName } from '../../ui/Avatar';
import { MenuItem } from '../../ui/Bits';
import { IconButton } from '../../ui/Button';
import { ContextMenu } from '../../ui/ContextMenu';
import { Icon } from '../../ui/Icon';
import { avatarPresence } from '../../ui/Avatar';
import { removeChannel, renameChannel } from '../../lib/servers/channels';
import { useServerUi } from '../servers/uiStore';
import { useServerAccess } from '../servers/useAccess';
import { activityText } from '../social/People';
import { useConversationName } from '../social/DmList';

/** The call button of a conversation (start or join); the calls screens plug it in. */
export type HeaderCallProps = { conversation: DmConversation | null; pendingUserId: string | null };
let CallButton: ComponentType<HeaderCallProps> | null = null;
export function registerHeaderCallButton(component: ComponentType<HeaderCallProps>): void {
  CallButton = component;
}

const BAR = 'flex h-12 shrink-0 items-center gap-2 border-b border-edge-deep px-4';

function SearchButton() {
  const t = useCatalog();
  return <IconButton icon="search" label={t.chat.header.search} shortcut="Ctrl+F" onClick={() => useAppStore.getState().setSearchOpen(true)} data-header-search />;
}

function ConversationHeader({ c }: { c: DmConversation }) {
  const t = useCatalog();
  const self = useAuthStore((s) => s.userId);
  const name = useConversationName(c);
  const faceId = conversationFace(c, self);
  const face = useProfileStore((s) => (faceId ? s.profiles[faceId] : undefined));
  const [editing, setEditing] = useState(false);
  const group = c.kind === 'group';
  const line = !group && face ? activityText(face.activity, face.status, t.profile.activity.playing) : null;
  const openProfile = () => c.otherUserId && useAppStore.getState().openFullProfileModal(c.otherUserId);
  return (
    <header className={BAR} data-chat-header={c.channelId}>
      {group ? (
        <Avatar name={face?.nickname ?? name} src={face?.avatarUrl} size="sm" />
      ) : (
        <button type="button" aria-label={t.chat.header.openProfile} onClick={openProfile} className="rounded-full">
          <Avatar name={name} src={face?.avatarUrl} size="sm" colour={face?.avatarColor ?? undefined} presence={avatarPresence(face?.presence)} />
        </button>
      )}
      <div className="flex min-w-0 flex-1 items-baseline gap-2">
        {group && editing ? (
          <input
            autoFocus
            defaultValue={c.name ?? ''}
            placeholder={t.chat.header.nameGroup}
            aria-label={t.chat.header.renameGroup}
            className="h-8 min-w-0 max-w-xs rounded bg-control px-2 text-ui text-on outline-none"
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                void renameGroup(c.channelId, e.currentTarget.value);
                setEditing(false);
              } else if (e.key === 'Escape') setEditing(false);
            }}
            onBlur={() => setEditing(false)}
            data-group-name-field
          />
        ) : (
          <button
            type="button"
            title={group ? t.chat.header.renameGroup : t.chat.header.openProfile}
            onClick={() => (group ? setEditing(true) : openProfile())}
            className="truncate text-ui font-semibold text-on hover:underline"
            data-header-name
          >
            <DisplayName name={name} />
          </button>
        )}
        {group && <span className="shrink-0 text-label text-hint">{t.chat.header.members(c.memberIds?.length ?? 0)}</span>}
        {line && <span className="truncate text-label text-subtle">{line}</span>}
      </div>
      {CallButton && !isSelfConversation(c, self) && <CallButton conversation={c} pendingUserId={null} />}
      <SearchButton />
    </header>
  );
}

function PendingHeader({ userId }: { userId: string }) {
  const p = useProfileStore((s) => s.profiles[userId]);
  return (
    <header className={BAR}>
      <Avatar name={p?.nickname} src={p?.avatarUrl} size="sm" presence={avatarPresence(p?.presence)} />
      <DisplayName name={p?.nickname ?? ''} className="flex-1 truncate text-ui font-semibold text-on" />
      {CallButton && <CallButton conversation={null} pendingUserId={userId} />}
    </header>
  );
}

function ChannelHeader({ serverId, channelId }: { serverId: string; channelId: string }) {
  const t = useCatalog();
  const channel = useServerStore((s) => s.channels.find((c) => c.id === channelId));
  const access = useServerAccess(serverId);
  const manage = access.can(Permission.ManageChannels);
  const [menu, setMenu] = useState<Element | null>(null);
  const [editing, setEditing] = useState(false);
  const name = channel?.name ?? t.chat.channel;
  return (
    <header className={BAR} data-chat-header={channelId}>
      {editing ? (
        <input
          autoFocus
          defaultValue={channel?.name ?? ''}
          aria-label={t.common.rename}
          className="h-8 min-w-0 max-w-xs rounded bg-control px-2 text-ui text-on outline-none"
          onKeyDown={(e) => {
            const v = e.currentTarget.value.trim();
            if (e.key === 'Enter') {
              if (v && v !== channel?.name) void renameChannel(serverId, channelId, v).catch(() => undefined);
              setEditing(false);
            } else if (e.key === 'Escape') setEditing(false);
          }}
          onBlur={() => setEditing(false)}
        />
      ) : (
        <button
          type="button"
          aria-label={t.chat.header.channelOptions}
          aria-expanded={!!menu}
          onClick={(e) => setMenu(menu ? null : e.currentTarget)}
          className="flex min-w-0 items-center gap-1.5 rounded px-1 text-ui font-semibold text-on hover:bg-control"
          data-header-name
        >
          {channel?.type === ChannelType.Voice ? <Icon name="volume-2" size={16} className="text-hint" /> : <span className="text-hint">#</span>}
          <span className="truncate">{name}</span>
          <Icon name="chevron-down" size={14} className="text-hint" />
        </button>
      )}
      <span className="flex-1" />
      <SearchButton />
      {menu && (
        <ContextMenu x={0} y={0} anchor={menu} onClose={() => setMenu(null)}>
          {manage ? (
            <>
              <MenuItem onClick={() => (setMenu(null), setEditing(true))}>{t.common.rename}</MenuItem>
              <MenuItem onClick={() => (setMenu(null), useServerUi.getState().openAccess(serverId, [channelId]))}>{t.channels.access.title}</MenuItem>
              <MenuItem variant="danger" onClick={() => (setMenu(null), void removeChannel(serverId, channelId).catch(() => undefined))}>
                {t.common.delete}
              </MenuItem>
            </>
          ) : (
            <MenuItem disabled>{name}</MenuItem>
          )}
        </ContextMenu>
      )}
    </header>
  );
}

function PlainHeader() {
  const t = useCatalog();
  const server = useServerStore((s) => s.servers.find((x) => x.id === s.activeServerId));
  const section = useServerStore((s) => s.homeSection);
  const title = server ? server.name : section === 'clips' ? t.channels.nav.clips : section === 'lurking' ? t.channels.nav.lurking : t.social.friends.title;
  return <header className={`${BAR} text-ui font-semibold text-on`}>{title}</header>;
}

export function ChatHeader() {
  const serverId = useServerStore((s) => s.activeServerId);
  const channelId = useServerStore((s) => s.activeChannelId);
  const pending = useServerStore((s) => s.pendingDm?.userId ?? null);
  const dm = useServerStore((s) => (!s.activeServerId && s.activeChannelId ? s.dmConversations.find((d) => d.channelId === s.activeChannelId) : undefined));
  const section = useServerStore((s) => s.homeSection);
  if (serverId && channelId) return <ChannelHeader serverId={serverId} channelId={channelId} />;
  if (dm) return <ConversationHeader c={dm} />;
  if (pending) return <PendingHeader userId={pending} />;
  // Home's friends screen draws its own bar with its tabs
  if (!serverId && !channelId && section === 'social') return null;
  return <PlainHeader />;
}
