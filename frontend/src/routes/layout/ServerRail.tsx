// The server rail: Home, the servers, and the add-server button.
import { useNavigate } from '@tanstack/react-router';
import { useEffect, useRef, useState, type RefObject } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { useProfileStore } from '../../lib/stores/profileStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { Avatar } from '../../ui/Avatar';
import { cx, IconButton } from '../../ui/Button';
import { newestUnreadConversation } from '../../screens/servers/railModel';
import { Slot } from '../../ui/slots';

function RailServers() {
  const servers = useServerStore((s) => s.servers);
  const active = useServerStore((s) => s.activeServerId);
  const navigate = useNavigate();
  return (
    <>
      {servers.map((s) => (
        <button
          key={s.id}
          type="button"
          title={s.name}
          aria-label={s.name}
          aria-current={s.id === active || undefined}
          onClick={() => void navigate({ to: '/servers/$serverId', params: { serverId: s.id } })}
          className={cx('rounded-full p-0.5', s.id === active && 'ring-2 ring-primary-strong')}
        >
          <Avatar name={s.name} src={s.iconUrl} size="sm" />
        </button>
      ))}
    </>
  );
}

interface Overflow {
  left: boolean;
  right: boolean;
  leftUnread: boolean;
  rightUnread: boolean;
}
const NO_OVERFLOW: Overflow = { left: false, right: false, leftUnread: false, rightUnread: false };
const same = (a: Overflow, b: Overflow) => a.left === b.left && a.right === b.right && a.leftUnread === b.leftUnread && a.rightUnread === b.rightUnread;

/** Which sides of the rail hide servers, and whether a hidden one has unread messages. */
function useOverflow(ref: RefObject<HTMLElement | null>): Overflow {
  const [state, setState] = useState(NO_OVERFLOW);
  const unread = useServerStore((s) => s.unreadCounts);
  useEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    const measure = () => {
      const box = el.getBoundingClientRect();
      const next: Overflow = {
        left: el.scrollLeft > 1,
        right: el.scrollLeft + el.clientWidth < el.scrollWidth - 1,
        leftUnread: false,
        rightUnread: false,
      };
      for (const item of el.querySelectorAll('[data-rail-item]')) {
        if (!item.querySelector('[data-badge], [data-unread-mark]')) continue;
        const r = item.getBoundingClientRect();
        if (r.right <= box.left + 1) next.leftUnread = true;
        if (r.left >= box.right - 1) next.rightUnread = true;
      }
      setState((prev) => (same(prev, next) ? prev : next));
    };
    measure();
    el.addEventListener('scroll', measure, { passive: true });
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => {
      el.removeEventListener('scroll', measure);
      ro?.disconnect();
    };
  }, [ref, unread]);
  return state;
}

function RailArrow({ side, unread, onClick }: { side: 'left' | 'right'; unread: boolean; onClick: () => void }) {
  const t = useCatalog().servers.rail;
  return (
    <span className="relative shrink-0">
      <IconButton icon={side === 'left' ? 'chevron-left' : 'chevron-right'} label={unread ? t.moreServersUnread : t.moreServers} size="sm" onClick={onClick} />
      {unread && <span className="pointer-events-none absolute top-1 right-1 h-2 w-2 rounded-full bg-danger-strong" data-rail-arrow-unread />}
    </span>
  );
}

/** Beside Home: the newest conversation with unread messages. */
function UnreadConversation() {
  const t = useCatalog().servers.rail;
  const navigate = useNavigate();
  const conversations = useServerStore((s) => s.dmConversations);
  const unread = useServerStore((s) => s.unreadCounts);
  const newest = newestUnreadConversation(conversations, unread);
  const other = useProfileStore((s) => (newest?.conversation.otherUserId ? s.profiles[newest.conversation.otherUserId] : undefined));
  if (!newest) return null;
  const name = newest.conversation.name ?? other?.nickname ?? '';
  return (
    <button
      type="button"
      title={t.openDm(name)}
      aria-label={t.openDm(name)}
      onClick={() => void navigate({ to: '/dm/$channelId', params: { channelId: newest.conversation.channelId } })}
      className="relative shrink-0 rounded-full p-0.5"
      data-rail-dm={newest.conversation.channelId}
    >
      <Avatar name={name} src={other?.avatarUrl} size="sm" />
      <span className="absolute -right-1 -bottom-1 min-w-4 rounded-full bg-danger-strong px-1 text-center text-micro leading-4 font-bold text-white">
        {newest.count > 99 ? '99+' : newest.count}
      </span>
    </button>
  );
}

export function ServerRail() {
  const t = useCatalog().servers.rail;
  const atHome = useServerStore((s) => s.activeServerId === null);
  const navigate = useNavigate();
  const scroller = useRef<HTMLElement>(null);
  const overflow = useOverflow(scroller);
  const scrollBy = (dir: -1 | 1) => scroller.current?.scrollBy({ left: dir * scroller.current.clientWidth * 0.8, behavior: 'smooth' });
  return (
    <div className="flex h-full min-w-0 items-center">
      {overflow.left && <RailArrow side="left" unread={overflow.leftUnread} onClick={() => scrollBy(-1)} />}
      <nav ref={scroller} aria-label={t.home} className="flex h-full min-w-0 flex-1 items-center gap-1.5 overflow-x-auto px-2" data-server-rail>
        <IconButton icon="message-square" label={t.home} pressed={atHome} size="md" shape="round" variant="solid" onClick={() => void navigate({ to: '/' })} />
        <UnreadConversation />
        <Slot name="inboxButton" />
        <span className="mx-1 h-6 w-px bg-edge" aria-hidden="true" />
        {/* The registered rail brings its own add-server button. */}
        <Slot
          name="serverRail"
          fallback={
            <>
              <RailServers />
              <IconButton icon="plus" label={t.addServer} size="md" shape="round" variant="solid" tone="online" />
            </>
          }
        />
      </nav>
      {overflow.right && <RailArrow side="right" unread={overflow.rightUnread} onClick={() => scrollBy(1)} />}
    </div>
  );
}
