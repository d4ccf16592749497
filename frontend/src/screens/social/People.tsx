// People anywhere on the page: the user menu (right-click on a person), the
// profile card (a name or avatar clicked) and the full profile.
import { useEffect, useMemo, useState, type ComponentType, type ReactNode } from 'react';
import { create } from 'zustand';
import * as api from '../../lib/api/endpoints';
import { errorText } from '../../lib/api/errors';
import { useCatalog, catalog } from '../../lib/i18n/locale';
import { createLogger } from '../../lib/log/logger';
import { acceptRequest, block, declineRequest, quickSend, removeFriend, sendRequest, unblock } from '../../lib/social/actions';
import { useSocialStore } from '../../lib/stores/accountStores';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { useMessageStore } from '../../lib/stores/messageStore';
import { useProfileStore } from '../../lib/stores/profileStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { UserFlag, type Activity, type Profile, type Role, type Server } from '../../lib/stores/types';
import { Permission } from '../../lib/permissions/permissions';
import { setMemberRoles } from '../../lib/servers/roles';
import { useServerAccess } from '../servers/useAccess';
import { Avatar, DisplayName } from '../../ui/Avatar';
import { MenuItem } from '../../ui/Bits';
import { Button, IconButton, TextButton, cx } from '../../ui/Button';
import { ContextMenu } from '../../ui/ContextMenu';
import { Dialog } from '../../ui/Dialog';
import { confirm } from '../../ui/confirm';
import { avatarPresence } from '../../ui/Avatar';
import { navActions } from '../../lib/nav/navActions';
import { StatusEditor } from '../profile/ProfileSettings';

const log = createLogger('Social');

// ---------------------------------------------------------------------------
// The user menu

interface UserMenuState {
  open: { userId: string; x: number; y: number; extra?: ReactNode } | null;
}
const useUserMenuStore = create<UserMenuState>()(() => ({ open: null }));

/** Opens the user menu for a person at the pointer; `extra` items go last (a conversation's close). */
export function openUserMenu(userId: string, x: number, y: number, extra?: ReactNode): void {
  useUserMenuStore.setState({ open: { userId, x, y, extra } });
}
export const closeUserMenu = (): void => useUserMenuStore.setState({ open: null });

/** Confirms, then blocks; the block reaches the stores at once. */
export async function confirmBlock(userId: string): Promise<void> {
  const t = catalog();
  const name = useProfileStore.getState().profiles[userId]?.nickname ?? t.ui.userMenu.thisPerson;
  const ok = await confirm({ title: t.ui.userMenu.blockTitle(name), message: t.ui.userMenu.blockBody, confirmLabel: t.ui.userMenu.block, danger: true });
  if (!ok) return;
  try {
    await block(userId);
  } catch (err) {
    log.warn('block failed:', err);
  }
}

/** Servers with a public invite where the person is not a known member. */
function inviteTargets(userId: string, servers: Server[], membersCache: Record<string, { userId: string }[]>): Server[] {
  return servers.filter((s) => typeof s.inviteCode === 'string' && s.inviteCode !== '' && !(membersCache[s.id] ?? []).some((m) => m.userId === userId));
}

/** The call and invite-to-call items (the calls screens plug them in); they close the menu themselves. */
let CallItems: ComponentType<{ userId: string; close: () => void }> | null = null;
export function registerUserMenuCallItems(component: ComponentType<{ userId: string; close: () => void }>): void {
  CallItems = component;
}

const sentInvites = new Set<string>();

async function sendServerLink(userId: string, server: Server): Promise<void> {
  const key = `${userId}|${server.id}`;
  if (sentInvites.has(key)) return;
  sentInvites.add(key);
  try {
    const link = await api.getPermanentInvite(server.id);
    await quickSend(userId, link);
  } catch (err) {
    sentInvites.delete(key);
    log.warn("couldn't send the server's link:", err);
  }
}

export function UserMenu() {
  const t = useCatalog();
  const open = useUserMenuStore((s) => s.open);
  const self = useAuthStore((s) => s.userId);
  const blocked = useSocialStore((s) => (open ? s.blockedIds.has(open.userId) : false));
  const servers = useServerStore((s) => s.servers);
  const membersCache = useServerStore((s) => s.membersCache);
  const [invites, setInvites] = useState(false);
  useEffect(() => setInvites(false), [open]);
  if (!open) return null;
  const { userId } = open;
  const isSelf = userId === self;
  const close = closeUserMenu;
  const targets = isSelf || blocked ? [] : inviteTargets(userId, servers, membersCache);
  return (
    <ContextMenu x={open.x} y={open.y} onClose={close}>
      <div data-user-menu={userId}>
        <MenuItem onClick={() => (close(), useAppStore.getState().openFullProfileModal(userId))}>{t.ui.userMenu.profile}</MenuItem>
        {!blocked && !isSelf && <MenuItem onClick={() => (close(), void navActions().startDm(userId))}>{t.ui.userMenu.message}</MenuItem>}
        {!blocked && !isSelf && CallItems && <CallItems userId={userId} close={close} />}
        {targets.length > 0 && (
          <MenuItem onClick={() => setInvites((v) => !v)}>{t.ui.userMenu.inviteToServer}</MenuItem>
        )}
        {invites &&
          targets.map((s) => (
            <MenuItem key={s.id} className="pl-6" disabled={sentInvites.has(`${userId}|${s.id}`)} onClick={() => (close(), void sendServerLink(userId, s))}>
              {s.name}
              {sentInvites.has(`${userId}|${s.id}`) && <span className="ml-auto text-caption text-hint">{t.ui.userMenu.inviteSent}</span>}
            </MenuItem>
          ))}
        {!isSelf &&
          (blocked ? (
            <MenuItem onClick={() => (close(), void unblock(userId).catch((err) => log.warn('unblock failed:', err)))}>{t.ui.userMenu.unblock}</MenuItem>
          ) : (
            <MenuItem variant="danger" onClick={() => (close(), void confirmBlock(userId))}>
              {t.ui.userMenu.block}
            </MenuItem>
          ))}
        {open.extra}
      </div>
    </ContextMenu>
  );
}

// ---------------------------------------------------------------------------
// Activity line

const MUSIC_APPS: { key: string; label: string; colour: string }[] = [
  { key: 'spotify', label: 'Spotify', colour: '#1DB954' },
  { key: 'youtube music', label: 'YouTube Music', colour: '#FF0000' },
  { key: 'apple music', label: 'Apple Music', colour: '#FA243C' },
  { key: 'itunes', label: 'iTunes', colour: '#FA243C' },
  { key: 'tidal', label: 'Tidal', colour: '#000000' },
];

/** The app a music activity comes from: the first key its lower-cased name contains. */
export function musicApp(name: string): { label: string; colour: string | null } {
  const lower = name.toLowerCase();
  const hit = MUSIC_APPS.find((a) => lower.includes(a.key));
  return hit ? { label: hit.label, colour: hit.colour } : { label: name, colour: null };
}

/** The activity (else the custom status) as one line of text. */
export function activityText(activity: Activity | null, status: string | null, playing: (g: string) => string): string | null {
  if (activity?.kind === 'words') return activity.text;
  if (activity?.kind === 'game') return playing(activity.name);
  if (activity?.kind === 'music') {
    const app = musicApp(String(activity.app ?? activity.name ?? ''));
    const artist = typeof activity.artist === 'string' && activity.artist ? ` · ${activity.artist}` : '';
    return `${app.label} · ${activity.title}${artist}`;
  }
  return status || null;
}

function ActivityLine({ profile }: { profile: Profile | undefined }) {
  const t = useCatalog();
  const line = profile ? activityText(profile.activity, profile.status, t.profile.activity.playing) : null;
  return line ? <p className="truncate text-label text-subtle" data-activity>{line}</p> : null;
}

function Banner({ profile, height = 'h-16' }: { profile: Profile | undefined; height?: string }) {
  const tint = !profile?.bannerUrl && !profile?.bannerColor;
  const bg = profile?.bannerUrl ? undefined : profile?.bannerColor ?? undefined;
  return (
    <div className={cx(height, 'w-full overflow-hidden rounded-t-xl', tint && 'banner-tint banner-tint-35')} style={{ background: bg }} data-banner>
      {profile?.bannerUrl && <img src={profile.bannerUrl} alt="" className="h-full w-full object-cover" />}
    </div>
  );
}

// ---------------------------------------------------------------------------
// Profile card

const NO_ROLES: Role[] = [];

/** The person's roles on the open server, with add and remove for people allowed to grant them. */
function CardRoles({ userId }: { userId: string }) {
  const t = useCatalog();
  const serverId = useServerStore((s) => s.activeServerId);
  const member = useServerStore((s) => (s.activeServerId ? s.membersCache[s.activeServerId]?.find((m) => m.userId === userId) : undefined));
  const roles = useServerStore((s) => (s.activeServerId ? s.rolesByServer[s.activeServerId] ?? NO_ROLES : NO_ROLES));
  const access = useServerAccess(serverId);
  const [adding, setAdding] = useState(false);
  if (!serverId || !member) return null;
  const grant = access.can(Permission.ManageRoles);
  const held = roles.filter((r) => !r.isDefault && member.roleIds.includes(r.id));
  const free = roles.filter((r) => !r.isDefault && !member.roleIds.includes(r.id));
  const change = (ids: string[]) => void setMemberRoles(serverId, userId, ids).catch((err) => log.warn('role change failed:', err));
  if (!held.length && !grant) return null;
  return (
    <div className="mt-2 flex flex-wrap items-center gap-1" data-card-roles>
      {held.map((r) => (
        <span key={r.id} className="flex items-center gap-1 rounded bg-control px-1.5 py-0.5 text-caption text-on">
          <span className="h-2 w-2 rounded-full" style={{ background: r.color ?? 'var(--tolva-hint)' }} />
          {r.name}
          {grant && (
            <button type="button" aria-label={t.profile.roles.remove(r.name)} className="text-hint hover:text-on" onClick={() => change(member.roleIds.filter((x) => x !== r.id))}>
              ×
            </button>
          )}
        </span>
      ))}
      {grant && free.length > 0 && (
        <span className="relative">
          <button type="button" className="rounded bg-control px-1.5 py-0.5 text-caption text-subtle hover:text-on" onClick={() => setAdding((v) => !v)}>
            + {t.profile.roles.add}
          </button>
          {adding && (
            <span className="absolute top-full left-0 z-10 mt-1 flex flex-col rounded-md border border-edge bg-float p-1 shadow-lg">
              {free.map((r) => (
                <MenuItem key={r.id} onClick={() => (setAdding(false), change([...member.roleIds, r.id]))}>
                  {r.name}
                </MenuItem>
              ))}
            </span>
          )}
        </span>
      )}
    </div>
  );
}

const CARD_W = 300;

export function ProfileCard() {
  const t = useCatalog();
  const userId = useAppStore((s) => s.profileModalUser);
  const anchor = useAppStore((s) => s.profileModalAnchor);
  const close = useAppStore((s) => s.closeProfileModal);
  const profile = useProfileStore((s) => (userId ? s.profiles[userId] : undefined));
  const self = useAuthStore((s) => s.userId);
  const blocked = useSocialStore((s) => (userId ? s.blockedIds.has(userId) : false));
  const conversation = useServerStore((s) => (userId ? s.dmConversations.find((c) => c.kind !== 'group' && c.otherUserId === userId) : undefined));
  const window = useMessageStore((s) => (conversation ? s.messageCache[conversation.channelId] : undefined));
  const [text, setText] = useState('');
  useEffect(() => setText(''), [userId]);
  useEffect(() => {
    if (!userId) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [userId, close]);
  const last = useMemo(() => (window ?? []).filter((m) => !m.pending && !m.failed && m.type === 0).slice(-4), [window]);
  if (!userId) return null;
  const isSelf = userId === self;
  const name = profile?.nickname ?? t.common.unknown;
  const left = Math.max(8, Math.min((anchor?.x ?? 80) + (anchor?.width ?? 0) + 8, globalThis.innerWidth - CARD_W - 8));
  const top = Math.max(8, Math.min(anchor?.y ?? 80, globalThis.innerHeight - 420));
  const send = () => {
    const v = text.trim();
    if (!v) return;
    setText('');
    void quickSend(userId, v).catch(() => undefined);
  };
  return (
    <>
      <div className="fixed inset-0 z-40" onClick={close} data-backdrop />
      <div role="dialog" aria-label={name} className="fixed z-50 rounded-xl border border-edge bg-float shadow-2xl" style={{ left, top, width: CARD_W }} data-profile-card={userId}>
        <Banner profile={profile} />
        <div className="px-4 pb-4">
          <div className="-mt-8 mb-2">
            <button type="button" aria-label={t.profile.card.viewProfile} onClick={() => (close(), useAppStore.getState().openFullProfileModal(userId))} className="rounded-full ring-4 ring-[var(--tolva-float)]">
              <Avatar name={name} src={profile?.avatarUrl} size="xl" colour={profile?.avatarColor ?? undefined} presence={avatarPresence(profile?.presence)} />
            </button>
          </div>
          <DisplayName name={name} className="block text-heading font-bold text-on" />
          <ActivityLine profile={profile} />
          <CardRoles userId={userId} />
          {isSelf ? (
            <>
              <StatusEditor />
              <Button size="sm" className="mt-3" onClick={() => (close(), useAppStore.getState().openSelfSettings('profile'))}>
                {t.profile.card.editProfile}
              </Button>
            </>
          ) : (
            <>
              {last.length > 0 && (
                <ul className="mt-3 flex flex-col gap-1 rounded-lg bg-control p-2 text-label" data-card-messages>
                  {last.map((m) => (
                    <li key={m.id} className="truncate">
                      <span className="font-semibold">{m.authorNickname ?? ''}</span> {m.content}
                    </li>
                  ))}
                </ul>
              )}
              {blocked ? (
                <p className="mt-3 text-label text-hint">{t.profile.card.cantMessage}</p>
              ) : (
                <input
                  className="mt-3 h-9 w-full rounded-md bg-control px-3 text-ui text-on outline-none placeholder:text-hint"
                  placeholder={t.profile.card.messagePlaceholder(name)}
                  aria-label={t.profile.card.messagePlaceholder(name)}
                  value={text}
                  onChange={(e) => setText(e.target.value)}
                  onKeyDown={(e) => e.key === 'Enter' && send()}
                  data-quick-message
                />
              )}
            </>
          )}
        </div>
      </div>
    </>
  );
}

// ---------------------------------------------------------------------------
// Full profile

export function FullProfile() {
  const t = useCatalog();
  const userId = useAppStore((s) => s.fullProfileModalUserId);
  const close = useAppStore((s) => s.closeFullProfileModal);
  const profile = useProfileStore((s) => (userId ? s.profiles[userId] : undefined));
  const friend = useSocialStore((s) => (userId ? s.friends.some((f) => f.userId === userId) : false));
  const incoming = useSocialStore((s) => (userId ? s.pendingRequests.some((r) => r.requesterId === userId) : false));
  const sent = useSocialStore((s) => (userId ? s.sentRequests.some((r) => r.addresseeId === userId) : false));
  const blocked = useSocialStore((s) => (userId ? s.blockedIds.has(userId) : false));
  const [mutual, setMutual] = useState<Server[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [removed, setRemoved] = useState(false);
  useEffect(() => {
    setMutual([]);
    setError(null);
    setRemoved(false);
    if (!userId) return;
    let live = true;
    void api.getUserProfile(userId).then(
      (p) => {
        const rec = p as Record<string, unknown>;
        if (live && rec && typeof rec.userId === 'string') useProfileStore.getState().setProfile({ ...(useProfileStore.getState().profiles[userId] ?? ({} as Profile)), ...(rec as unknown as Profile) });
      },
      () => undefined,
    );
    void api.getMutualServers(userId).then(
      (list) => live && setMutual((Array.isArray(list) ? list : []) as unknown as Server[]),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [userId]);
  if (!userId) return null;
  const name = profile?.nickname ?? t.common.unknown;
  const act = (f: () => Promise<void>) => () => {
    setError(null);
    f().catch((err) => setError(errorText(err)));
  };
  const supporter = ((profile?.flags ?? 0) & UserFlag.Supporter) !== 0;
  return (
    <Dialog open onClose={close} label={name} size="md">
      <div data-full-profile={userId}>
        <Banner profile={profile} height="h-28" />
        <div className="-mt-10 flex items-end gap-3 px-4">
          <Avatar name={name} src={profile?.avatarUrl} size="xl" colour={profile?.avatarColor ?? undefined} presence={avatarPresence(profile?.presence)} />
          <div className="min-w-0 flex-1 pb-1">
            <DisplayName name={name} className="block truncate text-heading font-bold text-on" />
            <span className="text-label text-subtle">{t.profile.full.presence[profile?.presence ?? 'offline']}</span>
            {supporter && <span className="ml-2 rounded bg-primary/20 px-1 text-micro text-primary">{t.profile.full.supporter}</span>}
          </div>
        </div>
        <div className="px-4 pt-2">
          <ActivityLine profile={profile} />
        </div>
        <div className="flex flex-wrap items-center gap-2 px-4 pt-3">
          {blocked ? (
            <>
              <span className="text-label text-hint">{t.profile.full.youBlocked}</span>
              <Button size="sm" variant="secondary" onClick={act(() => unblock(userId))}>{t.profile.full.unblock}</Button>
            </>
          ) : (
            <>
              <Button size="sm" onClick={() => (close(), void navActions().startDm(userId))}>{t.profile.full.message}</Button>
              {incoming ? (
                <>
                  <Button size="sm" variant="secondary" onClick={act(() => acceptRequest(userId))}>{t.profile.full.accept}</Button>
                  <Button size="sm" variant="ghost" onClick={act(() => declineRequest(userId))}>{t.profile.full.decline}</Button>
                </>
              ) : friend && !removed ? (
                <Button size="sm" variant="ghost" onClick={act(() => removeFriend(userId).then(() => setRemoved(true)))}>{t.common.remove}</Button>
              ) : sent ? (
                <span className="text-label text-hint">{t.profile.full.requestSent}</span>
              ) : (
                <Button size="sm" variant="secondary" onClick={act(() => sendRequest(userId))}>{t.profile.full.addFriend}</Button>
              )}
            </>
          )}
        </div>
        {error && <p className="px-4 pt-2 text-label text-danger" role="alert">{error}</p>}
        {mutual.length > 0 && (
          <div className="px-4 pt-4 pb-2">
            <p className="pb-1 text-caption font-semibold text-hint uppercase">{t.profile.full.mutualServers(mutual.length)}</p>
            {mutual.map((s) => (
              <TextButton key={s.id} className="block" onClick={() => (close(), void navActions().openServer(s.id))}>
                {t.profile.full.goTo(s.name)}
              </TextButton>
            ))}
          </div>
        )}
        <div className="flex justify-end p-3">
          <IconButton icon="x" label={t.common.close} onClick={close} />
        </div>
      </div>
    </Dialog>
  );
}
