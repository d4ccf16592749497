// Helpers built on the endpoints: cache-busting of avatar and banner URLs,
// batched member and custom-emoji lookups, and member-list paging.
import { getMembersById, MEMBER_PAGE, resolveEmojis } from './endpoints';

// ---------------------------------------------------------------------------
// Media URLs

const pageLoadedAt = Date.now();
const mediaChanges = new Map<string, number>();

/** Notes that a user's avatar or banner changed (sign-in answer, profile event). */
export function noteMediaChange(userId: string, at: number = Date.now()): void {
  mediaChanges.set(userId, at);
}

/**
 * The URL to show: without its query, plus "?v=" and the user's last change
 * time (or the page's load time). data: and blob: URLs are left alone.
 */
export function mediaUrl(url: string | null | undefined, userId?: string | null): string | null {
  if (!url) return null;
  if (/^(data|blob):/i.test(url)) return url;
  const bare = url.split(/[?#]/, 1)[0] ?? url;
  const v = (userId ? mediaChanges.get(userId) : undefined) ?? pageLoadedAt;
  return `${bare}?v=${v}`;
}

// ---------------------------------------------------------------------------
// Members by id

export interface MemberLookupOptions<M> {
  /** Whether the member is already in the server's cache or the profile store. */
  isKnown(serverId: string, userId: string): boolean;
  /** Receives each answer. */
  onMembers(serverId: string, members: M[]): void;
  fetch?: (serverId: string, ids: string[]) => Promise<M[]>;
  delayMs?: number;
  maxIds?: number;
}

export function createMemberLookup<M>(opts: MemberLookupOptions<M>) {
  const fetchIds = opts.fetch ?? ((s: string, ids: string[]) => getMembersById(s, ids) as Promise<M[]>);
  const delay = opts.delayMs ?? 50;
  const max = opts.maxIds ?? MEMBER_PAGE;
  const asked = new Map<string, Set<string>>();
  const pending = new Map<string, string[]>();
  const timers = new Map<string, ReturnType<typeof setTimeout>>();

  function send(serverId: string): void {
    timers.delete(serverId);
    const ids = pending.get(serverId) ?? [];
    pending.delete(serverId);
    for (let i = 0; i < ids.length; i += max) {
      const chunk = ids.slice(i, i + max);
      fetchIds(serverId, chunk).then(
        (members) => opts.onMembers(serverId, Array.isArray(members) ? members : []),
        () => undefined,
      );
    }
  }

  return {
    /** Asks for a member unless known or already asked for this server. */
    request(serverId: string, userId: string): void {
      if (opts.isKnown(serverId, userId)) return;
      const seen = asked.get(serverId) ?? new Set<string>();
      asked.set(serverId, seen);
      if (seen.has(userId)) return;
      seen.add(userId);
      const list = pending.get(serverId) ?? [];
      list.push(userId);
      pending.set(serverId, list);
      if (!timers.has(serverId)) timers.set(serverId, setTimeout(() => send(serverId), delay));
    },
    /** The server's member list was loaded again: ids may be asked again. */
    reset(serverId: string): void {
      asked.delete(serverId);
    },
  };
}

// ---------------------------------------------------------------------------
// Custom emoji by id

export interface EmojiRecord {
  id: string;
  name: string;
  imageUrl: string;
}

export interface EmojiResolverOptions {
  onResolved?(emoji: EmojiRecord[]): void;
  fetch?: (ids: string[]) => Promise<EmojiRecord[]>;
  delayMs?: number;
  maxIds?: number;
  retryMs?: number;
}

export function createEmojiResolver(opts: EmojiResolverOptions = {}) {
  const fetchIds = opts.fetch ?? ((ids: string[]) => resolveEmojis(ids) as unknown as Promise<EmojiRecord[]>);
  const delay = opts.delayMs ?? 16;
  const max = opts.maxIds ?? 200;
  const retryMs = opts.retryMs ?? 3_000;
  const table = new Map<string, EmojiRecord>();
  const attempts = new Map<string, number>();
  let pending: string[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;

  function flush(): void {
    timer = null;
    const ids = pending;
    pending = [];
    for (let i = 0; i < ids.length; i += max) {
      const chunk = ids.slice(i, i + max);
      fetchIds(chunk).then(
        (list) => {
          const got = Array.isArray(list) ? list.filter((e) => e && typeof e.id === 'string') : [];
          for (const e of got) table.set(e.id, e);
          if (got.length) opts.onResolved?.(got);
        },
        () => {
          const again = chunk.filter((id) => (attempts.get(id) ?? 0) < 2);
          if (again.length) setTimeout(() => enqueue(again), retryMs);
        },
      );
    }
  }

  function enqueue(ids: string[]): void {
    for (const id of ids) {
      attempts.set(id, (attempts.get(id) ?? 0) + 1);
      pending.push(id);
    }
    if (timer === null && pending.length) timer = setTimeout(flush, delay);
  }

  return {
    table,
    /** Asks for unknown emoji ids; each id is asked at most twice. */
    request(ids: readonly string[]): void {
      enqueue(ids.filter((id) => !table.has(id) && !attempts.has(id) && !pending.includes(id)));
    },
  };
}

// ---------------------------------------------------------------------------
// Member pages

export interface MemberGroup {
  id: string;
  count: number;
}

export interface MemberPageAnswer<M> {
  members: M[];
  groups: MemberGroup[];
}

export interface MemberPageState<M> {
  members: Array<M & { group: string | null }>;
  groups: MemberGroup[];
  /** The next offset to ask for, or null when the list is complete. */
  next: number | null;
}

function groupAt(groups: readonly MemberGroup[], position: number): string | null {
  let end = 0;
  for (const g of groups) {
    end += Math.max(0, g.count);
    if (position < end) return g.id;
  }
  return groups.length ? groups[groups.length - 1]!.id : null;
}

/** Applies the page answered at `offset` to the cached list. */
export function applyMemberPage<M extends { userId: string }>(
  cached: ReadonlyArray<M & { group: string | null }> | undefined,
  offset: number,
  answer: MemberPageAnswer<M>,
): MemberPageState<M> {
  const groups = Array.isArray(answer.groups) ? answer.groups : [];
  const received = Array.isArray(answer.members) ? answer.members : [];
  const placed = received.map((m, i) => ({ ...m, group: groupAt(groups, offset + i) }));
  let members: Array<M & { group: string | null }>;
  if (offset === 0 || !cached) {
    members = placed;
  } else {
    const byId = new Map(placed.map((m) => [m.userId, m]));
    members = cached.map((m) => byId.get(m.userId) ?? m);
    const have = new Set(cached.map((m) => m.userId));
    for (const m of placed) if (!have.has(m.userId)) members.push(m);
  }
  const total = groups.reduce((n, g) => n + Math.max(0, g.count), 0);
  const reach = offset + received.length;
  return { members, groups, next: received.length === 0 || reach >= total ? null : reach };
}
