// The bots tab of server settings: the server's bots, one open at a time,
// with what each may hear and do, where it reads, new asks to allow, and
// removal. Every change goes to the service, whose answer replaces the row.
import { useEffect, useState } from 'react';
import * as api from '../../lib/api/endpoints';
import { errorText } from '../../lib/api/errors';
import { useCatalog } from '../../lib/i18n/locale';
import { PERMISSION_ROWS } from '../../lib/permissions/permissions';
import type { Channel } from '../../lib/stores/types';
import { Avatar } from '../../ui/Avatar';
import { NoticeBox, Skeleton } from '../../ui/Bits';
import { Button } from '../../ui/Button';
import { confirm } from '../../ui/confirm';
import { askWord, asksList, asksOf, DOES, HEARS, isRequired, reachesWholeServer, toggled, type Ask, type Asks, type Grant } from '../../lib/quorls/approval';
import { AskGroups, WherePicker } from './ApprovalDialog';

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);

export interface ServerQuorl {
  id: string;
  name: string;
  avatarUrl: string | null;
  grant: Grant;
  asks: Asks;
  seen: boolean;
  extra: number;
  everywhere: boolean;
  channels: string[];
}

export function serverQuorlOf(v: unknown): ServerQuorl | null {
  if (!isRec(v) || typeof v.id !== 'string') return null;
  const granted = asksOf(v);
  return {
    id: v.id,
    name: typeof v.name === 'string' ? v.name : v.id,
    avatarUrl: typeof v.avatarUrl === 'string' ? v.avatarUrl : null,
    grant: { hears: granted.hears, does: granted.does, permissions: granted.permissions },
    asks: asksOf(isRec(v.asks) ? v.asks : v),
    seen: v.seen === true,
    extra: Number(v.extra) || 0,
    everywhere: v.everywhere !== false,
    channels: Array.isArray(v.channels) ? v.channels.filter((c): c is string => typeof c === 'string') : [],
  };
}

/** What the bot asks for beyond its grant. */
export function newAsks(q: ServerQuorl): Grant {
  return {
    hears: q.asks.hears.filter((h) => !q.grant.hears.includes(h)),
    does: q.asks.does.filter((d) => !q.grant.does.includes(d)),
    permissions: q.asks.permissions & ~q.grant.permissions,
  };
}
const asksMore = (q: ServerQuorl) => asksList(newAsks(q)).length > 0;

/** The old grant joined with the new asks. */
export function allowed(q: ServerQuorl): Grant {
  const more = newAsks(q);
  return {
    hears: HEARS.filter((h) => q.grant.hears.includes(h) || more.hears.includes(h)),
    does: DOES.filter((d) => q.grant.does.includes(d) || more.does.includes(d)),
    permissions: q.grant.permissions | more.permissions,
  };
}

function Row({ q, serverId, open, onOpen, busy, send, remove }: { q: ServerQuorl; serverId: string; open: boolean; onOpen: () => void; busy: boolean; send: (body: Rec) => void; remove: () => void }) {
  const t = useCatalog();
  const s = t.quorls.settings;
  const [keepOne, setKeepOne] = useState(false);
  const [channels, setChannels] = useState<Channel[] | null>(null);
  const more = newAsks(q);
  const toggle = (ask: Ask) => {
    const next = toggled(q.grant, ask);
    send(ask.group === 'permissions' ? { permissions: next.permissions } : ask.group === 'hears' ? { hears: next.hears } : { does: next.does });
  };
  const extra = PERMISSION_ROWS.filter((r) => (q.extra & r.bit) === r.bit).map((r) => t.servers.roles.permissions[r.key]);
  const gone = !q.everywhere && channels !== null && q.channels.some((id) => !channels.some((c) => c.id === id));
  return (
    <div className="rounded-lg border border-edge" data-server-quorl={q.name}>
      <button type="button" className="flex w-full items-center gap-2 px-3 py-2 text-left text-ui" aria-expanded={open} onClick={onOpen}>
        <Avatar name={q.name} src={q.avatarUrl} size="sm" />
        <span className="flex-1 font-semibold">{q.name}</span>
        {asksMore(q) && <span className="rounded bg-warning/20 px-1.5 text-caption text-warning" data-asks-more>{s.asksMoreTag}</span>}
      </button>
      {open && (
        <div className="flex flex-col gap-4 border-t border-edge p-3">
          {asksMore(q) && !q.seen && (
            <div className="flex flex-col gap-2 rounded-md bg-control p-3" data-asks-more-box>
              <span className="font-semibold">{s.asksMoreTitle(q.name)}</span>
              <ul className="list-disc pl-5 text-ui">
                {asksList(more).map((a) => (
                  <li key={a.group === 'permissions' ? a.bit : a.name}>
                    {askWord(t, a)} {isRequired(q.asks, a) && <span className="text-caption text-hint">{t.quorls.approval.needed}</span>}
                  </li>
                ))}
              </ul>
              <div className="flex gap-2">
                <Button size="sm" variant="secondary" disabled={busy} onClick={() => send({ seen: true })}>{s.notNow}</Button>
                <Button size="sm" disabled={busy} onClick={() => send({ ...allowed(q), seen: true })}>{s.allow}</Button>
              </div>
            </div>
          )}
          <AskGroups asks={{ ...q.asks, ...allowed(q) }} grant={q.grant} onToggle={toggle} disabled={busy} />
          {extra.length > 0 && <p className="text-label text-hint">{s.extra(extra.join(', '))}</p>}
          <WherePicker
            serverId={serverId}
            picked={q.everywhere ? null : q.channels}
            disabled={busy}
            onLoaded={setChannels}
            onChange={(p) => {
              setKeepOne(false);
              if (p === null) send({ everywhere: true });
              else if (p.length === 0) setKeepOne(true);
              else send({ channels: p });
            }}
          />
          {keepOne && <p className="text-label text-danger">{s.keepOne}</p>}
          {gone && <p className="text-label text-hint">{s.channelsGone}</p>}
          {!q.everywhere && reachesWholeServer(q.grant) && <p className="text-label text-hint">{t.quorls.approval.wholeServer}</p>}
          <div>
            <Button size="sm" variant="danger" disabled={busy} onClick={remove} data-remove-quorl>{s.remove}</Button>
          </div>
        </div>
      )}
    </div>
  );
}

export function QuorlsTab({ serverId }: { serverId: string }) {
  const t = useCatalog();
  const [list, setList] = useState<ServerQuorl[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    api.getServerQuorls(serverId).then(
      (v) => live && setList(v.map(serverQuorlOf).filter((x): x is ServerQuorl => x !== null)),
      (err) => live && setLoadError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [serverId]);
  if (loadError) return <NoticeBox>{t.servers.settings.loadQuorlsFailed}</NoticeBox>;
  if (!list) return <Skeleton />;
  if (!list.length) return <p className="text-label text-hint" data-settings-quorls>{t.quorls.settings.none}</p>;

  const send = async (q: ServerQuorl, body: Rec) => {
    setBusy(q.id);
    setError(null);
    try {
      const next = serverQuorlOf(await api.changeServerQuorl(serverId, q.id, body));
      if (next) setList((l) => (l ?? []).map((x) => (x.id === q.id ? next : x)));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  const remove = async (q: ServerQuorl) => {
    const ok = await confirm({ title: t.quorls.settings.removeTitle(q.name), message: t.quorls.settings.removeBody, confirmLabel: t.quorls.settings.remove, danger: true });
    if (!ok) return;
    setBusy(q.id);
    setError(null);
    try {
      await api.removeServerQuorl(serverId, q.id);
      setList((l) => (l ?? []).filter((x) => x.id !== q.id));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  return (
    <div className="flex flex-col gap-2" data-settings-quorls>
      {error && <NoticeBox>{error}</NoticeBox>}
      {list.map((q) => (
        <Row key={q.id} q={q} serverId={serverId} open={open === q.id} onOpen={() => setOpen(open === q.id ? null : q.id)} busy={busy === q.id} send={(b) => void send(q, b)} remove={() => void remove(q)} />
      ))}
    </div>
  );
}
