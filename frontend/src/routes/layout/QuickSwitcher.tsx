// The quick switcher palette: type to find a conversation, channel, server
// or person; Enter or a click goes there.
import { useNavigate } from '@tanstack/react-router';
import { useMemo, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { useProfileStore } from '../../lib/stores/profileStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { Avatar } from '../../ui/Avatar';
import { cx } from '../../ui/Button';
import { Dialog } from '../../ui/Dialog';
import { navActions } from '../../lib/nav/navActions';
import { rankCandidates, switcherCandidates, type Candidate } from '../quickSwitcher';

export function QuickSwitcher() {
  const t = useCatalog();
  const open = useAppStore((s) => s.quickSwitcherOpen);
  const setOpen = useAppStore((s) => s.setQuickSwitcherOpen);
  const [query, setQuery] = useState('');
  const [index, setIndex] = useState(0);
  const navigate = useNavigate();
  const server = useServerStore();
  const profiles = useProfileStore((s) => s.profiles);
  const selfId = useAuthStore((s) => s.userId);
  const selfName = useAuthStore((s) => s.nickname) ?? '';

  const results = useMemo(
    () =>
      open
        ? rankCandidates(
            switcherCandidates({
              selfId,
              selfName,
              meLabel: t.app.me,
              dms: server.dmConversations,
              profiles,
              servers: server.servers,
              activeServerId: server.activeServerId,
              channels: server.channels,
              channelsCache: server.channelsCache,
              members: server.members,
              membersCache: server.membersCache,
              unreadCounts: server.unreadCounts,
              channelServerMap: server.channelServerMap,
            }),
            query,
          )
        : [],
    [open, query, server, profiles, selfId, selfName, t],
  );

  const close = () => {
    setOpen(false);
    setQuery('');
    setIndex(0);
  };
  const pick = async (c: Candidate) => {
    close();
    try {
      if (c.kind === 'dm') await navigate({ to: '/dm/$channelId', params: { channelId: c.id } });
      else if (c.kind === 'channel') await navigate({ to: '/servers/$serverId/$channelId', params: { serverId: c.serverId, channelId: c.id } });
      else if (c.kind === 'server') await navigate({ to: '/servers/$serverId', params: { serverId: c.id } });
      else {
        await navActions().startDm(c.id);
        await navigate({ to: '/dm/pending' });
      }
    } catch {
      // a failed switch leaves the user where they were
    }
  };

  return (
    <Dialog open={open} onClose={close} size="md" zIndex={60} label={t.app.quickSwitcher.placeholder}>
      <input
        autoFocus
        aria-label={t.app.quickSwitcher.placeholder}
        placeholder={t.app.quickSwitcher.placeholder}
        className="tolva-well mb-3 h-11 w-full rounded-md px-3 text-body"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setIndex(0);
        }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') setIndex((i) => Math.min(results.length - 1, i + 1));
          else if (e.key === 'ArrowUp') setIndex((i) => Math.max(0, i - 1));
          else if (e.key === 'Enter' && results[index]) void pick(results[index]);
          else return;
          e.preventDefault();
        }}
      />
      {results.length === 0 && <p className="px-2 py-3 text-label text-hint">{t.app.quickSwitcher.empty}</p>}
      <ul role="listbox" className="flex flex-col gap-0.5">
        {results.map((c, i) => (
          <li
            key={`${c.kind}:${c.id}`}
            role="option"
            aria-selected={i === index}
            onMouseEnter={() => setIndex(i)}
            onClick={() => void pick(c)}
            className={cx('flex h-10 cursor-pointer items-center gap-2.5 rounded-md px-2 text-ui', i === index ? 'bg-control text-on' : 'text-subtle')}
          >
            {c.kind === 'channel' ? <span className="w-6 text-center text-hint">#</span> : <Avatar name={c.label} src={c.kind === 'server' ? c.icon : null} size="xs" />}
            <span className={cx('truncate', c.unread && 'font-semibold text-on')}>{c.label}</span>
            {(c.kind === 'channel' || c.kind === 'member') && <span className="ml-auto truncate text-caption text-hint">{c.subtitle}</span>}
            {c.kind === 'self' && <span className="ml-auto text-caption text-hint">{c.alt}</span>}
          </li>
        ))}
      </ul>
    </Dialog>
  );
}
