// The channel list of the open server: sections and channels in layout order,
// their menus, in-place renaming and drag-and-drop editing for managers. Only
// the rows near the view are drawn, so a server of any size stays light.
import { DndContext, PointerSensor, useDraggable, useDroppable, useSensor, useSensors, type DragEndEvent } from '@dnd-kit/core';
import { useNavigate } from '@tanstack/react-router';
import { useVirtualizer } from '@tanstack/react-virtual';
import { useCallback, useMemo, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { useServerStore } from '../../lib/stores/serverStore';
import { useSettingsStore, type NotificationPref } from '../../lib/stores/settingsStore';
import { ChannelType, type Channel } from '../../lib/stores/types';
import { useVoiceRosterStore, type RosterPeer } from '../../lib/stores/voiceRosterStore';
import * as api from '../../lib/api/endpoints';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { Avatar } from '../../ui/Avatar';
import { MenuItem, NoticeBox, Skeleton } from '../../ui/Bits';
import { cx } from '../../ui/Button';
import { ContextMenu } from '../../ui/ContextMenu';
import { VolumeSlider } from '../../ui/Controls';
import { Icon } from '../../ui/Icon';
import { useNowTick } from '../../ui/ticker';
import { formatClock } from '../../lib/format/time';
import { storedPeerVolume } from '../../lib/voice/audio/peerAudio';
import { joinVoiceChannel, setPeerVolume } from '../../lib/voice/voice';
import { useVoiceStore } from '../../lib/voice/voiceStore';
import { removeChannel, renameChannel } from '../../lib/servers/channels';
import { useServerErrorStore } from '../../lib/servers/common';
import { editLayout } from '../../lib/servers/layout';
import { channelEnterable } from '../../lib/servers/open';
import { applyChannelDrop, channelDropZone, deleteSection, layoutRows, renameSection, type LayoutRow } from '../../lib/servers/layoutModel';
import { InvitePopover } from './InvitePopover';
import { useServerUi } from './uiStore';
import { Permission, useServerAccess } from './useAccess';
import { LurkButton } from '../regions/LurkView';

type Menu =
  | { kind: 'channel'; channel: Channel; x: number; y: number }
  | { kind: 'section'; id: string; name: string; channelIds: string[]; index: number; x: number; y: number }
  | { kind: 'empty'; x: number; y: number }
  | { kind: 'invite'; x: number; y: number; voiceChannelId?: string }
  | { kind: 'peer'; peer: RosterPeer; x: number; y: number };

type DragData = { kind: 'channel' | 'section'; id: string };

/** One drawn line of the list: a section's header, or a channel (with the people seated in it). */
type ListItem = { kind: 'section'; row: Extract<LayoutRow, { kind: 'section' }> } | { kind: 'channel'; channel: Channel };

/** First guesses of a line's height (a header with its gap above, a channel row); drawn lines are measured. */
const SECTION_H = 38;
const CHANNEL_H = 34;
type PeerDrag = { kind: 'peer'; id: string; from: string };

function RenameField({ initial, label, onDone }: { initial: string; label: string; onDone: (name: string | null) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <input
      autoFocus
      aria-label={label}
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onFocus={(e) => e.currentTarget.select()}
      onBlur={() => onDone(value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          onDone(value);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          onDone(null);
        }
      }}
      onClick={(e) => e.stopPropagation()}
      className="h-7 min-w-0 flex-1 rounded bg-control px-1.5 text-ui text-on outline-none focus:ring-1 focus:ring-primary"
    />
  );
}

/** A row that can be dragged (by managers) and dropped on. */
function DragRow({ data, enabled, droppable = enabled, children }: { data: DragData; enabled: boolean; droppable?: boolean; children: ReactNode }) {
  const key = `${data.kind}:${data.id}`;
  const drag = useDraggable({ id: key, data, disabled: !enabled });
  const drop = useDroppable({ id: key, data, disabled: !droppable });
  return (
    <div
      ref={(el) => {
        drag.setNodeRef(el);
        drop.setNodeRef(el);
      }}
      {...(enabled ? drag.listeners : {})}
      {...(enabled ? { 'aria-roledescription': drag.attributes['aria-roledescription'] } : {})}
      data-drop-over={drop.isOver || undefined}
      className={cx('relative', drag.isDragging && 'opacity-40', drop.isOver && !drag.isDragging && 'rounded-md ring-1 ring-primary')}
      style={drag.transform ? { transform: `translate3d(0, ${drag.transform.y}px, 0)`, zIndex: 10 } : undefined}
    >
      {children}
    </div>
  );
}

function SeatedPerson({ peer, channelId, movable, onMenu, children }: { peer: RosterPeer; channelId: string; movable: boolean; onMenu: (e: MouseEvent) => void; children: ReactNode }) {
  const data: PeerDrag = { kind: 'peer', id: peer.userId, from: channelId };
  const drag = useDraggable({ id: `peer:${peer.userId}`, data, disabled: !movable });
  return (
    <div
      ref={drag.setNodeRef}
      {...(movable ? drag.listeners : {})}
      onContextMenu={onMenu}
      data-seated={peer.displayName}
      className={cx('flex h-7 items-center gap-2 text-label text-subtle', drag.isDragging && 'opacity-40')}
      style={drag.transform ? { transform: `translate3d(0, ${drag.transform.y}px, 0)`, zIndex: 10 } : undefined}
    >
      {children}
    </div>
  );
}

/** A person's playback volume, 0 to 200 % (stored per person; applied to the call when they are in it). */
function PeerVolume({ userId }: { userId: string }) {
  const t = useCatalog();
  const inCall = useVoiceStore((s) => s.voicePeers.find((p) => p.userId === userId)?.volume);
  const [value, setValue] = useState(() => inCall ?? storedPeerVolume(userId));
  return (
    <div className="px-2 py-1.5" data-peer-volume>
      <div className="pb-1 text-caption font-semibold text-hint uppercase">{t.channels.voice.volume}</div>
      <VolumeSlider
        value={value}
        label={t.channels.voice.volume}
        onChange={(v) => {
          setValue(v);
          setPeerVolume(userId, v);
        }}
      />
    </div>
  );
}

function VoicePeople({ channelId, movable, onPeerMenu }: { channelId: string; movable: boolean; onPeerMenu: (peer: RosterPeer, e: MouseEvent) => void }) {
  const t = useCatalog();
  const peers = useVoiceRosterStore((s) => s.voiceChannelPeers[channelId]);
  const sorted = useMemo(() => [...(peers ?? [])].sort((a, b) => a.displayName.localeCompare(b.displayName)), [peers]);
  const own = useVoiceStore((s) => s.activeVoiceChannelId === channelId);
  const speaking = useVoiceStore((s) => s.speakingPeerIds);
  const voicePeers = useVoiceStore((s) => s.voicePeers);
  const selfId = useAuthStore((s) => s.userId);
  const selfMuted = useVoiceStore((s) => s.isMuted);
  const selfDeafened = useVoiceStore((s) => s.isDeafened);
  const serverId = useServerStore((s) => s.channelServerMap[channelId] ?? s.activeServerId);
  if (!sorted.length) return null;
  /** In the user's own voice channel: deafened, else muted, from the call's roster. */
  const mark = (userId: string): 'deafened' | 'muted' | null => {
    if (!own) return null;
    const v = userId === selfId ? { isMuted: selfMuted, isDeafened: selfDeafened } : voicePeers.find((x) => x.userId === userId);
    return v?.isDeafened ? 'deafened' : v?.isMuted ? 'muted' : null;
  };
  return (
    <div className="flex flex-col gap-0.5 pb-1 pl-8" data-voice-people>
      {sorted.map((p) => {
        const talking = speaking.has(p.userId);
        const m = mark(p.userId);
        return (
          <SeatedPerson key={p.userId} peer={p} channelId={channelId} movable={movable} onMenu={(e) => onPeerMenu(p, e)}>
            <span className={cx('shrink-0 rounded-full', talking && 'ring-2 ring-online')} data-speaking={talking || undefined}>
              <Avatar name={p.displayName} src={p.avatarUrl} size="xs" />
            </span>
            <span className={cx('min-w-0 flex-1 truncate', talking && 'text-primary')}>{p.displayName}</span>
            {p.isCameraOn && <Icon name="video" size={12} className="shrink-0 text-hint" />}
            {m && (
              <span className="shrink-0 text-danger" data-voice-mark={m}>
                <Icon name={m === 'deafened' ? 'headphones-off' : 'mic-off'} size={12} />
              </span>
            )}
            {p.isStreaming && <span className="rounded bg-danger-strong px-1 text-micro font-bold text-white">{t.channels.voice.live}</span>}
            {p.isStreaming && serverId && p.userId !== selfId && <LurkButton channelId={channelId} serverId={serverId} sharerId={p.userId} sharerName={p.displayName} />}
          </SeatedPerson>
        );
      })}
    </div>
  );
}

/** How long a voice channel has been active, refreshed every second while anyone sits in it. */
function ActiveFor({ channelId }: { channelId: string }) {
  const t = useCatalog();
  const since = useVoiceRosterStore((s) => (s.voiceChannelPeers[channelId]?.length ? s.voiceChannelActiveSince[channelId] : undefined));
  return since === undefined ? null : <Since since={since} label={t.channels.voice.activeDuration} />;
}

function Since({ since, label }: { since: number; label: string }) {
  const now = useNowTick(1_000);
  return (
    <span className="shrink-0 text-caption text-hint tabular-nums" title={label} data-active-for>
      {formatClock((now - since) / 1000)}
    </span>
  );
}

function ChannelRow({
  channel,
  active,
  renaming,
  onRenamed,
  onMenu,
  onInvite,
  voicePeople,
}: {
  channel: Channel;
  active: boolean;
  renaming: boolean;
  onRenamed: (name: string | null) => void;
  onMenu: (e: MouseEvent) => void;
  onInvite?: (e: MouseEvent) => void;
  voicePeople: ReactNode;
}) {
  const t = useCatalog();
  const navigate = useNavigate();
  const unread = useServerStore((s) => s.unreadCounts[channel.id] ?? 0);
  const mentions = useServerStore((s) => s.mentionCounts[channel.id] ?? 0);
  const enterable = channelEnterable(channel);
  const voice = channel.type === ChannelType.Voice;
  const open = () => {
    if (!enterable) return;
    // A voice row joins the channel, or shows the call when the user already sits in it.
    if (voice && useVoiceStore.getState().activeVoiceChannelId !== channel.id) {
      void joinVoiceChannel(channel.id);
      return;
    }
    void navigate({ to: '/servers/$serverId/$channelId', params: { serverId: channel.serverId, channelId: channel.id } });
  };
  const mark =
    channel.call !== undefined ? (
      <span title={t.channels.access.callOnly}><Icon name="phone" size={12} /></span>
    ) : channel.access === 'hidden' ? (
      <span title={t.channels.access.hiddenMark}><Icon name="eye-off" size={12} /></span>
    ) : channel.access === 'locked' ? (
      <span title={enterable ? t.channels.access.locked.label : t.channels.access.lockedOut}><Icon name="lock" size={12} /></span>
    ) : null;
  return (
    <>
      <div
        role="button"
        tabIndex={0}
        aria-current={active || undefined}
        aria-disabled={!enterable || undefined}
        data-channel-row={channel.id}
        data-channel-name={channel.name}
        onClick={open}
        onKeyDown={(e) => e.key === 'Enter' && open()}
        onContextMenu={onMenu}
        className={cx(
          'group flex h-8 cursor-pointer items-center gap-1.5 rounded-md px-2 text-ui',
          active ? 'bg-control text-on' : unread > 0 ? 'font-semibold text-on hover:bg-control' : 'text-subtle hover:bg-control hover:text-soft',
          !enterable && 'cursor-default opacity-60',
        )}
      >
        {voice ? <Icon name="volume-2" size={16} className="shrink-0 text-hint" /> : <span className="w-4 shrink-0 text-center text-hint">#</span>}
        {renaming ? <RenameField initial={channel.name} label={t.common.rename} onDone={onRenamed} /> : <span className="min-w-0 flex-1 truncate">{channel.name}</span>}
        {mark && <span className="shrink-0 text-hint">{mark}</span>}
        {voice && <ActiveFor channelId={channel.id} />}
        {voice && onInvite && enterable && (
          <button
            type="button"
            data-voice-invite={channel.id}
            aria-label={t.channels.invitePeople}
            title={t.channels.invitePeople}
            onClick={(e) => {
              e.stopPropagation();
              onInvite(e);
            }}
            className="hidden shrink-0 text-hint group-hover:block hover:text-on focus-visible:block"
          >
            <Icon name="user-plus" size={14} />
          </button>
        )}
        {mentions > 0 && !active && <span className="rounded-full bg-danger-strong px-1.5 text-micro font-bold text-white" data-mention-badge>{mentions}</span>}
      </div>
      {voice && voicePeople}
    </>
  );
}

function NotificationChoices({ channelId, onClose }: { channelId: string; onClose: () => void }) {
  const t = useCatalog().ui.notifications;
  const pref = useSettingsStore((s) => s.channelNotificationPrefs[channelId]);
  const set = useSettingsStore((s) => s.setChannelNotificationPref);
  return (
    <>
      <div className="px-2 pt-1 pb-0.5 text-caption font-semibold text-hint uppercase">{t.label}</div>
      {(['all', 'mentions', 'muted'] as NotificationPref[]).map((p) => (
        <MenuItem
          key={p}
          variant={pref === p ? 'active' : 'default'}
          onClick={() => {
            set(channelId, pref === p ? null : p);
            onClose();
          }}
        >
          {t.prefs[p]}
        </MenuItem>
      ))}
    </>
  );
}

export function ChannelList() {
  const t = useCatalog();
  const serverId = useServerStore((s) => s.activeServerId);
  const channels = useServerStore((s) => s.channels);
  const loading = useServerStore((s) => s.serverLoading);
  const activeId = useServerStore((s) => s.activeChannelId);
  const layout = useServerStore((s) => (serverId ? s.serverLayouts[serverId] : undefined));
  const collapsed = useSettingsStore((s) => s.collapsedSections);
  const toggleCollapsed = useSettingsStore((s) => s.toggleSectionCollapsed);
  const error = useServerErrorStore((s) => s.error);
  const clearError = useServerErrorStore((s) => s.clear);
  const access = useServerAccess(serverId);
  const manage = access.can(Permission.ManageChannels);
  const moveMembers = access.can(Permission.MoveMembers);
  const selfId = useAuthStore((s) => s.userId);
  const ui = useServerUi();
  const [menu, setMenu] = useState<Menu | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 6 } }));

  // Hidden channels the user may not see are left out; roles and members feed the rule.
  const roles = access.roles;
  const me = access.me;
  const visible = useMemo(() => channels.filter((c) => c.access !== 'hidden' || channelEnterable(c)), [channels, roles, me]); // eslint-disable-line react-hooks/exhaustive-deps
  const rows = useMemo(() => layoutRows(layout, visible), [layout, visible]);
  // A folded section keeps only the open channel in view.
  const items = useMemo(() => {
    const out: ListItem[] = [];
    for (const r of rows) {
      if (r.kind === 'channel') {
        out.push({ kind: 'channel', channel: r.channel });
        continue;
      }
      out.push({ kind: 'section', row: r });
      for (const c of r.channels) if (!collapsed[r.id] || c.id === activeId) out.push({ kind: 'channel', channel: c });
    }
    return out;
  }, [rows, collapsed, activeId]);
  const scroller = useRef<HTMLDivElement>(null);
  const estimateSize = useCallback((i: number) => (items[i]?.kind === 'section' ? SECTION_H : CHANNEL_H), [items]);
  const getItemKey = useCallback((i: number) => {
    const it = items[i];
    return it ? (it.kind === 'section' ? `s:${it.row.id}` : `c:${it.channel.id}`) : i;
  }, [items]);
  const virtual = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize,
    getItemKey,
    overscan: 10,
    paddingStart: 8,
    paddingEnd: 8,
    // before the scroller exists its height is unknown: assume the window's, so the first pass fills the view
    initialRect: { width: 0, height: typeof window === 'undefined' ? 0 : window.innerHeight },
  });

  if (!serverId) return null;
  if (loading && !channels.length)
    return (
      <div className="flex flex-col gap-3 p-4">
        <Skeleton />
        <Skeleton className="w-2/3" />
        <Skeleton className="w-3/4" />
      </div>
    );

  const fail = (err: unknown) => useServerErrorStore.getState().show(err);
  const at = (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    return { x: e.clientX, y: e.clientY };
  };
  const closeMenu = () => setMenu(null);

  const onDragEnd = (e: DragEndEvent) => {
    const peer = e.active.data.current as PeerDrag | DragData | undefined;
    if (peer?.kind === 'peer') {
      const target = e.over?.data.current as DragData | undefined;
      const channel = target?.kind === 'channel' ? channels.find((c) => c.id === target.id) : undefined;
      if (channel && channel.type === ChannelType.Voice && channel.id !== peer.from) {
        api.adminMoveVoiceParticipant(serverId, peer.id, channel.id).catch(fail);
      }
      return;
    }
    const drag = e.active.data.current as DragData | undefined;
    const over = e.over?.data.current as DragData | undefined;
    const rect = e.over?.rect;
    const moved = e.active.rect.current.translated;
    if (!drag || !over || !rect || !moved) return;
    const fraction = (moved.top + moved.height / 2 - rect.top) / rect.height;
    const zone = channelDropZone(over.kind, drag.kind, fraction);
    void editLayout(serverId, (nodes) => applyChannelDrop(nodes, drag, over, zone) ?? nodes);
  };

  const renameDone = (channel: Channel) => (name: string | null) => {
    setRenaming(null);
    if (name !== null) renameChannel(serverId, channel.id, name).catch(fail);
  };
  const sectionRenameDone = (id: string) => (name: string | null) => {
    setRenaming(null);
    const trimmed = name?.trim();
    if (trimmed) void editLayout(serverId, (nodes) => renameSection(nodes, id, trimmed));
  };

  const sectionIndex = (id: string) => rows.findIndex((r) => r.kind === 'section' && r.id === id);

  const renderChannel = (c: Channel) => (
    <DragRow key={c.id} data={{ kind: 'channel', id: c.id }} enabled={manage && renaming === null} droppable={manage || (moveMembers && c.type === ChannelType.Voice)}>
      <ChannelRow
        channel={c}
        active={c.id === activeId}
        renaming={renaming === c.id}
        onRenamed={renameDone(c)}
        onMenu={(e) => setMenu({ kind: 'channel', channel: c, ...at(e) })}
        onInvite={access.invite ? (e) => setMenu({ kind: 'invite', voiceChannelId: c.id, ...at(e) }) : undefined}
        voicePeople={<VoicePeople channelId={c.id} movable={moveMembers} onPeerMenu={(peer, e) => setMenu({ kind: 'peer', peer, ...at(e) })} />}
      />
    </DragRow>
  );

  const renderSection = (r: Extract<LayoutRow, { kind: 'section' }>) => {
    const folded = !!collapsed[r.id];
    return (
      <div key={r.id} data-section={r.id} className="pt-3">
        <DragRow data={{ kind: 'section', id: r.id }} enabled={manage && renaming === null}>
          <div
            role="button"
            tabIndex={0}
            aria-expanded={!folded}
            data-section-header={r.name}
            onClick={() => toggleCollapsed(r.id)}
            onKeyDown={(e) => e.key === 'Enter' && toggleCollapsed(r.id)}
            onContextMenu={(e) => manage && setMenu({ kind: 'section', id: r.id, name: r.name, channelIds: r.channels.map((c) => c.id), index: sectionIndex(r.id), ...at(e) })}
            className="flex h-6 cursor-pointer items-center gap-1 px-1 text-caption font-semibold tracking-wide text-hint uppercase hover:text-soft"
          >
            <Icon name={folded ? 'chevron-right' : 'chevron-down'} size={12} />
            {renaming === r.id ? <RenameField initial={r.name} label={t.common.rename} onDone={sectionRenameDone(r.id)} /> : <span className="truncate">{r.name}</span>}
          </div>
        </DragRow>
      </div>
    );
  };

  return (
    <div
      className="flex h-full min-h-0 flex-col"
      data-channel-list
      onContextMenu={(e) => {
        if (!manage && !access.invite) return;
        setMenu({ kind: 'empty', ...at(e) });
      }}
    >
      {error && (
        <button type="button" onClick={clearError} className="mx-2 mt-2 shrink-0 text-left" aria-label={t.common.dismiss}>
          <NoticeBox>{error}</NoticeBox>
        </button>
      )}
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto px-2" data-channel-scroller>
        <DndContext sensors={sensors} onDragEnd={onDragEnd}>
          <div style={{ height: virtual.getTotalSize(), position: 'relative', width: '100%' }}>
            {virtual.getVirtualItems().map((v) => {
              const it = items[v.index]!;
              return (
                <div
                  key={v.key}
                  data-index={v.index}
                  ref={virtual.measureElement}
                  className="pb-0.5"
                  style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${v.start}px)` }}
                >
                  {it.kind === 'section' ? renderSection(it.row) : renderChannel(it.channel)}
                </div>
              );
            })}
          </div>
        </DndContext>
      </div>
      {menu && (
        <ContextMenu x={menu.x} y={menu.y} onClose={closeMenu}>
          {menu.kind === 'channel' && (
            <>
              {menu.channel.type === ChannelType.Text && <NotificationChoices channelId={menu.channel.id} onClose={closeMenu} />}
              {manage && (
                <>
                  <MenuItem onClick={() => (closeMenu(), setRenaming(menu.channel.id))}>{t.common.rename}</MenuItem>
                  <MenuItem onClick={() => (closeMenu(), ui.openAccess(serverId, [menu.channel.id]))}>{t.channels.access.title}</MenuItem>
                  <MenuItem
                    variant="danger"
                    onClick={() => {
                      closeMenu();
                      // Deletes at once, with its history: there is no confirmation step.
                      removeChannel(serverId, menu.channel.id).catch(fail);
                    }}
                  >
                    {t.common.delete}
                  </MenuItem>
                </>
              )}
            </>
          )}
          {menu.kind === 'section' && (
            <>
              <MenuItem onClick={() => (closeMenu(), ui.openCreate(serverId, 'text', menu.id))}>{t.channels.create.textChannel}</MenuItem>
              <MenuItem onClick={() => (closeMenu(), ui.openCreate(serverId, 'voice', menu.id))}>{t.channels.create.voiceChannel}</MenuItem>
              <MenuItem onClick={() => (closeMenu(), ui.openCreate(serverId, 'section', null, menu.index + 1))}>{t.channels.create.sectionBelow}</MenuItem>
              <MenuItem onClick={() => (closeMenu(), setRenaming(menu.id))}>{t.common.rename}</MenuItem>
              <MenuItem onClick={() => (closeMenu(), ui.openAccess(serverId, menu.channelIds, menu.name))}>{t.channels.access.title}</MenuItem>
              <MenuItem variant="danger" onClick={() => (closeMenu(), void editLayout(serverId, (nodes) => deleteSection(nodes, menu.id)))}>
                {t.common.delete}
              </MenuItem>
            </>
          )}
          {menu.kind === 'empty' && (
            <>
              {access.invite && <MenuItem onClick={() => setMenu({ kind: 'invite', x: menu.x, y: menu.y })}>{t.channels.invitePeople}</MenuItem>}
              {manage && (
                <>
                  <MenuItem onClick={() => (closeMenu(), ui.openCreate(serverId, 'text'))}>{t.channels.create.textChannel}</MenuItem>
                  <MenuItem onClick={() => (closeMenu(), ui.openCreate(serverId, 'voice'))}>{t.channels.create.voiceChannel}</MenuItem>
                  <MenuItem onClick={() => (closeMenu(), ui.openCreate(serverId, 'section'))}>{t.channels.create.section}</MenuItem>
                </>
              )}
            </>
          )}
          {menu.kind === 'peer' &&
            (menu.peer.userId === selfId ? (
              <MenuItem onClick={() => (closeMenu(), useAppStore.getState().openSelfSettings('profile'))}>{t.channels.voice.profile}</MenuItem>
            ) : (
              <>
                <PeerVolume userId={menu.peer.userId} />
                <MenuItem onClick={() => (closeMenu(), useAppStore.getState().openProfileModal(menu.peer.userId))}>{t.channels.voice.profile}</MenuItem>
                {moveMembers && (
                  <MenuItem variant="danger" onClick={() => (closeMenu(), api.adminDisconnectVoiceParticipant(serverId, menu.peer.userId).catch(fail))}>
                    {t.channels.voice.disconnect}
                  </MenuItem>
                )}
              </>
            ))}
          {menu.kind === 'invite' && (
            <InvitePopover
              serverId={serverId}
              voiceChannelId={menu.voiceChannelId}
              onBack={menu.voiceChannelId ? undefined : () => setMenu({ kind: 'empty', x: menu.x, y: menu.y })}
            />
          )}
        </ContextMenu>
      )}
    </div>
  );
}

