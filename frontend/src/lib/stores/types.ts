// The value types the stores hold.

export const PRESENCES = ['online', 'away', 'mobile', 'dnd', 'invisible', 'offline'] as const;
export type Presence = (typeof PRESENCES)[number];

export type Activity =
  | { kind: 'music'; title: string; [field: string]: unknown }
  | { kind: 'game'; name: string; appId?: string; icon?: string; iconUrl?: string }
  | { kind: 'words'; text: string };

export const UserFlag = { Supporter: 1, Quorl: 2, Tester: 4 } as const;

export interface Profile {
  userId: string;
  nickname: string | null;
  avatarUrl: string | null;
  bannerUrl: string | null;
  bannerColor: string | null;
  avatarColor: string | null;
  status: string | null;
  flags: number;
  presence?: Presence;
  activity: Activity | null;
}

export enum ChannelType {
  Text = 0,
  Voice = 1,
  DM = 2,
  GroupDm = 3,
}

export interface Channel {
  id: string;
  serverId: string;
  name: string;
  type: ChannelType;
  access?: 'locked' | 'hidden';
  roles: string[];
  call?: unknown;
}

export interface Server {
  id: string;
  name: string;
  iconUrl: string | null;
  ownerId: string;
  inviteCode?: string;
  [field: string]: unknown;
}

export interface Member extends Profile {
  roleIds: string[];
  joinedAt?: string;
}

export interface Role {
  id: string;
  name: string;
  color: string | null;
  permissions: number;
  isAdministrator: boolean;
  position: number;
  isDefault: boolean;
  isHoisted: boolean;
}

export type LayoutNode = { type: 'section'; id: string; name: string; children: LayoutNode[] } | { type: 'channel'; id: string };

export enum MessageType {
  Unknown = -1,
  Default = 0,
  CallEvent = 1,
  MemberJoined = 2,
}

export interface Message {
  id: string;
  channelId: string;
  authorId: string;
  authorNickname: string | null;
  authorAvatarUrl: string | null;
  /** The author's name on the service a message was imported from (shown instead of the author). */
  importedAuthor?: string | null;
  content: string;
  createdAt: string;
  isEdited: boolean;
  attachments: unknown[];
  embeds: unknown[];
  reactions: { userId: string; emoji: string }[];
  replyToMessageId: string | null;
  replyTo: unknown;
  threadReplies: Message[];
  type: MessageType;
  card?: unknown;
  form?: unknown;
  aside?: boolean;
  tallied?: unknown;
  pending?: boolean;
  failed?: boolean;
  sendId?: string;
}

export interface DmConversation {
  channelId: string;
  otherUserId?: string;
  lastMessageAt: string | null;
  kind?: 'pair' | 'group';
  memberIds?: string[];
  name?: string | null;
}

/** Presence from the service; unknown values read as "offline". */
export function normalisePresence(v: unknown): Presence {
  return typeof v === 'string' && (PRESENCES as readonly string[]).includes(v) ? (v as Presence) : 'offline';
}

/** The service's activity text as an activity, or null. */
export function parseActivity(v: unknown): Activity | null {
  if (v === null || v === undefined) return null;
  if (typeof v === 'object') return activityOf(v);
  if (typeof v !== 'string' || v.trim() === '') return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(v);
  } catch {
    return { kind: 'words', text: v };
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return { kind: 'words', text: v };
  return activityOf(parsed);
}

function activityOf(o: object): Activity | null {
  const a = o as Record<string, unknown>;
  if (a.kind === 'music' && typeof a.title === 'string') return { ...a, kind: 'music', title: a.title };
  if (a.kind === 'game' && typeof a.name === 'string') {
    const g: Activity = { kind: 'game', name: a.name };
    for (const k of ['appId', 'icon', 'iconUrl'] as const) if (typeof a[k] === 'string') g[k] = a[k];
    return g;
  }
  if (a.kind === 'words' && typeof a.text === 'string') return { kind: 'words', text: a.text };
  return null;
}

export function sameActivity(a: Activity | null, b: Activity | null): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/** The user's categories of direct conversations; the built-in "me" and "all" always lead. */
export const BUILT_IN_CATEGORIES = ['me', 'all'] as const;

export interface DmCategory {
  id: string;
  name: string;
}
export interface DmCategoryFields {
  categories: DmCategory[];
  assignments: Record<string, string>;
  collapsed: Record<string, true>;
}
