// What the Home side does with the service: direct conversations (loading,
// opening, starting, adopting, closing, renaming, leaving), friends and
// requests, blocking, and the inbox's reads, dismissals and clearing. Local
// state changes first where the screens need it; hub events bring the same
// changes to the user's other pages.
import * as api from '../api/endpoints';
import { AppError } from '../api/errors';
import { conversationFrom, profileFrom } from '../bootstrap/bootstrap';
import { catalog } from '../i18n/locale';
import { markRead as hubMarkRead } from '../hub/lobby';
import { createLogger } from '../log/logger';
import { syncAddress } from '../nav/navHistory';
import { boundInbox, useNotificationStore, useSocialStore, type BlockedEntry } from '../stores/accountStores';
import { openChannelPage, useMessageStore } from '../stores/messageStore';
import { useProfileStore } from '../stores/profileStore';
import { useServerStore } from '../stores/serverStore';
import type { DmConversation, Profile } from '../stores/types';
import { inboxEntry, sortConversations } from './model';

const log = createLogger('Social');
const chatLog = createLogger('Chat');

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

const server = () => useServerStore.getState();

async function orEmpty<T>(f: () => Promise<T>, empty: T): Promise<T> {
  try {
    return await f();
  } catch (err) {
    log.debug('load failed, counted as empty:', err);
    return empty;
  }
}

// ---------------------------------------------------------------------------
// Conversations

/** The people a conversation record names, stored as profiles. */
function storePeople(records: Rec[]): void {
  const people: Profile[] = [];
  for (const c of records) {
    const other = profileFrom(c, 'other');
    if (other) people.push(other);
    for (const m of arr(c.members).filter(isRec)) {
      const p = profileFrom(m);
      if (p) people.push(p);
    }
  }
  if (people.length) useProfileStore.getState().setProfiles(people);
}

/** Conversations and their unread counts together; each failure counts as empty. */
export async function fetchDmConversations(): Promise<void> {
  const [list, unread] = await Promise.all([orEmpty(api.getDmConversations, []), orEmpty(api.getDmUnreadCounts, {})]);
  storePeople(list);
  const conversations = sortConversations(list.map(conversationFrom).filter((c): c is DmConversation => !!c));
  useServerStore.setState((s) => {
    const unreadCounts = { ...s.unreadCounts };
    for (const [id, n] of Object.entries(unread)) {
      if (n > 0) unreadCounts[id] = n;
      else delete unreadCounts[id];
    }
    return { dmConversations: conversations, unreadCounts };
  });
}

/** Replaces the conversation with the same channel, or puts it first. */
export function upsertDmConversation(c: DmConversation, record?: Rec): void {
  if (record) storePeople([record]);
  useServerStore.setState((s) =>
    s.dmConversations.some((x) => x.channelId === c.channelId)
      ? { dmConversations: s.dmConversations.map((x) => (x.channelId === c.channelId ? c : x)) }
      : { dmConversations: [c, ...s.dmConversations] },
  );
}

function leaveOpenChannel(): void {
  const open = server().activeChannelId;
  if (open) hubMarkRead(open).catch((err) => log.debug('read mark failed:', err));
  const m = useMessageStore.getState();
  m.setReplyingTo(null);
  m.closeThread();
}

function clearUnread(channelId: string): void {
  useServerStore.setState((s) => {
    if (!(channelId in s.unreadCounts)) return s;
    const unreadCounts = { ...s.unreadCounts };
    delete unreadCounts[channelId];
    return { unreadCounts };
  });
}

/** Opens a conversation: its mentions are read, its window shown from cache or loaded. */
export function openDm(channelId: string, recipientName: string, push = false): void {
  markChannelRead(channelId);
  const s = server();
  if (s.activeChannelId === channelId && !s.activeServerId && !s.pendingDm) {
    clearUnread(channelId);
    return;
  }
  leaveOpenChannel();
  useServerStore.setState({ activeServerId: null, activeChannelId: channelId, activeDmRecipient: recipientName, pendingDm: null, channels: [], members: [] });
  clearUnread(channelId);
  syncAddress(push);
  void openChannelPage(channelId, true).catch((err) => log.debug('conversation window failed:', err));
}

const pairWith = (userId: string): DmConversation | undefined =>
  server().dmConversations.find((c) => c.kind !== 'group' && c.otherUserId === userId);

/** A profile card opened: the conversation with that person, when there is one, gets its message window ready. */
export function primePairConversation(userId: string): void {
  const c = pairWith(userId);
  if (c) useMessageStore.getState().primeChannel(c.channelId);
}

const nameOf = (userId: string, given?: string | null): string =>
  useProfileStore.getState().profiles[userId]?.nickname || given || catalog().common.unknown;

/** Starts (or opens) the conversation with a person. */
export function startDm(userId: string, nickname?: string | null, avatarUrl?: string | null): void {
  const ps = useProfileStore.getState();
  const known = ps.profiles[userId];
  if (nickname || avatarUrl) {
    ps.setProfile({
      ...(known ?? { userId, bannerUrl: null, bannerColor: null, avatarColor: null, status: null, flags: 0, activity: null, nickname: null, avatarUrl: null }),
      nickname: nickname ?? known?.nickname ?? null,
      avatarUrl: avatarUrl ?? known?.avatarUrl ?? null,
    });
  }
  void api.getUserProfile(userId).then(
    (p) => {
      const profile = profileFrom(p);
      if (profile) useProfileStore.getState().setProfile(profile);
    },
    () => undefined,
  );
  const existing = pairWith(userId);
  if (existing) {
    openDm(existing.channelId, nameOf(userId, nickname), true);
    return;
  }
  leaveOpenChannel();
  useServerStore.setState({ activeServerId: null, activeChannelId: null, pendingDm: { userId }, activeDmRecipient: nameOf(userId, nickname), channels: [], members: [] });
  syncAddress(true);
  void api.openExistingDm(userId).then(
    (answer) => {
      const c = conversationFrom(answer);
      if (c && server().pendingDm?.userId === userId) adoptExistingDm(c, answer);
    },
    (err) => log.debug('no existing conversation:', err),
  );
}

/** A conversation the service already had for the pending person: added if missing, then opened. */
export function adoptExistingDm(c: DmConversation, record?: Rec): void {
  if (record) storePeople([record]);
  useServerStore.setState((s) => ({
    dmConversations: sortConversations(s.dmConversations.some((x) => x.channelId === c.channelId) ? s.dmConversations : [c, ...s.dmConversations]),
  }));
  openDm(c.channelId, c.otherUserId ? nameOf(c.otherUserId) : c.name ?? '');
}

/** A conversation just created by the first send from the pending view. */
export function activatePendingDm(c: DmConversation, record?: Rec): void {
  if (record) storePeople([record]);
  useServerStore.setState((s) => ({ dmConversations: [c, ...s.dmConversations.filter((x) => x.channelId !== c.channelId)] }));
  useMessageStore.getState().primeChannel(c.channelId);
  const pending = server().pendingDm;
  if (pending && c.otherUserId === pending.userId) openDm(c.channelId, nameOf(pending.userId));
}

/** Creates the conversation with the pending person (the composer's first send); answers its channel. */
export async function createPendingDm(userId: string): Promise<string> {
  const record = await api.createDm(userId);
  const c = conversationFrom({ otherUserId: userId, ...record, channelId: record.channelId ?? record.id });
  if (!c) throw new Error('no conversation id');
  if (!c.otherUserId && c.kind !== 'group') c.otherUserId = userId;
  activatePendingDm(c, record);
  return c.channelId;
}

/** Closes a conversation; the service's "dm.gone" removes it. Failures are ignored. */
export function closeConversation(channelId: string): void {
  api.closeDmConversation(channelId).catch((err) => log.debug('close failed:', err));
}

/** Renames a group to the trimmed name unless it is unchanged; a failure is ignored. */
export async function renameGroup(channelId: string, name: string): Promise<void> {
  const trimmed = name.trim();
  const c = server().dmConversations.find((x) => x.channelId === channelId);
  if (!c || c.kind !== 'group' || trimmed === (c.name ?? '')) return;
  try {
    const from = conversationFrom(await api.renameGroupDm(channelId, trimmed));
    const now = server().dmConversations.find((x) => x.channelId === channelId) ?? c;
    upsertDmConversation(from && from.channelId === channelId ? from : { ...now, name: trimmed || null });
  } catch (err) {
    log.debug('rename failed:', err);
  }
}

export async function leaveGroup(channelId: string): Promise<void> {
  await api.leaveGroupDm(channelId);
}

/** Adds people to a group (or, from a pair, makes a group of them); the service's "dm" event brings it. */
export async function addPeople(channelId: string, userIds: string[]): Promise<void> {
  await api.addGroupDmMembers(channelId, userIds);
}

/** The profile card's quick message: creates the conversation when needed, then sends. */
export async function quickSend(userId: string, text: string): Promise<void> {
  try {
    let channelId = pairWith(userId)?.channelId;
    if (!channelId) {
      const record = await api.createDm(userId);
      const c = conversationFrom({ otherUserId: userId, ...record, channelId: record.channelId ?? record.id });
      if (!c) throw new Error('no conversation id');
      upsertDmConversation(c, record);
      useMessageStore.getState().primeChannel(c.channelId);
      channelId = c.channelId;
    }
    await useMessageStore.getState().sendMessage({ channelId, content: text });
  } catch (err) {
    chatLog.warn('quick send failed:', err);
    throw err;
  }
}

// ---------------------------------------------------------------------------
// Friends and requests

export async function fetchFriends(): Promise<void> {
  const list = await orEmpty(api.getFriends, []);
  const people = list.map((f) => profileFrom(f)).filter((p): p is Profile => !!p);
  if (people.length) useProfileStore.getState().setProfiles(people);
  useSocialStore.setState({ friends: people.map((p) => ({ userId: p.userId })) });
}

export async function fetchPendingRequests(): Promise<void> {
  const list = await orEmpty(api.getPendingRequests, []);
  const people = list.map((r) => profileFrom(r, 'requester')).filter((p): p is Profile => !!p);
  if (people.length) useProfileStore.getState().setProfiles(people);
  useSocialStore.setState({
    pendingRequests: list.filter((r) => str(r.requesterId)).map((r) => ({ requesterId: String(r.requesterId), createdAt: String(r.createdAt ?? '') })),
  });
}

export async function sendRequest(userId: string): Promise<void> {
  await api.sendFriendRequest(userId);
  useSocialStore.setState((s) =>
    s.sentRequests.some((r) => r.addresseeId === userId) ? s : { sentRequests: [...s.sentRequests, { addresseeId: userId, createdAt: new Date().toISOString() }] },
  );
}

/** A 409 (already changed elsewhere) refreshes requests and friends before the error goes on. */
async function refreshOnConflict(err: unknown): Promise<never> {
  if (err instanceof AppError && err.status === 409) await Promise.all([fetchPendingRequests(), fetchFriends()]);
  throw err;
}

export async function acceptRequest(requesterId: string): Promise<void> {
  try {
    await api.acceptFriendRequest(requesterId);
  } catch (err) {
    return refreshOnConflict(err);
  }
  useSocialStore.setState((s) => ({
    friends: s.friends.some((f) => f.userId === requesterId) ? s.friends : [...s.friends, { userId: requesterId }],
    pendingRequests: s.pendingRequests.filter((r) => r.requesterId !== requesterId),
    sentRequests: s.sentRequests.filter((r) => r.addresseeId !== requesterId),
  }));
  await fetchFriends();
}

export async function declineRequest(requesterId: string): Promise<void> {
  try {
    await api.declineFriendRequest(requesterId);
  } catch (err) {
    return refreshOnConflict(err);
  }
  useSocialStore.setState((s) => ({ pendingRequests: s.pendingRequests.filter((r) => r.requesterId !== requesterId) }));
}

export async function removeFriend(userId: string): Promise<void> {
  await api.removeFriend(userId);
  await fetchFriends();
}

export async function block(userId: string): Promise<void> {
  // the person's name and picture as they were: the block masks the profile
  const p = useProfileStore.getState().profiles[userId];
  await api.blockUser(userId);
  if (useSocialStore.getState().blockedIds.has(userId)) return;
  const entry: BlockedEntry = { userId, nickname: p?.nickname ?? null, avatarUrl: p?.avatarUrl ?? null, avatarColor: p?.avatarColor ?? null, createdAt: new Date().toISOString() };
  useSocialStore.getState().addBlocked(entry);
}

export async function unblock(userId: string): Promise<void> {
  await api.unblockUser(userId);
  useSocialStore.getState().removeBlocked(userId);
}

// ---------------------------------------------------------------------------
// Inbox

type InboxRecord = { id: string; [field: string]: unknown };
const inbox = () => useNotificationStore.getState().notifications;
const setInbox = (notifications: InboxRecord[]) => useNotificationStore.setState({ notifications });
const isUnread = (r: InboxRecord): boolean => {
  const e = inboxEntry(r);
  return !!e && !e.readAt;
};

export async function fetchInbox(): Promise<void> {
  try {
    setInbox(boundInbox((await api.getNotifications()).map((r) => ({ ...r, id: String(r.id ?? '') }))));
  } catch (err) {
    log.debug('inbox load failed:', err);
  }
}

/** Marks the given entries (or every unread one) read here first, then at the service; failures are ignored. */
export function markInboxRead(ids?: string[]): void {
  const list = inbox();
  if (!list.length) return;
  const want = ids ? new Set(ids) : null;
  const now = new Date().toISOString();
  const touched: string[] = [];
  const next = list.map((r) => {
    if ((want && !want.has(r.id)) || !isUnread(r)) return r;
    touched.push(r.id);
    return { ...r, readAt: now, read: true };
  });
  if (ids && !touched.length) return;
  if (touched.length) setInbox(next);
  api.markNotificationsRead(ids ?? null).catch((err) => log.debug('inbox read mark failed:', err));
}

/** Reads the unread mentions of a channel or conversation (whenever one is opened). */
export function markChannelRead(channelId: string): void {
  const ids = inbox()
    .map(inboxEntry)
    .filter((e) => e && e.type === 'mention' && e.channelId === channelId && !e.readAt)
    .map((e) => e!.id);
  if (ids.length) markInboxRead(ids);
}

export function dismissInbox(id: string): void {
  setInbox(inbox().filter((r) => r.id !== id));
  api.dismissNotification(id).catch(() => void fetchInbox());
}

export function clearInbox(): void {
  const before = inbox();
  if (!before.length) return;
  setInbox([]);
  api.clearNotifications().catch(() => setInbox(before));
}

