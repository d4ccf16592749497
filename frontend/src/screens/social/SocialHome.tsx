// Home with no conversation open: friends (online, all, pending), the
// add-friend search and, for a user with nobody yet, the welcome card.
import { useEffect, useRef, useState } from 'react';
import * as api from '../../lib/api/endpoints';
import { errorText } from '../../lib/api/errors';
import { useCatalog } from '../../lib/i18n/locale';
import { acceptRequest, declineRequest, sendRequest } from '../../lib/social/actions';
import { friendRows, profileFromSearch } from '../../lib/social/model';
import { useSocialStore } from '../../lib/stores/accountStores';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { useProfileStore } from '../../lib/stores/profileStore';
import type { Profile } from '../../lib/stores/types';
import { Avatar, DisplayName } from '../../ui/Avatar';
import { Button, IconButton, cx } from '../../ui/Button';
import { avatarPresence } from '../../ui/Avatar';
import { navActions } from '../../lib/nav/navActions';
import { useServerUi } from '../servers/uiStore';
import { activityText, openUserMenu } from './People';

type Tab = 'online' | 'all' | 'pending';
export const SEARCH_DELAY_MS = 250;

function FriendRow({ userId }: { userId: string }) {
  const t = useCatalog();
  const p = useProfileStore((s) => s.profiles[userId]);
  const line = p ? activityText(p.activity, p.status, t.profile.activity.playing) : null;
  return (
    <div
      role="button"
      tabIndex={0}
      onClick={() => void navActions().startDm(userId)}
      onKeyDown={(e) => e.key === 'Enter' && e.target === e.currentTarget && void navActions().startDm(userId)}
      onContextMenu={(e) => {
        e.preventDefault();
        openUserMenu(userId, e.clientX, e.clientY);
      }}
      className="group flex h-14 cursor-pointer items-center gap-3 rounded-md border-t border-edge px-2 hover:bg-control"
      data-friend-row={userId}
    >
      <Avatar name={p?.nickname} src={p?.avatarUrl} colour={p?.avatarColor ?? undefined} presence={avatarPresence(p?.presence)} />
      <div className="min-w-0 flex-1">
        <DisplayName name={p?.nickname ?? t.common.unknown} className="block truncate text-ui font-semibold text-on" />
        <span className="block truncate text-caption text-subtle">{line ?? t.profile.presence[p?.presence ?? 'offline']}</span>
      </div>
      <IconButton
        icon="user"
        label={t.social.friends.profile}
        onClick={(e) => {
          e.stopPropagation();
          useAppStore.getState().openFullProfileModal(userId);
        }}
      />
    </div>
  );
}

function PendingRow({ userId }: { userId: string }) {
  const t = useCatalog();
  const p = useProfileStore((s) => s.profiles[userId]);
  const [error, setError] = useState<string | null>(null);
  const run = (f: (id: string) => Promise<void>) => () => {
    setError(null);
    f(userId).catch((err) => setError(errorText(err)));
  };
  return (
    <div className="flex min-h-14 items-center gap-3 border-t border-edge px-2" data-request-row={userId}>
      <Avatar name={p?.nickname} src={p?.avatarUrl} colour={p?.avatarColor ?? undefined} />
      <div className="min-w-0 flex-1">
        <DisplayName name={p?.nickname ?? t.common.unknown} className="block truncate text-ui font-semibold text-on" />
        {error && <span className="block text-caption text-danger" role="alert">{error}</span>}
      </div>
      <Button size="sm" onClick={run(acceptRequest)}>{t.social.pending.accept}</Button>
      <Button size="sm" variant="ghost" onClick={run(declineRequest)}>{t.social.pending.decline}</Button>
    </div>
  );
}

interface Found {
  id: string;
  nickname: string | null;
  avatarUrl: string | null;
}

function AddFriend() {
  const t = useCatalog();
  const [q, setQ] = useState('');
  const [found, setFound] = useState<Found[] | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const asked = useRef(0);
  const friends = useSocialStore((s) => s.friends);
  const incoming = useSocialStore((s) => s.pendingRequests);
  const sent = useSocialStore((s) => s.sentRequests);
  useEffect(() => {
    const query = q.trim();
    if (!query) {
      setFound(null);
      return;
    }
    const n = ++asked.current;
    const timer = setTimeout(() => {
      api.searchUsers(query).then(
        (list) => {
          if (n !== asked.current) return;
          const people = (Array.isArray(list) ? list : []).map((u) => u as Record<string, unknown>).filter((u) => typeof u.id === 'string');
          const known = useProfileStore.getState().profiles;
          const profiles: Profile[] = people.map((u) => profileFromSearch(u, known[String(u.id)]));
          if (profiles.length) useProfileStore.getState().setProfiles(profiles);
          setFound(profiles.map((p) => ({ id: p.userId, nickname: p.nickname, avatarUrl: p.avatarUrl })));
        },
        () => n === asked.current && setFound([]),
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [q]);
  const mark = (id: string) =>
    friends.some((f) => f.userId === id)
      ? t.social.addFriend.alreadyFriends
      : incoming.some((r) => r.requesterId === id)
        ? t.social.addFriend.pending
        : sent.some((r) => r.addresseeId === id)
          ? t.social.addFriend.sent
          : null;
  return (
    <div className="flex flex-col gap-2 p-4" data-add-friend>
      <input
        autoFocus
        value={q}
        onChange={(e) => setQ(e.target.value)}
        placeholder={t.social.addFriend.placeholder}
        aria-label={t.social.addFriend.placeholder}
        className="h-10 rounded-md bg-control px-3 text-ui text-on outline-none placeholder:text-hint"
      />
      {found === null ? (
        <p className="text-label text-hint">{t.social.addFriend.hint}</p>
      ) : found.length === 0 ? (
        <p className="text-label text-hint">{t.social.addFriend.noMatch(q.trim())}</p>
      ) : (
        found.map((u) => {
          const m = mark(u.id);
          return (
            <div key={u.id} className="flex min-h-12 items-center gap-3 rounded-md px-2 hover:bg-control" data-found={u.id}>
              <button type="button" className="flex min-w-0 flex-1 items-center gap-3 text-left" onClick={() => useAppStore.getState().openFullProfileModal(u.id)}>
                <Avatar name={u.nickname} src={u.avatarUrl} />
                <span className="min-w-0">
                  <DisplayName name={u.nickname ?? ''} className="block truncate text-ui text-on" />
                  {errors[u.id] && <span className="block text-caption text-danger" role="alert">{errors[u.id]}</span>}
                </span>
              </button>
              {m ? (
                <span className="text-label text-hint">{m}</span>
              ) : (
                <Button
                  size="sm"
                  onClick={() => {
                    setErrors((e) => ({ ...e, [u.id]: '' }));
                    sendRequest(u.id).catch((err) => setErrors((e) => ({ ...e, [u.id]: errorText(err) })));
                  }}
                >
                  {t.social.addFriend.send}
                </Button>
              )}
            </div>
          );
        })
      )}
    </div>
  );
}

function WelcomeCard({ onAddFriend }: { onAddFriend: () => void }) {
  const t = useCatalog();
  const name = useAuthStore((s) => s.nickname);
  const avatar = useAuthStore((s) => s.avatarUrl);
  const bannerUrl = useAuthStore((s) => s.bannerUrl);
  const bannerColor = useAuthStore((s) => s.bannerColor);
  const edit = () => useAppStore.getState().openSelfSettings('profile');
  const w = t.social.welcome;
  const card = (title: string, desc: string, onClick: () => void) => (
    <button type="button" onClick={onClick} className="flex flex-col items-start gap-1 rounded-xl border border-edge bg-card p-4 text-left hover:border-edge-soft">
      <span className="text-ui font-semibold text-on">{title}</span>
      <span className="text-label text-subtle">{desc}</span>
    </button>
  );
  return (
    <div className="mx-auto flex max-w-xl flex-col gap-4 p-6" data-welcome>
      <div className="overflow-hidden rounded-xl border border-edge">
        <div
          className={cx('h-24', !bannerUrl && !bannerColor && 'banner-tint')}
          style={{ background: bannerUrl ? `center / cover url("${bannerUrl}")` : bannerColor ?? undefined }}
          data-banner
        />
        <div className="flex items-end gap-3 px-4 pb-4">
          <div className="-mt-8">
            <Avatar name={name} src={avatar} size="xl" presence="online" />
          </div>
          <span className="flex-1 text-heading font-bold text-on">{name || w.fallbackName}</span>
          <Button size="sm" variant="secondary" onClick={edit}>{w.editProfile}</Button>
        </div>
      </div>
      <p className="text-ui text-subtle">{w.intro}</p>
      <div className="grid grid-cols-2 gap-3">
        {card(w.makeServer.title, w.makeServer.desc, () => useServerUi.getState().openAddServer())}
        {card(w.joinServer.title, w.joinServer.desc, () => useServerUi.getState().openAddServer())}
        {card(w.addFriend.title, w.addFriend.desc, onAddFriend)}
        {card(w.importDiscord.title, w.importDiscord.desc, () => useServerUi.getState().openAddServer())}
      </div>
    </div>
  );
}

export function SocialHome() {
  const t = useCatalog();
  const friends = useSocialStore((s) => s.friends);
  const pending = useSocialStore((s) => s.pendingRequests);
  const profiles = useProfileStore((s) => s.profiles);
  const wanted = useAppStore((s) => s.pendingFriendsTab);
  const [tab, setTab] = useState<Tab>('online');
  const [adding, setAdding] = useState(false);
  useEffect(() => {
    if (!wanted) return;
    if (wanted === 'add') setAdding(true);
    else if (wanted === 'pending' || wanted === 'online' || wanted === 'all') {
      setTab(wanted);
      setAdding(false);
    }
    useAppStore.getState().setPendingFriendsTab(null);
  }, [wanted]);
  useEffect(() => {
    if (tab === 'pending' && pending.length === 0) setTab('online');
  }, [tab, pending.length]);
  const tabButton = (id: Tab, label: string) => (
    <button
      key={id}
      type="button"
      role="tab"
      aria-selected={!adding && tab === id}
      onClick={() => (setTab(id), setAdding(false))}
      className={cx('rounded-md px-2 py-1 text-ui', !adding && tab === id ? 'bg-control text-on' : 'text-subtle hover:bg-control')}
    >
      {label}
    </button>
  );
  const nobody = friends.length === 0 && pending.length === 0;
  const rows = tab === 'pending' ? [] : friendRows(friends, profiles, tab);
  return (
    <div className="flex h-full min-h-0 flex-col" data-social-home>
      <div className="flex h-12 shrink-0 items-center gap-2 border-b border-edge-deep px-4" role="tablist">
        <span className="pr-2 text-ui font-semibold text-on">{t.social.friends.title}</span>
        {tabButton('online', t.social.friends.online)}
        {tabButton('all', t.social.friends.all)}
        {pending.length > 0 && tabButton('pending', t.social.friends.pendingTab(pending.length))}
        <Button size="sm" variant={adding ? 'secondary' : 'primary'} onClick={() => setAdding(true)}>
          {t.social.friends.add}
        </Button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto">
        {adding ? (
          <AddFriend />
        ) : nobody && tab !== 'pending' ? (
          <WelcomeCard onAddFriend={() => setAdding(true)} />
        ) : tab === 'pending' ? (
          <div className="p-4">
            <p className="pb-2 text-caption font-semibold text-hint uppercase">{t.social.pending.header(pending.length)}</p>
            {pending.map((r) => (
              <PendingRow key={r.requesterId} userId={r.requesterId} />
            ))}
          </div>
        ) : (
          <div className="p-4">
            <p className="pb-2 text-caption font-semibold text-hint uppercase">{tab === 'online' ? t.social.friends.onlineHeader(rows.length) : t.social.friends.allHeader(rows.length)}</p>
            {rows.length === 0 ? <p className="text-label text-hint">{tab === 'online' ? t.social.friends.noneOnline : t.social.friends.none}</p> : rows.map((id) => <FriendRow key={id} userId={id} />)}
          </div>
        )}
      </div>
    </div>
  );
}
