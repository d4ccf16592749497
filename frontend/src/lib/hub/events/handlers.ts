// What each realtime event does to the stores and to the user's attention.
// Handlers are registered on the connection before it starts; registering
// again replaces them (never doubles them).
import { catalog } from '../../i18n/locale';
import { createLogger } from '../../log/logger';
import { useAuthStore, withVersion } from '../../stores/authStore';
import { noteMediaChange } from '../../api/lookups';
import { boundInbox, useNotificationStore, useSocialStore } from '../../stores/accountStores';
import { useAppStore } from '../../stores/appStore';
import { authorProfile, useMessageStore, markReadWhileLooking, MESSAGES_PER_CHANNEL_MAX } from '../../stores/messageStore';
import { useProfileStore } from '../../stores/profileStore';
import { useServerStore } from '../../stores/serverStore';
import { resolveNotificationPref, useSettingsStore, type NotificationPref } from '../../stores/settingsStore';
import { useServerNoticeStore } from '../../stores/toastStores';
import { useTypingStore } from '../../stores/typingStore';
import { ChannelType, MessageType, normalisePresence, parseActivity, type Channel, type DmConversation, type LayoutNode, type Member, type Message, type Profile, type Role } from '../../stores/types';
import { useVoiceRosterStore } from '../../stores/voiceRosterStore';
import { onAccountReset } from '../../stores/signOut';
import { markChannelCreated, isChannelRemoved, resetChannelMarks, takeAwaitedCall } from './channelMarks';
import { navActions } from '../../nav/navActions';
import { removeChannel, pendingBootstrap } from '../../bootstrap/bootstrap';
import type { LobbyConnection } from '../connection';
import { followServer, hubMediaBase } from '../lobby';
import { avatarUrl, hubTimeToIso, hubTimeToMs, EVENT_TYPES, type EventType } from '../protocol';
import { emitHub } from './onHub';
import { replayHeld } from '../replayHold';
import { markChannelRead } from '../../social/actions';

const log = createLogger('Events', { persistFrom: 'warn', remoteFrom: 'info' });

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const rec = (v: unknown): Rec => (isRec(v) ? v : {});
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// ---------------------------------------------------------------------------
// Outside hooks (notification glue, voice engine, bots, settings, update flow)

export interface PageNotification {
  title: string;
  body: string;
  payload: { type: string; serverId?: string | null; channelId?: string | null; recipientUsername?: string; authorNickname?: string };
  icon: string | null;
  options?: { forceBanner?: boolean; messages?: number };
}

export interface EventHooks {
  notify: (n: PageNotification) => void;
  clearChannelNotification: (channelId: string) => void;
  /** Whether the user is looking at the channel (focus and open channel, or the open profile card's conversation). */
  lookingAt: (channelId: string) => boolean;
  /** The channel the hub currently views for this page. */
  hubView: () => string | null;
  goHome: () => void;
  lookupMember: (serverId: string, userId: string) => void;
  primeConversation: (channelId: string) => void;
}

const hooks: EventHooks = {
  notify: () => undefined,
  clearChannelNotification: () => undefined,
  lookingAt: (ch) => {
    if (typeof document === 'undefined' || !document.hasFocus()) return false;
    const s = useServerStore.getState();
    if (s.activeChannelId === ch) return true;
    const card = useAppStore.getState().profileModalUser;
    return !!card && s.dmConversations.some((c) => c.channelId === ch && c.otherUserId === card);
  },
  hubView: () => null,
  goHome: () => useServerStore.setState({ activeServerId: null, activeChannelId: null }),
  lookupMember: () => undefined,
  primeConversation: () => undefined,
};

export function configureEventHooks(h: Partial<EventHooks>): void {
  Object.assign(hooks, h);
}

/** Whether the user is looking at the channel (the same test the handlers use). */
export function lookingAt(channelId: string): boolean {
  return hooks.lookingAt(channelId);
}

// ---------------------------------------------------------------------------
// Own state: read positions and the unread fold

const readAt = new Map<string, number>();
/** The last avatar and banner pair seen per user (a change moves the media version). */
const lastMedia = new Map<string, string>();
export const FOLD_MS = 2_000;
interface Fold {
  entries: Map<string, Rec>;
  timer: ReturnType<typeof setTimeout>;
}
const folds = new Map<string, Fold>();

export function resetEventState(): void {
  readAt.clear();
  lastMedia.clear();
  for (const f of folds.values()) clearTimeout(f.timer);
  folds.clear();
  resetChannelMarks();
}
onAccountReset(resetEventState);

const selfId = () => useAuthStore.getState().userId;
const cat = () => catalog();

function raise(n: PageNotification): void {
  if (replayHeld()) return;
  try {
    hooks.notify(n);
  } catch (err) {
    log.warn('notification failed:', err);
  }
}

function serverOf(channelId: string): string | null {
  return useServerStore.getState().channelServerMap[channelId] ?? null;
}

function effectivePref(serverId: string | null, channelId: string): NotificationPref {
  const s = useSettingsStore.getState();
  return resolveNotificationPref(serverId ? s.serverNotificationPrefs[serverId] : null, s.channelNotificationPrefs[channelId]);
}

const serverById = (id: string | null) => (id ? useServerStore.getState().servers.find((s) => s.id === id) ?? null : null);

function channelName(channelId: string, serverId: string | null): string | null {
  const s = useServerStore.getState();
  const lists = [s.channels, ...(serverId ? [s.channelsCache[serverId] ?? []] : [])];
  for (const l of lists) {
    const c = l.find((x) => x.id === channelId);
    if (c) return c.name;
  }
  return null;
}

function bump(channelId: string, by = 1): void {
  useServerStore.setState((s) => ({ unreadCounts: { ...s.unreadCounts, [channelId]: (s.unreadCounts[channelId] ?? 0) + by } }));
}

function notStale(channelId: string, atUs: number): boolean {
  const held = readAt.get(channelId);
  return held === undefined || atUs > held;
}

// ---------------------------------------------------------------------------
// Conversions

function avatarOf(value: unknown, userId: string): string | null {
  return avatarUrl(value, userId, hubMediaBase());
}

export function messageFrom(d: Rec): Message {
  const author = String(d.author ?? '');
  const kind = d.kind;
  const type = kind === undefined || kind === null ? MessageType.Default : kind === 'call' ? MessageType.CallEvent : kind === 'joined' ? MessageType.MemberJoined : MessageType.Unknown;
  const reply = isRec(d.reply) ? d.reply : null;
  const m: Message = {
    id: String(d.id ?? ''),
    channelId: String(d.channel ?? ''),
    authorId: author,
    authorNickname: str(d.name),
    authorAvatarUrl: avatarOf(d.avatar, author),
    content: typeof d.text === 'string' ? d.text : '',
    createdAt: hubTimeToIso(num(d.at)),
    isEdited: d.edited !== undefined,
    attachments: arr(d.files),
    embeds: [],
    reactions: [],
    replyToMessageId: reply ? str(reply.id) : null,
    replyTo: reply,
    threadReplies: [],
    type,
  };
  if (d.card !== undefined) m.card = d.card;
  if (str(d.imported)) m.importedAuthor = str(d.imported);
  if (d.call !== undefined) (m as Message & { call?: unknown }).call = d.call;
  return m;
}

function profileFromHub(d: Rec, userKey = 'user'): Profile | null {
  const userId = str(d[userKey]);
  if (!userId) return null;
  const prev = useProfileStore.getState().profiles[userId];
  const p: Profile = {
    userId,
    nickname: str(d.name) ?? prev?.nickname ?? null,
    avatarUrl: avatarOf(d.avatar, userId),
    bannerUrl: str(d.banner),
    bannerColor: str(d.bannerColor),
    avatarColor: str(d.avatarColor),
    status: 'status' in d ? str(d.status) : prev?.status ?? null,
    flags: 'flags' in d ? num(d.flags) : prev?.flags ?? 0,
    activity: 'activity' in d ? parseActivity(d.activity) : prev?.activity ?? null,
  };
  if ('presence' in d) p.presence = normalisePresence(d.presence);
  else if (prev?.presence) p.presence = prev.presence;
  return p;
}

function layoutFrom(nodes: unknown): LayoutNode[] {
  return arr(nodes).filter(isRec).map((n): LayoutNode =>
    n.type === 'section'
      ? { type: 'section', id: String(n.id ?? ''), name: String(n.name ?? ''), children: layoutFrom(n.children) }
      : { type: 'channel', id: String(n.id ?? '') },
  );
}

function roleFrom(r: Rec): Role {
  return {
    id: String(r.id ?? ''),
    name: String(r.name ?? ''),
    color: str(r.color),
    permissions: num(r.permissions),
    isAdministrator: r.admin === true,
    position: num(r.position),
    isDefault: r.default === true,
    isHoisted: r.hoisted === true,
  };
}

function previewOf(last: Rec): string {
  const c = cat();
  const text = str(last.text);
  if (text) return /^https?:\/\/\S*(giphy|tenor)\.\S+$/i.test(text.trim()) ? c.chat.preview.gif : text;
  if (last.kind === 'joined') return c.chat.preview.joined;
  const files = num(last.fileCount ?? (Array.isArray(last.files) ? last.files.length : 0));
  if (files > 0) return c.chat.preview.files(files);
  if (last.kind !== undefined && last.kind !== null) return c.message.row.unknownKind ?? '';
  return '';
}

/** Title and body of a message notification. */
function messageTexts(channelId: string, serverId: string | null, author: string, preview: string): { title: string; body: string } {
  const body = preview ? `${author}: ${preview}` : author;
  if (serverId) {
    const server = serverById(serverId)?.name ?? null;
    const ch = channelName(channelId, serverId);
    const title = server && ch ? `${server} · #${ch}` : ch ? `#${ch}` : server ?? author;
    return { title, body };
  }
  const dm = useServerStore.getState().dmConversations.find((c) => c.channelId === channelId);
  if (dm?.kind === 'group') return { title: dm.name ?? author, body };
  return { title: author, body: preview };
}

// ---------------------------------------------------------------------------
// Message windows

function windowOf(channelId: string): Message[] | undefined {
  return useMessageStore.getState().messageCache[channelId];
}

function setWindow(channelId: string, list: Message[]): void {
  useMessageStore.setState((m) => ({ messageCache: { ...m.messageCache, [channelId]: list.slice(-MESSAGES_PER_CHANNEL_MAX) } }));
}

function patchMessage(channelId: string, id: string, parent: string | null, change: (m: Message) => Message): void {
  const list = windowOf(channelId);
  if (!list) return;
  if (parent) {
    setWindow(channelId, list.map((m) => (m.id === parent ? { ...m, threadReplies: m.threadReplies.map((r) => (r.id === id ? change(r) : r)) } : m)));
    return;
  }
  if (!list.some((m) => m.id === id)) return;
  setWindow(channelId, list.map((m) => (m.id === id ? change(m) : m)));
}

function touchConversation(channelId: string, at: string): void {
  useServerStore.setState((s) => {
    if (!s.dmConversations.some((c) => c.channelId === channelId)) return s;
    return { dmConversations: s.dmConversations.map((c) => (c.channelId === channelId ? { ...c, lastMessageAt: at } : c)) };
  });
}

function onMessage(d: Rec): void {
  const channelId = String(d.channel ?? '');
  if (!channelId || isChannelRemoved(channelId)) return;
  if (isRec(d.run)) emitHub('message.run', d);
  const msg = messageFrom(d);
  const parent = str(d.parent);
  if (parent) {
    const list = windowOf(channelId);
    if (!list) return;
    setWindow(channelId, list.map((m) => (m.id === parent && !m.threadReplies.some((r) => r.id === msg.id) ? { ...m, threadReplies: [...m.threadReplies, msg] } : m)));
    return;
  }
  if (d.kind === 'call') {
    setWindow(channelId, [...(windowOf(channelId) ?? []).filter((m) => m.id !== msg.id), msg]);
    touchConversation(channelId, msg.createdAt);
    return;
  }
  const list = windowOf(channelId);
  if (list?.some((m) => m.id === msg.id)) {
    setWindow(channelId, list.map((m) => (m.id === msg.id ? msg : m)));
    return;
  }
  const me = selfId();
  const prev = useProfileStore.getState().profiles[msg.authorId];
  if (msg.authorId) {
    useProfileStore.getState().setProfile(authorProfile(msg, prev));
  }
  useTypingStore.getState().removeTyping(channelId, msg.authorId);
  if (list) useMessageStore.getState().addMessage(msg);
  touchConversation(channelId, msg.createdAt);
  if (hooks.lookingAt(channelId)) {
    if (msg.authorId !== me) markReadWhileLooking(channelId, msg.id);
    return;
  }
  if (msg.authorId === me) return;
  bump(channelId);
  if (useSocialStore.getState().blockedIds.has(msg.authorId)) return;
  const serverId = serverOf(channelId);
  const author = msg.authorNickname ?? cat().net.notify.someone;
  const preview = previewOf(d);
  if (serverId) {
    if (effectivePref(serverId, channelId) !== 'all') return;
    raise({
      ...messageTexts(channelId, serverId, author, preview),
      payload: { type: 'server_message', serverId, channelId },
      icon: serverById(serverId)?.iconUrl ?? msg.authorAvatarUrl,
    });
  } else {
    raise({
      ...messageTexts(channelId, null, author, preview),
      payload: { type: 'dm', channelId, recipientUsername: author },
      icon: msg.authorAvatarUrl,
    });
  }
}

function onMessageEdit(d: Rec): void {
  const channelId = String(d.channel ?? '');
  const id = String(d.id ?? '');
  if (isRec(d.run)) emitHub('message.run', d);
  const parent = str(d.parent);
  const held = windowOf(channelId)?.find((m) => m.id === id);
  const apply = (m: Message): Message => {
    const out: Message = { ...m, content: typeof d.text === 'string' ? d.text : '', attachments: arr(d.files), isEdited: d.edited !== undefined || m.isEdited };
    if (d.card !== undefined) out.card = d.card;
    return out;
  };
  if (!parent && held?.type === MessageType.CallEvent) {
    const call = rec(d.call);
    patchMessage(channelId, id, null, (m) => ({ ...apply(m), call: { ...rec((m as Message & { call?: unknown }).call), ...call } }) as Message);
    const caller = str(call.caller);
    if (call.state === 'missed' && caller && caller !== selfId() && !hooks.lookingAt(channelId)) {
      bump(channelId);
      const name = (caller && useProfileStore.getState().profiles[caller]?.nickname) || cat().net.notify.someone;
      raise({
        title: cat().net.notify.missedCall,
        body: cat().net.notify.triedToCall(name),
        payload: { type: 'dm', channelId, recipientUsername: name },
        icon: useProfileStore.getState().profiles[caller]?.avatarUrl ?? null,
        options: { forceBanner: true },
      });
    }
    return;
  }
  patchMessage(channelId, id, parent, apply);
}

function onMessageGone(d: Rec): void {
  const channelId = String(d.channel ?? '');
  const id = String(d.id ?? '');
  const parent = str(d.parent);
  const list = windowOf(channelId);
  if (!list) return;
  if (parent) {
    setWindow(channelId, list.map((m) => (m.id === parent ? { ...m, threadReplies: m.threadReplies.filter((r) => r.id !== id) } : m)));
    return;
  }
  setWindow(channelId, list.filter((m) => m.id !== id).map((m) => (m.replyToMessageId === id ? { ...m, replyTo: null } : m)));
}

function onReaction(d: Rec): void {
  const parent = str(d.parent);
  const id = String(d.message ?? '');
  const emoji = String(d.emoji ?? '');
  const userId = String(d.user ?? '');
  const change = (m: Message): Message =>
    d.on === true
      ? m.reactions.some((r) => r.userId === userId && r.emoji === emoji)
        ? m
        : { ...m, reactions: [...m.reactions, { emoji, userId, authorNickname: str(d.name) } as Message['reactions'][number]] }
      : { ...m, reactions: m.reactions.filter((r) => !(r.userId === userId && r.emoji === emoji)) };
  const cache = useMessageStore.getState().messageCache;
  for (const [channelId, list] of Object.entries(cache)) {
    const target = parent ? list.find((m) => m.id === parent) : list.find((m) => m.id === id);
    if (target) return patchMessage(channelId, id, parent, change);
  }
}

function onRead(d: Rec): void {
  const channelId = String(d.channel ?? '');
  const at = num(d.at);
  if (!channelId) return;
  readAt.set(channelId, Math.max(readAt.get(channelId) ?? 0, at));
  useServerStore.setState((s) => {
    if (!(channelId in s.unreadCounts)) return s;
    const unreadCounts = { ...s.unreadCounts };
    delete unreadCounts[channelId];
    return { unreadCounts };
  });
  hooks.clearChannelNotification(channelId);
}

// ---------------------------------------------------------------------------
// Unread and attention

function onDigest(d: Rec): void {
  const serverId = str(d.server);
  const me = selfId();
  const blocked = useSocialStore.getState().blockedIds;
  for (const e of arr(d.channels).filter(isRec)) {
    const channelId = String(e.channel ?? '');
    if (!channelId || isChannelRemoved(channelId)) continue;
    if (hooks.hubView() === channelId || !notStale(channelId, num(e.at))) continue;
    const authors = arr(e.authors).filter(Array.isArray) as [unknown, unknown][];
    const count = authors.reduce((a, [u, n]) => a + (u === me ? 0 : num(n)), 0);
    if (count === 0) continue;
    bump(channelId, count);
    if (serverId) useServerStore.setState((s) => (s.channelServerMap[channelId] ? s : { channelServerMap: { ...s.channelServerMap, [channelId]: serverId } }));
    const visible = authors.reduce((a, [u, n]) => a + (u === me || blocked.has(String(u)) ? 0 : num(n)), 0);
    if (visible === 0 || effectivePref(serverId, channelId) !== 'all') continue;
    const server = serverById(serverId);
    const picks: [unknown, unknown][] = [[authors[0]?.[0], e.last], [authors[1]?.[0], e.prev]];
    const pick = picks.find(([u, m]) => isRec(m) && typeof u === 'string' && u !== me && !blocked.has(u));
    if (pick) {
      const m = rec(pick[1]);
      const author = str(m.name) ?? cat().net.notify.someone;
      const avatar = useProfileStore.getState().profiles[String(pick[0])]?.avatarUrl ?? null;
      raise({ ...messageTexts(channelId, serverId, author, previewOf(m)), payload: { type: 'server_message', serverId, channelId }, icon: server?.iconUrl ?? avatar, options: { messages: count } });
    } else {
      raise({ title: messageTexts(channelId, serverId, '', '').title, body: cat().net.notify.newMessages(count), payload: { type: 'server_message', serverId, channelId }, icon: server?.iconUrl ?? null });
    }
  }
  const presence = rec(d.presence);
  const activity = rec(d.activity);
  const ids = new Set([...Object.keys(presence), ...Object.keys(activity)]);
  const ps = useProfileStore.getState();
  for (const id of ids) {
    if (id in presence) ps.setPresence(id, normalisePresence(presence[id]));
    if (id in activity) ps.setActivity(id, parseActivity(activity[id]));
  }
}

function onUnread(d: Rec): void {
  const channelId = String(d.channel ?? '');
  const serverId = str(d.server);
  if (!channelId || isChannelRemoved(channelId) || hooks.hubView() === channelId || !notStale(channelId, num(d.at))) return;
  const last = rec(d.last);
  if (last.author === selfId()) return;
  useServerStore.setState((s) => ({
    unreadCounts: { ...s.unreadCounts, [channelId]: Math.max(s.unreadCounts[channelId] ?? 0, 1) },
    ...(serverId && !s.channelServerMap[channelId] ? { channelServerMap: { ...s.channelServerMap, [channelId]: serverId } } : {}),
  }));
  if (replayHeld() || useSocialStore.getState().blockedIds.has(String(last.author ?? '')) || effectivePref(serverId, channelId) !== 'all') return;
  const key = serverId ?? '';
  let fold = folds.get(key);
  if (!fold) {
    fold = { entries: new Map(), timer: setTimeout(() => flushFold(key, serverId), FOLD_MS) };
    folds.set(key, fold);
  }
  if (!fold.entries.has(channelId)) fold.entries.set(channelId, d);
}

function flushFold(key: string, serverId: string | null): void {
  const fold = folds.get(key);
  folds.delete(key);
  if (!fold) return;
  const unread = useServerStore.getState().unreadCounts;
  const entries = [...fold.entries.values()].filter((e) => (unread[String(e.channel)] ?? 0) > 0);
  if (!entries.length) return;
  const first = entries[0]!;
  const last = rec(first.last);
  const author = str(last.name) ?? cat().net.notify.someone;
  const channelId = String(first.channel);
  const server = serverById(serverId);
  const avatar = useProfileStore.getState().profiles[String(last.author ?? '')]?.avatarUrl ?? null;
  const payload = { type: 'server_message', serverId, channelId };
  if (entries.length === 1) {
    const name = str(first.name);
    const texts = messageTexts(channelId, serverId, author, previewOf(last));
    const title = name && server ? `${server.name} · #${name}` : name ? `#${name}` : texts.title;
    raise({ title, body: texts.body, payload, icon: server?.iconUrl ?? avatar });
    return;
  }
  const names = entries.map((e) => `#${str(e.name) ?? ''}`);
  const more = entries.length - 2;
  const body = `${author}: ${names[0]}, ${names[1]}${more > 0 ? ` ${cat().net.notify.foldedMarks(more)}` : ''}`;
  raise({ title: server?.name ?? author, body, payload, icon: server?.iconUrl ?? avatar });
}

function onNotification(d: Rec): void {
  const payload = rec(d.payload);
  const channelId = str(payload.channelId);
  if (channelId && isChannelRemoved(channelId)) return;
  const entry = { ...d, id: String(d.id ?? '') };
  useNotificationStore.setState((s) => ({ notifications: boundInbox([entry, ...s.notifications.filter((n) => n.id !== entry.id)]) }));
  if (d.type !== 'mention' || !channelId) return;
  if (hooks.lookingAt(channelId)) {
    // read here and at the service, as opening the channel would
    markChannelRead(channelId);
    return;
  }
  const serverId = str(d.server) ?? serverOf(channelId);
  const author = str(payload.authorNickname) ?? cat().net.notify.someone;
  if (serverId) {
    useServerStore.setState((s) => ({ mentionCounts: { ...s.mentionCounts, [channelId]: (s.mentionCounts[channelId] ?? 0) + 1 } }));
    if (effectivePref(serverId, channelId) === 'muted') return;
  }
  const preview = str(payload.preview) ?? (num(payload.attachments) > 0 ? cat().chat.preview.files(num(payload.attachments)) : '');
  raise({
    ...messageTexts(channelId, serverId, author, preview),
    payload: serverId ? { type: 'mention', serverId, channelId, authorNickname: author } : { type: 'dm', channelId, recipientUsername: author },
    icon: serverById(serverId)?.iconUrl ?? str(payload.authorAvatarUrl),
  });
}

// ---------------------------------------------------------------------------
// People

function onPerson(d: Rec): void {
  const userId = str(d.user);
  if (!userId) return;
  const prev = useProfileStore.getState().profiles[userId];
  const avatar = avatarOf(d.avatar, userId);
  const banner = str(d.banner);
  const pair = `${avatar ?? ''}|${banner ?? ''}`;
  const moved = lastMedia.get(userId) !== undefined && lastMedia.get(userId) !== pair;
  lastMedia.set(userId, pair);
  const version = moved ? Date.now() : undefined;
  // later loads (bootstrap, member pages) show the new images too
  if (version) noteMediaChange(userId, version);
  const p: Profile = {
    userId,
    nickname: str(d.name),
    avatarUrl: version && avatar ? withVersion(avatar, version) : avatar,
    bannerUrl: version && banner ? withVersion(banner, version) : banner,
    bannerColor: str(d.bannerColor),
    avatarColor: str(d.avatarColor),
    status: str(d.status),
    flags: num(d.flags),
    activity: prev?.activity ?? null,
    ...(prev?.presence ? { presence: prev.presence } : {}),
  };
  useProfileStore.getState().setProfile(p);
  if (userId === selfId()) useAuthStore.getState().setFlags(p.flags);
  const looks = !prev || prev.nickname !== p.nickname || prev.avatarUrl !== p.avatarUrl || prev.bannerUrl !== p.bannerUrl || prev.bannerColor !== p.bannerColor || prev.avatarColor !== p.avatarColor;
  if (!looks) return;
  if (userId === selfId()) {
    useAuthStore.getState().setProfile(p.nickname, p.avatarUrl, p.bannerUrl, p.bannerColor, p.avatarColor);
  }
  const restyle = (m: Member): Member => (m.userId === userId ? { ...m, nickname: p.nickname, avatarUrl: p.avatarUrl, bannerUrl: p.bannerUrl, bannerColor: p.bannerColor, avatarColor: p.avatarColor } : m);
  useServerStore.setState((s) => ({
    members: s.members.map(restyle),
    membersCache: Object.fromEntries(Object.entries(s.membersCache).map(([k, l]) => [k, l.map(restyle)])),
  }));
  useMessageStore.setState((m) => ({
    messageCache: Object.fromEntries(
      Object.entries(m.messageCache).map(([k, l]) => [k, l.map((x) => (x.authorId === userId ? { ...x, authorNickname: p.nickname, authorAvatarUrl: p.avatarUrl } : x))]),
    ),
  }));
}

function onPresence(d: Rec): void {
  const userId = str(d.user);
  if (!userId) return;
  const ps = useProfileStore.getState();
  if ('presence' in d) ps.setPresence(userId, normalisePresence(d.presence));
  if ('activity' in d) ps.setActivity(userId, parseActivity(d.activity));
}

function onFriend(d: Rec): void {
  const p = profileFromHub(d);
  if (!p) return;
  const id = p.userId;
  const name = p.nickname ?? cat().net.notify.someone;
  const social = useSocialStore;
  switch (d.why) {
    case 'request':
      useProfileStore.getState().setProfile(p);
      social.setState((s) => ({ pendingRequests: [{ requesterId: id, createdAt: hubTimeToIso(num(d.at)) }, ...s.pendingRequests.filter((r) => r.requesterId !== id)] }));
      raise({ title: cat().net.notify.friendRequest, body: cat().net.notify.sentFriendRequest(name), payload: { type: 'friend_request' }, icon: p.avatarUrl });
      return;
    case 'accepted':
    case 'added':
      useProfileStore.getState().setProfile(p);
      social.setState((s) => ({
        friends: [...s.friends.filter((f) => f.userId !== id), { userId: id }],
        pendingRequests: s.pendingRequests.filter((r) => r.requesterId !== id),
        sentRequests: s.sentRequests.filter((r) => r.addresseeId !== id),
      }));
      if (d.why === 'accepted') raise({ title: cat().net.notify.friendAccepted, body: cat().net.notify.acceptedFriendRequest(name), payload: { type: 'friend_request' }, icon: p.avatarUrl });
      return;
    case 'declined':
      social.setState((s) => ({ sentRequests: s.sentRequests.filter((r) => r.addresseeId !== id) }));
      return;
    case 'dropped':
      social.setState((s) => ({ pendingRequests: s.pendingRequests.filter((r) => r.requesterId !== id) }));
      return;
    case 'removed':
      social.setState((s) => ({ friends: s.friends.filter((f) => f.userId !== id) }));
      return;
  }
}

function onBlock(d: Rec): void {
  const userId = str(d.user);
  if (!userId) return;
  if (d.on === true) {
    useSocialStore.getState().addBlocked({ userId, nickname: str(d.name), avatarUrl: avatarOf(d.avatar, userId), avatarColor: str(d.avatarColor), createdAt: hubTimeToIso(num(d.at)) });
    useProfileStore.getState().addMasked(userId);
  } else {
    useSocialStore.getState().removeBlocked(userId);
    useProfileStore.getState().removeMasked(userId);
  }
}

function onTyping(d: Rec): void {
  const channelId = str(d.channel);
  const userId = str(d.user);
  if (!channelId || !userId || userId === selfId() || isChannelRemoved(channelId)) return;
  useTypingStore.getState().setTyping(channelId, userId);
  const serverId = serverOf(channelId);
  if (serverId && !useProfileStore.getState().profiles[userId]) hooks.lookupMember(serverId, userId);
}

// ---------------------------------------------------------------------------
// Servers, channels, members, roles, emoji

function onServer(d: Rec): void {
  const id = str(d.id);
  if (!id) return;
  if (d.new !== true) {
    useServerStore.setState((s) => ({
      servers: s.servers.map((x) => (x.id === id ? { ...x, name: str(d.name) ?? x.name, iconUrl: 'icon' in d ? str(d.icon) : x.iconUrl, ownerId: str(d.owner) ?? x.ownerId, ...('unread' in d ? { unread: d.unread } : {}) } : x)),
    }));
    return;
  }
  if (!replayHeld()) followServer(id).catch((err) => log.warn('follow failed, no live events until reconnect:', err));
  void pendingBootstrap().then(() => {
    const s = useServerStore.getState();
    if (s.servers.some((x) => x.id === id)) return;
    useServerStore.setState({ servers: [...s.servers, { id, name: String(d.name ?? ''), iconUrl: str(d.icon), ownerId: String(d.owner ?? '') }] });
  });
}

function onServerGone(d: Rec): void {
  const id = str(d.id);
  if (!id) return;
  if ((d.why === 'kicked' || d.why === 'banned') && !replayHeld()) {
    useServerNoticeStore.getState().showServerNotice(d.why, cat().app.serverNotice[d.why], str(d.name) ?? cat().net.notify.aServer);
  }
  const wasActive = useServerStore.getState().activeServerId === id;
  useServerStore.setState((s) => ({ servers: s.servers.filter((x) => x.id !== id) }));
  if (wasActive) hooks.goHome();
}

function channelFrom(d: Rec): Channel | null {
  const id = str(d.id);
  const serverId = str(d.server);
  if (!id || !serverId) return null;
  const type = d.type === undefined || d.type === null ? ChannelType.Text : d.type === 'voice' ? ChannelType.Voice : null;
  if (type === null) return null;
  const c: Channel = { id, serverId, name: String(d.name ?? ''), type, roles: arr(d.roles).map(String) };
  if (d.access === 'locked' || d.access === 'hidden') c.access = d.access;
  if (d.call !== undefined) c.call = d.call;
  return c;
}

function layoutHas(nodes: LayoutNode[], id: string): boolean {
  return nodes.some((n) => (n.type === 'channel' ? n.id === id : layoutHas(n.children, id)));
}

function onChannel(d: Rec): void {
  const c = channelFrom(d);
  if (!c) return;
  if (d.new === true) {
    markChannelCreated(c.id);
    useServerStore.setState((s) => {
      const add = (l: Channel[]) => [...l.filter((x) => x.id !== c.id), c];
      const layout = s.serverLayouts[c.serverId] ?? [];
      return {
        channelServerMap: { ...s.channelServerMap, [c.id]: c.serverId },
        ...(s.activeServerId === c.serverId ? { channels: add(s.channels) } : {}),
        channelsCache: { ...s.channelsCache, [c.serverId]: add(s.channelsCache[c.serverId] ?? []) },
        serverLayouts: layoutHas(layout, c.id) ? s.serverLayouts : { ...s.serverLayouts, [c.serverId]: [...layout, { type: 'channel', id: c.id }] },
      };
    });
    // the call an accepted ring went into: shown once it exists here
    if (c.call !== undefined && takeAwaitedCall(c.id) && useServerStore.getState().activeServerId === c.serverId) void navActions().openChannel(c.id);
    return;
  }
  if (isChannelRemoved(c.id)) return;
  useServerStore.setState((s) => {
    const replace = (l: Channel[]) => l.map((x) => (x.id === c.id ? { ...c, ...('createdAt' in x ? { createdAt: (x as Channel & { createdAt?: unknown }).createdAt } : {}) } : x));
    return {
      channels: replace(s.channels),
      channelsCache: s.channelsCache[c.serverId] ? { ...s.channelsCache, [c.serverId]: replace(s.channelsCache[c.serverId]!) } : s.channelsCache,
    };
  });
}

function onChannelGone(d: Rec): void {
  const id = str(d.id);
  if (id) removeChannel(id, str(d.server));
}

function onLayout(d: Rec): void {
  const serverId = str(d.server);
  if (serverId) useServerStore.setState((s) => ({ serverLayouts: { ...s.serverLayouts, [serverId]: layoutFrom(d.nodes) } }));
}

function onMember(d: Rec): void {
  const serverId = str(d.server);
  const p = profileFromHub(d);
  if (!serverId || !p) return;
  const m: Member = { ...p, presence: normalisePresence(d.presence), roleIds: arr(d.roleIds).map(String) };
  if (typeof d.joined === 'number') m.joinedAt = hubTimeToIso(d.joined);
  useProfileStore.getState().setProfile(m);
  useServerStore.setState((s) => {
    const out: Partial<typeof s> = {};
    if (s.activeServerId === serverId && !s.members.some((x) => x.userId === m.userId)) out.members = [...s.members, m];
    const cache = s.membersCache[serverId];
    if (cache && !cache.some((x) => x.userId === m.userId)) {
      out.membersCache = { ...s.membersCache, [serverId]: [...cache, m] };
      const page = s.memberPages[serverId];
      if (page) out.memberPages = { ...s.memberPages, [serverId]: { ...page, listed: page.listed + 1 } };
    }
    return out;
  });
}

function onMemberGone(d: Rec): void {
  const serverId = str(d.server);
  const userId = str(d.user);
  if (!serverId || !userId || userId === selfId()) return;
  useServerStore.setState((s) => ({
    ...(s.activeServerId === serverId ? { members: s.members.filter((m) => m.userId !== userId) } : {}),
    ...(s.membersCache[serverId] ? { membersCache: { ...s.membersCache, [serverId]: s.membersCache[serverId]!.filter((m) => m.userId !== userId) } } : {}),
  }));
}

function onRoles(d: Rec): void {
  const serverId = str(d.server);
  if (!serverId) return;
  const roles = arr(d.roles).filter(isRec).map(roleFrom).sort((a, b) => b.position - a.position);
  const keep = new Set(roles.map((r) => r.id));
  useServerStore.setState((s) => {
    const strip = (m: Member): Member => (m.roleIds.every((r) => keep.has(r)) ? m : { ...m, roleIds: m.roleIds.filter((r) => keep.has(r)) });
    return {
      rolesByServer: { ...s.rolesByServer, [serverId]: roles },
      ...(s.activeServerId === serverId ? { members: s.members.map(strip) } : {}),
      ...(s.membersCache[serverId] ? { membersCache: { ...s.membersCache, [serverId]: s.membersCache[serverId]!.map(strip) } } : {}),
    };
  });
}

function onMemberRoles(d: Rec): void {
  const serverId = str(d.server);
  const userId = str(d.user);
  if (!serverId || !userId) return;
  const roleIds = arr(d.roleIds).map(String);
  const set = (m: Member) => (m.userId === userId ? { ...m, roleIds } : m);
  useServerStore.setState((s) => ({
    ...(s.activeServerId === serverId ? { members: s.members.map(set) } : {}),
    ...(s.membersCache[serverId] ? { membersCache: { ...s.membersCache, [serverId]: s.membersCache[serverId]!.map(set) } } : {}),
  }));
}

function onEmoji(d: Rec): void {
  const id = str(d.id);
  if (!id) return;
  const emoji = { id, name: String(d.name ?? ''), imageUrl: str(d.url), serverId: str(d.server), serverName: str(d.serverName) };
  useServerStore.setState((s) => ({ availableEmojis: [...s.availableEmojis.filter((e) => rec(e).id !== id), emoji] }));
}

function onEmojiGone(d: Rec): void {
  const id = str(d.id);
  useServerStore.setState((s) => ({ availableEmojis: s.availableEmojis.filter((e) => rec(e).id !== id) }));
}

// ---------------------------------------------------------------------------
// Direct conversations

function onDm(d: Rec): void {
  const channelId = str(d.channel);
  if (!channelId) return;
  const group = d.kind !== undefined && d.kind !== null && d.kind !== 'self';
  const other = rec(d.other);
  const otherProfile = profileFromHub(other);
  if (otherProfile) useProfileStore.getState().setProfile(otherProfile);
  const members = arr(d.members).filter(isRec);
  for (const m of members) {
    const p = profileFromHub(m);
    if (p) useProfileStore.getState().setProfile(p);
  }
  const conv: DmConversation = { channelId, lastMessageAt: typeof d.at === 'number' ? hubTimeToIso(d.at) : null, kind: group ? 'group' : 'pair' };
  if (group) {
    conv.memberIds = members.map((m) => String(m.user ?? ''));
    conv.name = str(d.name);
  } else if (otherProfile) conv.otherUserId = otherProfile.userId;
  useServerStore.setState((s) => ({ dmConversations: [conv, ...s.dmConversations.filter((c) => c.channelId !== channelId)] }));
  if (d.new !== true) return;
  hooks.primeConversation(channelId);
  if (group) {
    const name = conv.name ?? cat().net.notify.someone;
    raise({ title: cat().net.notify.newGroup, body: cat().net.notify.addedToGroup(name), payload: { type: 'dm', channelId, recipientUsername: name }, icon: null });
  } else if (otherProfile && otherProfile.userId !== selfId()) {
    const name = otherProfile.nickname ?? cat().net.notify.someone;
    raise({ title: cat().net.notify.newConversation, body: cat().net.notify.startedConversation(name), payload: { type: 'dm', channelId, recipientUsername: name }, icon: otherProfile.avatarUrl });
  }
}

function onDmGone(d: Rec): void {
  const channelId = str(d.channel);
  if (!channelId) return;
  useMessageStore.setState((m) => {
    const messageCache = { ...m.messageCache };
    delete messageCache[channelId];
    return { messageCache };
  });
  const wasOpen = useServerStore.getState().activeChannelId === channelId;
  useServerStore.setState((s) => {
    const unreadCounts = { ...s.unreadCounts };
    delete unreadCounts[channelId];
    return {
      unreadCounts,
      dmConversations: s.dmConversations.filter((c) => c.channelId !== channelId),
      ...(wasOpen ? { activeChannelId: null, activeDmRecipient: null, pendingDm: null } : {}),
    };
  });
  if (wasOpen) hooks.goHome();
}

// ---------------------------------------------------------------------------
// Voice roster

function onSeat(d: Rec): void {
  const channelId = str(d.channel);
  const userId = str(d.user);
  if (!channelId || !userId) return;
  useVoiceRosterStore.getState().peerJoined(channelId, {
    userId,
    displayName: String(d.name ?? ''),
    avatarUrl: avatarOf(d.avatar, userId),
    isStreaming: d.sharing === true,
    isCameraOn: d.camera === true,
  });
  if (typeof d.since === 'number') {
    const since = hubTimeToMs(d.since);
    useVoiceRosterStore.setState((v) => ({ voiceChannelActiveSince: { ...v.voiceChannelActiveSince, [channelId]: since } }));
  }
}

function onSeatSource(d: Rec): void {
  const channelId = str(d.channel);
  const userId = str(d.user);
  if (!channelId || !userId) return;
  const field = d.source === 'screen' ? 'isStreaming' : d.source === 'camera' ? 'isCameraOn' : null;
  if (!field) return;
  useVoiceRosterStore.setState((v) => {
    const list = v.voiceChannelPeers[channelId];
    if (!list) return v;
    return { voiceChannelPeers: { ...v.voiceChannelPeers, [channelId]: list.map((p) => (p.userId === userId ? { ...p, [field]: d.on === true } : p)) } };
  });
}

function onSeatGone(d: Rec): void {
  const channelId = str(d.channel);
  const userId = str(d.user);
  if (!channelId || !userId) return;
  useVoiceRosterStore.getState().peerLeft(channelId, userId);
  useVoiceRosterStore.setState((v) => {
    const next = { ...v.voiceChannelActiveSince };
    if (typeof d.since === 'number') next[channelId] = hubTimeToMs(d.since);
    else delete next[channelId];
    return { voiceChannelActiveSince: next };
  });
}

// ---------------------------------------------------------------------------
// The table: what each event does to the stores. The domains that follow an
// event subscribe to it with `onHub` (voice, calls, bots, settings, updates).

export const HANDLERS: Partial<Record<EventType, (d: Rec) => void>> = {
  message: onMessage,
  'message.edit': onMessageEdit,
  'message.embeds': (d) => patchMessage(String(d.channel ?? ''), String(d.id ?? ''), str(d.parent), (m) => ({ ...m, embeds: arr(d.embeds) })),
  'message.gone': onMessageGone,
  reaction: onReaction,
  read: onRead,
  digest: onDigest,
  unread: onUnread,
  notification: onNotification,
  'notifications.gone': (d) => {
    const ids = new Set(arr(d.ids).map(String));
    useNotificationStore.setState((s) => ({ notifications: s.notifications.filter((n) => !ids.has(n.id)) }));
  },
  'notifications.read': (d) => {
    const ids = new Set(arr(d.ids).map(String));
    useNotificationStore.setState((s) => ({ notifications: s.notifications.map((n) => (ids.has(n.id) ? { ...n, read: true } : n)) }));
  },
  friend: onFriend,
  block: onBlock,
  presence: onPresence,
  seat: onSeat,
  'seat.source': onSeatSource,
  'seat.gone': onSeatGone,
  channel: onChannel,
  'channel.gone': onChannelGone,
  layout: onLayout,
  member: onMember,
  'member.gone': onMemberGone,
  server: onServer,
  'server.gone': onServerGone,
  emoji: onEmoji,
  'emoji.gone': onEmojiGone,
  dm: onDm,
  'dm.gone': onDmGone,
  person: onPerson,
  roles: onRoles,
  'member.roles': onMemberRoles,
  typing: onTyping,
};

const isEventType = (type: string): type is EventType => (EVENT_TYPES as readonly string[]).includes(type);

/** Runs one event's store handler, then its subscribers (the connection logs one that throws). */
export function handleEvent(type: string, d: unknown): void {
  if (!isEventType(type)) return;
  const data = rec(d);
  HANDLERS[type]?.(data);
  emitHub(type, data);
}

/** Registers every handler on the connection, replacing earlier ones. */
export function registerHubHandlers(conn: LobbyConnection): void {
  for (const type of EVENT_TYPES) {
    conn.off(type);
    conn.on(type, (d) => handleEvent(type, d));
  }
}
