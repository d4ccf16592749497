// Invite links in messages as cards: a server invite shows the server and a
// button that opens it (for a member) or joins it; a call link shows who is in
// the call and where, with the join action that the calls screen plugs in.
import { useEffect, useState, type ComponentType } from 'react';
import { getCallLinkPreview, getInvitePreview } from '../../lib/api/endpoints';
import { errorText } from '../../lib/api/errors';
import { useCatalog } from '../../lib/i18n/locale';
import { isCallLinkCode } from '../../lib/invites/invites';
import type { LinkPreview } from '../../lib/markup/links';
import { useServerStore } from '../../lib/stores/serverStore';
import { navActions } from '../../lib/nav/navActions';
import { Avatar } from '../../ui/Avatar';
import { Button } from '../../ui/Button';
import { joinServer, landServer } from '../../lib/servers/servers';
import { VideoPlayer } from './MediaPlayers';

interface Face {
  nickname?: string | null;
  avatarUrl?: string | null;
  avatarColor?: string | null;
}
interface ServerPreview {
  name?: string;
  iconUrl?: string | null;
  memberCount?: number;
  members?: Face[];
}
interface CallPreview {
  inCall?: Face[];
  serverName?: string | null;
  channelName?: string | null;
  serverIconUrl?: string | null;
}

type Load<T> = { state: 'loading' } | { state: 'ok'; data: T } | { state: 'failed' };

function usePreview<T>(code: string, load: (code: string) => Promise<unknown>): Load<T> {
  const [state, setState] = useState<Load<T>>({ state: 'loading' });
  useEffect(() => {
    let current = true;
    setState({ state: 'loading' });
    load(code).then(
      (data) => current && setState({ state: 'ok', data: (data ?? {}) as T }),
      () => current && setState({ state: 'failed' }),
    );
    return () => {
      current = false;
    };
  }, [code, load]);
  return state;
}

const faces = (list: Face[] | undefined, max: number): Face[] => (Array.isArray(list) ? list : []).filter((f) => f && f.avatarUrl).slice(0, max);

/** The join action of a call card (the calls screen plugs it in; until then the card has none). */
let CallJoin: ComponentType<{ code: string }> | null = null;
export function registerCallLinkJoin(component: ComponentType<{ code: string }>): void {
  CallJoin = component;
}

const CARD = 'mt-1 flex w-full max-w-[420px] flex-col gap-2 rounded-lg border border-edge bg-card p-3';

function ServerInviteCard({ url, code }: { url: string; code: string }) {
  const t = useCatalog();
  const load = usePreview<ServerPreview>(code, getInvitePreview);
  const held = useServerStore((s) => s.servers.find((x) => x.inviteCode?.toLowerCase() === code.toLowerCase()) ?? null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  if (load.state === 'loading') return <div className={`${CARD} h-[92px] animate-pulse`} data-invite-card="loading" />;
  if (load.state === 'failed')
    return (
      <div className={CARD} data-invite-card="gone">
        <span className="text-ui text-subtle">{t.message.invite.gone}</span>
        <span className="text-label break-all text-hint">{url.replace(/^https?:\/\//i, '')}</span>
      </div>
    );
  const p = load.data;
  const open = (serverId: string) => void navActions().openServer(serverId);
  const join = async () => {
    if (busy) return;
    setBusy(true);
    setFailure(null);
    try {
      await landServer(await joinServer(code), open);
    } catch (err) {
      setFailure(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className={CARD} data-invite-card="server">
      <span className="text-caption font-semibold text-hint uppercase">{t.message.invite.label}</span>
      <div className="flex items-center gap-3">
        <Avatar name={p.name ?? ''} src={p.iconUrl ?? null} size="lg" />
        <div className="min-w-0 flex-1">
          <div className="truncate font-semibold text-on" data-invite-name>
            {p.name ?? ''}
          </div>
          <div className="flex items-center gap-2 text-label text-subtle">
            {typeof p.memberCount === 'number' && <span>{t.message.invite.members(p.memberCount)}</span>}
            <span className="flex -space-x-1.5">
              {faces(p.members, 4).map((f, i) => (
                <Avatar key={i} name={f.nickname ?? ''} src={f.avatarUrl ?? null} colour={f.avatarColor ?? undefined} size="xs" />
              ))}
            </span>
          </div>
        </div>
        {held ? (
          <Button size="sm" onClick={() => open(held.id)}>
            {t.common.open}
          </Button>
        ) : (
          <Button size="sm" loading={busy} onClick={() => void join()}>
            {t.common.join}
          </Button>
        )}
      </div>
      {failure && <span className="text-label text-danger">{failure}</span>}
    </div>
  );
}

function CallLinkCard({ code }: { code: string }) {
  const t = useCatalog();
  const load = usePreview<CallPreview>(code, getCallLinkPreview);
  if (load.state === 'loading') return <div className={`${CARD} h-[92px] animate-pulse`} data-invite-card="loading" />;
  if (load.state === 'failed')
    return (
      <div className={CARD} data-invite-card="call-ended">
        <span className="text-ui text-subtle">{t.message.callLink.ended}</span>
      </div>
    );
  const p = load.data;
  const people = Array.isArray(p.inCall) ? p.inCall : [];
  const first = people[0]?.nickname ?? t.message.someone;
  const title = people.length === 0 ? t.message.callLink.empty : people.length === 1 ? first : `${first} ${t.message.callLink.andMore(people.length - 1)}`;
  const place =
    p.channelName && p.serverName ? t.message.callLink.place(p.channelName, p.serverName) : (p.serverName ?? p.channelName ?? t.message.callLink.inACall);
  const Join = CallJoin;
  return (
    <div className={CARD} data-invite-card="call">
      <span className="text-caption font-semibold text-hint uppercase">{t.message.callLink.label}</span>
      <div className="flex items-center gap-3">
        <span className="flex -space-x-2">
          {faces(people, 3).map((f, i) => (
            <Avatar key={i} name={f.nickname ?? ''} src={f.avatarUrl ?? null} colour={f.avatarColor ?? undefined} size="md" />
          ))}
        </span>
        <div className="min-w-0 flex-1">
          <div className="truncate font-semibold text-on" data-call-title>
            {title}
          </div>
          <div className="truncate text-label text-subtle">{place}</div>
        </div>
        {Join && <Join code={code} />}
      </div>
    </div>
  );
}

/** The renderer of "invite" previews: a call-link code shows the call card, any other code the server card. */
export function InviteLinkCard({ url, preview }: { url: string; preview: LinkPreview }) {
  if (preview.kind !== 'invite') return null;
  return isCallLinkCode(preview.code) ? <CallLinkCard code={preview.code} /> : <ServerInviteCard url={url} code={preview.code} />;
}

/** The file name a video link ends in, for the download offer; null when it names none. */
function linkFileName(url: string): string | null {
  try {
    return decodeURIComponent(new URL(url).pathname.split('/').pop() ?? '') || null;
  } catch {
    return null;
  }
}

/** A video link in a message plays in the page's video player, like an attached video. */
export function VideoLink({ preview }: { url: string; preview: LinkPreview }) {
  if (preview.kind !== 'video') return null;
  return (
    <div className="max-w-[480px]" data-preview="video">
      <VideoPlayer src={preview.url} fileName={linkFileName(preview.url)} intrinsicWidth={preview.width} intrinsicHeight={preview.height} />
    </div>
  );
}
