// The server rail as data: the order of the servers, the slots they form with
// their groups, their badges, and what a drop does to the order and groups.
import type { GroupColour, ServerGroups } from '../../lib/stores/settingsStore';
import { GROUP_COLOURS, GROUP_NAME_MAX } from '../../lib/stores/settingsStore';

export type RailSlot = { type: 'server'; id: string } | { type: 'group'; id: string; servers: string[] };

/** Favourite first, then by their index in the saved order, the rest last in the service's order. */
export function orderServers<T extends { id: string }>(servers: readonly T[], order: readonly string[], favoriteId: string | null): T[] {
  const index = new Map(order.map((id, i) => [id, i]));
  const rank = (s: T, i: number): [number, number] => {
    if (s.id === favoriteId) return [0, 0];
    const at = index.get(s.id);
    return at === undefined ? [2, i] : [1, at];
  };
  return servers
    .map((s, i) => ({ s, r: rank(s, i) }))
    .sort((a, b) => a.r[0] - b.r[0] || a.r[1] - b.r[1])
    .map((x) => x.s);
}

/** Slots in rail order: a group of at least 2 present members sits where its first member is. */
export function buildSlots(orderedIds: readonly string[], groups: ServerGroups, favoriteId: string | null): RailSlot[] {
  const known = new Set(groups.groups.map((g) => g.id));
  const groupOf = (id: string): string | null => {
    if (id === favoriteId) return null;
    const g = groups.assignments[id];
    return g && known.has(g) ? g : null;
  };
  const members = new Map<string, string[]>();
  for (const id of orderedIds) {
    const g = groupOf(id);
    if (g) members.set(g, [...(members.get(g) ?? []), id]);
  }
  const slots: RailSlot[] = [];
  const placed = new Set<string>();
  for (const id of orderedIds) {
    const g = groupOf(id);
    const list = g ? members.get(g)! : null;
    if (!g || !list || list.length < 2) {
      slots.push({ type: 'server', id });
      continue;
    }
    if (placed.has(g)) continue;
    placed.add(g);
    slots.push({ type: 'group', id: g, servers: list });
  }
  return slots;
}

export type DropZone = 'before' | 'after' | 'into';
export type DragKind = 'server' | 'group';
export interface DropTarget {
  /** An ungrouped server, a server inside a group, or a group's own slot. */
  kind: 'server' | 'groupedServer' | 'group';
  id: string;
  favourite?: boolean;
}

/**
 * Where along the target slot (0 at its start, 1 at its end) the pointer is.
 * Over an ungrouped server that may be grouped, thirds: before, into, after;
 * elsewhere halves, except that a server over a group's after-half joins it.
 */
export function railDropZone(target: Pick<DropTarget, 'kind' | 'favourite'>, dragging: DragKind, fraction: number): DropZone {
  const f = Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0.5;
  if (target.kind === 'server' && !target.favourite && dragging === 'server') {
    if (f < 1 / 3) return 'before';
    if (f > 2 / 3) return 'after';
    return 'into';
  }
  const first = f < 0.5;
  if (target.kind === 'group' && dragging === 'server') return first ? 'before' : 'into';
  return first ? 'before' : 'after';
}

/** The first group colour no other group uses, else the colours in turn. */
export function nextGroupColour(groups: ServerGroups['groups']): GroupColour {
  const used = new Set(groups.map((g) => g.color));
  return GROUP_COLOURS.find((c) => !used.has(c)) ?? (GROUP_COLOURS[groups.length % GROUP_COLOURS.length] as GroupColour);
}

export interface DropResult {
  order: string[];
  groups: ServerGroups;
}

const flatten = (slots: RailSlot[]): string[] => slots.flatMap((s) => (s.type === 'server' ? [s.id] : s.servers));

/**
 * The order and groups after dropping `drag` at `zone` of `target`, or null
 * when the drop changes nothing or is not allowed (the favourite stays put).
 */
export function applyRailDrop(
  slots: readonly RailSlot[],
  groups: ServerGroups,
  favoriteId: string | null,
  drag: { kind: DragKind; id: string },
  target: DropTarget,
  zone: DropZone,
  newGroupId: () => string,
): DropResult | null {
  if (drag.kind === 'server' && drag.id === favoriteId) return null;
  if (drag.id === target.id) return null;
  let next: RailSlot[] = slots.map((s) => (s.type === 'group' ? { ...s, servers: [...s.servers] } : { ...s }));
  const groupList = groups.groups.map((g) => ({ ...g }));

  // take the dragged item out
  let moved: RailSlot | null = null;
  if (drag.kind === 'group') {
    const at = next.findIndex((s) => s.type === 'group' && s.id === drag.id);
    if (at < 0) return null;
    moved = next[at]!;
    next.splice(at, 1);
  } else {
    for (const s of next) {
      if (s.type === 'server' && s.id === drag.id) moved = s;
      if (s.type === 'group' && s.servers.includes(drag.id)) {
        s.servers = s.servers.filter((x) => x !== drag.id);
        moved = { type: 'server', id: drag.id };
      }
    }
    if (!moved) return null;
    next = next.filter((s) => !(s.type === 'server' && s.id === drag.id));
  }

  const slotIndex = (pred: (s: RailSlot) => boolean) => next.findIndex(pred);
  if (target.kind === 'server') {
    const at = slotIndex((s) => s.type === 'server' && s.id === target.id);
    if (at < 0) return null;
    if (zone === 'into') {
      if (drag.kind !== 'server' || target.id === favoriteId) return null;
      const id = newGroupId();
      groupList.push({ id, name: '', color: nextGroupColour(groupList) });
      next[at] = { type: 'group', id, servers: [target.id, drag.id] };
    } else next.splice(zone === 'before' ? at : at + 1, 0, moved);
  } else if (target.kind === 'group') {
    const at = slotIndex((s) => s.type === 'group' && s.id === target.id);
    if (at < 0) return null;
    const slot = next[at] as Extract<RailSlot, { type: 'group' }>;
    if (zone === 'into' && drag.kind === 'server') slot.servers.push(drag.id);
    else next.splice(zone === 'before' ? at : at + 1, 0, moved);
  } else {
    const at = slotIndex((s) => s.type === 'group' && s.servers.includes(target.id));
    if (at < 0) return null;
    const slot = next[at] as Extract<RailSlot, { type: 'group' }>;
    if (drag.kind === 'group') next.splice(zone === 'before' ? at : at + 1, 0, moved);
    else {
      const i = slot.servers.indexOf(target.id);
      slot.servers.splice(zone === 'before' ? i : i + 1, 0, drag.id);
    }
  }

  // groups left with fewer than 2 members dissolve into a plain slot
  next = next.flatMap((s): RailSlot[] => (s.type === 'group' && s.servers.length < 2 ? s.servers.map((id) => ({ type: 'server' as const, id })) : [s]));
  const live = new Set(next.filter((s) => s.type === 'group').map((s) => s.id));
  const assignments: Record<string, string> = {};
  // servers of groups that are not present on the rail keep their assignment
  const present = new Set(flatten(next));
  for (const [server, group] of Object.entries(groups.assignments)) if (!present.has(server) && live.has(group)) assignments[server] = group;
  for (const s of next) if (s.type === 'group') for (const id of s.servers) assignments[id] = s.id;
  const keptGroups = groupList.filter((g) => live.has(g.id) || Object.values(assignments).includes(g.id));
  const order = flatten(next);

  const before = flatten([...slots]);
  const sameOrder = order.length === before.length && order.every((id, i) => id === before[i]);
  const oldAssign = Object.entries(groups.assignments).filter(([, g]) => groups.groups.some((x) => x.id === g));
  const sameAssign = oldAssign.length === Object.keys(assignments).length && oldAssign.every(([k, g]) => assignments[k] === g);
  if (sameOrder && sameAssign && keptGroups.length === groups.groups.length) return null;
  return { order, groups: { groups: keptGroups, assignments } };
}

export const clipGroupName = (name: string): string => name.slice(0, GROUP_NAME_MAX);

export interface ServerBadge {
  marked: boolean;
  count: number;
}

/**
 * A server's badge: marked while any of its channels has unread messages; the
 * count adds each such channel's mentions when the server's unread mode is
 * "mark", else its unread count.
 */
export function serverBadge(
  serverId: string,
  unreadMode: unknown,
  channelServerMap: Record<string, string>,
  unreadCounts: Record<string, number>,
  mentionCounts: Record<string, number>,
): ServerBadge {
  let marked = false;
  let count = 0;
  for (const [ch, n] of Object.entries(unreadCounts)) {
    if (!(n > 0) || channelServerMap[ch] !== serverId) continue;
    marked = true;
    count += unreadMode === 'mark' ? mentionCounts[ch] ?? 0 : n;
  }
  return { marked, count };
}

/** The hover text: the name, then up to 8 people in its voice channels (by name) and how many more. */
export function railTooltip(name: string, people: string[], t: { inVoice: string; more: (n: number) => string }): string {
  if (!people.length) return name;
  const sorted = [...people].sort((a, b) => a.localeCompare(b));
  const lines = [name, t.inVoice, ...sorted.slice(0, 8)];
  if (sorted.length > 8) lines.push(t.more(sorted.length - 8));
  return lines.join('\n');
}

/** The conversation with unread messages whose last message is newest, with its count. */
export function newestUnreadConversation<C extends { channelId: string; lastMessageAt: string | null }>(
  conversations: readonly C[],
  unread: Record<string, number>,
): { conversation: C; count: number } | null {
  let best: C | null = null;
  for (const c of conversations) {
    if (!((unread[c.channelId] ?? 0) > 0)) continue;
    if (!best || (c.lastMessageAt ?? '') > (best.lastMessageAt ?? '')) best = c;
  }
  return best ? { conversation: best, count: unread[best.channelId]! } : null;
}
