// The signed-in page's one big load (the bootstrap), its lighter server-only
// form, and the catch-up after the realtime line comes back: nothing missed,
// a gap in some groups, or a long absence that needs everything again.
import { getBootstrap, getBootstrapServers, getChannels, getMemberPresence, getMembersPage, getServerLayout } from '../api/endpoints';
import { mediaUrl } from '../api/lookups';
import { createLogger } from '../log/logger';
import { boundInbox, useNotificationStore, useSocialStore, type BlockedEntry } from '../stores/accountStores';
import { useMessageStore } from '../stores/messageStore';
import { useProfileStore } from '../stores/profileStore';
import { useServerStore, type MemberPage } from '../stores/serverStore';
import { useSettingsStore } from '../stores/settingsStore';
import { readKey } from '../stores/storage';
import { onAccountReset } from '../stores/signOut';
import { normalisePresence, parseActivity, ChannelType, type Channel, type DmConversation, type LayoutNode, type Member, type Profile, type Server } from '../stores/types';
import { useVoiceRosterStore, type RosterPeer } from '../stores/voiceRosterStore';
import { channelCreatedAt, channelRemovedAt, clearRemovedMark, isChannelRemoved, markChannelRemoved, tick } from '../hub/events/channelMarks';

const log = createLogger('Bootstrap', { persistFrom: 'warn', remoteFrom: 'info' });

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const rec = (v: unknown): Rec => (isRec(v) ? v : {});
const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// ---------------------------------------------------------------------------
// Hooks into the domains that own the screens' loads

export interface CatchUpHooks {
  /** Reloads the open channel's messages. */
  healOpenChannel: () => Promise<unknown> | void;
  /** Opens a server again (its channels, members and last channel). */
  openServer: (serverId: string) => Promise<unknown> | void;
  /** Whether the user is looking at the open channel. */
  lookingAtOpenChannel: () => boolean;
  markOpenChannelRead: () => Promise<unknown> | void;
  /** Reloads the direct conversations and their unread counts. */
  reloadDms: () => Promise<unknown> | void;
  goHome: () => void;
  /** The user's voice seat while connecting or connected, if any. */
  ownVoiceSeat: () => { channelId: string; peer: RosterPeer } | null;
}

const hooks: CatchUpHooks = {
  healOpenChannel: () => undefined,
  openServer: (id) => Promise.all([reloadChannels(id), loadFirstMemberPage(id)]),
  lookingAtOpenChannel: () => false,
  markOpenChannelRead: () => undefined,
  reloadDms: () => undefined,
  goHome: () => useServerStore.setState({ activeServerId: null, activeChannelId: null }),
  ownVoiceSeat: () => null,
};

export function configureCatchUp(h: Partial<CatchUpHooks>): void {
  Object.assign(hooks, h);
}

// ---------------------------------------------------------------------------
// Conversions

export function profileFrom(p: Rec, prefix = ''): Profile | null {
  const key = (k: string) => (prefix ? `${prefix}${k[0]!.toUpperCase()}${k.slice(1)}` : k);
  const userId = str(p[key('userId')]) ?? str(p[`${prefix}Id`]);
  if (!userId) return null;
  const out: Profile = {
    userId,
    nickname: str(p[key('nickname')]),
    // the user's image version: a reload of the bootstrap fetches no image again
    avatarUrl: mediaUrl(str(p[key('avatarUrl')]), userId),
    bannerUrl: mediaUrl(str(p[key('bannerUrl')]), userId),
    bannerColor: str(p[key('bannerColor')]),
    avatarColor: str(p[key('avatarColor')]),
    status: str(p[key('status')]),
    flags: num(p[key('flags')]),
    activity: parseActivity(p[key('activity')]),
  };
  if (key('presence') in p) out.presence = normalisePresence(p[key('presence')]);
  return out;
}

export function conversationFrom(c: Rec): DmConversation | null {
  const channelId = str(c.channelId);
  if (!channelId) return null;
  const group = c.kind === 'group' || Array.isArray(c.members);
  const out: DmConversation = { channelId, lastMessageAt: str(c.lastMessageAt), kind: group ? 'group' : 'pair' };
  if (group) {
    out.memberIds = arr(c.members).map((m) => str(rec(m).userId)).filter((x): x is string => !!x);
    out.name = str(c.name);
  } else {
    const other = str(c.otherUserId);
    if (other) out.otherUserId = other;
  }
  return out;
}

function peersFrom(v: unknown): Record<string, RosterPeer[]> {
  const out: Record<string, RosterPeer[]> = {};
  for (const [channelId, list] of Object.entries(rec(v))) {
    out[channelId] = arr(list).filter(isRec).map((p) => ({
      userId: String(p.userId ?? ''),
      displayName: String(p.displayName ?? ''),
      isStreaming: p.isStreaming === true,
      isCameraOn: p.isCameraOn === true,
      avatarUrl: str(p.avatarUrl),
    }));
  }
  return out;
}

function numberMap(v: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [k, n] of Object.entries(rec(v))) if (typeof n === 'number' && Number.isFinite(n)) out[k] = n;
  return out;
}

function stringMap(v: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, s] of Object.entries(rec(v))) if (typeof s === 'string') out[k] = s;
  return out;
}

// ---------------------------------------------------------------------------
// Channel reconciliation

/** The channels the page holds for a server: the map, the cache and (active server) the list. */
function heldChannelIds(serverId: string): Set<string> {
  const s = useServerStore.getState();
  const ids = new Set<string>();
  for (const [ch, sid] of Object.entries(s.channelServerMap)) if (sid === serverId) ids.add(ch);
  for (const c of s.channelsCache[serverId] ?? []) ids.add(c.id);
  if (s.activeServerId === serverId) for (const c of s.channels) ids.add(c.id);
  return ids;
}

/** Removes a channel everywhere (as a "channel.gone" does) and marks it removed. */
export function removeChannel(channelId: string, serverId: string | null = null, at = tick()): void {
  markChannelRemoved(channelId, at);
  useServerStore.setState((s) => {
    const sid = serverId ?? s.channelServerMap[channelId] ?? null;
    const unreadCounts = { ...s.unreadCounts };
    const mentionCounts = { ...s.mentionCounts };
    delete unreadCounts[channelId];
    delete mentionCounts[channelId];
    const channelServerMap = { ...s.channelServerMap };
    delete channelServerMap[channelId];
    const out: Partial<typeof s> = {
      unreadCounts,
      mentionCounts,
      channelServerMap,
      channels: s.channels.filter((c) => c.id !== channelId),
    };
    if (sid) {
      if (s.channelsCache[sid]) out.channelsCache = { ...s.channelsCache, [sid]: s.channelsCache[sid]!.filter((c) => c.id !== channelId) };
      if (s.serverLayouts[sid]) out.serverLayouts = { ...s.serverLayouts, [sid]: withoutChannel(s.serverLayouts[sid]!, channelId) };
    }
    return out;
  });
}

export function withoutChannel(nodes: LayoutNode[], channelId: string): LayoutNode[] {
  return nodes
    .filter((n) => !(n.type === 'channel' && n.id === channelId))
    .map((n) => (n.type === 'section' ? { ...n, children: withoutChannel(n.children, channelId) } : n));
}

/**
 * The answer's channel map after taking into account what the page learnt
 * while the request was under way (`sentAt`): held channels the answer no
 * longer lists go, unless their creation was learnt since; channels removed
 * since stay removed.
 */
export function reconcileChannels(map: Record<string, string>, serverIds: Iterable<string>, sentAt: number): Record<string, string> {
  for (const serverId of serverIds) {
    for (const id of heldChannelIds(serverId)) {
      if (map[id] === serverId) continue;
      const createdAt = channelCreatedAt(id);
      if (createdAt !== undefined && createdAt > sentAt) continue;
      removeChannel(id, serverId);
    }
  }
  for (const id of Object.keys(map)) {
    const at = channelRemovedAt(id);
    if (at !== undefined && at < sentAt) clearRemovedMark(id);
  }
  const out: Record<string, string> = {};
  for (const [id, sid] of Object.entries(map)) if (!isChannelRemoved(id)) out[id] = sid;
  return out;
}

// ---------------------------------------------------------------------------
// Voice roster with the own seat

function withOwnSeat(peers: Record<string, RosterPeer[]>): Record<string, RosterPeer[]> {
  const seat = hooks.ownVoiceSeat();
  if (!seat) return peers;
  const out: Record<string, RosterPeer[]> = {};
  for (const [ch, list] of Object.entries(peers)) {
    const rest = list.filter((p) => p.userId !== seat.peer.userId);
    if (ch !== seat.channelId && rest.length) out[ch] = rest;
  }
  const own = (peers[seat.channelId] ?? []).find((p) => p.userId === seat.peer.userId) ?? seat.peer;
  out[seat.channelId] = [...(peers[seat.channelId] ?? []).filter((p) => p.userId !== seat.peer.userId), own];
  return out;
}

// ---------------------------------------------------------------------------
// Bootstrap

let pending: Promise<unknown> = Promise.resolve();
let generation = 0;
let firstApplied = false;

/** Resolves once the latest bootstrap has settled (either way). */
export async function pendingBootstrap(): Promise<void> {
  for (;;) {
    const g = generation;
    await pending.catch(() => undefined);
    if (g === generation) return;
  }
}

export const firstBootstrapApplied = (): boolean => firstApplied;

export function fetchBootstrap(silent = false): Promise<void> {
  if (!silent) useServerStore.setState({ bootstrapLoading: true });
  const sentAt = tick();
  const run = getBootstrap().then((b) => applyBootstrap(b, silent, sentAt));
  pending = run;
  generation++;
  return run;
}

export function applyBootstrap(b: Rec, silent: boolean, sentAt: number): void {
  const servers = arr(b.servers).filter(isRec).filter((s) => typeof s.id === 'string') as unknown as Server[];
  const conversations = arr(b.dmConversations).filter(isRec);
  const friends = arr(b.friends).filter(isRec);
  const notifications = arr(b.notifications).filter(isRec);
  const emojis = arr(b.availableEmojis);
  log.info(`hydrated${silent ? ' (silent)' : ''}: ${servers.length} servers, ${conversations.length} DMs, ${friends.length} friends, ${notifications.length} inbox, ${emojis.length} emojis`);

  // unread counts
  const unreadCounts = { ...useServerStore.getState().unreadCounts };
  for (const [id, n] of Object.entries(numberMap(b.unreadCounts))) if (n > 0) unreadCounts[id] = n;
  for (const [id, n] of Object.entries(numberMap(b.dmUnread))) {
    if (n > 0) unreadCounts[id] = n;
    else delete unreadCounts[id];
  }

  // voice roster
  useVoiceRosterStore.setState({
    voiceChannelPeers: withOwnSeat(peersFrom(b.voiceParticipants)),
    voiceChannelInvites: Object.fromEntries(Object.entries(rec(b.voiceInvitations)).map(([k, v]) => [k, arr(v)])),
    voiceChannelActiveSince: numberMap(b.voiceChannelActiveSince),
  });

  // profiles
  const profiles: Profile[] = [];
  const add = (p: Profile | null) => p && profiles.push(p);
  for (const f of friends) add(profileFrom(f));
  for (const c of conversations) {
    add(profileFrom(c, 'other'));
    for (const m of arr(c.members).filter(isRec)) add(profileFrom(m));
  }
  const incoming = arr(b.pendingRequests).filter(isRec);
  const outgoing = arr(b.sentRequests).filter(isRec);
  for (const r of incoming) add(profileFrom(r, 'requester'));
  for (const r of outgoing) add(profileFrom(r, 'addressee'));
  const ps = useProfileStore.getState();
  ps.setProfiles(profiles);
  if (typeof b.selfStatus === 'string' || b.selfStatus === null) ps.setSelfStatus(b.selfStatus);

  // social
  useSocialStore.setState({
    friends: friends.map((f) => ({ userId: String(f.userId) })),
    pendingRequests: incoming.map((r) => ({ requesterId: String(r.requesterId), createdAt: String(r.createdAt ?? '') })),
    sentRequests: outgoing.map((r) => ({ addresseeId: String(r.addresseeId), createdAt: String(r.createdAt ?? '') })),
  });
  useSocialStore.getState().setBlocked(
    arr(b.blockedUsers).filter(isRec).map((u): BlockedEntry => ({
      userId: String(u.userId),
      nickname: str(u.nickname),
      avatarUrl: str(u.avatarUrl),
      avatarColor: str(u.avatarColor),
      createdAt: String(u.createdAt ?? ''),
    })),
  );

  // servers
  const listed = new Set(servers.map((s) => s.id));
  const reconciled = reconcileChannels(stringMap(b.channelServerMap), listed, sentAt);
  const held = useServerStore.getState().channelServerMap;
  const channelServerMap: Record<string, string> = {};
  for (const [ch, sid] of Object.entries(held)) if (listed.has(sid)) channelServerMap[ch] = sid;
  Object.assign(channelServerMap, reconciled);
  const layouts: Record<string, LayoutNode[]> = {};
  for (const [sid, nodes] of Object.entries(rec(b.serverLayouts))) if (Array.isArray(nodes)) layouts[sid] = nodes as LayoutNode[];
  useServerStore.setState({
    servers,
    unreadCounts,
    channelServerMap,
    serverLayouts: layouts,
    dmConversations: conversations.map(conversationFrom).filter((c): c is DmConversation => !!c),
    availableEmojis: emojis,
    ...(silent ? {} : { bootstrapLoading: false }),
  });
  firstApplied = true;

  // inbox, collapsed sections
  useNotificationStore.setState({ notifications: boundInbox(notifications as { id: string }[]) });
  const sections: string[] = [];
  const walk = (nodes: LayoutNode[]) => {
    for (const n of nodes) {
      if (n.type !== 'section') continue;
      sections.push(n.id);
      walk(n.children ?? []);
    }
  };
  for (const nodes of Object.values(layouts)) walk(nodes);
  useSettingsStore.getState().pruneCollapsedSections(sections);

  const active = useServerStore.getState().activeServerId;
  if (active && !listed.has(active)) hooks.goHome();
}

export async function fetchServers(): Promise<void> {
  const sentAt = tick();
  const b = await getBootstrapServers();
  const servers = arr(b.servers).filter(isRec).filter((s) => typeof s.id === 'string') as unknown as Server[];
  const reconciled = reconcileChannels(stringMap(b.channelServerMap), servers.map((s) => s.id), sentAt);
  const counts = numberMap(b.unreadCounts);
  useServerStore.setState((s) => {
    const unreadCounts = { ...s.unreadCounts };
    for (const id of Object.keys(reconciled)) {
      const n = counts[id] ?? 0;
      if (n > 0) unreadCounts[id] = n;
      else delete unreadCounts[id];
    }
    return { servers, unreadCounts, channelServerMap: { ...s.channelServerMap, ...reconciled } };
  });
  useVoiceRosterStore.setState((v) => ({
    voiceChannelPeers: withOwnSeat(peersFrom(b.voiceParticipants)),
    voiceChannelInvites: Object.fromEntries(Object.entries(rec(b.voiceInvitations)).map(([k, x]) => [k, arr(x)])),
    voiceChannelActiveSince: { ...v.voiceChannelActiveSince, ...numberMap(b.voiceChannelActiveSince) },
  }));
}

// ---------------------------------------------------------------------------
// Per-server reloads

/** A channel of a server's channel list, or null without an id. */
export function channelFrom(c: Rec, serverId: string): Channel | null {
  const id = str(c.id);
  if (!id) return null;
  const out: Channel = { id, serverId, name: String(c.name ?? ''), type: c.type === 1 ? ChannelType.Voice : ChannelType.Text, roles: arr(c.roles).map(String) };
  if (c.access === 'locked' || c.access === 'hidden') out.access = c.access;
  return out;
}

/** Reloads a server's channels (reconciled with what was learnt meanwhile). */
export async function reloadChannels(serverId: string): Promise<void> {
  const sentAt = tick();
  const list = (await getChannels(serverId)).map((c) => channelFrom(c, serverId)).filter((c): c is Channel => !!c);
  const map: Record<string, string> = {};
  for (const c of list) map[c.id] = serverId;
  const kept = reconcileChannels(map, [serverId], sentAt);
  useServerStore.setState((s) => {
    const extra = (s.channelsCache[serverId] ?? []).filter((c) => !kept[c.id] && (channelCreatedAt(c.id) ?? -1) > sentAt);
    const channels = [...list.filter((c) => kept[c.id]), ...extra];
    return {
      channelsCache: { ...s.channelsCache, [serverId]: channels },
      channelServerMap: { ...s.channelServerMap, ...kept },
      ...(s.activeServerId === serverId ? { channels } : {}),
    };
  });
}

function memberFrom(m: Rec): Member | null {
  const p = profileFrom(m);
  if (!p) return null;
  const out: Member = { ...p, presence: normalisePresence(m.presence), roleIds: arr(m.roleIds).map(String) };
  if (typeof m.joinedAt === 'string') out.joinedAt = m.joinedAt;
  return out;
}

export async function loadFirstMemberPage(serverId: string): Promise<void> {
  const page = rec(await getMembersPage(serverId, 0));
  const members = arr(page.members).filter(isRec).map(memberFrom).filter((m): m is Member => !!m);
  const groups = arr(page.groups).filter(isRec).map((g) => ({ id: String(g.id), count: num(g.count) }));
  const total = groups.reduce((a, g) => a + g.count, 0);
  const paging: MemberPage = { groups, listed: members.length, next: members.length < total ? members.length : null };
  useProfileStore.getState().setProfiles(members);
  useServerStore.setState((s) => ({
    membersCache: { ...s.membersCache, [serverId]: members },
    memberPages: { ...s.memberPages, [serverId]: paging },
    ...(s.activeServerId === serverId ? { members } : {}),
  }));
}

const quietly = async (f: () => unknown): Promise<void> => {
  try {
    await f();
  } catch (err) {
    log.debug('catch-up step failed:', err);
  }
};

// ---------------------------------------------------------------------------
// Re-hydration and gap catch-up

export async function rehydrate(reason: string): Promise<void> {
  try {
    await fetchBootstrap(!useServerStore.getState().bootstrapLoading);
  } catch (err) {
    log.warn(`bootstrap re-hydration failed (${reason}):`, err);
    return;
  }
  useServerStore.setState({ channelsCache: {}, membersCache: {}, memberPages: {} });
  const open = useServerStore.getState().activeChannelId;
  useMessageStore.setState((m) => {
    const messageCache: typeof m.messageCache = {};
    for (const [ch, list] of Object.entries(m.messageCache)) {
      if (ch === open) messageCache[ch] = list;
      else {
        const asides = list.filter((x) => x.aside);
        if (asides.length) messageCache[ch] = asides;
      }
    }
    const keep = <V>(o: Record<string, V>) => (open && open in o ? { [open]: o[open]! } : {});
    return { messageCache, messageHasMore: keep(m.messageHasMore), messageHasNewer: {}, messageValidatedAt: keep(m.messageValidatedAt) };
  });
  const s = useServerStore.getState();
  const work: Promise<void>[] = [];
  if (s.activeServerId && !s.activeChannelId && s.serverSection === 'channels') {
    work.push(quietly(() => hooks.openServer(s.activeServerId!)));
  } else if (s.activeServerId) {
    work.push(quietly(() => reloadChannels(s.activeServerId!)), quietly(() => loadFirstMemberPage(s.activeServerId!)));
  }
  work.push(quietly(() => hooks.healOpenChannel()));
  await Promise.all(work);
  if (hooks.lookingAtOpenChannel()) await quietly(() => hooks.markOpenChannelRead());
}

async function catchUpPresence(serverId: string): Promise<void> {
  const s = useServerStore.getState();
  if (!s.membersCache[serverId]) {
    await quietly(() => loadFirstMemberPage(serverId));
    return;
  }
  let answer: Rec;
  try {
    answer = rec(await getMemberPresence(serverId));
  } catch {
    return;
  }
  const held = s.membersCache[serverId] ?? [];
  const heldIds = new Set(held.map((m) => m.userId));
  const morePages = s.memberPages[serverId]?.next != null;
  if (morePages || Object.keys(answer).every((id) => heldIds.has(id))) {
    useProfileStore.getState().applyPresence(
      held.map((m) => {
        const e = answer[m.userId];
        return isRec(e) ? { userId: m.userId, presence: normalisePresence(e.presence), activity: parseActivity(e.activity) } : { userId: m.userId, presence: 'offline' as const, activity: null };
      }),
    );
  } else {
    await quietly(() => loadFirstMemberPage(serverId));
  }
}

export async function gapCatchUp(): Promise<void> {
  await quietly(() => hooks.healOpenChannel());
  const active = useServerStore.getState().activeServerId;
  if (active) await catchUpPresence(active);
  await quietly(fetchServers);
  if (hooks.lookingAtOpenChannel()) await quietly(() => hooks.markOpenChannelRead());
  useServerStore.setState((s) => ({
    channelsCache: active && s.channelsCache[active] ? { [active]: s.channelsCache[active]! } : {},
    serverLayouts: active && s.serverLayouts[active] ? { [active]: s.serverLayouts[active]! } : {},
  }));
  if (active) {
    await Promise.all([
      quietly(() => reloadChannels(active)),
      quietly(async () => {
        const l = await getServerLayout(active);
        const nodes = Array.isArray(l) ? (l as LayoutNode[]) : [];
        useServerStore.setState((s) => ({ serverLayouts: { ...s.serverLayouts, [active]: nodes } }));
      }),
    ]);
  } else {
    await quietly(() => hooks.reloadDms());
  }
}

/** A gap while connected: reload what the group held (the hub client has already restarted the view's validation). */
export function onGap(): void {
  log.warn("a group's numbers skipped one; loading what it held");
  gapCatchUp().catch((err) => log.warn('catching up after a gap failed', err));
}

/** Sign-out: the next account starts without a bootstrap. */
export function resetBootstrap(): void {
  pending = Promise.resolve();
  generation++;
  firstApplied = false;
}
onAccountReset(resetBootstrap);

export const resetBootstrapForTests = resetBootstrap;

/** The user id of the session (for own-seat and own-message checks). */
export const selfId = (): string | null => readKey('userId');
