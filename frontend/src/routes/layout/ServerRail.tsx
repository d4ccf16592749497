// The server rail: Home, the servers, and the add-server button.
import { useNavigate } from '@tanstack/react-router';
import { useCatalog } from '../../lib/i18n/locale';
import { useServerStore } from '../../lib/stores/serverStore';
import { Avatar } from '../../ui/Avatar';
import { cx, IconButton } from '../../ui/Button';
import { Slot } from '../slots';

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

export function ServerRail() {
  const t = useCatalog().servers.rail;
  const atHome = useServerStore((s) => s.activeServerId === null);
  const navigate = useNavigate();
  return (
    <nav aria-label={t.home} className="flex h-full items-center gap-1.5 overflow-x-auto px-2" data-server-rail>
      <IconButton icon="message-square" label={t.home} pressed={atHome} size="md" shape="round" variant="solid" onClick={() => void navigate({ to: '/' })} />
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
  );
}
