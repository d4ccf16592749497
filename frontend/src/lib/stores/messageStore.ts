// Message windows per channel and the composer's reply, thread and highlight
// state, with the actions that page, send, edit and react. A window holds a
// channel's messages oldest first; sends that are in flight or failed stay at
// its end until the service confirms them.
import { create } from 'zustand';
import { withKey } from './storage';
import { useAuthStore } from './authStore';
import { useProfileStore } from './profileStore';
import { MessageType, type Message, type Profile } from './types';
import { compareMessages, nowIso, timestampMs } from './messageOrder';
import * as endpoints from '../api/endpoints';
import { connectionState, getConnection, lobbyUpSince, markRead, sendMessageCall, viewCountCheck, viewStartedAt, type SendPayload } from '../hub/lobby';
import { CallError } from '../hub/protocol';
import type { ConnectionState } from '../hub/connection';
import { createLogger } from '../log/logger';

export const MESSAGE_CHANNELS_MAX = 30;
export const MESSAGES_PER_CHANNEL_MAX = 500;
export const MESSAGE_PAGE = 50;
/** The window size before an older page is loaded (room for one page). */
export const MESSAGES_BEFORE_OLDER = MESSAGES_PER_CHANNEL_MAX - MESSAGE_PAGE;
/** How much older than its local copy a page message may be and still confirm it. */
export const CONFIRM_SKEW_MS = 5 * 60_000;
export const SEND_GIVE_UP_MS = 30_000;
export const SEND_POLL_MS = 1_000;

const log = createLogger('Chat', { persistFrom: 'warn', remoteFrom: 'info' });

// ---------------------------------------------------------------------------
// Attachments

/** An attachment as the page uses it, whatever form it came in. */
export interface Attachment {
  id: string | null;
  url: string;
  fileName: string | null;
  contentType: string | null;
  sizeMb: number | null;
  width: number | null;
  height: number | null;
  expiresAt: string | null;
}

/** An uploaded file as the composer hands it to a send. */
export interface UploadedAttachment {
  url: string;
  fileName: string;
  contentType: string | null;
  sizeMb: number;
  width: number | null;
  height: number | null;
  expiresAt?: string;
}

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const strOr = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const numOr = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** Reads an attachment in the REST form (`fileName`…) or the hub's (`name`, `mb`, `expires` in µs); null without a URL. */
export function attachmentOf(v: unknown): Attachment | null {
  if (!isRec(v)) return null;
  const url = strOr(v.url);
  if (!url) return null;
  const expiresUs = numOr(v.expires);
  return {
    id: strOr(v.id),
    url,
    fileName: strOr(v.fileName) ?? strOr(v.name),
    contentType: strOr(v.contentType) ?? strOr(v.type),
    sizeMb: numOr(v.sizeMb) ?? numOr(v.mb),
    width: numOr(v.width) ?? numOr(v.w),
    height: numOr(v.height) ?? numOr(v.h),
    expiresAt: strOr(v.expiresAt) ?? (expiresUs !== null ? new Date(Math.floor(expiresUs / 1000)).toISOString() : null),
  };
}

export const attachmentsOf = (m: Pick<Message, 'attachments'>): Attachment[] =>
  m.attachments.map(attachmentOf).filter((a): a is Attachment => a !== null);

const attachmentUrls = (m: Message): string => attachmentsOf(m).map((a) => a.url).join('\n');

/** The "send" call's form of an uploaded file. */
export function wireFile(a: UploadedAttachment): Rec {
  const f: Rec = { url: a.url };
  if (a.fileName) f.name = a.fileName;
  if (a.contentType) f.type = a.contentType;
  if (a.sizeMb !== null && a.sizeMb !== undefined) f.mb = a.sizeMb;
  if (a.width !== null) f.w = a.width;
  if (a.height !== null) f.h = a.height;
  return f;
}

// ---------------------------------------------------------------------------
// Messages

const KNOWN_TYPES = new Set<number>([MessageType.Default, MessageType.CallEvent, MessageType.MemberJoined]);

/** A message from the service in the store's form; unknown types become Unknown. */
export function normaliseMessage(v: unknown): Message {
  const r = isRec(v) ? v : {};
  const type = r.type === undefined || r.type === null ? MessageType.Default : typeof r.type === 'number' && KNOWN_TYPES.has(r.type) ? (r.type as MessageType) : MessageType.Unknown;
  const m: Message = {
    ...(r as Partial<Message>),
    id: String(r.id ?? ''),
    channelId: String(r.channelId ?? ''),
    authorId: String(r.authorId ?? ''),
    authorNickname: strOr(r.authorNickname),
    authorAvatarUrl: strOr(r.authorAvatarUrl),
    importedAuthor: strOr(r.importedAuthor),
    content: typeof r.content === 'string' ? r.content : '',
    createdAt: typeof r.createdAt === 'string' ? r.createdAt : '',
    isEdited: r.isEdited === true,
    attachments: Array.isArray(r.attachments) ? r.attachments : [],
    embeds: Array.isArray(r.embeds) ? r.embeds : [],
    reactions: Array.isArray(r.reactions) ? (r.reactions as Message['reactions']).filter((x) => isRec(x) && typeof x.userId === 'string' && typeof x.emoji === 'string') : [],
    replyToMessageId: strOr(r.replyToMessageId),
    replyTo: r.replyTo ?? null,
    threadReplies: Array.isArray(r.threadReplies) ? r.threadReplies.map(normaliseMessage) : [],
    type,
  };
  return m;
}

export const isLocal = (m: Message): boolean => m.pending === true || m.failed === true;
const isOrdinary = (m: Message): boolean => !isLocal(m) && m.aside !== true;

/** Inserts in order among the service's messages (local ones stay last); an id already held changes nothing. */
export function insertOrdered(list: Message[], m: Message): Message[] {
  if (list.some((x) => x.id === m.id)) return list;
  let at = list.length;
  while (at > 0 && isLocal(list[at - 1]!)) at--;
  while (at > 0 && compareMessages(list[at - 1]!, m) > 0) at--;
  return [...list.slice(0, at), m, ...list.slice(at)];
}

/** Drops the oldest ordinary messages down to `max`; local and aside messages stay. */
export function dropOldest(list: Message[], max: number): { list: Message[]; dropped: boolean } {
  let excess = list.length - max;
  if (excess <= 0) return { list, dropped: false };
  const out: Message[] = [];
  for (const m of list) {
    if (excess > 0 && isOrdinary(m)) {
      excess--;
      continue;
    }
    out.push(m);
  }
  return { list: out, dropped: out.length !== list.length };
}

/** Cuts the newest ordinary messages down to `max`; local and aside messages stay. */
export function dropNewest(list: Message[], max: number): { list: Message[]; dropped: boolean } {
  let excess = list.length - max;
  if (excess <= 0) return { list, dropped: false };
  const out: Message[] = [];
  for (let i = list.length - 1; i >= 0; i--) {
    const m = list[i]!;
    if (excess > 0 && isOrdinary(m)) {
      excess--;
      continue;
    }
    out.push(m);
  }
  out.reverse();
  return { list: out, dropped: out.length !== list.length };
}

function withAsides(list: Message[], asides: Message[]): Message[] {
  let out = list;
  for (const a of asides) out = insertOrdered(out, a);
  return out;
}

export interface FirstPageMerge {
  list: Message[];
  hasMore: boolean;
}

/** Merges the newest page (oldest first) into a held window. */
export function mergeFirstPage(cache: Message[], page: Message[], prevHasMore: boolean | undefined): FirstPageMerge {
  const ids = new Set(page.map((m) => m.id));
  const locals = cache.filter(isLocal).filter((l) => {
    const at = timestampMs(l.createdAt);
    const urls = attachmentUrls(l);
    return !page.some((p) => p.authorId === l.authorId && p.content === l.content && attachmentUrls(p) === urls && timestampMs(p.createdAt) >= at - CONFIRM_SKEW_MS);
  });
  const ordinary = cache.filter(isOrdinary);
  const first = page[0];
  const last = page[page.length - 1];
  const overlaps = ordinary.some((m) => ids.has(m.id));
  const older = first && overlaps ? ordinary.filter((m) => !ids.has(m.id) && compareMessages(m, first) < 0) : [];
  const newer = last ? ordinary.filter((m) => !ids.has(m.id) && compareMessages(m, last) > 0) : ordinary;
  let list = withAsides([...older, ...page, ...newer, ...locals], cache.filter((m) => m.aside === true && !isLocal(m)));
  const hasMore = older.length > 0 ? prevHasMore ?? true : page.length >= MESSAGE_PAGE;
  const bounded = dropOldest(list, MESSAGES_PER_CHANNEL_MAX);
  list = bounded.list;
  return { list, hasMore: hasMore || bounded.dropped };
}

// ---------------------------------------------------------------------------
// Send ids

let localSeq = 0;

/** A version 7 UUID: 48 bits of Unix milliseconds, then random bits. */
export function makeSendId(now: number = Date.now(), random: Uint8Array = crypto.getRandomValues(new Uint8Array(10))): string {
  const t = now.toString(16).padStart(12, '0').slice(-12);
  const h = Array.from(random, (b) => b.toString(16).padStart(2, '0')).join('');
  const variant = (8 + (parseInt(h[3]!, 16) & 3)).toString(16);
  return `${t.slice(0, 8)}-${t.slice(8)}-7${h.slice(0, 3)}-${variant}${h.slice(4, 7)}-${h.slice(8, 20)}`;
}

// ---------------------------------------------------------------------------
// What the actions call (replaceable in tests)

export interface MessageDeps {
  send: (payload: SendPayload) => Promise<string>;
  react: (payload: Rec) => Promise<unknown>;
  hubState: () => ConnectionState;
  now: () => number;
  random: () => number;
  sleep: (ms: number) => Promise<void>;
}

const defaultDeps = (): MessageDeps => ({
  send: (payload) => sendMessageCall(payload),
  react: (payload) => getConnection().invoke('react', payload),
  hubState: () => connectionState(),
  now: () => Date.now(),
  random: () => Math.random(),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
});
let deps: MessageDeps = defaultDeps();

export function configureMessageDepsForTests(d: Partial<MessageDeps> | null): void {
  deps = d === null ? defaultDeps() : { ...deps, ...d };
}

/** The call error behind a failed hub call (hubCall wraps it). */
export function callErrorOf(err: unknown): CallError | null {
  if (err instanceof CallError) return err;
  const cause = isRec(err) || err instanceof Error ? (err as { cause?: unknown }).cause : undefined;
  return cause instanceof CallError ? cause : null;
}

// ---------------------------------------------------------------------------
// The store

export interface MessageFields {
  messageCache: Record<string, Message[]>;
  messageHasMore: Record<string, boolean>;
  messageHasNewer: Record<string, boolean>;
  messageValidatedAt: Record<string, number>;
  messagesLoading: boolean;
  replyingTo: Message | null;
  activeThreadMessageId: string | null;
  flashMessageId: string | null;
  dmSendUnavailable: Record<string, true>;
}

export interface SendInput {
  channelId: string;
  content: string;
  attachments?: UploadedAttachment[];
  replyToMessageId?: string | null;
  replyTo?: unknown;
}

export interface MessageState extends MessageFields {
  addMessage: (m: Message) => void;
  primeChannel: (channelId: string) => void;
  sendMessage: (input: SendInput) => Promise<void>;
  retryMessage: (channelId: string, messageId: string) => Promise<void>;
  removeLocalMessage: (channelId: string, messageId: string) => void;
  sendThreadReply: (threadMessageId: string, input: { channelId: string; content: string; attachments?: UploadedAttachment[] }) => Promise<string>;
  loadFirstPage: (channelId: string) => Promise<void>;
  loadMoreMessages: (channelId: string) => Promise<void>;
  loadNewerMessages: (channelId: string) => Promise<void>;
  jumpToMessage: (channelId: string, messageId: string) => Promise<void>;
  returnToTail: (channelId: string) => Promise<void>;
  /** `keepAttachmentIds` only when attachments were removed, `addAttachments` only when some were added. */
  editMessage: (channelId: string, messageId: string, content: string, keepAttachmentIds?: string[], addAttachments?: unknown[]) => Promise<void>;
  deleteMessage: (channelId: string, messageId: string) => Promise<void>;
  editThreadReply: (channelId: string, messageId: string, replyId: string, content: string, keepAttachmentIds?: string[], addAttachments?: unknown[]) => Promise<void>;
  deleteThreadReply: (channelId: string, messageId: string, replyId: string) => Promise<void>;
  removeEmbed: (channelId: string, messageId: string, url: string) => Promise<void>;
  toggleReaction: (messageId: string, emoji: string, userId: string, threadReplyId?: string) => Promise<void>;
  applyReactionAdded: (messageId: string, threadReplyId: string | null, reaction: { userId: string; emoji: string }) => void;
  applyReactionRemoved: (messageId: string, threadReplyId: string | null, emoji: string, userId: string) => void;
  applyCallEventUpdate: (m: Message) => void;
  tallyAnswered: (channelId: string, messageId: string, action: string, on: boolean, bump: boolean) => void;
  setReplyingTo: (m: Message | null) => void;
  openThread: (messageId: string) => void;
  closeThread: () => void;
  setFlashMessage: (id: string | null) => void;
  noteDmSendUnavailable: (channelId: string) => void;
  clearDmSendUnavailable: (channelId: string) => void;
  resetMessages: () => void;
}

export const initialMessageFields = (): MessageFields => ({
  messageCache: {},
  messageHasMore: {},
  messageHasNewer: {},
  messageValidatedAt: {},
  messagesLoading: false,
  replyingTo: null,
  activeThreadMessageId: null,
  flashMessageId: null,
  dmSendUnavailable: {},
});

/** Emoji as reactions compare them (the normaliser is the emoji table's, plugged in by it). */
let normaliseEmoji: (e: string) => string = (e) => e;
export function setEmojiNormaliser(fn: (e: string) => string): void {
  normaliseEmoji = fn;
}

function editBody(content: string, keep: string[] | undefined, add: unknown[] | undefined): endpoints.MessageEdit {
  const body: endpoints.MessageEdit = { content };
  if (keep !== undefined) body.keepAttachmentIds = keep;
  if (add !== undefined && add.length) body.addAttachments = add;
  return body;
}

const olderBusy = new Set<string>();
const newerBusy = new Set<string>();
/** Thread-reply attempts that failed: key → send id. */
const failedThreadSends = new Map<string, string>();

const dropKey = <V>(map: Record<string, V>, key: string): Record<string, V> => withKey<V>(map, key, undefined);

/** What a message tells about its author (name and picture) over what was known of them. */
export function authorProfile(m: Pick<Message, 'authorId' | 'authorNickname' | 'authorAvatarUrl'>, prev: Profile | undefined): Profile {
  return {
    userId: m.authorId,
    nickname: m.authorNickname ?? prev?.nickname ?? null,
    avatarUrl: m.authorAvatarUrl ?? prev?.avatarUrl ?? null,
    bannerUrl: prev?.bannerUrl ?? null,
    bannerColor: prev?.bannerColor ?? null,
    avatarColor: prev?.avatarColor ?? null,
    status: prev?.status ?? null,
    flags: prev?.flags ?? 0,
    activity: prev?.activity ?? null,
    ...(prev?.presence ? { presence: prev.presence } : {}),
  };
}

export const useMessageStore = create<MessageState>()((set, get) => {
  /** Stores a window: its channel becomes the newest, and the oldest other channel goes beyond the bound. */
  const storeWindow = (channelId: string, list: Message[], extra: Partial<MessageFields> = {}) => {
    set((s) => {
      const cache: Record<string, Message[]> = {};
      for (const [k, v] of Object.entries(s.messageCache)) if (k !== channelId) cache[k] = v;
      cache[channelId] = list;
      let hasMore = extra.messageHasMore ?? s.messageHasMore;
      let hasNewer = extra.messageHasNewer ?? s.messageHasNewer;
      let validated = extra.messageValidatedAt ?? s.messageValidatedAt;
      const keys = Object.keys(cache);
      for (let i = 0; keys.length - i > MESSAGE_CHANNELS_MAX && i < keys.length; i++) {
        const old = keys[i]!;
        if (old === channelId) continue;
        delete cache[old];
        hasMore = dropKey(hasMore, old);
        hasNewer = dropKey(hasNewer, old);
        validated = dropKey(validated, old);
      }
      return { ...extra, messageCache: cache, messageHasMore: hasMore, messageHasNewer: hasNewer, messageValidatedAt: validated };
    });
  };

  /** Changes one held window in place (no reordering of channels). */
  const patchWindow = (channelId: string, change: (list: Message[]) => Message[]) => {
    const list = get().messageCache[channelId];
    if (!list) return;
    const next = change(list);
    if (next !== list) set((s) => ({ messageCache: { ...s.messageCache, [channelId]: next } }));
  };

  const mapMessage = (channelId: string, id: string, change: (m: Message) => Message) =>
    patchWindow(channelId, (list) => (list.some((m) => m.id === id) ? list.map((m) => (m.id === id ? change(m) : m)) : list));

  const mapReply = (channelId: string, parentId: string, replyId: string, change: (m: Message) => Message) =>
    mapMessage(channelId, parentId, (m) => ({ ...m, threadReplies: m.threadReplies.map((r) => (r.id === replyId ? change(r) : r)) }));

  const channelHolding = (messageId: string): string | null => {
    const entries = Object.entries(get().messageCache);
    for (let i = entries.length - 1; i >= 0; i--) {
      const [ch, list] = entries[i]!;
      if (list.some((m) => m.id === messageId)) return ch;
    }
    return null;
  };

  const rememberAuthors = (list: Message[]) => {
    const known = useProfileStore.getState().profiles;
    const seen = new Map<string, Profile>();
    for (const m of list) {
      if (!m.authorId || seen.has(m.authorId)) continue;
      const prev = known[m.authorId];
      if (prev && prev.nickname === m.authorNickname && prev.avatarUrl === m.authorAvatarUrl) continue;
      seen.set(m.authorId, authorProfile(m, prev));
    }
    if (seen.size) useProfileStore.getState().setProfiles([...seen.values()]);
  };

  const pageOf = (raw: unknown[]): Message[] => raw.map(normaliseMessage).sort(compareMessages);

  /** The newest page, merged as a first page. */
  const fetchFirstPage = async (channelId: string, quiet: boolean) => {
    const fetchedAt = deps.now();
    const page = pageOf(await endpoints.getMessages(channelId, { limit: MESSAGE_PAGE, revalidate: true }));
    rememberAuthors(page);
    const s = get();
    const held = s.messageCache[channelId] ?? [];
    const merged = mergeFirstPage(held, page, s.messageHasMore[channelId]);
    storeWindow(channelId, merged.list, {
      messageHasMore: { ...get().messageHasMore, [channelId]: merged.hasMore },
      messageHasNewer: dropKey(get().messageHasNewer, channelId),
      messageValidatedAt: { ...get().messageValidatedAt, [channelId]: fetchedAt },
    });
    if (!quiet) log.debug(`first page of ${channelId}: ${page.length}`);
  };

  /** Sends one local message until it is stored, or gives up (Algorithms: sending). */
  const deliver = async (channelId: string, localId: string, payload: SendPayload, isRetry: boolean) => {
    const started = deps.now();
    let attempt = 0;
    for (;;) {
      attempt++;
      try {
        const storedId = await deps.send(payload);
        if (attempt > 1 || isRetry) {
          patchWindow(channelId, (list) => {
            const local = list.find((m) => m.id === localId);
            if (!local) return list;
            if (list.some((m) => m.id === storedId)) return list.filter((m) => m.id !== localId);
            return list.map((m) => {
              if (m.id !== localId) return m;
              const { pending: _p, failed: _f, ...rest } = m;
              void _p;
              void _f;
              return { ...rest, id: String(storedId) };
            });
          });
        }
        return;
      } catch (err) {
        const ce = callErrorOf(err);
        const state = deps.hubState();
        let waitMs: number | null = null;
        let untilUp = false;
        if (state === 'Reconnecting' || state === 'Connecting') untilUp = true;
        else if (state === 'Connected' && ce?.code === 'failed') waitMs = deps.random() * Math.min(5_000, 500 * 2 ** attempt);
        let giveUp = !untilUp && waitMs === null;
        if (!giveUp) {
          const waitStart = deps.now();
          for (;;) {
            const now = deps.now();
            const st = deps.hubState();
            if (now - started >= SEND_GIVE_UP_MS || st === 'Disconnected') {
              giveUp = true;
              break;
            }
            if (untilUp ? st === 'Connected' : now - waitStart >= (waitMs ?? 0)) break;
            const left = untilUp ? SEND_POLL_MS : Math.min(SEND_POLL_MS, (waitMs ?? 0) - (now - waitStart));
            await deps.sleep(Math.max(0, left));
          }
        }
        if (giveUp) {
          log.warn('SendMessage failed:', channelId, err instanceof Error ? err.message : String(err));
          if (ce?.code === 'blocked') get().noteDmSendUnavailable(channelId);
          mapMessage(channelId, localId, (m) => (m.pending ? { ...m, pending: false, failed: true } : m));
          return;
        }
      }
    }
  };

  const payloadOf = (m: Message, files: Rec[], parent?: string): SendPayload => {
    const p: SendPayload = { channel: m.channelId, sendId: m.sendId ?? makeSendId() };
    if (m.content !== '') p.text = m.content;
    if (files.length) p.files = files;
    if (m.replyToMessageId) p.replyTo = m.replyToMessageId;
    if (parent) p.parent = parent;
    return p;
  };

  return {
    ...initialMessageFields(),

    addMessage: (raw) => {
      const m = normaliseMessage(raw);
      const s = get();
      const list = s.messageCache[m.channelId];
      if (!list) return;
      const me = useAuthStore.getState().userId;
      if (me && m.authorId === me) {
        if (list.some((x) => x.id === m.id)) {
          storeWindow(m.channelId, list.map((x) => (x.id === m.id ? m : x)));
          return;
        }
        const urls = attachmentUrls(m);
        const local = list.find((x) => isLocal(x) && x.content === m.content && attachmentUrls(x) === urls);
        if (local) {
          const without = list.filter((x) => x !== local);
          storeWindow(m.channelId, insertOrdered(without, m));
          return;
        }
      }
      if (s.messageHasNewer[m.channelId] && m.aside !== true) return;
      const next = insertOrdered(list, m);
      if (next === list) return;
      const bounded = dropOldest(next, MESSAGES_PER_CHANNEL_MAX);
      storeWindow(m.channelId, bounded.list, bounded.dropped ? { messageHasMore: { ...get().messageHasMore, [m.channelId]: true } } : {});
    },

    primeChannel: (channelId) => {
      if (get().messageCache[channelId]) return;
      storeWindow(channelId, []);
    },

    sendMessage: async ({ channelId, content, attachments = [], replyToMessageId = null, replyTo = null }) => {
      if (get().messageHasNewer[channelId]) {
        try {
          await get().returnToTail(channelId);
        } catch {
          // the send goes on at the end of whatever is held
        }
      }
      const auth = useAuthStore.getState();
      const now = deps.now();
      const id = `local-${now}-${++localSeq}`;
      const local: Message = {
        id,
        channelId,
        authorId: auth.userId ?? '',
        authorNickname: auth.nickname,
        authorAvatarUrl: auth.avatarUrl,
        content,
        createdAt: nowIso(now),
        isEdited: false,
        attachments: attachments.map((a, i) => ({ ...a, id: `${id}-${i}` })),
        embeds: [],
        reactions: [],
        replyToMessageId,
        replyTo,
        threadReplies: [],
        type: MessageType.Default,
        pending: true,
        sendId: makeSendId(now),
      };
      const list = get().messageCache[channelId] ?? [];
      const bounded = dropOldest([...list, local], MESSAGES_PER_CHANNEL_MAX);
      storeWindow(channelId, bounded.list, bounded.dropped ? { messageHasMore: { ...get().messageHasMore, [channelId]: true } } : {});
      await deliver(channelId, id, payloadOf(local, attachments.map(wireFile)), false);
    },

    retryMessage: async (channelId, messageId) => {
      const m = get().messageCache[channelId]?.find((x) => x.id === messageId);
      if (!m || !m.failed || !m.sendId) return;
      mapMessage(channelId, messageId, (x) => ({ ...x, pending: true, failed: false }));
      const files = attachmentsOf(m).map((a) => wireFile({ url: a.url, fileName: a.fileName ?? '', contentType: a.contentType, sizeMb: a.sizeMb ?? 0, width: a.width, height: a.height }));
      await deliver(channelId, messageId, payloadOf(m, files), true);
    },

    removeLocalMessage: (channelId, messageId) =>
      patchWindow(channelId, (list) => (list.some((m) => m.id === messageId && isLocal(m)) ? list.filter((m) => m.id !== messageId) : list)),

    sendThreadReply: async (threadMessageId, { channelId, content, attachments = [] }) => {
      const key = [threadMessageId, content, ...attachments.map((a) => `${a.fileName}\n${a.sizeMb}`)].join('\n');
      const sendId = failedThreadSends.get(key) ?? makeSendId(deps.now());
      const payload: SendPayload = { channel: channelId, sendId, parent: threadMessageId };
      if (content !== '') payload.text = content;
      if (attachments.length) payload.files = attachments.map(wireFile);
      try {
        const id = await deps.send(payload);
        failedThreadSends.delete(key);
        return String(id);
      } catch (err) {
        failedThreadSends.set(key, sendId);
        throw err;
      }
    },

    loadFirstPage: async (channelId) => {
      set({ messagesLoading: true });
      try {
        await fetchFirstPage(channelId, false);
      } catch (err) {
        log.warn('channel page failed:', err instanceof Error ? err.message : String(err));
      } finally {
        set({ messagesLoading: false });
      }
    },

    loadMoreMessages: async (channelId) => {
      if (olderBusy.has(channelId)) return;
      const held = get().messageCache[channelId];
      const oldest = held?.find(isOrdinary);
      if (!held || !oldest) return;
      olderBusy.add(channelId);
      try {
        const cut = dropNewest(held, MESSAGES_BEFORE_OLDER);
        if (cut.dropped) storeWindow(channelId, cut.list, { messageHasNewer: { ...get().messageHasNewer, [channelId]: true } });
        set({ messagesLoading: true });
        const page = pageOf(await endpoints.getMessages(channelId, { limit: MESSAGE_PAGE, before: oldest.createdAt }));
        rememberAuthors(page);
        const now = get().messageCache[channelId];
        if (!now) return;
        if (page.length === 0) {
          set((s) => ({ messageHasMore: { ...s.messageHasMore, [channelId]: false } }));
          return;
        }
        const ids = new Set(now.map((m) => m.id));
        const fresh = page.filter((m) => !ids.has(m.id));
        storeWindow(channelId, [...fresh, ...now], { messageHasMore: { ...get().messageHasMore, [channelId]: page.length >= MESSAGE_PAGE } });
      } catch (err) {
        log.warn('older messages failed:', err instanceof Error ? err.message : String(err));
      } finally {
        olderBusy.delete(channelId);
        set({ messagesLoading: false });
      }
    },

    loadNewerMessages: async (channelId) => {
      if (!get().messageHasNewer[channelId] || newerBusy.has(channelId)) return;
      const held = get().messageCache[channelId] ?? [];
      const newest = held.filter(isOrdinary).at(-1);
      if (!newest) return;
      newerBusy.add(channelId);
      try {
        const page = pageOf(await endpoints.getMessages(channelId, { limit: MESSAGE_PAGE, after: newest.createdAt }));
        rememberAuthors(page);
        const now = get().messageCache[channelId];
        if (!now) return;
        let list = now;
        for (const m of page) list = insertOrdered(list, m);
        storeWindow(channelId, list, { messageHasNewer: { ...get().messageHasNewer, [channelId]: page.length >= MESSAGE_PAGE } });
      } catch (err) {
        log.warn('newer messages failed:', err instanceof Error ? err.message : String(err));
      } finally {
        newerBusy.delete(channelId);
      }
    },

    jumpToMessage: async (channelId, messageId) => {
      if (get().messageCache[channelId]?.some((m) => m.id === messageId)) {
        get().setFlashMessage(messageId);
        return;
      }
      let around: Awaited<ReturnType<typeof endpoints.getMessagesAround>>;
      try {
        around = await endpoints.getMessagesAround(channelId, messageId);
      } catch {
        return;
      }
      const page = pageOf(Array.isArray(around.messages) ? around.messages : []);
      if (!page.some((m) => m.id === messageId)) return;
      rememberAuthors(page);
      const asides = (get().messageCache[channelId] ?? []).filter((m) => m.aside === true && !isLocal(m));
      storeWindow(channelId, withAsides(page, asides), {
        messageHasMore: { ...get().messageHasMore, [channelId]: around.hasOlder === true },
        messageHasNewer: { ...get().messageHasNewer, [channelId]: around.hasNewer === true },
        flashMessageId: messageId,
      });
    },

    returnToTail: async (channelId) => {
      await fetchFirstPage(channelId, true);
    },

    editMessage: async (channelId, messageId, content, keepAttachmentIds, addAttachments) => {
      const a = await endpoints.editMessage(channelId, messageId, editBody(content, keepAttachmentIds, addAttachments));
      mapMessage(channelId, messageId, (m) => ({
        ...m,
        content: typeof a.content === 'string' ? a.content : content,
        attachments: Array.isArray(a.attachments) ? a.attachments : m.attachments,
        isEdited: true,
      }));
    },

    deleteMessage: async (channelId, messageId) => {
      await endpoints.deleteMessage(channelId, messageId);
      patchWindow(channelId, (list) => list.filter((m) => m.id !== messageId).map((m) => (m.replyToMessageId === messageId ? { ...m, replyTo: null } : m)));
    },

    editThreadReply: async (channelId, messageId, replyId, content, keepAttachmentIds, addAttachments) => {
      const a = await endpoints.editThreadReply(channelId, messageId, replyId, editBody(content, keepAttachmentIds, addAttachments));
      mapReply(channelId, messageId, replyId, (r) => ({
        ...r,
        content: typeof a.content === 'string' ? a.content : content,
        attachments: Array.isArray(a.attachments) ? a.attachments : r.attachments,
        isEdited: true,
      }));
    },

    deleteThreadReply: async (channelId, messageId, replyId) => {
      await endpoints.deleteThreadReply(channelId, messageId, replyId);
      mapMessage(channelId, messageId, (m) => ({ ...m, threadReplies: m.threadReplies.filter((r) => r.id !== replyId) }));
    },

    removeEmbed: async (channelId, messageId, url) => {
      const list = get().messageCache[channelId] ?? [];
      const direct = list.some((m) => m.id === messageId);
      const parent = direct ? null : list.find((m) => m.threadReplies.some((r) => r.id === messageId));
      if (!direct && !parent) return;
      const drop = (m: Message): Message => ({ ...m, embeds: m.embeds.filter((e) => !(isRec(e) && e.url === url)) });
      if (parent) {
        await endpoints.removeEmbed(channelId, parent.id, url, messageId);
        mapReply(channelId, parent.id, messageId, drop);
      } else {
        await endpoints.removeEmbed(channelId, messageId, url);
        mapMessage(channelId, messageId, drop);
      }
    },

    toggleReaction: async (messageId, emoji, userId, threadReplyId) => {
      const channelId = channelHolding(messageId);
      if (!channelId) return;
      const msg = get().messageCache[channelId]!.find((m) => m.id === messageId)!;
      const target = threadReplyId ? msg.threadReplies.find((r) => r.id === threadReplyId) : msg;
      if (!target) return;
      const wanted = normaliseEmoji(emoji);
      const mine = target.reactions.find((r) => r.userId === userId && normaliseEmoji(r.emoji) === wanted);
      const payload: Rec = threadReplyId ? { message: threadReplyId, parent: messageId } : { message: messageId };
      if (mine) await deps.react({ ...payload, emoji: mine.emoji });
      else await deps.react({ ...payload, emoji: wanted, on: true });
    },

    applyReactionAdded: (messageId, threadReplyId, reaction) => {
      const channelId = channelHolding(messageId);
      if (!channelId) return;
      const change = (m: Message): Message => ({
        ...m,
        reactions: [...m.reactions.filter((r) => !(r.userId === reaction.userId && r.emoji === reaction.emoji)), reaction],
      });
      if (threadReplyId) mapReply(channelId, messageId, threadReplyId, change);
      else mapMessage(channelId, messageId, change);
    },

    applyReactionRemoved: (messageId, threadReplyId, emoji, userId) => {
      const channelId = channelHolding(messageId);
      if (!channelId) return;
      const change = (m: Message): Message => ({ ...m, reactions: m.reactions.filter((r) => !(r.userId === userId && r.emoji === emoji)) });
      if (threadReplyId) mapReply(channelId, messageId, threadReplyId, change);
      else mapMessage(channelId, messageId, change);
    },

    applyCallEventUpdate: (update) => mapMessage(update.channelId, update.id, (m) => ({ ...m, ...update })),

    tallyAnswered: (channelId, messageId, action, on, bump) =>
      mapMessage(channelId, messageId, (m) => {
        const tallied = Array.isArray(m.tallied) ? (m.tallied as string[]) : [];
        const next: Message = { ...m, tallied: on ? (tallied.includes(action) ? tallied : [...tallied, action]) : tallied.filter((a) => a !== action) };
        if (bump && isRec(m.card)) next.card = bumpTally(m.card, action, on ? 1 : -1);
        return next;
      }),

    setReplyingTo: (m) => set((s) => (s.replyingTo === m ? s : { replyingTo: m })),
    openThread: (id) => set((s) => (s.activeThreadMessageId === id ? s : { activeThreadMessageId: id })),
    closeThread: () => set((s) => (s.activeThreadMessageId === null ? s : { activeThreadMessageId: null })),
    setFlashMessage: (id) => set((s) => (s.flashMessageId === id ? s : { flashMessageId: id })),
    noteDmSendUnavailable: (id) => set((s) => (s.dmSendUnavailable[id] ? s : { dmSendUnavailable: withKey(s.dmSendUnavailable, id, true) })),
    clearDmSendUnavailable: (id) =>
      set((s) => (s.dmSendUnavailable[id] ? { dmSendUnavailable: withKey<true>(s.dmSendUnavailable, id, undefined) } : s)),
    resetMessages: () => {
      olderBusy.clear();
      newerBusy.clear();
      failedThreadSends.clear();
      set(initialMessageFields());
    },
  };
});

/** Moves a card's tally count for an action by `by` (never below 0). */
function bumpTally(card: Rec, action: string, by: number): Rec {
  const walk = (v: unknown): unknown => {
    if (Array.isArray(v)) return v.map(walk);
    if (!isRec(v)) return v;
    const out: Rec = {};
    for (const [k, x] of Object.entries(v)) out[k] = walk(x);
    if (out.kind === 'tally' && out.id === action) out.count = Math.max(0, (numOr(out.count) ?? 0) + by);
    return out;
  };
  return walk(card) as Rec;
}

// ---------------------------------------------------------------------------
// Opening a channel

export type PageDecision = { fetch: false; reason: 'unchanged' } | { fetch: true; reason: 'no count' | 'other epoch' | 'moved' | 'tally card' | 'unchanged' };

const hasLiveTally = (list: Message[]): boolean =>
  list.some((m) => isRec(m.card) && JSON.stringify(m.card).includes('"tally"'));

/**
 * Whether an opened channel's held window is current. A direct conversation's
 * window is current when it was validated during this hub connection; a
 * server channel's when the hub views it since before the validation, or the
 * hub's count says nothing changed and no card shows live tallies.
 */
export function decideChannelPage(channelId: string, isDm: boolean): PageDecision {
  const s = useMessageStore.getState();
  const list = s.messageCache[channelId];
  const validated = s.messageValidatedAt[channelId];
  if (isDm) {
    const up = lobbyUpSince();
    if (list && list.length && validated !== undefined && up !== null && validated >= up) return { fetch: false, reason: 'unchanged' };
    return { fetch: true, reason: 'no count' };
  }
  const started = viewStartedAt(channelId);
  if (list && validated !== undefined && started !== null && validated >= started) return { fetch: false, reason: 'unchanged' };
  const count = viewCountCheck(channelId, validated);
  if (count === 'unchanged' && list) {
    if (hasLiveTally(list)) return { fetch: true, reason: 'tally card' };
    if (started !== null) useMessageStore.setState((m) => ({ messageValidatedAt: { ...m.messageValidatedAt, [channelId]: started } }));
    return { fetch: false, reason: 'unchanged' };
  }
  return { fetch: true, reason: count };
}

const opening = new Map<string, Promise<void>>();

/** Loads a channel's newest page when its window is not current (one load per channel at a time). */
export function openChannelPage(channelId: string, isDm: boolean): Promise<void> {
  const running = opening.get(channelId);
  if (running) return running;
  const d = decideChannelPage(channelId, isDm);
  log.info(`channel page: ${d.fetch ? 'fetched' : 'skipped'} (${d.reason})`);
  if (!d.fetch) return Promise.resolve();
  const p = useMessageStore
    .getState()
    .loadFirstPage(channelId)
    .finally(() => opening.delete(channelId));
  opening.set(channelId, p);
  return p;
}

// ---------------------------------------------------------------------------
// Read marks while the user looks at a channel

export const READ_MARK_EVERY_MS = 10_000;

interface HeldMark {
  lastSent: number;
  held: string | null;
  timer: ReturnType<typeof setTimeout> | null;
}
const readMarks = new Map<string, HeldMark>();
let sendReadMark: (channelId: string, upTo: string) => Promise<void> = (c, u) => markRead(c, u);
export function configureReadMarksForTests(fn: ((channelId: string, upTo: string) => Promise<void>) | null): void {
  sendReadMark = fn ?? ((c, u) => markRead(c, u));
}

function sendHeld(channelId: string): void {
  const mark = readMarks.get(channelId);
  if (!mark) return;
  if (mark.timer !== null) clearTimeout(mark.timer);
  mark.timer = null;
  if (mark.held === null) return;
  const upTo = mark.held;
  mark.held = null;
  mark.lastSent = Date.now();
  void sendReadMark(channelId, upTo).catch((err) => log.debug('read mark failed:', err));
}

/** A message arrived in the channel the user looks at: mark it read at most once every 10 s; a held mark goes out when the interval ends. */
export function markReadWhileLooking(channelId: string, upTo: string): void {
  const now = Date.now();
  let mark = readMarks.get(channelId);
  if (!mark) readMarks.set(channelId, (mark = { lastSent: 0, held: null, timer: null }));
  mark.held = upTo;
  if (now - mark.lastSent >= READ_MARK_EVERY_MS && mark.timer === null) {
    sendHeld(channelId);
    return;
  }
  if (mark.timer === null) mark.timer = setTimeout(() => sendHeld(channelId), Math.max(0, READ_MARK_EVERY_MS - (now - mark.lastSent)));
}

/** Sends every held mark now (the window lost focus, or another channel opened). */
export function flushReadMarks(): void {
  for (const channelId of readMarks.keys()) sendHeld(channelId);
}
