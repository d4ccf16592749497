// The signed-in screen: rail, channel column, main column with the content
// area and member list, and the overlays above them. What is shown comes
// from the stores; the address is applied to the stores on every change.
import { useLocation, useNavigate, useRouter } from '@tanstack/react-router';
import { useEffect, useRef, useState, type ReactNode, type TouchEvent } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { inDesktopShell } from '../../lib/platform/platform';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { useSocialStore } from '../../lib/stores/accountStores';
import { useProfileStore } from '../../lib/stores/profileStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { useSettingsStore } from '../../lib/stores/settingsStore';
import { ChannelType, type Presence as StorePresence } from '../../lib/stores/types';
import { Avatar, avatarPresence, DisplayName } from '../../ui/Avatar';
import { MenuItem, Skeleton } from '../../ui/Bits';
import { ContextMenu } from '../../ui/ContextMenu';
import { cx, IconButton } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import { useWideLayout } from '../../ui/media';
import { ToastStack } from '../../ui/Toasts';
import { registerBackHandler } from '../../ui/backHandlers';
import { navActions } from '../../lib/nav/navActions';
import { applyPath, navigateBack, navigateForward, notePlace } from '../../lib/nav/navHistory';
import { Slot } from '../../ui/slots';
import { FeedbackButton } from './Feedback';
import { QuickSwitcher } from './QuickSwitcher';
import { SearchDialog } from './SearchDialog';
import { CHANNEL_PANEL, MEMBER_PANEL, usePanelWidth } from './panels';
import { ServerRail } from './ServerRail';

const SWIPE_MIN_X = 50;
const SWIPE_MAX_Y = 80;
const SWIPE_IGNORE = '[data-ignore-swipe], input[type="range"], video, [role="dialog"], [role="menu"]';

/** Which screen the content area shows, in rule order. */
export type ContentKind = 'social' | 'homeClips' | 'lurk' | 'serverClips' | 'call' | 'none' | 'chat';

export function contentKind(s: {
  activeServerId: string | null;
  activeChannelId: string | null;
  pendingDm: unknown;
  homeSection: 'social' | 'clips' | 'lurking';
  serverSection: 'channels' | 'clips' | 'lurking';
  channelType: ChannelType | undefined;
  voiceChannelId: string | null;
}): ContentKind {
  if (!s.activeServerId && !s.activeChannelId && !s.pendingDm) {
    return s.homeSection === 'clips' ? 'homeClips' : s.homeSection === 'lurking' ? 'lurk' : 'social';
  }
  if (s.activeServerId && s.serverSection === 'clips') return 'serverClips';
  if (s.activeServerId && s.serverSection === 'lurking') return 'lurk';
  // a conversation's call shows in the conversation's own call panel, above its messages
  if (s.activeServerId && s.activeChannelId && s.activeChannelId === s.voiceChannelId) return 'call';
  if (s.channelType === ChannelType.Voice) return 'none';
  return 'chat';
}

function useActiveChannel() {
  return useServerStore((s) => (s.activeChannelId ? s.channels.find((c) => c.id === s.activeChannelId) : undefined));
}

function useContentKind(): ContentKind {
  const s = useServerStore();
  const channel = useActiveChannel();
  return contentKind({ ...s, channelType: channel?.type, voiceChannelId: navActions().voiceChannelId() });
}

/** Keeps the stores in step with the address. */
function useAddressToStores() {
  const { pathname } = useLocation();
  const first = useRef(true);
  useEffect(() => {
    notePlace(pathname);
    const initial = first.current;
    first.current = false;
    void applyPath(pathname, { initial });
  }, [pathname]);
}

let landed = false;
/** Test seam: allow the favourite-server landing again. */
export function resetLandingForTests(): void {
  landed = false;
}

/** Once the first bootstrap is in: an address of "/" opens the favourite server. */
function useFavouriteLanding() {
  const navigate = useNavigate();
  const router = useRouter();
  const loading = useServerStore((s) => s.bootstrapLoading);
  useEffect(() => {
    if (loading || landed) return;
    landed = true;
    const fav = useSettingsStore.getState().favoriteServerId;
    if (router.state.location.pathname !== '/' || !fav) return;
    if (!useServerStore.getState().servers.some((s) => s.id === fav)) return;
    void navigate({ to: '/servers/$serverId', params: { serverId: fav } });
  }, [loading, navigate, router]);
}

/** Mouse side buttons step through the history. */
function useHistoryInputs() {
  useEffect(() => {
    const side = (e: MouseEvent) => e.button === 3 || e.button === 4;
    const swallow = (e: MouseEvent) => {
      if (!side(e)) return;
      e.preventDefault();
      e.stopPropagation();
    };
    const up = (e: MouseEvent) => {
      if (!side(e)) return;
      swallow(e);
      void (e.button === 3 ? navigateBack() : navigateForward());
    };
    window.addEventListener('mousedown', swallow, true);
    window.addEventListener('auxclick', swallow, true);
    window.addEventListener('mouseup', up, true);
    return () => {
      window.removeEventListener('mousedown', swallow, true);
      window.removeEventListener('auxclick', swallow, true);
      window.removeEventListener('mouseup', up, true);
    };
  }, []);
}

/** Focusing the window clears the open channel's unread count. */
function useFocusClearsUnread() {
  useEffect(() => {
    const onFocus = () => {
      const s = useServerStore.getState();
      const id = s.activeChannelId;
      if (!id || !s.unreadCounts[id]) return;
      const unreadCounts = { ...s.unreadCounts };
      delete unreadCounts[id];
      useServerStore.setState({ unreadCounts });
    };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, []);
}

function HomeNav() {
  const t = useCatalog().channels.nav;
  const navigate = useNavigate();
  const section = useServerStore((s) => (s.activeChannelId || s.pendingDm ? null : s.homeSection));
  const requests = useSocialStore((s) => s.pendingRequests.length);
  const item = (icon: 'users' | 'scissors', label: string, on: boolean, to: '/' | '/clips', badge = 0) => (
    <button
      type="button"
      aria-current={on || undefined}
      onClick={() => void navigate({ to })}
      className={cx('flex h-9 w-full items-center gap-2.5 rounded-md px-2 text-ui', on ? 'bg-control text-on' : 'text-subtle hover:bg-control hover:text-soft')}
    >
      <Icon name={icon} size={18} />
      <span className="flex-1 text-left">{label}</span>
      {badge > 0 && <span className="rounded-full bg-danger-strong px-1.5 text-micro leading-4 font-bold text-white" data-badge={badge}>{badge}</span>}
    </button>
  );
  return (
    <div className="flex flex-col gap-0.5 p-2">
      {item('users', useCatalog().social.friends.title, section === 'social', '/', requests)}
      {item('scissors', t.clips, section === 'clips', '/clips')}
    </div>
  );
}

function DmListFallback() {
  const t = useCatalog().channels.dms;
  const dms = useServerStore((s) => s.dmConversations);
  const active = useServerStore((s) => s.activeChannelId);
  const profiles = useProfileStore((s) => s.profiles);
  const navigate = useNavigate();
  if (!dms.length) return <p className="px-4 py-3 text-label text-hint">{t.empty}</p>;
  return (
    <div className="flex flex-col gap-0.5 px-2">
      {dms.map((d) => {
        const other = d.otherUserId ? profiles[d.otherUserId] : undefined;
        const name = d.name ?? other?.nickname ?? '';
        return (
          <button
            key={d.channelId}
            type="button"
            onClick={() => void navigate({ to: '/dm/$channelId', params: { channelId: d.channelId } })}
            className={cx('flex h-10 items-center gap-2 rounded-md px-2 text-ui', d.channelId === active ? 'bg-control text-on' : 'text-subtle hover:bg-control')}
          >
            <Avatar name={name} src={other?.avatarUrl} presence={other ? avatarPresence(other.presence) : null} size="sm" />
            <DisplayName name={name} className="truncate" />
          </button>
        );
      })}
    </div>
  );
}

function ServerHeaderFallback() {
  const name = useServerStore((s) => s.servers.find((x) => x.id === s.activeServerId)?.name ?? '');
  return <div className="flex h-12 shrink-0 items-center border-b border-edge-deep px-4 text-ui font-semibold text-on">{name}</div>;
}

function ChannelListFallback() {
  const channels = useServerStore((s) => s.channels);
  const loading = useServerStore((s) => s.serverLoading);
  const active = useServerStore((s) => s.activeChannelId);
  const serverId = useServerStore((s) => s.activeServerId);
  const navigate = useNavigate();
  if (loading && !channels.length)
    return (
      <div className="flex flex-col gap-3 p-4">
        <Skeleton />
        <Skeleton className="w-2/3" />
        <Skeleton className="w-3/4" />
      </div>
    );
  return (
    <div className="flex flex-col gap-0.5 p-2">
      {channels.map((c) => (
        <button
          key={c.id}
          type="button"
          onClick={() => serverId && void navigate({ to: '/servers/$serverId/$channelId', params: { serverId, channelId: c.id } })}
          className={cx('flex h-8 items-center gap-2 rounded-md px-2 text-ui', c.id === active ? 'bg-control text-on' : 'text-subtle hover:bg-control hover:text-soft')}
        >
          {c.type === ChannelType.Voice ? <Icon name="volume-2" size={16} /> : <span className="w-4 text-center text-hint">#</span>}
          <span className="truncate">{c.name}</span>
        </button>
      ))}
    </div>
  );
}

type PresenceChoice = 'online' | 'dnd' | 'invisible';

/** The presence menu's choice: do-not-disturb and invisible exclude each other. */
export function choosePresence(choice: PresenceChoice): void {
  const settings = useSettingsStore.getState();
  settings.setDoNotDisturb(choice === 'dnd');
  settings.setInvisible(choice === 'invisible');
}

function PresenceMenu({ anchor, onClose }: { anchor: Element; onClose: () => void }) {
  const t = useCatalog();
  const dnd = useSettingsStore((s) => s.doNotDisturb);
  const invisible = useSettingsStore((s) => s.invisible);
  const current: PresenceChoice = invisible ? 'invisible' : dnd ? 'dnd' : 'online';
  const item = (choice: PresenceChoice, hint?: string) => (
    <MenuItem
      key={choice}
      variant={current === choice ? 'active' : 'default'}
      onClick={() => {
        choosePresence(choice);
        onClose();
      }}
    >
      <span className="h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: `var(--tolva-${choice === 'invisible' ? 'offline' : choice})` }} />
      <span className="flex flex-col">
        <span>{t.profile.presence[choice]}</span>
        {hint && <span className="text-caption text-hint">{hint}</span>}
      </span>
    </MenuItem>
  );
  return (
    <ContextMenu x={0} y={0} anchor={anchor} above onClose={onClose} minWidth={220}>
      {item('online')}
      {item('dnd', t.layout.statusMenu.dndHint)}
      {item('invisible', t.layout.statusMenu.invisibleHint)}
    </ContextMenu>
  );
}

export function UserBar() {
  const t = useCatalog();
  const userId = useAuthStore((s) => s.userId);
  const nickname = useAuthStore((s) => s.nickname);
  const avatarUrl = useAuthStore((s) => s.avatarUrl);
  const isGuest = useAuthStore((s) => s.isGuest);
  const profile = useProfileStore((s) => (userId ? s.profiles[userId] : undefined));
  const dnd = useSettingsStore((s) => s.doNotDisturb);
  const invisible = useSettingsStore((s) => s.invisible);
  const openSelfSettings = useAppStore((s) => s.openSelfSettings);
  const [menuAnchor, setMenuAnchor] = useState<Element | null>(null);
  const presence: StorePresence = invisible ? 'invisible' : dnd ? 'dnd' : profile?.presence ?? 'online';
  const activity = profile?.activity;
  const line = activity
    ? activity.kind === 'game'
      ? t.layout.userBar.playing(activity.name)
      : String((activity as { title?: unknown }).title ?? '')
    : profile?.status || t.profile.presence[presence];
  const name = nickname ?? '';
  return (
    <>
    <div
      role="button"
      tabIndex={0}
      aria-label={t.layout.userBar.openProfile}
      onClick={() => openSelfSettings('profile')}
      onKeyDown={(e) => e.key === 'Enter' && e.target === e.currentTarget && openSelfSettings('profile')}
      className="flex h-14 shrink-0 cursor-pointer items-center gap-2 border-t border-edge-deep bg-panel px-2 hover:bg-control"
      data-user-bar
    >
      <button
        type="button"
        aria-label={t.layout.userBar.changeStatus}
        aria-haspopup="menu"
        className="rounded-full"
        onClick={(e) => {
          e.stopPropagation();
          setMenuAnchor(e.currentTarget);
        }}
      >
        <Avatar name={name} src={avatarUrl} presence={avatarPresence(presence)} size="sm" />
      </button>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-1.5 truncate text-label font-semibold text-on">
          <DisplayName name={name} className="truncate" />
          {isGuest && <span className="rounded bg-control-hi px-1 text-micro text-subtle uppercase">{t.layout.userBar.guest}</span>}
        </div>
        <div className="truncate text-caption text-subtle">{line}</div>
      </div>
      <IconButton
        icon="settings"
        label={t.layout.userBar.openSettings}
        onClick={(e) => {
          e.stopPropagation();
          openSelfSettings('profile');
        }}
      />
    </div>
    {/* Outside the bar, so clicks in the menu do not reach the bar's own click. */}
    {menuAnchor && <PresenceMenu anchor={menuAnchor} onClose={() => setMenuAnchor(null)} />}
    </>
  );
}

function ChannelColumn({ width }: { width?: number }) {
  const onServer = useServerStore((s) => s.activeServerId !== null);
  return (
    <aside className={cx('flex shrink-0 flex-col bg-panel', width ? 'h-full' : 'min-h-0 flex-1')} style={width ? { width } : undefined} data-region="channels">
      {onServer ? (
        <>
          <Slot name="serverHeader" fallback={<ServerHeaderFallback />} />
          <div className="min-h-0 flex-1 overflow-y-auto">
            <Slot name="channelList" fallback={<ChannelListFallback />} />
          </div>
        </>
      ) : (
        <div className="min-h-0 flex-1 overflow-y-auto">
          <Slot name="homeNav" fallback={<HomeNav />} />
          <Slot name="dmList" fallback={<DmListFallback />} />
        </div>
      )}
      <Slot name="channelFooter" />
      <Slot name="voiceStatusBar" />
      <UserBar />
    </aside>
  );
}

function EmptyState({ icon, title, hint }: { icon: Parameters<typeof Icon>[0]['name']; title: string; hint?: string }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center" data-empty-state>
      <Icon name={icon} size={32} className="text-hint" />
      <p className="text-body font-medium text-soft">{title}</p>
      {hint && <p className="max-w-sm text-label text-hint">{hint}</p>}
    </div>
  );
}

export function LurkView({ notice }: { notice?: string | null }) {
  const t = useCatalog();
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3" style={{ background: '#0d0d0d' }} data-lurk-stage>
      <Icon name="eye" size={36} className="text-hint" />
      <p className="text-ui text-subtle">{notice || t.voice.lurk.empty}</p>
    </div>
  );
}

function ContentArea() {
  const t = useCatalog();
  const kind = useContentKind();
  const friends = useCatalog().social.friends;
  switch (kind) {
    case 'social':
      return <Slot name="socialHome" fallback={<EmptyState icon="users" title={friends.title} hint={friends.none} />} />;
    case 'homeClips':
      return <Slot name="clipLibrary" fallback={<EmptyState icon="scissors" title={t.channels.nav.clips} />} />;
    case 'serverClips':
      return <Slot name="serverClips" fallback={<EmptyState icon="scissors" title={t.channels.nav.clips} />} />;
    case 'lurk':
      return <Slot name="lurkView" fallback={<LurkView />} />;
    case 'call':
      return <Slot name="callView" />;
    case 'none':
      return null;
    case 'chat':
      return <Slot name="chatArea" fallback={<EmptyState icon="message-square" title={t.chat.area.noChannel} hint={t.chat.area.noChannelHint} />} />;
  }
}

function MemberListFallback() {
  const members = useServerStore((s) => s.members);
  const t = useCatalog().layout.members;
  return (
    <div className="flex flex-col gap-0.5 p-2">
      <div className="px-2 pt-2 pb-1 text-caption font-semibold text-hint uppercase">{t.header(members.length)}</div>
      {members.map((m) => (
        <div key={m.userId} className="flex h-10 items-center gap-2 rounded-md px-2 text-ui text-subtle">
          <Avatar name={m.nickname} src={m.avatarUrl} presence={avatarPresence(m.presence)} size="sm" />
          <DisplayName name={m.nickname ?? ''} className="truncate" />
        </div>
      ))}
    </div>
  );
}

function useShowMembers(): boolean {
  const s = useServerStore();
  const channel = useActiveChannel();
  if (!s.activeServerId || s.serverSection !== 'channels') return false;
  const voice = navActions().voiceChannelId();
  return !(channel && channel.type === ChannelType.Voice && channel.id === voice);
}

function HeaderTitle() {
  const t = useCatalog();
  const server = useServerStore((s) => s.servers.find((x) => x.id === s.activeServerId));
  const channel = useActiveChannel();
  const dm = useServerStore((s) => (!s.activeServerId && s.activeChannelId ? s.dmConversations.find((d) => d.channelId === s.activeChannelId) : undefined));
  const dmOther = useProfileStore((s) => (dm?.otherUserId ? s.profiles[dm.otherUserId] : undefined));
  const section = useServerStore((s) => s.homeSection);
  if (channel) return <span className="flex items-center gap-1.5"><span className="text-hint">#</span>{channel.name}</span>;
  if (server) return <>{server.name}</>;
  if (dm) return <DisplayName name={dm.name ?? dmOther?.nickname ?? ''} />;
  return <>{section === 'clips' ? t.channels.nav.clips : section === 'lurking' ? t.channels.nav.lurking : t.social.friends.title}</>;
}

/** Narrow header title: the server, else the conversation, else the person of a pending one, else the word mark. */
function useNarrowTitle(): string | null {
  const serverName = useServerStore((s) => s.servers.find((x) => x.id === s.activeServerId)?.name ?? null);
  const dm = useServerStore((s) => (!s.activeServerId && s.activeChannelId ? s.dmConversations.find((d) => d.channelId === s.activeChannelId) : undefined));
  const pendingUser = useServerStore((s) => s.pendingDm?.userId ?? null);
  const profiles = useProfileStore((s) => s.profiles);
  if (serverName) return serverName;
  const dmName = dm ? dm.name || (dm.otherUserId ? profiles[dm.otherUserId]?.nickname : null) : null;
  if (dmName) return dmName;
  return pendingUser ? profiles[pendingUser]?.nickname ?? null : null;
}

function NarrowHeader({ onOpenNav, onOpenMembers, showMembers }: { onOpenNav: () => void; onOpenMembers: () => void; showMembers: boolean }) {
  const t = useCatalog();
  const unreadElsewhere = useServerStore((s) => Object.entries(s.unreadCounts).some(([id, n]) => n > 0 && id !== s.activeChannelId));
  const title = useNarrowTitle();
  return (
    <header className="flex h-12 shrink-0 items-center gap-1 border-b border-edge-deep px-2">
      <IconButton icon="menu" label={t.layout.mobileHeader.openNav} onClick={onOpenNav}>
        {unreadElsewhere && <span className="absolute top-1.5 right-1.5 h-2 w-2 rounded-full bg-primary-strong" data-unread-dot />}
      </IconButton>
      {!inDesktopShell ? (
        <span className="flex min-w-0 flex-1 items-center gap-2 text-ui font-semibold">
          <span aria-hidden="true" className="flex h-5 w-5 shrink-0 items-center justify-center rounded-md bg-primary-strong text-caption font-bold text-white">
            t
          </span>
          {title !== null ? <DisplayName name={title} className="truncate" /> : <span className="wordmark text-primary">tolva</span>}
        </span>
      ) : (
        <span className="flex-1" />
      )}
      {!inDesktopShell && <FeedbackButton />}
      <Slot name="inboxButton" />
      {showMembers && <IconButton icon="users" label={t.layout.mobileHeader.showMembers} onClick={onOpenMembers} />}
    </header>
  );
}

function WideHeader() {
  return (
    <Slot
      name="header"
      fallback={
        <header className="flex h-12 shrink-0 items-center gap-2 border-b border-edge-deep px-4 text-ui font-semibold text-on">
          <HeaderTitle />
        </header>
      }
    />
  );
}

function ResizeHandle({ side, handle }: { side: 'left' | 'right'; handle: ReturnType<typeof usePanelWidth>['handle'] }) {
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      className={cx('absolute top-0 z-10 h-full w-1.5 cursor-col-resize touch-none hover:bg-edge', side === 'right' ? '-right-0.5' : '-left-0.5')}
      {...handle}
    />
  );
}

function Sheet({ side, open, onClose, children, width }: { side: 'left' | 'right'; open: boolean; onClose: () => void; children: ReactNode; width: string }) {
  if (!open) return null;
  return (
    <div className="fixed inset-0 z-40">
      <div className="absolute inset-0" style={{ background: 'rgb(0 0 0 / 0.55)' }} onClick={onClose} data-backdrop />
      <div className={cx('absolute inset-y-0 flex flex-col bg-panel shadow-2xl', side === 'left' ? 'left-0' : 'right-0')} style={{ width }}>
        {children}
      </div>
    </div>
  );
}

export function SignedInLayout() {
  useAddressToStores();
  useFavouriteLanding();
  useHistoryInputs();
  useFocusClearsUnread();
  const wide = useWideLayout();
  const channelPanel = usePanelWidth(CHANNEL_PANEL);
  const memberPanel = usePanelWidth(MEMBER_PANEL);
  const showMembers = useShowMembers();
  const [drawer, setDrawer] = useState(false);
  const [memberSheet, setMemberSheet] = useState(false);
  const touch = useRef<{ x: number; y: number; ignore: boolean } | null>(null);

  useEffect(() => {
    if (!wide) return;
    setDrawer(false);
    setMemberSheet(false);
  }, [wide]);

  // Back gesture on narrow layouts: open the drawer when it is closed.
  const state = useRef({ wide, drawer });
  state.current = { wide, drawer };
  useEffect(
    () =>
      registerBackHandler(() => {
        if (state.current.wide || state.current.drawer) return false;
        setDrawer(true);
        return true;
      }),
    [],
  );

  const onTouchStart = (e: TouchEvent) => {
    const p = e.touches[0];
    if (!p) return;
    touch.current = { x: p.clientX, y: p.clientY, ignore: Boolean((e.target as Element).closest?.(SWIPE_IGNORE)) };
  };
  const onTouchEnd = (e: TouchEvent) => {
    const start = touch.current;
    touch.current = null;
    const p = e.changedTouches[0];
    if (!start || !p || start.ignore || wide) return;
    const dx = p.clientX - start.x;
    const dy = Math.abs(p.clientY - start.y);
    if (Math.abs(dx) < SWIPE_MIN_X || dy > SWIPE_MAX_Y) return;
    if (dx > 0) {
      if (memberSheet) setMemberSheet(false);
      else setDrawer(true);
    } else if (drawer) setDrawer(false);
    else if (showMembers) setMemberSheet(true);
  };

  const members = <Slot name="memberList" fallback={<MemberListFallback />} />;

  return (
    <div className="flex h-full flex-col bg-bg" onTouchStart={onTouchStart} onTouchEnd={onTouchEnd} data-layout={wide ? 'wide' : 'narrow'}>
      {!inDesktopShell && wide && (
        <div className="flex h-[52px] shrink-0 items-center bg-panel" data-rail-strip>
          <div className="min-w-0 flex-1">
            <ServerRail />
          </div>
          <div className="flex items-center gap-1 pr-2">
            <Slot name="updateButton" />
          </div>
        </div>
      )}
      <div className="flex min-h-0 flex-1">
        {wide && (
          <div className="relative h-full shrink-0">
            <ChannelColumn width={channelPanel.width} />
            <ResizeHandle side="right" handle={channelPanel.handle} />
          </div>
        )}
        <main className="flex min-w-0 flex-1 flex-col" data-region="main">
          {wide ? <WideHeader /> : <NarrowHeader onOpenNav={() => setDrawer(true)} onOpenMembers={() => setMemberSheet(true)} showMembers={showMembers} />}
          <Slot name="callBar" />
          <div className="flex min-h-0 flex-1">
            <section className="min-w-0 flex-1 overflow-hidden" data-region="content">
              <ContentArea />
            </section>
            {wide && showMembers && (
              <aside className="relative h-full shrink-0 overflow-y-auto bg-panel" style={{ width: memberPanel.width }} data-region="members">
                <ResizeHandle side="left" handle={memberPanel.handle} />
                {members}
              </aside>
            )}
          </div>
        </main>
      </div>
      {!wide && (
        <>
          <Sheet side="left" open={drawer} onClose={() => setDrawer(false)} width="min(100vw, 22rem)">
            {!inDesktopShell && (
              <div className="h-[52px] shrink-0">
                <ServerRail />
              </div>
            )}
            <ChannelColumn />
          </Sheet>
          <Sheet side="right" open={memberSheet} onClose={() => setMemberSheet(false)} width="min(20rem, 85vw)">
            {members}
          </Sheet>
        </>
      )}
      <QuickSwitcher />
      <SearchDialog />
      <Slot name="overlays" />
      <Slot name="callOverlays" />
      <Slot name="socialOverlays" />
      <Slot name="settingsOverlays" />
      <Slot name="quorlOverlays" />
      <ToastStack extra={<Slot name="clipToast" />} />
    </div>
  );
}
