// Home's conversation column: the find-conversation button, the conversation
// being created, then the user's categories with their conversations.
import { useNavigate } from '@tanstack/react-router';
import { useMemo, useState, type DragEvent, type MouseEvent } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { addPeople, closeConversation, leaveGroup, renameGroup } from '../../lib/social/actions';
import { conversationFace, conversationName, homeSections, isSelfConversation, othersOf, sortConversations, type HomeSection } from '../../lib/social/model';
import { useSocialStore } from '../../lib/stores/accountStores';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { useDmCategoryStore } from '../../lib/stores/dmCategoryStore';
import { useProfileStore } from '../../lib/stores/profileStore';
import { useServerStore } from '../../lib/stores/serverStore';
import type { DmConversation } from '../../lib/stores/types';
import { Avatar, DisplayName } from '../../ui/Avatar';
import { MenuItem } from '../../ui/Bits';
import { Button, IconButton, cx } from '../../ui/Button';
import { ContextMenu } from '../../ui/ContextMenu';
import { Dialog } from '../../ui/Dialog';
import { Icon } from '../../ui/Icon';
import { confirm } from '../../ui/confirm';
import { avatarPresence } from '../../ui/Avatar';
import { openUserMenu } from './People';

const DRAG_ROW = 'application/x-tolva-dm-user';
const DRAG_CATEGORY = 'application/x-tolva-dm-category';

/** The display name of a conversation, from the stores. */
export function useConversationName(c: DmConversation | undefined): string {
  const t = useCatalog();
  const self = useAuthStore((s) => s.userId);
  const profiles = useProfileStore((s) => s.profiles);
  if (!c) return '';
  return conversationName(c, (id) => profiles[id]?.nickname, self, { unknown: t.common.unknown, group: t.social.dm.group });
}

function PendingEntry() {
  const userId = useServerStore((s) => s.pendingDm?.userId ?? null);
  const profile = useProfileStore((s) => (userId ? s.profiles[userId] : undefined));
  if (!userId) return null;
  return (
    <div className="flex h-10 items-center gap-2 rounded-md bg-control px-2 text-ui text-on" aria-current="true" data-dm-pending>
      <Avatar name={profile?.nickname} src={profile?.avatarUrl} size="sm" />
      <DisplayName name={profile?.nickname ?? ''} className="truncate" />
    </div>
  );
}

function GroupMembers({ conversation, onClose }: { conversation: DmConversation; onClose: () => void }) {
  const t = useCatalog();
  const profiles = useProfileStore((s) => s.profiles);
  const friends = useSocialStore((s) => s.friends);
  const [error, setError] = useState<string | null>(null);
  const members = conversation.memberIds ?? [];
  const addable = friends.filter((f) => !members.includes(f.userId));
  return (
    <Dialog open onClose={onClose} title={t.channels.groupDm.members(members.length)}>
      <ul className="flex flex-col gap-1" data-group-members>
        {members.map((id) => (
          <li key={id} className="flex items-center gap-2 text-ui">
            <Avatar name={profiles[id]?.nickname} src={profiles[id]?.avatarUrl} size="sm" presence={avatarPresence(profiles[id]?.presence)} />
            <DisplayName name={profiles[id]?.nickname ?? t.common.unknown} />
          </li>
        ))}
      </ul>
      {addable.length > 0 && (
        <div className="mt-3 flex flex-wrap gap-2">
          {addable.map((f) => (
            <Button key={f.userId} size="sm" variant="secondary" onClick={() => void addPeople(conversation.channelId, [f.userId]).then(onClose, (err) => setError(String(err?.message ?? err)))}>
              + {profiles[f.userId]?.nickname ?? t.common.unknown}
            </Button>
          ))}
        </div>
      )}
      {error && <p className="mt-2 text-label text-danger">{error}</p>}
    </Dialog>
  );
}

function ConversationRow({ c, active, unread }: { c: DmConversation; active: boolean; unread: number }) {
  const t = useCatalog();
  const navigate = useNavigate();
  const self = useAuthStore((s) => s.userId);
  const name = useConversationName(c);
  const faceId = conversationFace(c, self);
  const face = useProfileStore((s) => (faceId ? s.profiles[faceId] : undefined));
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [renaming, setRenaming] = useState(false);
  const [members, setMembers] = useState(false);
  const group = c.kind === 'group';
  const self_ = isSelfConversation(c, self);

  const onContext = (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    if (group) setMenu({ x: e.clientX, y: e.clientY });
    else if (c.otherUserId)
      openUserMenu(
        c.otherUserId,
        e.clientX,
        e.clientY,
        <MenuItem onClick={() => closeConversation(c.channelId)}>{t.channels.dms.closeConversation}</MenuItem>,
      );
  };
  const onDragStart = (e: DragEvent) => {
    if (group || self_ || !c.otherUserId) return e.preventDefault();
    e.dataTransfer.setData(DRAG_ROW, c.otherUserId);
    e.dataTransfer.effectAllowed = 'move';
  };
  const leave = async () => {
    const ok = await confirm({ title: t.channels.groupDm.leaveTitle, message: name, confirmLabel: t.channels.groupDm.leave, danger: true });
    if (ok) await leaveGroup(c.channelId).catch(() => undefined);
  };

  return (
    <>
      <div
        role="button"
        tabIndex={0}
        draggable={!group && !self_}
        onDragStart={onDragStart}
        aria-current={active || undefined}
        onClick={() => !renaming && void navigate({ to: '/dm/$channelId', params: { channelId: c.channelId } })}
        onKeyDown={(e) => e.key === 'Enter' && e.target === e.currentTarget && void navigate({ to: '/dm/$channelId', params: { channelId: c.channelId } })}
        onContextMenu={onContext}
        className={cx('group flex h-10 cursor-pointer items-center gap-2 rounded-md px-2 text-ui', active ? 'bg-control text-on' : unread ? 'font-semibold text-on hover:bg-control' : 'text-subtle hover:bg-control')}
        data-dm-row={c.channelId}
      >
        <Avatar name={face?.nickname ?? name} src={face?.avatarUrl} size="sm" colour={face?.avatarColor ?? undefined} presence={group ? null : avatarPresence(face?.presence)} />
        {renaming ? (
          <input
            autoFocus
            defaultValue={c.name ?? ''}
            aria-label={t.chat.header.renameGroup}
            className="h-7 min-w-0 flex-1 rounded bg-bg px-1 text-ui text-on outline-none"
            onClick={(e) => e.stopPropagation()}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                void renameGroup(c.channelId, e.currentTarget.value);
                setRenaming(false);
              }
              if (e.key === 'Escape') setRenaming(false);
            }}
            onBlur={() => setRenaming(false)}
          />
        ) : (
          <span className="min-w-0 flex-1 truncate" data-dm-name>
            <DisplayName name={name} />
          </span>
        )}
        {unread > 0 && !active && <span className="rounded-full bg-danger-strong px-1.5 text-micro leading-4 font-bold text-white" data-unread={unread}>{unread}</span>}
        <span className="hidden group-hover:flex">
          <IconButton
            icon="x"
            size="xs"
            label={t.channels.dms.closeNamed(name)}
            onClick={(e) => {
              e.stopPropagation();
              closeConversation(c.channelId);
            }}
          />
        </span>
      </div>
      {menu && (
        <ContextMenu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          <MenuItem onClick={() => (setMenu(null), setRenaming(true))}>{t.chat.header.renameGroup}</MenuItem>
          <MenuItem onClick={() => (setMenu(null), setMembers(true))}>{t.channels.groupDm.members(othersOf(c, self).length + 1)}</MenuItem>
          <MenuItem variant="danger" onClick={() => (setMenu(null), void leave())}>{t.channels.groupDm.leave}</MenuItem>
        </ContextMenu>
      )}
      {members && <GroupMembers conversation={c} onClose={() => setMembers(false)} />}
    </>
  );
}

function SectionHeader({ section, onRename, renaming, doneRenaming }: { section: HomeSection; onRename: () => void; renaming: boolean; doneRenaming: (name: string | null) => void }) {
  const t = useCatalog();
  const store = useDmCategoryStore.getState;
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const label = section.id === 'me' ? t.channels.dms.meGroup : section.id === 'all' ? t.channels.dms.allGroup : section.name ?? '';
  return (
    <>
      <div
        className="group flex h-7 items-center gap-1 px-2 pt-2 text-caption font-semibold text-hint uppercase"
        draggable={!renaming}
        onDragStart={(e) => {
          e.dataTransfer.setData(DRAG_CATEGORY, section.id);
          e.dataTransfer.effectAllowed = 'move';
        }}
        onContextMenu={(e) => {
          if (section.builtIn) return;
          e.preventDefault();
          e.stopPropagation();
          setMenu({ x: e.clientX, y: e.clientY });
        }}
        data-dm-category={section.id}
      >
        <button type="button" className="flex min-w-0 flex-1 items-center gap-1 text-left hover:text-soft" aria-expanded={!section.collapsed} onClick={() => store().toggleCollapsed(section.id)}>
          <Icon name={section.collapsed ? 'chevron-right' : 'chevron-down'} size={12} />
          {renaming ? (
            <input
              autoFocus
              defaultValue={label}
              aria-label={t.channels.dms.newGroup}
              className="h-6 min-w-0 flex-1 rounded bg-bg px-1 text-ui normal-case text-on outline-none"
              onClick={(e) => e.stopPropagation()}
              onKeyDown={(e) => {
                if (e.key === 'Enter') doneRenaming(e.currentTarget.value);
                if (e.key === 'Escape') doneRenaming(null);
              }}
              onBlur={(e) => doneRenaming(e.currentTarget.value)}
            />
          ) : (
            <span className="truncate">{label}</span>
          )}
        </button>
        {section.collapsed && section.unread > 0 && <span className="rounded-full bg-danger-strong px-1.5 text-micro leading-4 font-bold text-white normal-case" data-unread={section.unread}>{section.unread}</span>}
      </div>
      {menu && (
        <ContextMenu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          <MenuItem onClick={() => (setMenu(null), onRename())}>{t.chat.header.renameGroup}</MenuItem>
          <MenuItem onClick={() => (setMenu(null), store().moveCategory(section.id, -1))}>{t.channels.dms.moveUp}</MenuItem>
          <MenuItem onClick={() => (setMenu(null), store().moveCategory(section.id, 1))}>{t.channels.dms.moveDown}</MenuItem>
          <MenuItem variant="danger" onClick={() => (setMenu(null), store().deleteCategory(section.id))}>{t.common.delete}</MenuItem>
        </ContextMenu>
      )}
    </>
  );
}

export function DmList() {
  const t = useCatalog();
  const conversations = useServerStore((s) => s.dmConversations);
  const active = useServerStore((s) => (s.activeServerId ? null : s.activeChannelId));
  const unread = useServerStore((s) => s.unreadCounts);
  const self = useAuthStore((s) => s.userId);
  const categories = useDmCategoryStore((s) => s.categories);
  const assignments = useDmCategoryStore((s) => s.assignments);
  const collapsed = useDmCategoryStore((s) => s.collapsed);
  const [menu, setMenu] = useState<{ x: number; y: number; before: string | null } | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; fresh: boolean } | null>(null);
  const sections = useMemo(
    () => homeSections(sortConversations(conversations), { categories, assignments, collapsed }, self, unread),
    [conversations, categories, assignments, collapsed, self, unread],
  );
  const store = useDmCategoryStore.getState;

  const onDrop = (e: DragEvent, target: HomeSection) => {
    const user = e.dataTransfer.getData(DRAG_ROW);
    const cat = e.dataTransfer.getData(DRAG_CATEGORY);
    e.preventDefault();
    if (user) store().assignUser(user, target.id === 'all' ? null : target.id);
    else if (cat) {
      const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
      store().reorderCategory(cat, target.id, e.clientY < box.top + box.height / 2 ? 'above' : 'below');
    }
  };

  const doneRenaming = (id: string, fresh: boolean, name: string | null) => {
    setRenaming(null);
    if (name !== null && name.trim()) store().renameCategory(id, name);
    else if (fresh) store().deleteCategory(id);
  };

  return (
    <div
      className="flex min-h-full flex-col gap-0.5 px-2 pb-4"
      onContextMenu={(e) => {
        e.preventDefault();
        const at = (e.target as Element).closest?.('[data-dm-section]')?.getAttribute('data-dm-section') ?? null;
        setMenu({ x: e.clientX, y: e.clientY, before: at });
      }}
      data-dm-list
    >
      <button
        type="button"
        onClick={() => useAppStore.getState().setQuickSwitcherOpen(true)}
        className="my-1 flex h-8 items-center gap-2 rounded-md bg-bg px-2 text-label text-hint hover:text-soft"
      >
        <Icon name="search" size={14} />
        {t.channels.dms.findConversation}
      </button>
      <PendingEntry />
      {conversations.length === 0 && <p className="px-2 py-3 text-label text-hint">{t.channels.dms.empty}</p>}
      {sections.map((section) => (
        <div
          key={section.id}
          data-dm-section={section.id}
          onDragOver={(e) => {
            if (e.dataTransfer.types.includes(DRAG_ROW) ? section.id !== 'me' : e.dataTransfer.types.includes(DRAG_CATEGORY)) e.preventDefault();
          }}
          onDrop={(e) => onDrop(e, section)}
        >
          <SectionHeader
            section={section}
            renaming={renaming?.id === section.id}
            onRename={() => setRenaming({ id: section.id, fresh: false })}
            doneRenaming={(name) => doneRenaming(section.id, renaming?.fresh ?? false, name)}
          />
          {!section.collapsed && section.rows.map((c) => <ConversationRow key={c.channelId} c={c} active={c.channelId === active} unread={unread[c.channelId] ?? 0} />)}
        </div>
      ))}
      {menu && (
        <ContextMenu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          <MenuItem
            onClick={() => {
              const id = store().createCategory(t.channels.dms.newGroup, menu.before);
              setMenu(null);
              setRenaming({ id, fresh: true });
            }}
          >
            {t.channels.dms.newGroup}
          </MenuItem>
        </ContextMenu>
      )}
    </div>
  );
}
