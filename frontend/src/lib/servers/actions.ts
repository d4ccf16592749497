// What the server screens do: opening servers and channels, channel and layout
// edits, roles, members and moderation, and adding or leaving servers. Each
// action talks to the service and then moves the server store; hub events
// bring the same changes to every other page.
import * as api from '../api/endpoints';
import { MEMBER_PAGE } from '../api/endpoints';
import { errorText } from '../api/errors';
import { channelFrom, loadFirstMemberPage, reloadChannels, removeChannel as dropChannelLocally } from '../bootstrap/bootstrap';
import { markChannelCreated } from '../hub/events/channelMarks';
import { connectionState, followServer, markRead } from '../hub/lobby';
import { createLogger } from '../log/logger';
import { canAccessChannel } from '../permissions/permissions';
import { useAuthStore } from '../stores/authStore';
import { useMessageStore } from '../stores/messageStore';
import { useProfileStore } from '../stores/profileStore';
import { useServerStore, type MemberPage } from '../stores/serverStore';
import { useSettingsStore } from '../stores/settingsStore';
import { ChannelType, normalisePresence, parseActivity, type Channel, type LayoutNode, type Member, type Role, type Server } from '../stores/types';
import { defaultTextChannel, normaliseLayout, placeChannel, sectionAccess, sectionIds } from './layoutModel';
import { create } from 'zustand';

const log = createLogger('Servers');
const channelLog = createLogger('Channels');
const moderationLog = createLogger('Moderation');
const hubLog = createLogger('ChatHub');

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

const store = () => useServerStore.getState();
const selfId = () => useAuthStore.getState().userId;

// ---------------------------------------------------------------------------
// Hooks of other modules (message windows, address)

export interface ServerScreenHooks {
  /** Loads (or re-validates) the message window of a text channel that just opened. */
  openWindow: (channelId: string) => Promise<unknown> | void;
  /** Moves the address to what the stores show, without a new history entry. */
  syncAddress: () => void;
}

const hooks: ServerScreenHooks = {
  openWindow: () => undefined,
  syncAddress: () => undefined,
};

export function configureServerScreens(h: Partial<ServerScreenHooks>): void {
  Object.assign(hooks, h);
}

// ---------------------------------------------------------------------------
// Errors that the server screens show

interface ServerErrorState {
  error: string | null;
  show: (err: unknown) => void;
  clear: () => void;
}
export const useServerErrorStore = create<ServerErrorState>()((set) => ({
  error: null,
  show: (err) => set({ error: errorText(err) }),
  clear: () => set({ error: null }),
}));

// ---------------------------------------------------------------------------
// Records from the service

export function roleFrom(r: Rec): Role {
  return {
    id: String(r.id ?? ''),
    name: String(r.name ?? ''),
    color: str(r.color),
    permissions: num(r.permissions),
    isAdministrator: r.admin === true || r.administrator === true,
    position: num(r.position),
    isDefault: r.default === true || r.isDefault === true,
    isHoisted: r.hoisted === true || r.isHoisted === true,
  };
}

export const byPosition = (roles: readonly Role[]): Role[] => [...roles].sort((a, b) => b.position - a.position);

function memberFrom(m: Rec): Member | null {
  const userId = str(m.userId);
  if (!userId) return null;
  const out: Member = {
    userId,
    nickname: str(m.nickname),
    avatarUrl: str(m.avatarUrl),
    bannerUrl: str(m.bannerUrl),
    bannerColor: str(m.bannerColor),
    avatarColor: str(m.avatarColor),
    status: str(m.status),
    flags: num(m.flags),
    activity: parseActivity(m.activity),
    presence: normalisePresence(m.presence),
    roleIds: arr(m.roleIds).map(String),
  };
  if (typeof m.joinedAt === 'string') out.joinedAt = m.joinedAt;
  return out;
}

// ---------------------------------------------------------------------------
// Who the user is in a server

export function selfMember(serverId: string): Member | undefined {
  const id = selfId();
  return id ? store().membersCache[serverId]?.find((m) => m.userId === id) : undefined;
}

/**
 * Whether the user may enter (or see, for hidden ones) a channel. While the
 * user's member entry is not loaded the channel counts as enterable.
 */
export function channelEnterable(channel: Channel): boolean {
  if (!channel.access || channel.call !== undefined) return true;
  const s = store();
  const server = s.servers.find((x) => x.id === channel.serverId);
  if (server && server.ownerId === selfId()) return true;
  const me = selfMember(channel.serverId);
  if (!me) return true;
  return canAccessChannel(me, channel, s.rolesByServer[channel.serverId] ?? [], server?.ownerId);
}

// ---------------------------------------------------------------------------
// Opening servers and channels

const channelsOf = (serverId: string): Channel[] | undefined => {
  const s = store();
  return s.activeServerId === serverId && s.channels.length ? s.channels : s.channelsCache[serverId];
};

function leaveChannel(channelId: string | null): void {
  if (!channelId) return;
  markRead(channelId).catch((err) => log.debug('read mark failed:', err));
}

function clearComposerContext(): void {
  const m = useMessageStore.getState();
  m.setReplyingTo(null);
  m.closeThread();
}

function clearUnread(channelId: string): void {
  const s = store();
  if (!s.unreadCounts[channelId]) return;
  const unreadCounts = { ...s.unreadCounts };
  delete unreadCounts[channelId];
  useServerStore.setState({ unreadCounts });
}

async function quietly(what: string, f: () => Promise<unknown>): Promise<void> {
  try {
    await f();
  } catch (err) {
    log.debug(`${what} failed:`, err);
  }
}

export async function fetchServerLayout(serverId: string): Promise<void> {
  const nodes = await api.getServerLayout(serverId);
  useServerStore.setState((s) => ({ serverLayouts: { ...s.serverLayouts, [serverId]: Array.isArray(nodes) ? (nodes as LayoutNode[]) : [] } }));
}

export async function fetchRoles(serverId: string): Promise<void> {
  const list = arr(await api.getRoles(serverId)).filter(isRec);
  const roles = byPosition(list.map(roleFrom));
  const counts: Record<string, number> = {};
  for (const r of list) counts[String(r.id)] = num(r.memberCount);
  useServerStore.setState((s) => ({ rolesByServer: { ...s.rolesByServer, [serverId]: roles }, roleCounts: { ...s.roleCounts, [serverId]: counts } }));
}

/**
 * The user's own member entry decides what the page offers; on a server with
 * more members than the first page holds it may be missing, so it is fetched.
 */
function ensureSelf(serverId: string): void {
  const id = selfId();
  if (id && store().membersCache[serverId] && !selfMember(serverId)) ensureMembers(serverId, [id]);
}

/** Roles, the first member page and the layout when not cached (failures ignored). */
function prefetchServer(serverId: string): void {
  const s = store();
  if (!s.rolesByServer[serverId]) void quietly('roles', () => fetchRoles(serverId));
  if (!s.membersCache[serverId]) void quietly('members', () => loadFirstMemberPage(serverId).then(() => ensureSelf(serverId)));
  if (!s.serverLayouts[serverId]) void quietly('layout', () => fetchServerLayout(serverId));
}

function showChannel(serverId: string, channel: Channel | null): void {
  const prev = store().activeChannelId;
  if (prev !== (channel?.id ?? null)) leaveChannel(prev);
  useServerStore.setState((s) => ({
    activeChannelId: channel?.id ?? null,
    serverSection: 'channels',
    serverLoading: false,
    ...(channel ? { lastChannelByServer: { ...s.lastChannelByServer, [serverId]: channel.id } } : {}),
  }));
  if (channel) {
    clearUnread(channel.id);
    if (channel.type === ChannelType.Text) void quietly('message window', async () => hooks.openWindow(channel.id));
  }
  hooks.syncAddress();
}

function pickChannel(serverId: string, wanted: string | null | undefined): Channel | null {
  const list = (channelsOf(serverId) ?? []).filter(channelEnterable);
  const s = store();
  if (wanted) {
    const c = list.find((x) => x.id === wanted);
    if (c && (c.type === ChannelType.Text || c.id === voiceChannelId())) return c;
  }
  return defaultTextChannel(s.serverLayouts[serverId], list, wanted ?? s.lastChannelByServer[serverId]);
}

let voiceChannelId: () => string | null = () => null;
export function configureVoiceLookup(fn: () => string | null): void {
  voiceChannelId = fn;
}

/** setActiveServer: opens a server on the given channel, else its last or default text channel. */
export async function setActiveServer(serverId: string, channelId?: string | null): Promise<void> {
  const before = store();
  // Once the servers are known, an address of a server the user is not in opens nothing.
  if (!before.bootstrapLoading && !before.servers.some((s) => s.id === serverId)) return;
  if (before.activeChannelId && before.activeServerId !== serverId) leaveChannel(before.activeChannelId);
  clearComposerContext();
  prefetchServer(serverId);
  const cached = before.channelsCache[serverId];
  useServerStore.setState({
    activeServerId: serverId,
    serverSection: 'channels',
    activeDmRecipient: null,
    pendingDm: null,
    channels: cached ?? [],
    members: before.membersCache[serverId] ?? [],
    activeChannelId: null,
    serverLoading: !cached,
  });
  if (cached && before.serverLayouts[serverId]) {
    showChannel(serverId, pickChannel(serverId, channelId));
    return;
  }
  hooks.syncAddress();
  const fetched = await Promise.allSettled([reloadChannels(serverId), before.serverLayouts[serverId] ? Promise.resolve() : fetchServerLayout(serverId)]);
  if (store().activeServerId !== serverId || store().activeChannelId) return;
  if (fetched[0].status === 'rejected') {
    log.warn('channels of the server failed to load:', fetched[0].reason);
    useServerStore.setState({ serverLoading: false });
    return;
  }
  showChannel(serverId, pickChannel(serverId, channelId));
}

/** setActiveChannel: nothing when it is open already, unknown or not enterable. */
export function setActiveChannel(channelId: string): void {
  const s = store();
  if (s.activeChannelId === channelId && s.serverSection === 'channels') return;
  const serverId = s.activeServerId;
  if (!serverId) return;
  const channel = (channelsOf(serverId) ?? []).find((c) => c.id === channelId);
  if (!channel || !channelEnterable(channel)) return;
  clearComposerContext();
  showChannel(serverId, channel);
}

/** The open channel left the list (deleted, gone, access lost): land on the server's default channel. */
export function landAfterChannelLoss(): void {
  const s = store();
  if (!s.activeServerId || !s.activeChannelId || s.serverLoading) return;
  if (s.channels.some((c) => c.id === s.activeChannelId)) return;
  if (s.dmConversations.some((d) => d.channelId === s.activeChannelId)) return;
  channelLog.info('the open channel left the list; landing elsewhere on its server');
  const serverId = s.activeServerId;
  useServerStore.setState({ activeChannelId: null });
  showChannel(serverId, pickChannel(serverId, null));
}

// ---------------------------------------------------------------------------
// Channels

export async function createChannel(serverId: string, name: string, type: ChannelType, sectionId: string | null): Promise<Channel | null> {
  const trimmed = name.trim();
  if (!trimmed) return null;
  const s = store();
  const all = channelsOf(serverId) ?? [];
  const nodes = normaliseLayout(s.serverLayouts[serverId], all);
  const section = sectionId ? nodes.find((n) => n.type === 'section' && n.id === sectionId) : undefined;
  const inSection = section && section.type === 'section' ? all.filter((c) => section.children.some((x) => x.id === c.id)) : [];
  const access = sectionAccess(inSection);
  const extra = access.access ? { access: access.access, roles: access.roles } : {};
  const answer = await api.createChannel(serverId, trimmed, type, extra);
  const channel = channelFrom(isRec(answer) ? answer : {}, serverId);
  if (!channel) return null;
  markChannelCreated(channel.id);
  useServerStore.setState((st) => {
    const add = (l: Channel[]) => [...l.filter((x) => x.id !== channel.id), channel];
    return {
      channelServerMap: { ...st.channelServerMap, [channel.id]: serverId },
      channelsCache: { ...st.channelsCache, [serverId]: add(st.channelsCache[serverId] ?? []) },
      ...(st.activeServerId === serverId ? { channels: add(st.channels) } : {}),
    };
  });
  if (sectionId) await saveServerLayout(serverId, placeChannel(normaliseLayout(store().serverLayouts[serverId], channelsOf(serverId) ?? []), channel.id, sectionId));
  if (channel.type === ChannelType.Text && store().activeServerId === serverId) setActiveChannel(channel.id);
  return channel;
}

/** Renames a channel; an empty name cancels. */
export async function renameChannel(serverId: string, channelId: string, name: string): Promise<void> {
  const trimmed = name.trim();
  const current = (channelsOf(serverId) ?? []).find((c) => c.id === channelId);
  if (!trimmed || !current || current.name === trimmed) return;
  await api.updateChannel(serverId, channelId, trimmed);
  const rename = (l: Channel[]) => l.map((c) => (c.id === channelId ? { ...c, name: trimmed } : c));
  useServerStore.setState((s) => ({
    channels: rename(s.channels),
    ...(s.channelsCache[serverId] ? { channelsCache: { ...s.channelsCache, [serverId]: rename(s.channelsCache[serverId]!) } } : {}),
  }));
}

/** Deletes a channel with its history at once, then drops it locally. */
export async function removeChannel(serverId: string, channelId: string): Promise<void> {
  await api.deleteChannel(serverId, channelId);
  dropChannelLocally(channelId, serverId);
}

export async function setChannelAccess(serverId: string, channelIds: string[], access: 'open' | 'locked' | 'hidden', roles: string[]): Promise<void> {
  await api.setChannelAccess(serverId, channelIds, access, roles);
  const ids = new Set(channelIds);
  const apply = (l: Channel[]) =>
    l.map((c) => {
      if (!ids.has(c.id)) return c;
      const out: Channel = { ...c, roles: access === 'open' ? [] : [...roles] };
      if (access === 'open') delete out.access;
      else out.access = access;
      return out;
    });
  useServerStore.setState((s) => ({
    channels: apply(s.channels),
    ...(s.channelsCache[serverId] ? { channelsCache: { ...s.channelsCache, [serverId]: apply(s.channelsCache[serverId]!) } } : {}),
  }));
}

// ---------------------------------------------------------------------------
// Layout

export function setServerLayout(serverId: string, nodes: LayoutNode[]): void {
  useServerStore.setState((s) => ({ serverLayouts: { ...s.serverLayouts, [serverId]: nodes } }));
}

/**
 * A layout change forgets the collapsed state of the sections it removed.
 * Only sections that left a layout are dropped: layouts that are merely not
 * loaded (another server's, after a catch-up) keep theirs.
 */
export function pruneRemovedSections(prev: Record<string, LayoutNode[]>, next: Record<string, LayoutNode[]>): void {
  const gone = new Set<string>();
  for (const [serverId, nodes] of Object.entries(next)) {
    const before = prev[serverId];
    if (!before || before === nodes) continue;
    const kept = new Set(sectionIds(nodes));
    for (const id of sectionIds(before)) if (!kept.has(id)) gone.add(id);
  }
  if (!gone.size) return;
  const settings = useSettingsStore.getState();
  const collapsed = Object.keys(settings.collapsedSections);
  if (collapsed.some((id) => gone.has(id))) settings.pruneCollapsedSections(collapsed.filter((id) => !gone.has(id)));
}

/** Applies a layout at once and saves it; on failure the previous one comes back and the error shows. */
export async function saveServerLayout(serverId: string, nodes: LayoutNode[]): Promise<boolean> {
  const previous = store().serverLayouts[serverId];
  setServerLayout(serverId, nodes);
  try {
    await api.updateServerLayout(serverId, nodes);
    return true;
  } catch (err) {
    log.warn('layout save failed:', err);
    if (store().serverLayouts[serverId] === nodes) {
      useServerStore.setState((s) => {
        const serverLayouts = { ...s.serverLayouts };
        if (previous) serverLayouts[serverId] = previous;
        else delete serverLayouts[serverId];
        return { serverLayouts };
      });
    }
    useServerErrorStore.getState().show(err);
    return false;
  }
}

/** Edits the layout as the list shows it (every channel placed) and saves the result. */
export function editLayout(serverId: string, edit: (nodes: LayoutNode[]) => LayoutNode[]): Promise<boolean> {
  const nodes = normaliseLayout(store().serverLayouts[serverId], channelsOf(serverId) ?? []);
  return saveServerLayout(serverId, edit(nodes));
}


// ---------------------------------------------------------------------------
// Members

const pageLoads = new Map<string, Promise<void>>();

/** Requests the next member page of a server (one request per server at a time). */
export function loadMoreMembers(serverId: string): Promise<void> {
  const running = pageLoads.get(serverId);
  if (running) return running;
  const page = store().memberPages[serverId];
  if (!page || page.next === null) return Promise.resolve();
  const offset = page.next;
  const run = (async () => {
    const answer = await api.getMembersPage(serverId, offset);
    const got = arr(isRec(answer) ? answer.members : []).filter(isRec).map(memberFrom).filter((m): m is Member => !!m);
    const groups = arr(isRec(answer) ? answer.groups : []).filter(isRec).map((g) => ({ id: String(g.id), count: num(g.count) }));
    useProfileStore.getState().setProfiles(got);
    useServerStore.setState((s) => {
      const held = s.membersCache[serverId] ?? [];
      const incoming = new Map(got.map((m) => [m.userId, m]));
      const merged = [...held.map((m) => incoming.get(m.userId) ?? m), ...got.filter((m) => !held.some((h) => h.userId === m.userId))];
      const total = (groups.length ? groups : page.groups).reduce((a, g) => a + g.count, 0);
      const next: MemberPage = {
        groups: groups.length ? groups : page.groups,
        listed: merged.length,
        next: got.length < MEMBER_PAGE || merged.length >= total ? null : offset + got.length,
      };
      return {
        membersCache: { ...s.membersCache, [serverId]: merged },
        memberPages: { ...s.memberPages, [serverId]: next },
        ...(s.activeServerId === serverId ? { members: merged } : {}),
      };
    });
  })().finally(() => pageLoads.delete(serverId));
  pageLoads.set(serverId, run);
  return run;
}

export const ID_BATCH_MS = 50;
const askedIds = new Map<string, Set<string>>();
const waitingIds = new Map<string, Set<string>>();
let idTimer: ReturnType<typeof setTimeout> | null = null;

/** ensureMembers: unknown people seen in a server are fetched by id, 100 at a time, each once. */
export function ensureMembers(serverId: string, userIds: Iterable<string>): void {
  const asked = askedIds.get(serverId) ?? new Set<string>();
  askedIds.set(serverId, asked);
  const waiting = waitingIds.get(serverId) ?? new Set<string>();
  for (const id of userIds) if (!asked.has(id)) (asked.add(id), waiting.add(id));
  if (!waiting.size) return;
  waitingIds.set(serverId, waiting);
  if (idTimer === null) idTimer = setTimeout(flushIds, ID_BATCH_MS);
}

function flushIds(): void {
  idTimer = null;
  const batches = [...waitingIds.entries()];
  waitingIds.clear();
  for (const [serverId, ids] of batches) {
    const list = [...ids];
    for (let i = 0; i < list.length; i += MEMBER_PAGE) {
      const chunk = list.slice(i, i + MEMBER_PAGE);
      void quietly('members by id', async () => {
        const got = arr(await api.getMembersById(serverId, chunk)).filter(isRec).map(memberFrom).filter((m): m is Member => !!m);
        if (!got.length) return;
        useProfileStore.getState().setProfiles(got);
        useServerStore.setState((s) => {
          const held = s.membersCache[serverId];
          if (!held) return {};
          const merged = [...held.filter((m) => !got.some((g) => g.userId === m.userId)), ...got];
          return { membersCache: { ...s.membersCache, [serverId]: merged }, ...(s.activeServerId === serverId ? { members: merged } : {}) };
        });
      });
    }
  }
}

export function resetMemberLookups(): void {
  askedIds.clear();
  waitingIds.clear();
  if (idTimer !== null) clearTimeout(idTimer);
  idTimer = null;
  pageLoads.clear();
}

/** removeMember: drops a member from the server's lists. */
export function removeMember(serverId: string, userId: string): void {
  useServerStore.setState((s) => ({
    ...(s.activeServerId === serverId ? { members: s.members.filter((m) => m.userId !== userId) } : {}),
    ...(s.membersCache[serverId] ? { membersCache: { ...s.membersCache, [serverId]: s.membersCache[serverId]!.filter((m) => m.userId !== userId) } } : {}),
  }));
}

export async function kickMember(serverId: string, userId: string): Promise<boolean> {
  try {
    await api.kickMember(serverId, userId);
  } catch (err) {
    moderationLog.warn('kick failed:', err);
    useServerErrorStore.getState().show(err);
    return false;
  }
  removeMember(serverId, userId);
  return true;
}

export async function banMember(serverId: string, userId: string): Promise<boolean> {
  try {
    await api.banMember(serverId, userId, null);
  } catch (err) {
    moderationLog.warn('ban failed:', err);
    useServerErrorStore.getState().show(err);
    return false;
  }
  removeMember(serverId, userId);
  return true;
}

// ---------------------------------------------------------------------------
// Roles

function putRoles(serverId: string, roles: Role[]): void {
  useServerStore.setState((s) => ({ rolesByServer: { ...s.rolesByServer, [serverId]: byPosition(roles) } }));
}

export const NEW_ROLE_COLOUR = '#86c5e8';
export const ROLE_FALLBACK_COLOUR = '#9f9fa9';

export async function createRole(serverId: string, name: string): Promise<Role> {
  const answer = await api.createRole(serverId, { name, color: NEW_ROLE_COLOUR, permissions: 0, admin: false, hoisted: false });
  const role = roleFrom(answer as Rec);
  putRoles(serverId, [...(store().rolesByServer[serverId] ?? []).filter((r) => r.id !== role.id), role]);
  return role;
}

export type RoleChanges = Partial<Pick<Role, 'name' | 'color' | 'permissions' | 'isAdministrator' | 'isHoisted'>>;

/** Applies a role change at once; a failed update restores the previous values. */
export async function updateRole(serverId: string, roleId: string, changes: RoleChanges): Promise<boolean> {
  const before = store().rolesByServer[serverId] ?? [];
  const old = before.find((r) => r.id === roleId);
  if (!old) return false;
  putRoles(serverId, before.map((r) => (r.id === roleId ? { ...r, ...changes } : r)));
  const body: Rec = {};
  if (changes.name !== undefined) body.name = changes.name;
  if (changes.color !== undefined) body.color = changes.color;
  if (changes.permissions !== undefined) body.permissions = changes.permissions;
  if (changes.isAdministrator !== undefined) body.admin = changes.isAdministrator;
  if (changes.isHoisted !== undefined) body.hoisted = changes.isHoisted;
  try {
    await api.updateRole(serverId, roleId, body);
    return true;
  } catch (err) {
    log.warn('role update failed:', err);
    const now = store().rolesByServer[serverId] ?? [];
    putRoles(serverId, now.map((r) => (r.id === roleId ? { ...r, ...Object.fromEntries(Object.keys(changes).map((k) => [k, old[k as keyof Role]])) } : r)));
    useServerErrorStore.getState().show(err);
    return false;
  }
}

export async function deleteRole(serverId: string, roleId: string): Promise<void> {
  await api.deleteRole(serverId, roleId);
  putRoles(serverId, (store().rolesByServer[serverId] ?? []).filter((r) => r.id !== roleId));
  const strip = (m: Member) => (m.roleIds.includes(roleId) ? { ...m, roleIds: m.roleIds.filter((x) => x !== roleId) } : m);
  useServerStore.setState((s) => ({
    ...(s.membersCache[serverId] ? { membersCache: { ...s.membersCache, [serverId]: s.membersCache[serverId]!.map(strip) } } : {}),
    ...(s.activeServerId === serverId ? { members: s.members.map(strip) } : {}),
  }));
}

/** The positions of a new role order (first is highest): counting down from the number of roles. */
export function roleOrdering(ids: readonly string[], total: number): { id: string; position: number }[] {
  return ids.map((id, i) => ({ id, position: total - i }));
}

/** Sends a new order of the editable roles; a failure restores the previous order. */
export async function reorderRoles(serverId: string, orderedIds: string[]): Promise<boolean> {
  const before = store().rolesByServer[serverId] ?? [];
  const ordering = roleOrdering(orderedIds, before.length);
  const pos = new Map(ordering.map((o) => [o.id, o.position]));
  putRoles(serverId, before.map((r) => (pos.has(r.id) ? { ...r, position: pos.get(r.id)! } : r)));
  try {
    const answer = await api.reorderRoles(serverId, ordering);
    if (Array.isArray(answer) && answer.length) putRoles(serverId, answer.filter(isRec).map(roleFrom));
    return true;
  } catch (err) {
    log.warn('role reorder failed:', err);
    putRoles(serverId, before);
    useServerErrorStore.getState().show(err);
    return false;
  }
}

export async function setMemberRoles(serverId: string, userId: string, roleIds: string[]): Promise<void> {
  await api.setMemberRoles(serverId, userId, roleIds);
  const set = (m: Member) => (m.userId === userId ? { ...m, roleIds: [...roleIds] } : m);
  useServerStore.setState((s) => ({
    ...(s.membersCache[serverId] ? { membersCache: { ...s.membersCache, [serverId]: s.membersCache[serverId]!.map(set) } } : {}),
    ...(s.activeServerId === serverId ? { members: s.members.map(set) } : {}),
  }));
}

// ---------------------------------------------------------------------------
// Servers

function serverFrom(r: Rec): Server | null {
  const id = str(r.id);
  if (!id) return null;
  const out: Server = { id, name: String(r.name ?? ''), iconUrl: str(r.iconUrl), ownerId: String(r.ownerId ?? '') };
  if (typeof r.inviteCode === 'string') out.inviteCode = r.inviteCode;
  if ('unread' in r) out.unread = r.unread;
  return out;
}

/** landServer: follows the server's live events, adds it, opens it and refreshes the custom emoji. */
export async function landServer(answer: unknown, open: (serverId: string) => void): Promise<Server | null> {
  const server = serverFrom(isRec(answer) ? (isRec(answer.server) ? answer.server : answer) : {});
  if (!server) return null;
  if (connectionState() !== 'Connected') hubLog.warn('chat hub never connected, no live events until reconnect:', server.id);
  await followServer(server.id);
  useServerStore.setState((s) => ({ servers: s.servers.some((x) => x.id === server.id) ? s.servers.map((x) => (x.id === server.id ? { ...x, ...server } : x)) : [...s.servers, server] }));
  open(server.id);
  void quietly('emoji', fetchAvailableEmojis);
  return server;
}

/** fetchAvailableEmojis: the custom emoji the user may use, across their servers. */
export async function fetchAvailableEmojis(): Promise<void> {
  const emojis = await api.getAvailableEmojis();
  useServerStore.setState({ availableEmojis: Array.isArray(emojis) ? emojis : [] });
}

export async function createServer(name: string): Promise<Rec> {
  const answer = await api.createServer(name.trim());
  return isRec(answer) ? answer : {};
}

export async function joinServer(code: string): Promise<Rec> {
  const answer = await api.joinServer(code);
  return isRec(answer) ? answer : {};
}

export async function renameServer(serverId: string, name: string): Promise<void> {
  const trimmed = name.trim();
  const server = store().servers.find((s) => s.id === serverId);
  if (!trimmed || !server || trimmed === server.name) return;
  await api.updateServer(serverId, trimmed, server.iconUrl);
  useServerStore.setState((s) => ({ servers: s.servers.map((x) => (x.id === serverId ? { ...x, name: trimmed } : x)) }));
}

export async function transferServerOwnership(serverId: string, newOwnerId: string): Promise<void> {
  await api.transferServerOwnership(serverId, newOwnerId);
  useServerStore.setState((s) => ({ servers: s.servers.map((x) => (x.id === serverId ? { ...x, ownerId: newOwnerId } : x)) }));
}

/** removeServer: deletes (owner) or leaves, then drops the server and goes Home. */
export async function removeServer(serverId: string, goHome: () => void): Promise<void> {
  const server = store().servers.find((s) => s.id === serverId);
  if (!server) return;
  if (server.ownerId === selfId()) await api.deleteServer(serverId);
  else await api.leaveServer(serverId);
  dropServer(serverId);
  goHome();
}

export function dropServer(serverId: string): void {
  useServerStore.setState((s) => {
    const channelServerMap: Record<string, string> = {};
    for (const [ch, sid] of Object.entries(s.channelServerMap)) if (sid !== serverId) channelServerMap[ch] = sid;
    const drop = <V>(o: Record<string, V>) => {
      const out = { ...o };
      delete out[serverId];
      return out;
    };
    return {
      servers: s.servers.filter((x) => x.id !== serverId),
      channelServerMap,
      channelsCache: drop(s.channelsCache),
      membersCache: drop(s.membersCache),
      memberPages: drop(s.memberPages),
      rolesByServer: drop(s.rolesByServer),
      serverLayouts: drop(s.serverLayouts),
    };
  });
}

