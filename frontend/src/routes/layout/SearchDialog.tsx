// Search: messages of the open server or conversation, or a people finder
// when neither is open. The scope is fixed when the dialog opens.
import { useNavigate } from '@tanstack/react-router';
import { useEffect, useRef, useState } from 'react';
import { searchChannelMessages, searchServerMessages, searchUsers } from '../../lib/api/endpoints';
import { errorText } from '../../lib/api/errors';
import { formatMessageTime } from '../../lib/format/time';
import { useCatalog } from '../../lib/i18n/locale';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { useProfileStore } from '../../lib/stores/profileStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { Avatar } from '../../ui/Avatar';
import { NoticeBox } from '../../ui/Bits';
import { Dialog } from '../../ui/Dialog';
import { navActions } from '../../lib/nav/navActions';
import { textScore } from '../quickSwitcher';
import { highlightParts, searchSnippet } from '../searchText';

export const MESSAGE_QUERY_MIN = 2;
export const MESSAGE_SEARCH_DELAY_MS = 200;
export const PEOPLE_SEARCH_DELAY_MS = 250;

type Scope = { kind: 'server'; id: string } | { kind: 'conversation'; id: string } | { kind: 'people' };

interface Hit {
  id: string;
  channelId: string;
  author: string;
  content: string;
  createdAt: string;
  thread: boolean;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

function toHit(raw: Record<string, unknown>): Hit | null {
  const id = str(raw.id);
  const channelId = str(raw.channelId);
  if (!id || !channelId) return null;
  const author = raw.author && typeof raw.author === 'object' ? str((raw.author as Record<string, unknown>).nickname) : str(raw.authorNickname);
  return { id, channelId, author, content: str(raw.content), createdAt: str(raw.createdAt), thread: Boolean(raw.threadId ?? raw.parentId ?? raw.parentMessageId) };
}

function Highlighted({ text, query }: { text: string; query: string }) {
  return (
    <>
      {highlightParts(text, query).map((p, i) =>
        p.match ? (
          <mark key={i} className="rounded-sm bg-primary-strong px-0.5 text-white">
            {p.text}
          </mark>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </>
  );
}

/** Runs `fn` for the latest query after a quiet spell; answers to older queries are dropped. */
function useLatestSearch<T>(query: string, enabled: boolean, delay: number, fn: (q: string) => Promise<T>) {
  const [state, setState] = useState<{ result: T | null; error: string; busy: boolean }>({ result: null, error: '', busy: false });
  const seq = useRef(0);
  // fn is recreated per render: the search started for a query uses the one of that render
  const latestFn = useRef(fn);
  latestFn.current = fn;
  useEffect(() => {
    const mine = ++seq.current;
    const search = latestFn.current;
    if (!enabled) {
      setState({ result: null, error: '', busy: false });
      return undefined;
    }
    setState((s) => ({ ...s, busy: true }));
    const timer = setTimeout(() => {
      search(query).then(
        (result) => mine === seq.current && setState({ result, error: '', busy: false }),
        (err) => mine === seq.current && setState({ result: null, error: errorText(err), busy: false }),
      );
    }, delay);
    return () => clearTimeout(timer);
  }, [query, enabled, delay]);
  return state;
}

export function MessageSearch({ scope, query, onPick }: { scope: Exclude<Scope, { kind: 'people' }>; query: string; onPick: (hit: Hit) => void }) {
  const t = useCatalog();
  const channels = useServerStore((s) => s.channels);
  const q = query.trim();
  const enough = q.length >= MESSAGE_QUERY_MIN;
  const { result, error, busy } = useLatestSearch(q, enough, MESSAGE_SEARCH_DELAY_MS, async (text) => {
    const raw = scope.kind === 'server' ? await searchServerMessages(scope.id, text, 50) : await searchChannelMessages(scope.id, text, 50);
    return (Array.isArray(raw) ? raw : []).map((r) => toHit(r as Record<string, unknown>)).filter((h): h is Hit => h !== null);
  });
  if (!enough) return <p className="px-2 py-3 text-label text-hint">{t.app.search.hint}</p>;
  if (error) return <NoticeBox>{error}</NoticeBox>;
  if (busy && !result) return <p className="px-2 py-3 text-label text-hint">{scope.kind === 'server' ? t.app.search.searchingServer : t.app.search.searchingConversation}</p>;
  if (result && result.length === 0) return <p className="px-2 py-3 text-label text-hint">{t.app.search.noMatch(q)}</p>;
  return (
    <ul className="flex flex-col gap-1">
      {(result ?? []).map((h) => (
        <li key={h.id}>
          <button type="button" onClick={() => onPick(h)} className="flex w-full flex-col gap-0.5 rounded-md px-2 py-2 text-left hover:bg-control">
            <span className="flex items-center gap-2 text-caption text-hint">
              <span className="font-semibold text-soft">{h.author}</span>
              {scope.kind === 'server' && <span>#{channels.find((c) => c.id === h.channelId)?.name ?? ''}</span>}
              {h.thread && <span className="rounded bg-control px-1">{t.app.search.thread}</span>}
              <span className="ml-auto">{formatMessageTime(h.createdAt, t)}</span>
            </span>
            <span className="text-ui text-muted">
              <Highlighted text={searchSnippet(h.content, q)} query={q} />
            </span>
          </button>
        </li>
      ))}
    </ul>
  );
}

interface Person {
  userId: string;
  name: string;
  avatarUrl: string | null;
  isNew: boolean;
}

function PeopleFinder({ query, onPick }: { query: string; onPick: (p: Person) => void }) {
  const t = useCatalog();
  const dms = useServerStore((s) => s.dmConversations);
  const profiles = useProfileStore((s) => s.profiles);
  const selfId = useAuthStore((s) => s.userId);
  const selfName = useAuthStore((s) => s.nickname) ?? '';
  const q = query.trim().toLowerCase();
  const partners: Person[] = [];
  const known = new Set<string>();
  if (selfId && (textScore(selfName, q) > 0 || textScore(t.app.me, q) > 0)) partners.push({ userId: selfId, name: selfName, avatarUrl: null, isNew: false });
  if (selfId) known.add(selfId);
  for (const d of dms) {
    if (!d.otherUserId || known.has(d.otherUserId)) continue;
    known.add(d.otherUserId);
    const p = profiles[d.otherUserId];
    const name = p?.nickname ?? '';
    if (textScore(name, q) > 0) partners.push({ userId: d.otherUserId, name, avatarUrl: p?.avatarUrl ?? null, isNew: false });
  }
  const { result } = useLatestSearch(q, q !== '', PEOPLE_SEARCH_DELAY_MS, async (text) => {
    const raw = await searchUsers(text);
    return (Array.isArray(raw) ? raw : []).map((r) => r as Record<string, unknown>);
  });
  const found: Person[] = (result ?? [])
    .map((r) => ({ userId: str(r.userId ?? r.id), name: str(r.nickname), avatarUrl: str(r.avatarUrl) || null, isNew: true }))
    .filter((p) => p.userId && !known.has(p.userId));
  const all = [...partners, ...found];
  if (q && all.length === 0 && result) return <p className="px-2 py-3 text-label text-hint">{t.app.findConversation.noMatch(query.trim())}</p>;
  return (
    <ul className="flex flex-col gap-0.5">
      {all.map((p) => (
        <li key={p.userId}>
          <button type="button" onClick={() => onPick(p)} className="flex h-10 w-full items-center gap-2 rounded-md px-2 text-left text-ui text-soft hover:bg-control">
            <Avatar name={p.name} src={p.avatarUrl} size="xs" />
            <span className="truncate">{p.name}</span>
            {p.isNew && <span className="ml-auto text-caption text-hint">{t.app.findConversation.new}</span>}
          </button>
        </li>
      ))}
    </ul>
  );
}

export function SearchDialog() {
  const t = useCatalog();
  const open = useAppStore((s) => s.searchOpen);
  const setOpen = useAppStore((s) => s.setSearchOpen);
  const navigate = useNavigate();
  const [query, setQuery] = useState('');
  const [scope, setScope] = useState<Scope>({ kind: 'people' });

  useEffect(() => {
    if (!open) return;
    const s = useServerStore.getState();
    setScope(s.activeServerId ? { kind: 'server', id: s.activeServerId } : s.activeChannelId ? { kind: 'conversation', id: s.activeChannelId } : { kind: 'people' });
    setQuery('');
  }, [open]);

  const close = () => setOpen(false);
  const placeholder = scope.kind === 'server' ? t.app.search.placeholderServer : scope.kind === 'conversation' ? t.app.search.placeholderConversation : t.app.findConversation.placeholder;

  return (
    <Dialog open={open} onClose={close} size="md" zIndex={60} label={placeholder}>
      <input autoFocus aria-label={placeholder} placeholder={placeholder} className="tolva-well mb-3 h-11 w-full rounded-md px-3 text-body" value={query} onChange={(e) => setQuery(e.target.value)} />
      {scope.kind === 'people' ? (
        <PeopleFinder
          query={query}
          onPick={(p) => {
            close();
            void (async () => {
              try {
                await navActions().startDm(p.userId);
                await navigate({ to: '/dm/pending' });
              } catch {
                // the user stays where they were
              }
            })();
          }}
        />
      ) : (
        <MessageSearch
          scope={scope}
          query={query}
          onPick={(h) => {
            close();
            const serverId = scope.kind === 'server' ? scope.id : null;
            void (serverId
              ? navigate({ to: '/servers/$serverId/$channelId', params: { serverId, channelId: h.channelId } })
              : navigate({ to: '/dm/$channelId', params: { channelId: h.channelId } }));
          }}
        />
      )}
    </Dialog>
  );
}
