// Rules of the Home side that do not touch the service: the order and names
// of direct conversations, how the user's categories sort them, category
// edits, and the inbox entries with their badge.
import { inboxRecordMs } from '../stores/accountStores';
import type { NotificationPref } from '../stores/settingsStore';
import { BUILT_IN_CATEGORIES, type DmCategory, type DmCategoryFields, type DmConversation, type Presence, type Profile } from '../stores/types';

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

// ---------------------------------------------------------------------------
// Conversations

const timeOf = (c: DmConversation): number => {
  const ms = c.lastMessageAt ? Date.parse(c.lastMessageAt) : NaN;
  return Number.isFinite(ms) ? ms : 0;
};

/** Newest activity first; a missing time sorts as 0. The sort is stable. */
export function sortConversations(list: readonly DmConversation[]): DmConversation[] {
  return [...list].sort((a, b) => timeOf(b) - timeOf(a));
}

export interface NameTexts {
  unknown: string;
  group: string;
}

/** The other members of a group (the user left out). */
export const othersOf = (c: DmConversation, selfId: string | null): string[] => (c.memberIds ?? []).filter((id) => id !== selfId);

/** A conversation's display name: the person, or the group's name, else its members' names. */
export function conversationName(c: DmConversation, nickname: (userId: string) => string | null | undefined, selfId: string | null, t: NameTexts): string {
  if (c.kind !== 'group') return (c.otherUserId ? nickname(c.otherUserId) : null) || t.unknown;
  if (c.name) return c.name;
  const names = othersOf(c, selfId).map((id) => nickname(id) || t.unknown);
  if (names.length === 0) return t.group;
  if (names.length <= 3) return names.join(', ');
  return `${names.slice(0, 3).join(', ')} +${names.length - 3}`;
}

/** The person whose picture stands for a conversation: the partner, or a group's first other member. */
export function conversationFace(c: DmConversation, selfId: string | null): string | null {
  if (c.kind !== 'group') return c.otherUserId ?? null;
  return othersOf(c, selfId)[0] ?? null;
}

export const isSelfConversation = (c: DmConversation, selfId: string | null): boolean => c.kind !== 'group' && !!selfId && c.otherUserId === selfId;

// ---------------------------------------------------------------------------
// Categories

export interface HomeSection {
  id: string;
  /** Null for the built-in ones (their label comes from the catalog). */
  name: string | null;
  builtIn: boolean;
  rows: DmConversation[];
  collapsed: boolean;
  unread: number;
}

/** The Home column's categories with their rows, in the user's order. */
export function homeSections(
  conversations: readonly DmConversation[],
  fields: DmCategoryFields,
  selfId: string | null,
  unreadCounts: Record<string, number>,
): HomeSection[] {
  const custom = new Set(fields.categories.filter((c) => !isBuiltIn(c.id)).map((c) => c.id));
  const placeOf = (c: DmConversation): string => {
    if (isSelfConversation(c, selfId)) return 'me';
    if (c.kind === 'group' || !c.otherUserId) return 'all';
    const assigned = fields.assignments[c.otherUserId];
    return assigned && custom.has(assigned) ? assigned : 'all';
  };
  const rows = new Map<string, DmConversation[]>();
  for (const c of conversations) {
    const at = placeOf(c);
    rows.set(at, [...(rows.get(at) ?? []), c]);
  }
  const out: HomeSection[] = [];
  for (const cat of fields.categories) {
    const list = rows.get(cat.id) ?? [];
    if (cat.id === 'me' && list.length === 0) continue;
    out.push({
      id: cat.id,
      name: isBuiltIn(cat.id) ? null : cat.name,
      builtIn: isBuiltIn(cat.id),
      rows: list,
      collapsed: fields.collapsed[cat.id] === true,
      unread: list.reduce((n, c) => n + (unreadCounts[c.channelId] ?? 0), 0),
    });
  }
  return out;
}

export const isBuiltIn = (id: string): boolean => (BUILT_IN_CATEGORIES as readonly string[]).includes(id);

/** A new custom category before `beforeId` (or last). */
export function createCategory(f: DmCategoryFields, id: string, name: string, beforeId?: string | null): DmCategoryFields {
  const cat: DmCategory = { id, name };
  const at = beforeId ? f.categories.findIndex((c) => c.id === beforeId) : -1;
  const categories = at < 0 ? [...f.categories, cat] : [...f.categories.slice(0, at), cat, ...f.categories.slice(at)];
  return { ...f, categories };
}

/** Renames a custom category to the trimmed name; empty names and built-in ones are left alone. */
export function renameCategory(f: DmCategoryFields, id: string, name: string): DmCategoryFields {
  const trimmed = name.trim();
  if (!trimmed || isBuiltIn(id)) return f;
  return { ...f, categories: f.categories.map((c) => (c.id === id ? { ...c, name: trimmed } : c)) };
}

/** Removes a custom category, every assignment to it and its collapsed flag. */
export function deleteCategory(f: DmCategoryFields, id: string): DmCategoryFields {
  if (isBuiltIn(id)) return f;
  const assignments = Object.fromEntries(Object.entries(f.assignments).filter(([, c]) => c !== id));
  const collapsed = { ...f.collapsed };
  delete collapsed[id];
  return { categories: f.categories.filter((c) => c.id !== id), assignments, collapsed };
}

/** Swaps a category with its neighbour `step` away, when there is one. */
export function moveCategory(f: DmCategoryFields, id: string, step: -1 | 1): DmCategoryFields {
  const i = f.categories.findIndex((c) => c.id === id);
  const j = i + step;
  if (i < 0 || j < 0 || j >= f.categories.length) return f;
  const categories = [...f.categories];
  [categories[i], categories[j]] = [categories[j]!, categories[i]!];
  return { ...f, categories };
}

/** Moves a category above or below another; onto itself it does nothing. */
export function reorderCategory(f: DmCategoryFields, id: string, targetId: string, where: 'above' | 'below'): DmCategoryFields {
  if (id === targetId) return f;
  const moving = f.categories.find((c) => c.id === id);
  if (!moving || !f.categories.some((c) => c.id === targetId)) return f;
  const rest = f.categories.filter((c) => c.id !== id);
  const at = rest.findIndex((c) => c.id === targetId) + (where === 'below' ? 1 : 0);
  return { ...f, categories: [...rest.slice(0, at), moving, ...rest.slice(at)] };
}

/** Puts a person into a custom category, or (null, "all" or a built-in) back into "all". */
export function assignUser(f: DmCategoryFields, userId: string, categoryId: string | null): DmCategoryFields {
  const assignments = { ...f.assignments };
  if (!categoryId || isBuiltIn(categoryId) || !f.categories.some((c) => c.id === categoryId)) delete assignments[userId];
  else assignments[userId] = categoryId;
  return { ...f, assignments };
}

export function toggleCollapsed(f: DmCategoryFields, id: string): DmCategoryFields {
  const collapsed = { ...f.collapsed };
  if (collapsed[id]) delete collapsed[id];
  else collapsed[id] = true;
  return { ...f, collapsed };
}

// ---------------------------------------------------------------------------
// Friends

/** Online lists friends whose presence is neither offline nor invisible (unknown counts as offline). */
export const isOnline = (p: Presence | undefined): boolean => p !== undefined && p !== 'offline' && p !== 'invisible';

/**
 * A people-search answer as a profile. The answer names the person and their
 * pictures only; what the page already knows of them (presence, status, marks,
 * activity) is kept.
 */
export function profileFromSearch(u: Rec, known: Profile | undefined): Profile {
  const pick = (field: keyof Profile & string): string | null => (typeof u[field] === 'string' ? (u[field] as string) : ((known?.[field] as string | null | undefined) ?? null));
  return {
    status: null, flags: 0, activity: null,
    ...known,
    userId: String(u.id),
    nickname: pick('nickname'), avatarUrl: pick('avatarUrl'), bannerUrl: pick('bannerUrl'), bannerColor: pick('bannerColor'), avatarColor: pick('avatarColor'),
  };
}

export function friendRows(friends: readonly { userId: string }[], profiles: Record<string, Profile>, tab: 'online' | 'all'): string[] {
  const ids = friends.map((f) => f.userId);
  return tab === 'all' ? ids : ids.filter((id) => isOnline(profiles[id]?.presence));
}

// ---------------------------------------------------------------------------
// Inbox

export const INBOX_LIMIT = 50;

interface EntryBase {
  id: string;
  serverId: string | null;
  createdAt: string;
  readAt: string | null;
}
export interface MentionEntry extends EntryBase {
  type: 'mention';
  channelId: string;
  messageId: string;
  channelName: string | null;
  channelType: string;
  serverName: string | null;
  authorId: string;
  authorNickname: string | null;
  authorAvatarUrl: string | null;
  preview: string;
}
export interface VoiceInviteEntry extends EntryBase {
  type: 'voice_invite';
  channelId: string;
  channelName: string | null;
  serverName: string | null;
  inviterId: string;
  inviterNickname: string | null;
  inviterAvatarUrl: string | null;
}
export type InboxEntry = MentionEntry | VoiceInviteEntry;

/**
 * One inbox record from the service (REST: `serverId`, `createdAt`, `readAt`;
 * hub: `server`, `at` in microseconds, `read`), or null when it cannot be shown.
 */
export function inboxEntry(v: unknown): InboxEntry | null {
  if (!isRec(v)) return null;
  const id = text(v.id);
  if (!id) return null;
  const p = isRec(v.payload) ? v.payload : {};
  const createdAt = text(v.createdAt) ?? new Date(inboxRecordMs(v)).toISOString();
  const readAt = text(v.readAt) ?? (v.read === true ? createdAt : null);
  const base = { id, serverId: text(v.serverId) ?? text(v.server), createdAt, readAt };
  const channelId = text(p.channelId);
  if (v.type === 'mention') {
    const messageId = text(p.messageId);
    if (!channelId || !messageId) return null;
    return {
      ...base, type: 'mention', channelId, messageId,
      channelName: text(p.channelName), channelType: text(p.channelType) ?? 'Text', serverName: text(p.serverName),
      authorId: text(p.authorId) ?? '', authorNickname: text(p.authorNickname), authorAvatarUrl: text(p.authorAvatarUrl), preview: text(p.preview) ?? '',
    };
  }
  if (v.type === 'voice_invite') {
    if (!channelId) return null;
    return {
      ...base, type: 'voice_invite', channelId,
      channelName: text(p.channelName), serverName: text(p.serverName),
      inviterId: text(p.inviterId) ?? '', inviterNickname: text(p.inviterNickname), inviterAvatarUrl: text(p.inviterAvatarUrl),
    };
  }
  return null;
}

const entryTime = (e: InboxEntry): number => {
  const ms = Date.parse(e.createdAt);
  return Number.isFinite(ms) ? ms : 0;
};

/** The records as the inbox shows them: readable ones, one per id, newest first, at most 50. */
export function inboxEntries(records: readonly unknown[]): InboxEntry[] {
  const seen = new Set<string>();
  const out: InboxEntry[] = [];
  for (const r of records) {
    const e = inboxEntry(r);
    if (!e || seen.has(e.id)) continue;
    seen.add(e.id);
    out.push(e);
  }
  return out.sort((a, b) => entryTime(b) - entryTime(a)).slice(0, INBOX_LIMIT);
}

/** The inbox button's count: unread entries, without server mentions whose channel is muted. */
export function inboxBadge(entries: readonly InboxEntry[], prefOf: (serverId: string | null, channelId: string) => NotificationPref): number {
  return entries.filter((e) => !e.readAt && !(e.type === 'mention' && e.serverId && prefOf(e.serverId, e.channelId) === 'muted')).length;
}
