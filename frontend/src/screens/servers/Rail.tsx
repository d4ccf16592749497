// The servers on the rail: the favourite first, groups as folders, badges,
// drag and drop to reorder and group, and the server and group menus.
import { DndContext, PointerSensor, useDraggable, useDroppable, useSensor, useSensors, type DragEndEvent } from '@dnd-kit/core';
import { useNavigate } from '@tanstack/react-router';
import { useEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { canInvite, canOpenServerSettings } from '../../lib/permissions/permissions';
import { useAuthStore } from '../../lib/stores/authStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { GROUP_COLOURS, GROUP_NAME_MAX, useSettingsStore, type GroupColour, type NotificationPref } from '../../lib/stores/settingsStore';
import type { Server } from '../../lib/stores/types';
import { useVoiceRosterStore } from '../../lib/stores/voiceRosterStore';
import { GROUP_COLOUR_VALUES } from '../../lib/theme/presets';
import { Avatar } from '../../ui/Avatar';
import { MenuItem } from '../../ui/Bits';
import { cx, IconButton } from '../../ui/Button';
import { ContextMenu } from '../../ui/ContextMenu';
import { Icon } from '../../ui/Icon';
import { useServerErrorStore } from '../../lib/servers/common';
import { removeServer } from '../../lib/servers/servers';
import { applyRailDrop, buildSlots, clipGroupName, orderServers, railDropZone, railTooltip, serverBadge, type DragKind, type DropTarget, type RailSlot } from './railModel';
import { InvitePopover } from './InvitePopover';
import { useServerUi } from './uiStore';

type DragData = { drag: { kind: DragKind; id: string }; target: DropTarget };

function Draggable({ data, disabled, children, label }: { data: DragData; disabled: boolean; children: ReactNode; label: string }) {
  const key = `${data.target.kind}:${data.target.id}`;
  const drag = useDraggable({ id: key, data, disabled });
  const drop = useDroppable({ id: key, data });
  return (
    <div
      ref={(el) => {
        drag.setNodeRef(el);
        drop.setNodeRef(el);
      }}
      {...(disabled ? {} : drag.listeners)}
      aria-label={label}
      className={cx('relative shrink-0', drag.isDragging && 'opacity-40', drop.isOver && !drag.isDragging && 'rounded-full ring-2 ring-primary')}
      style={drag.transform ? { transform: `translate3d(${drag.transform.x}px, 0, 0)`, zIndex: 10 } : undefined}
      data-rail-item={data.target.id}
    >
      {children}
    </div>
  );
}

function Badge({ serverIds }: { serverIds: string[] }) {
  const servers = useServerStore((s) => s.servers);
  const map = useServerStore((s) => s.channelServerMap);
  const unread = useServerStore((s) => s.unreadCounts);
  const mentions = useServerStore((s) => s.mentionCounts);
  let marked = false;
  let count = 0;
  for (const id of serverIds) {
    const b = serverBadge(id, servers.find((x) => x.id === id)?.unread, map, unread, mentions);
    marked ||= b.marked;
    count += b.count;
  }
  if (!marked) return null;
  return count > 0 ? (
    <span className="absolute -right-1 -bottom-1 min-w-4 rounded-full bg-danger-strong px-1 text-center text-micro leading-4 font-bold text-white" data-badge={count}>
      {count > 99 ? '99+' : count}
    </span>
  ) : (
    <span className="absolute top-0 -left-0.5 h-2 w-2 rounded-full bg-on" data-unread-mark />
  );
}

/** The rail's hover text for one server or a group of them. */
function useRailTitle(name: string, serverIds: readonly string[]): string {
  const t = useCatalog().servers.rail;
  const peers = useVoiceRosterStore((s) => s.voiceChannelPeers);
  const map = useServerStore((s) => s.channelServerMap);
  const key = serverIds.join(',');
  return useMemo(() => {
    const ids = new Set(key.split(','));
    const names = Object.entries(peers).flatMap(([ch, list]) => (ids.has(map[ch] ?? '') ? list.map((p) => p.displayName) : []));
    return railTooltip(name, names, t);
  }, [peers, map, key, name, t]);
}

function ServerButton({ server, active, onMenu }: { server: Server; active: boolean; onMenu: (e: MouseEvent) => void }) {
  const navigate = useNavigate();
  const title = useRailTitle(server.name, [server.id]);
  return (
    <button
      type="button"
      title={title}
      aria-label={server.name}
      aria-current={active || undefined}
      onClick={() => void navigate({ to: '/servers/$serverId', params: { serverId: server.id } })}
      onContextMenu={onMenu}
      className={cx('relative rounded-full p-0.5', active && 'ring-2 ring-primary-strong')}
      data-server-button={server.name}
    >
      <Avatar name={server.name} src={server.iconUrl} size="sm" />
      <Badge serverIds={[server.id]} />
    </button>
  );
}

function GroupButton(props: { name: string; serverIds: string[]; open: boolean; colour: string; holdsActive: boolean; onMenu: (e: MouseEvent) => void; onToggle: () => void }) {
  const t = useCatalog().servers.groups;
  const title = useRailTitle(props.name, props.serverIds);
  return (
    <button
      type="button"
      title={title}
      aria-label={props.open ? t.foldGroup(props.name) : t.openGroup(props.name)}
      aria-expanded={props.open}
      onClick={props.onToggle}
      onContextMenu={props.onMenu}
      className={cx('relative flex h-9 w-9 items-center justify-center rounded-full', props.holdsActive && !props.open && 'ring-2 ring-primary-strong')}
      style={{ background: `${props.colour}55`, color: props.colour }}
    >
      <Icon name="folder" size={16} />
      {!props.open && <Badge serverIds={props.serverIds} />}
    </button>
  );
}

type Menu = { kind: 'server'; server: Server; x: number; y: number } | { kind: 'group'; id: string; x: number; y: number };

function saveGroupName(id: string, typed: string): void {
  const settings = useSettingsStore.getState();
  const groups = settings.serverGroups;
  const name = clipGroupName(typed.trim());
  const group = groups.groups.find((g) => g.id === id);
  if (!group || group.name === name) return;
  settings.setServerGroups({ ...groups, groups: groups.groups.map((g) => (g.id === id ? { ...g, name } : g)) });
}

function GroupMenu({ id, onClose }: { id: string; onClose: () => void }) {
  const t = useCatalog().servers.groups;
  const groups = useSettingsStore((s) => s.serverGroups);
  const open = useSettingsStore((s) => !!s.openServerGroups[id]);
  const settings = useSettingsStore.getState();
  const group = groups.groups.find((g) => g.id === id);
  const [name, setName] = useState(group?.name ?? '');
  const typed = useRef(name);
  typed.current = name;
  // However the menu closes, a changed name is kept.
  useEffect(() => () => saveGroupName(id, typed.current), [id]);
  if (!group) return null;
  const save = (patch: { name?: string; color?: GroupColour }) => {
    const now = useSettingsStore.getState().serverGroups;
    settings.setServerGroups({ ...now, groups: now.groups.map((g) => (g.id === id ? { ...g, ...patch } : g)) });
  };
  const finish = () => {
    saveGroupName(id, name);
    onClose();
  };
  return (
    <>
      <input
        autoFocus
        aria-label={t.name}
        placeholder={t.namePlaceholder}
        maxLength={GROUP_NAME_MAX}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && finish()}
        className="mx-1 mb-1 h-8 rounded bg-control px-2 text-ui outline-none"
      />
      <div className="px-2 pt-1 text-caption text-hint">{t.color}</div>
      <div className="flex flex-wrap gap-1 px-2 pb-1" role="radiogroup" aria-label={t.color}>
        {GROUP_COLOURS.map((c) => (
          <button
            key={c}
            type="button"
            role="radio"
            aria-checked={group.color === c}
            aria-label={t.colors[c]}
            onClick={() => save({ color: c })}
            className={cx('h-5 w-5 rounded-full', group.color === c && 'ring-2 ring-on')}
            style={{ background: GROUP_COLOUR_VALUES[c][0] }}
          />
        ))}
      </div>
      <MenuItem onClick={() => (settings.toggleServerGroupOpen(id), finish())}>{open ? t.fold : t.open}</MenuItem>
      <MenuItem
        onClick={() => {
          const assignments = Object.fromEntries(Object.entries(groups.assignments).filter(([, g]) => g !== id));
          settings.setServerGroups({ groups: groups.groups.filter((g) => g.id !== id), assignments });
          onClose();
        }}
      >
        {t.ungroup}
      </MenuItem>
    </>
  );
}

function ServerMenu({ server, onClose }: { server: Server; onClose: () => void }) {
  const t = useCatalog();
  const [inviting, setInviting] = useState(false);
  const navigate = useNavigate();
  const selfId = useAuthStore((s) => s.userId);
  const fav = useSettingsStore((s) => s.favoriteServerId);
  const pref = useSettingsStore((s) => s.serverNotificationPrefs[server.id]);
  const settings = useSettingsStore.getState();
  const roles = useServerStore((s) => s.rolesByServer[server.id] ?? []);
  const me = useServerStore((s) => s.membersCache[server.id]?.find((m) => m.userId === selfId)) ?? (server.ownerId === selfId && selfId ? { userId: selfId, roleIds: [] } : null);
  const ui = useServerUi.getState();
  const isFav = fav === server.id;
  if (inviting) return <InvitePopover serverId={server.id} onBack={() => setInviting(false)} />;
  return (
    <>
      <MenuItem onClick={() => (settings.setFavoriteServerId(isFav ? null : server.id), onClose())}>{isFav ? t.servers.menu.clearDefault : t.servers.menu.setDefault}</MenuItem>
      {canOpenServerSettings(me, roles, server.ownerId) && <MenuItem onClick={() => (ui.openSettings(server.id), onClose())}>{t.servers.menu.settings}</MenuItem>}
      <div className="px-2 pt-1 text-caption font-semibold text-hint uppercase">{t.ui.notifications.label}</div>
      {(['all', 'mentions', 'muted'] as NotificationPref[]).map((p) => (
        <MenuItem key={p} variant={pref === p ? 'active' : 'default'} onClick={() => (settings.setServerNotificationPref(server.id, p), onClose())}>
          {t.ui.notifications.prefs[p]}
        </MenuItem>
      ))}
      {canInvite(me, roles, server) && <MenuItem onClick={() => setInviting(true)}>{t.servers.menu.invitePeople}</MenuItem>}
      {server.ownerId !== selfId && (
        <MenuItem
          variant="danger"
          onClick={() => {
            onClose();
            removeServer(server.id, () => void navigate({ to: '/' })).catch((err) => useServerErrorStore.getState().show(err));
          }}
        >
          {t.servers.menu.leave}
        </MenuItem>
      )}
    </>
  );
}

export function RailServers() {
  const t = useCatalog();
  const servers = useServerStore((s) => s.servers);
  const active = useServerStore((s) => s.activeServerId);
  const order = useSettingsStore((s) => s.serverOrder);
  const fav = useSettingsStore((s) => s.favoriteServerId);
  const groups = useSettingsStore((s) => s.serverGroups);
  const openGroups = useSettingsStore((s) => s.openServerGroups);
  const [menu, setMenu] = useState<Menu | null>(null);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 6 } }));
  const ordered = useMemo(() => orderServers(servers, order, fav), [servers, order, fav]);
  const slots = useMemo(() => buildSlots(ordered.map((s) => s.id), groups, fav), [ordered, groups, fav]);
  const byId = useMemo(() => new Map(servers.map((s) => [s.id, s])), [servers]);

  const onDragEnd = (e: DragEndEvent) => {
    const from = e.active.data.current as DragData | undefined;
    const over = e.over?.data.current as DragData | undefined;
    const rect = e.over?.rect;
    const moved = e.active.rect.current.translated;
    if (!from || !over || !rect || !moved) return;
    const fraction = (moved.left + moved.width / 2 - rect.left) / rect.width;
    const zone = railDropZone(over.target, from.drag.kind, fraction);
    const result = applyRailDrop(slots, groups, fav, from.drag, over.target, zone, () => crypto.randomUUID());
    if (result) useSettingsStore.getState().setServerLayout(result.order, result.groups);
  };

  const serverMenu = (server: Server) => (e: MouseEvent) => {
    e.preventDefault();
    setMenu({ kind: 'server', server, x: e.clientX, y: e.clientY });
  };

  const renderSlot = (slot: RailSlot) => {
    if (slot.type === 'server') {
      const s = byId.get(slot.id);
      if (!s) return null;
      return (
        <Draggable key={s.id} label={s.name} disabled={s.id === fav} data={{ drag: { kind: 'server', id: s.id }, target: { kind: 'server', id: s.id, favourite: s.id === fav } }}>
          <ServerButton server={s} active={s.id === active} onMenu={serverMenu(s)} />
        </Draggable>
      );
    }
    const g = groups.groups.find((x) => x.id === slot.id);
    const colour = GROUP_COLOUR_VALUES[g?.color ?? 'rose'][0];
    const name = g?.name || t.servers.groups.namePlaceholder;
    const isOpen = !!openGroups[slot.id];
    const holdsActive = !!active && slot.servers.includes(active);
    return (
      <div key={slot.id} className="flex shrink-0 items-center gap-1 rounded-full px-0.5" style={{ background: isOpen ? `${colour}33` : undefined }} data-rail-group={name}>
        <Draggable label={name} disabled={false} data={{ drag: { kind: 'group', id: slot.id }, target: { kind: 'group', id: slot.id } }}>
          <GroupButton
            name={name}
            serverIds={slot.servers}
            open={isOpen}
            colour={colour}
            holdsActive={holdsActive}
            onMenu={(e) => (e.preventDefault(), setMenu({ kind: 'group', id: slot.id, x: e.clientX, y: e.clientY }))}
            onToggle={() => useSettingsStore.getState().toggleServerGroupOpen(slot.id)}
          />
        </Draggable>
        {isOpen &&
          slot.servers.map((id) => {
            const s = byId.get(id);
            if (!s) return null;
            return (
              <Draggable key={id} label={s.name} disabled={false} data={{ drag: { kind: 'server', id }, target: { kind: 'groupedServer', id } }}>
                <ServerButton server={s} active={id === active} onMenu={serverMenu(s)} />
              </Draggable>
            );
          })}
      </div>
    );
  };

  return (
    <>
      <DndContext sensors={sensors} onDragEnd={onDragEnd}>
        {slots.map(renderSlot)}
      </DndContext>
      <IconButton icon="plus" label={t.servers.rail.addServer} size="md" shape="round" variant="solid" tone="online" onClick={() => useServerUi.getState().openAddServer()} />
      {menu && (
        <ContextMenu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          {menu.kind === 'server' ? <ServerMenu server={menu.server} onClose={() => setMenu(null)} /> : <GroupMenu id={menu.id} onClose={() => setMenu(null)} />}
        </ContextMenu>
      )}
    </>
  );
}
