// The operator console at "/admin": media nodes, accounts, the busiest bots,
// feedback and support tickets. Shown only to the operator account; the
// service authorises every request itself. Every value from a record is
// rendered as text; addresses open only through the page's validated opener.
import { useNavigate } from '@tanstack/react-router';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import * as api from '../../lib/api/endpoints';
import { OPERATOR_USER_ID } from '../../lib/config/settings';
import { openLinkClick } from '../../lib/desktop/opener';
import { useAuthStore } from '../../lib/stores/authStore';
import { Button } from '../../ui/Button';
import { confirm } from '../../ui/confirm';
import { Dialog } from '../../ui/Dialog';
import {
  cpuText, flagRequest, linkTarget, mailLink, moveTicketCount, nodeStatus, pageRange, presenceSummary, relativeTime,
  telemetryObject, ticketAttachments, type MediaNode,
} from './model';

type Rec = Record<string, unknown>;
const str = (v: unknown) => (v === null || v === undefined ? '' : String(v));
const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

const TABS = [
  ['nodes', 'Media nodes'],
  ['users', 'Users'],
  ['quorls', 'Quorls'],
  ['feedback', 'Feedback'],
  ['support', 'Support'],
] as const;
type Tab = (typeof TABS)[number][0];

function useEvery(fn: () => void, ms: number, on = true) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    if (!on) return;
    ref.current();
    const id = setInterval(() => ref.current(), ms);
    return () => clearInterval(id);
  }, [ms, on]);
}

function useNow() {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 5000);
    return () => clearInterval(id);
  }, []);
  return now;
}

function ErrorLine({ text }: { text: string | null }) {
  return text ? <p role="alert" className="my-2 text-danger">{text}</p> : null;
}

/** An outside address: a link when it is http or https, else plain text. */
function OutLink({ url, children }: { url: unknown; children: ReactNode }) {
  const href = linkTarget(url);
  if (!href) return <span>{children}</span>;
  return (
    <a href={href} target="_blank" rel="noopener noreferrer" className="text-accent underline" onClick={(e) => openLinkClick(e, href)}>
      {children}
    </a>
  );
}

export function AdminScreen() {
  const userId = useAuthStore((s) => s.userId);
  const navigate = useNavigate();
  const isOperator = Boolean(userId) && String(userId).toLowerCase() === OPERATOR_USER_ID;
  useEffect(() => {
    if (!isOperator) void navigate({ to: '/', replace: true });
  }, [isOperator, navigate]);
  if (!isOperator) return null;
  return <Console />;
}

function Console() {
  const navigate = useNavigate();
  const [tab, setTab] = useState<Tab>('nodes');
  const [presence, setPresence] = useState<{ text: string; tip: string } | null>(null);
  useEvery(() => {
    api.adminGetPresenceCounts().then((p) => setPresence(presenceSummary(p)), () => {});
  }, 15000);
  return (
    <main className="flex h-full flex-col overflow-hidden bg-bg text-on" data-admin>
      <header className="flex items-center gap-3 border-b border-line px-4 py-3">
        <Button variant="secondary" size="sm" onClick={() => void navigate({ to: '/' })}>Back</Button>
        <h1 className="text-heading font-semibold">Admin Panel</h1>
        {presence && <span className="ml-auto text-soft" title={presence.tip} data-presence>{presence.text}</span>}
      </header>
      <nav className="flex gap-1 px-4 py-2" role="tablist">
        {TABS.map(([id, label]) => (
          <button key={id} role="tab" aria-selected={tab === id} className={`rounded px-3 py-1 ${tab === id ? 'bg-panel font-semibold' : ''}`} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </nav>
      <section className="min-h-0 flex-1 overflow-auto px-4 pb-6" role="tabpanel">
        {tab === 'nodes' && <NodesTab />}
        {tab === 'users' && <UsersTab />}
        {tab === 'quorls' && <QuorlsTab />}
        {tab === 'feedback' && <FeedbackTab />}
        {tab === 'support' && <SupportTab />}
      </section>
    </main>
  );
}

// ---------------------------------------------------------------------------

function NodesTab() {
  const [nodes, setNodes] = useState<MediaNode[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const now = useNow();
  const load = useCallback(() => {
    api.adminGetMediaNodes().then(
      (list) => {
        setNodes(list as unknown as MediaNode[]);
        setError(null);
      },
      (e) => setError(errText(e)),
    );
  }, []);
  useEvery(load, 5000);

  async function act(fn: () => Promise<string>) {
    setBusy(true);
    setError(null);
    try {
      setNotice(await fn());
      load();
    } catch (e) {
      setError(errText(e));
    } finally {
      setBusy(false);
    }
  }
  const moved = (a: Rec | undefined) => Number(a?.migrated ?? a?.roomsMoved ?? 0) || 0;

  return (
    <div>
      <h2 className="my-2 text-heading">Media nodes <span className="text-soft">{nodes?.length ?? 0}</span></h2>
      <ErrorLine text={error} />
      {notice && <p role="status" className="my-2">{notice}</p>}
      {nodes && nodes.length === 0 && <p>No media nodes reporting</p>}
      {nodes && nodes.length > 0 && (
        <table className="w-full text-left">
          <thead>
            <tr><th>Node</th><th>Region</th><th>Status</th><th>Load</th><th>CPU</th><th>Rooms</th><th>Actions</th></tr>
          </thead>
          <tbody>
            {nodes.map((n) => {
              const st = nodeStatus(n);
              return (
                <tr key={str(n.id)} data-node={str(n.id)}>
                  <td>
                    <div>{str(n.id)}</div>
                    <div className="text-soft">{str(n.baseUrl)} · seen {relativeTime(n.lastSeenUtc, now)}</div>
                  </td>
                  <td>{str(n.region)}</td>
                  <td title={st.tip}>{st.label}</td>
                  <td>{str(n.load)}</td>
                  <td>{cpuText(n.cpu)}</td>
                  <td>{str(n.roomCount)}</td>
                  <td className="flex gap-1">
                    {n.draining ? (
                      <Button size="sm" variant="secondary" disabled={busy} onClick={() => void act(async () => {
                        await api.adminUndrainMediaNode(n.id);
                        return `${str(n.id)} is back in rotation.`;
                      })}>Undrain</Button>
                    ) : (
                      !busy && <Button size="sm" variant="secondary" onClick={() => void act(async () => {
                        const a = await api.adminDrainMediaNode(n.id);
                        return `Drained ${str(n.id)}: migrated ${moved(a)} room(s).`;
                      })}>Drain</Button>
                    )}
                    {!n.healthy && (
                      <Button size="sm" variant="danger" disabled={busy} onClick={() => void (async () => {
                        const ok = await confirm({ title: 'Remove media node', message: `Remove ${str(n.id)} (${str(n.baseUrl)})?`, confirmLabel: 'Remove', danger: true });
                        if (ok) await act(async () => {
                          const a = await api.adminRemoveMediaNode(n.id);
                          return `Removed ${str(n.id)}: migrated ${moved(a)} room(s).`;
                        });
                      })()}>Remove</Button>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}

// ---------------------------------------------------------------------------

const FLAGS = [[1, 'Supporter'], [4, 'Tester']] as const;

function UsersTab() {
  const [search, setSearch] = useState('');
  const [q, setQ] = useState('');
  const [page, setPage] = useState(1);
  const [data, setData] = useState<{ items: Rec[]; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<Rec | null>(null);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const now = useNow();
  const self = useAuthStore((s) => s.userId);

  useEffect(() => {
    const id = setTimeout(() => {
      setQ(search);
      setPage(1);
    }, 300);
    return () => clearTimeout(id);
  }, [search]);

  // only the newest request's answer is shown: an older search answering late is dropped
  const latest = useRef(0);
  const load = useCallback(() => {
    const n = ++latest.current;
    api.adminGetUsers(page, 50, q).then(
      (a) => {
        if (n !== latest.current) return;
        setData({ items: Array.isArray(a.items) ? (a.items as Rec[]) : [], total: Number(a.total) || 0 });
        setError(null);
      },
      (e) => n === latest.current && setError(errText(e)),
    );
  }, [page, q]);
  useEffect(load, [load]);

  const patch = (id: unknown, changes: Rec) =>
    setData((d) => d && { ...d, items: d.items.map((u) => (u.id === id ? { ...u, ...changes } : u)) });

  async function run(fn: () => Promise<void>) {
    setError(null);
    try {
      await fn();
    } catch (e) {
      setError(errText(e));
    }
  }

  async function remove() {
    if (!deleting) return;
    setDeleteError(null);
    try {
      await api.adminDeleteUser(str(deleting.id));
      setDeleting(null);
      load();
    } catch (e) {
      setDeleteError(errText(e));
    }
  }

  return (
    <div>
      <h2 className="my-2 text-heading">Users <span className="text-soft">{data?.total ?? 0}</span></h2>
      <input className="my-2 w-80 rounded border border-line bg-panel px-2 py-1" placeholder="Search by username or email…" aria-label="Search by username or email…"
        value={search} onChange={(e) => setSearch(e.target.value)} />
      <ErrorLine text={error} />
      {data && (
        <>
          <table className="w-full text-left">
            <thead><tr><th>User</th><th>Email</th><th>Type</th><th>Joined</th><th>Actions</th></tr></thead>
            <tbody>
              {data.items.map((u) => {
                const id = str(u.id);
                const flags = Number(u.flags) || 0;
                return (
                  <tr key={id} data-user={id}>
                    <td data-user-name>{str(u.nickname)}</td>
                    <td>{u.email ? str(u.email) : '—'}</td>
                    <td>{u.isGuest ? 'Guest' : 'Member'}</td>
                    <td title={u.createdAt ? new Date(str(u.createdAt)).toString() : ''}>{relativeTime(u.createdAt, now)}</td>
                    <td className="flex flex-wrap gap-1">
                      {FLAGS.map(([flag, label]) => (
                        <label key={flag} className="flex items-center gap-1">
                          <input type="checkbox" checked={(flags & flag) !== 0} onChange={() => void run(async () => {
                            const r = flagRequest(flags, flag);
                            const a = await api.adminSetUserFlag(id, r.flag, r.enabled);
                            patch(u.id, { flags: Number(a?.flags) || 0 });
                          })} />
                          {label}
                        </label>
                      ))}
                      <label className="flex items-center gap-1">
                        <input type="checkbox" checked={Boolean(u.debugTelemetry)} onChange={() => void run(async () => {
                          const a = await api.adminSetDebugTelemetry(id, !u.debugTelemetry);
                          patch(u.id, { debugTelemetry: a && 'enabled' in a ? Boolean(a.enabled) : !u.debugTelemetry });
                        })} />
                        Debug
                      </label>
                      {'suspended' in u && (
                        <label className="flex items-center gap-1">
                          <input type="checkbox" checked={Boolean(u.suspended)} onChange={() => void run(async () => {
                            const a = await api.adminSetQuorlSuspended(id, !u.suspended);
                            patch(u.id, { suspended: a && 'suspended' in a ? Boolean(a.suspended) : !u.suspended });
                          })} />
                          Suspended
                        </label>
                      )}
                      <Button size="sm" variant="ghost" onClick={() => void navigator.clipboard?.writeText(id).then(() => {
                        setCopied(id);
                        setTimeout(() => setCopied((c) => (c === id ? null : c)), 1500);
                      }, () => {})}>{copied === id ? 'Copied' : 'Copy ID'}</Button>
                      <Button size="sm" variant="danger" disabled={id === self} title={id === self ? 'Cannot delete your own account' : undefined}
                        onClick={() => { setDeleteError(null); setDeleting(u); }}>Delete</Button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <div className="my-2 flex items-center gap-2">
            <Button size="sm" variant="secondary" disabled={page <= 1} onClick={() => setPage(page - 1)}>Previous</Button>
            <span>{pageRange(page, 50, data.total)}</span>
            <Button size="sm" variant="secondary" disabled={page * 50 >= data.total} onClick={() => setPage(page + 1)}>Next</Button>
          </div>
        </>
      )}
      <Dialog open={deleting !== null} onClose={() => setDeleting(null)} title="Delete account?">
        <p>
          {str(deleting?.nickname)} goes for good: the servers they own, their messages, friendships and direct messages are deleted.
        </p>
        <ErrorLine text={deleteError} />
        <div className="mt-3 flex justify-end gap-2">
          <Button variant="secondary" onClick={() => setDeleting(null)}>Cancel</Button>
          <Button variant="danger" onClick={() => void remove()}>Delete account</Button>
        </div>
      </Dialog>
    </div>
  );
}

// ---------------------------------------------------------------------------

function QuorlsTab() {
  const [list, setList] = useState<Rec[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(() => {
    api.adminGetBusiestQuorls().then((l) => { setList(l); setError(null); }, (e) => setError(errText(e)));
  }, []);
  useEffect(load, [load]);
  return (
    <div>
      <h2 className="my-2 text-heading">Busiest quorls</h2>
      <p className="text-soft">the last two minutes, this API process</p>
      <Button size="sm" variant="secondary" onClick={load}>Refresh</Button>
      <ErrorLine text={error} />
      {list && list.length === 0 && <p>No quorl has called lately.</p>}
      {list && list.length > 0 && (
        <table className="w-full text-left">
          <thead><tr><th>Quorl</th><th>Calls</th><th>Limited</th><th>No slot</th><th>Suspended</th></tr></thead>
          <tbody>
            {list.map((b) => (
              <tr key={str(b.id)}>
                <td>{str(b.name)} <span className="text-soft">{str(b.id)}</span></td>
                <td>{str(b.calls)}</td>
                <td>{str(b.limited)}</td>
                <td>{str(b.busy)}</td>
                <td>
                  <input type="checkbox" aria-label="Suspended" checked={Boolean(b.suspended)} onChange={() => {
                    api.adminSetQuorlSuspended(str(b.id), !b.suspended).then(
                      (a) => setList((l) => l && l.map((x) => (x.id === b.id ? { ...x, suspended: a && 'suspended' in a ? Boolean(a.suspended) : !b.suspended } : x))),
                      (e) => setError(errText(e)),
                    );
                  }} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

// ---------------------------------------------------------------------------

const FEEDBACK_KINDS = [['', 'All'], ['idea', 'Ideas'], ['bug', 'Bugs'], ['praise', 'Praise'], ['call', 'Calls'], ['pulse', 'Pulse'], ['other', 'Other']] as const;

function FeedbackTab() {
  const [kind, setKind] = useState('');
  const [page, setPage] = useState(1);
  const [data, setData] = useState<{ items: Rec[]; counts: Rec; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const now = useNow();
  useEffect(() => {
    api.adminGetFeedback(page, 25, kind).then(
      (a) => { setData({ items: Array.isArray(a.items) ? (a.items as Rec[]) : [], counts: (a.counts as Rec) ?? {}, total: Number(a.total) || 0 }); setError(null); },
      (e) => setError(errText(e)),
    );
  }, [page, kind]);
  const all = data ? FEEDBACK_KINDS.slice(1).reduce((n, [k]) => n + (Number(data.counts[k]) || 0), 0) : 0;
  return (
    <div>
      <div className="my-2 flex flex-wrap gap-1">
        {FEEDBACK_KINDS.map(([k, label]) => (
          <Button key={k} size="sm" variant={kind === k ? 'primary' : 'secondary'} onClick={() => { setKind(k); setPage(1); }}>
            {label} {k === '' ? all : Number(data?.counts[k]) || 0}
          </Button>
        ))}
      </div>
      <ErrorLine text={error} />
      {data?.items.map((f, i) => {
        const user = (f.user as Rec) ?? {};
        const tele = telemetryObject(f.telemetry);
        return (
          <article key={str(f.id) || i} className="my-2 rounded border border-line p-2" data-feedback>
            <div className="text-soft">{str(user.name ?? user.nickname)} · {str(user.email)} · {str(f.kind)} · {relativeTime(f.createdAt, now)}</div>
            <p className="whitespace-pre-wrap">{str(f.message)}</p>
            {tele && (
              <details>
                <summary>Session telemetry</summary>
                <pre className="overflow-auto text-xs">{JSON.stringify(tele, null, 2)}</pre>
              </details>
            )}
          </article>
        );
      })}
      {data && data.total > 25 && (
        <div className="my-2 flex items-center gap-2">
          <Button size="sm" variant="secondary" disabled={page <= 1} onClick={() => setPage(page - 1)}>Previous</Button>
          <span>{pageRange(page, 25, data.total)}</span>
          <Button size="sm" variant="secondary" disabled={page * 25 >= data.total} onClick={() => setPage(page + 1)}>Next</Button>
        </div>
      )}
    </div>
  );
}

// ---------------------------------------------------------------------------

const STATUSES = [['open', 'Open'], ['closed', 'Closed'], ['spam', 'Spam'], ['', 'All']] as const;
const KINDS = [['', 'All forms'], ['contact', 'Contact'], ['report', 'Notices'], ['message', 'Reports'], ['quorl', 'Quorl reports'], ['access', 'Early access']] as const;
const KIND_LABEL: Record<string, string> = { contact: 'Contact', report: 'Legal notice', message: 'Message report', quorl: 'Quorl report', access: 'Early access' };

function SupportTab() {
  const [status, setStatus] = useState('open');
  const [kind, setKind] = useState('');
  const [page, setPage] = useState(1);
  const [data, setData] = useState<{ items: Rec[]; counts: Record<string, number>; kindCounts: Rec; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<Rec | null>(null);
  const [note, setNote] = useState('');
  const now = useNow();
  useEffect(() => {
    api.adminGetSupportTickets(page, 25, status, kind).then(
      (a) => {
        setData({
          items: Array.isArray(a.items) ? (a.items as Rec[]) : [],
          counts: (a.counts as Record<string, number>) ?? {},
          kindCounts: (a.kindCounts as Rec) ?? {},
          total: Number(a.total) || 0,
        });
        setError(null);
      },
      (e) => setError(errText(e)),
    );
  }, [page, status, kind]);

  async function update(t: Rec, changes: Rec) {
    setError(null);
    try {
      const a = await api.adminUpdateSupportTicket(str(t.id), changes);
      setData((d) => d && {
        ...d,
        items: d.items.map((x) => (x.id === t.id ? { ...x, status: a.status ?? x.status, adminNote: a.adminNote ?? x.adminNote, handledAt: a.handledAt ?? x.handledAt } : x)),
        counts: moveTicketCount(d.counts, str(t.status), str(a.status ?? t.status)),
      });
      return true;
    } catch (e) {
      setError(`Failed to update the ticket: ${errText(e)}`);
      return false;
    }
  }

  async function invite(t: Rec) {
    if (!(await confirm({ title: 'Send Play invite', message: `Invite ${str(t.email)} to the Android early access?`, confirmLabel: 'Send Play invite' }))) return;
    setError(null);
    try {
      await api.adminSendAccessInvite(str(t.id));
    } catch (e) {
      setError(`The invite didn't send: ${errText(e)}`);
    }
  }

  const allCount = Object.values(data?.counts ?? {}).reduce<number>((n, v) => n + (Number(v) || 0), 0);
  return (
    <div>
      <div className="my-2 flex flex-wrap gap-1">
        {STATUSES.map(([s, label]) => (
          <Button key={s} size="sm" variant={status === s ? 'primary' : 'secondary'} onClick={() => { setStatus(s); setPage(1); }} data-status-filter={s || 'all'}>
            {label} {s === '' ? allCount : Number(data?.counts[s]) || 0}
          </Button>
        ))}
      </div>
      <div className="my-2 flex flex-wrap gap-1">
        {KINDS.map(([k, label]) => (
          <Button key={k} size="sm" variant={kind === k ? 'primary' : 'secondary'} onClick={() => { setKind(k); setPage(1); }}>
            {label}{k && data?.kindCounts[k] !== undefined ? ` ${str(data.kindCounts[k])}` : ''}
          </Button>
        ))}
      </div>
      <ErrorLine text={error} />
      {data?.items.map((t) => {
        const mail = mailLink(t.email, t.topicLabel);
        const reported = (t.reportedUser as Rec) ?? null;
        return (
          <article key={str(t.id)} className="my-2 rounded border border-line p-2" data-ticket={str(t.id)}>
            <div className="flex flex-wrap gap-2 text-soft">
              <span>{KIND_LABEL[str(t.kind)] ?? str(t.kind)}</span>
              <span data-ticket-status>{str(t.status)}</span>
              <span>{relativeTime(t.createdAt, now)}</span>
              {mail ? <a href={mail} onClick={(e) => openLinkClick(e, mail, { mail: true })} className="text-accent">{str(t.email)}</a> : <span>{str(t.email)}</span>}
            </div>
            {t.topicLabel !== undefined && <div className="font-semibold">{str(t.topicLabel)}</div>}
            {t.kind === 'report' && t.role !== undefined && <div>Role: {str(t.role)}</div>}
            {t.kind === 'message' && reported && (
              <div>Reported: {str(reported.name ?? reported.nickname)} in {t.serverName ? `${str(t.serverName)} / #${str(t.channelName)}` : 'a direct message'}: “{str(t.reportedMessage)}”</div>
            )}
            {t.kind === 'quorl' && <div>Quorl: {str(t.quorlName)} by {str(t.quorlMaker)}</div>}
            <p className="whitespace-pre-wrap">{str(t.message)}</p>
            {ticketAttachments(t).map((a) => (
              <div key={a.url}><OutLink url={a.url}>{a.fileName}</OutLink></div>
            ))}
            {t.adminNote ? <p className="text-soft" data-note>Note: {str(t.adminNote)}</p> : null}
            <div className="mt-1 flex flex-wrap gap-1">
              {t.kind === 'access' && str(t.topic) === 'android' && <Button size="sm" variant="secondary" onClick={() => void invite(t)}>Send Play invite</Button>}
              {t.status === 'open' ? (
                <>
                  <Button size="sm" variant="secondary" onClick={() => void update(t, { status: 'closed' })}>Mark handled</Button>
                  <Button size="sm" variant="secondary" onClick={() => void update(t, { status: 'spam' })}>Spam</Button>
                </>
              ) : (
                <Button size="sm" variant="secondary" onClick={() => void update(t, { status: 'open' })}>Reopen</Button>
              )}
              <Button size="sm" variant="ghost" onClick={() => { setEditing(t); setNote(str(t.adminNote)); }}>{t.adminNote ? 'Edit note' : 'Add note'}</Button>
            </div>
          </article>
        );
      })}
      {data && data.total > 25 && (
        <div className="my-2 flex items-center gap-2">
          <Button size="sm" variant="secondary" disabled={page <= 1} onClick={() => setPage(page - 1)}>Previous</Button>
          <span>{pageRange(page, 25, data.total)}</span>
          <Button size="sm" variant="secondary" disabled={page * 25 >= data.total} onClick={() => setPage(page + 1)}>Next</Button>
        </div>
      )}
      <Dialog open={editing !== null} onClose={() => setEditing(null)} title={editing?.adminNote ? 'Edit note' : 'Add note'}>
        <textarea className="h-32 w-full rounded border border-line bg-panel p-2" maxLength={4000} value={note} aria-label="Note" onChange={(e) => setNote(e.target.value)} />
        <p className="text-soft">What you did, what you're waiting on. Never shown to the sender.</p>
        <div className="mt-3 flex justify-end gap-2">
          <Button variant="secondary" onClick={() => setEditing(null)}>Cancel</Button>
          <Button onClick={() => void (async () => { if (editing && (await update(editing, { adminNote: note }))) setEditing(null); })()}>Save note</Button>
        </div>
      </Dialog>
    </div>
  );
}
