// A server's channel layout as data: the rows in order, and the edits that the
// channel list makes to it (moves, sections, deletions).
import { ChannelType, type Channel, type LayoutNode } from '../stores/types';

export type SectionNode = Extract<LayoutNode, { type: 'section' }>;

export type LayoutRow =
  | { kind: 'channel'; channel: Channel; sectionId: string | null }
  | { kind: 'section'; id: string; name: string; channels: Channel[] };

/**
 * The layout filled with the server's channels: unknown ids are skipped, each
 * channel appears once, and channels missing from the layout are appended at
 * the root in their list order.
 */
export function layoutRows(nodes: readonly LayoutNode[] | undefined, channels: readonly Channel[]): LayoutRow[] {
  const byId = new Map(channels.map((c) => [c.id, c]));
  const seen = new Set<string>();
  const take = (id: string): Channel | null => {
    const c = byId.get(id);
    if (!c || seen.has(id)) return null;
    seen.add(id);
    return c;
  };
  const rows: LayoutRow[] = [];
  for (const n of nodes ?? []) {
    if (n.type === 'section') {
      const list = (n.children ?? []).map((ch) => take(ch.id)).filter((c): c is Channel => !!c);
      rows.push({ kind: 'section', id: n.id, name: n.name, channels: list });
    } else {
      const c = take(n.id);
      if (c) rows.push({ kind: 'channel', channel: c, sectionId: null });
    }
  }
  for (const c of channels) {
    if (seen.has(c.id)) continue;
    seen.add(c.id);
    rows.push({ kind: 'channel', channel: c, sectionId: null });
  }
  return rows;
}

/** Channels in layout order (root entries and section children). */
export function channelsInLayoutOrder(nodes: readonly LayoutNode[] | undefined, channels: readonly Channel[]): Channel[] {
  return layoutRows(nodes, channels).flatMap((r) => (r.kind === 'section' ? r.channels : [r.channel]));
}

/** The preferred text channel if listed; else the first text channel in layout order; else the list's first. */
export function defaultTextChannel(
  nodes: readonly LayoutNode[] | undefined,
  channels: readonly Channel[],
  preferred: string | null | undefined,
): Channel | null {
  const text = (c: Channel | undefined) => !!c && c.type === ChannelType.Text;
  const pref = preferred ? channels.find((c) => c.id === preferred) : undefined;
  if (text(pref)) return pref!;
  return channelsInLayoutOrder(nodes, channels).find(text) ?? channels.find(text) ?? null;
}

/** The full layout (every channel placed), as the service stores it. */
export function normaliseLayout(nodes: readonly LayoutNode[] | undefined, channels: readonly Channel[]): LayoutNode[] {
  return layoutRows(nodes, channels).map((r): LayoutNode =>
    r.kind === 'section'
      ? { type: 'section', id: r.id, name: r.name, children: r.channels.map((c) => ({ type: 'channel', id: c.id })) }
      : { type: 'channel', id: r.channel.id },
  );
}

const withoutChannel = (nodes: readonly LayoutNode[], id: string): LayoutNode[] =>
  nodes
    .filter((n) => !(n.type === 'channel' && n.id === id))
    .map((n) => (n.type === 'section' ? { ...n, children: n.children.filter((c) => c.id !== id) } : n));

/**
 * Moves a channel to `index` at the root (`sectionId` null) or in a section.
 * The index counts the container as it is before the move, so a move later in
 * the same container lands where it was aimed.
 */
export function moveChannel(nodes: readonly LayoutNode[], channelId: string, sectionId: string | null, index: number): LayoutNode[] {
  const container = sectionId === null ? nodes : (nodes.find((n) => n.type === 'section' && n.id === sectionId) as SectionNode | undefined)?.children;
  if (!container) return [...nodes];
  const from = container.findIndex((n) => n.type !== 'section' && n.id === channelId);
  const at = Math.max(0, Math.min(from >= 0 && from < index ? index - 1 : index, container.length));
  const out = withoutChannel(nodes, channelId);
  const entry: LayoutNode = { type: 'channel', id: channelId };
  if (sectionId === null) {
    out.splice(Math.min(at, out.length), 0, entry);
    return out;
  }
  return out.map((n) => {
    if (n.type !== 'section' || n.id !== sectionId) return n;
    const children = [...n.children];
    children.splice(Math.min(at, children.length), 0, entry);
    return { ...n, children };
  });
}

/** Moves a section to `index` among the root entries (counted before the move). */
export function moveSection(nodes: readonly LayoutNode[], sectionId: string, index: number): LayoutNode[] {
  const from = nodes.findIndex((n) => n.type === 'section' && n.id === sectionId);
  if (from < 0) return [...nodes];
  const out = [...nodes];
  const [node] = out.splice(from, 1);
  const at = Math.max(0, Math.min(from < index ? index - 1 : index, out.length));
  out.splice(at, 0, node!);
  return out;
}

export function createSection(nodes: readonly LayoutNode[], id: string, name: string, index = nodes.length): LayoutNode[] {
  const out = [...nodes];
  out.splice(Math.max(0, Math.min(index, out.length)), 0, { type: 'section', id, name, children: [] });
  return out;
}

export function renameSection(nodes: readonly LayoutNode[], sectionId: string, name: string): LayoutNode[] {
  return nodes.map((n) => (n.type === 'section' && n.id === sectionId ? { ...n, name } : n));
}

/** Deletes a section; its channels take its place at the root, in order. */
export function deleteSection(nodes: readonly LayoutNode[], sectionId: string): LayoutNode[] {
  return nodes.flatMap((n): LayoutNode[] =>
    n.type === 'section' && n.id === sectionId ? n.children.map((c) => ({ type: 'channel', id: c.id })) : [n],
  );
}

/** Appends a channel to a section (or the root). */
export function placeChannel(nodes: readonly LayoutNode[], channelId: string, sectionId: string | null): LayoutNode[] {
  const out = withoutChannel(nodes, channelId);
  const entry: LayoutNode = { type: 'channel', id: channelId };
  if (sectionId === null || !out.some((n) => n.type === 'section' && n.id === sectionId)) return [...out, entry];
  return out.map((n) => (n.type === 'section' && n.id === sectionId ? { ...n, children: [...n.children, entry] } : n));
}

/** The access that every channel of a section shares, or open when they differ (or there are none). */
export function sectionAccess(channels: readonly Channel[]): { access?: 'locked' | 'hidden'; roles: string[] } {
  const first = channels[0];
  if (!first || !first.access) return { roles: [] };
  const key = (c: Channel) => `${c.access ?? ''}|${[...c.roles].sort().join(',')}`;
  return channels.every((c) => key(c) === key(first)) ? { access: first.access, roles: [...first.roles] } : { roles: [] };
}

export function sectionIds(nodes: readonly LayoutNode[]): string[] {
  return nodes.filter((n) => n.type === 'section').map((n) => n.id);
}

export type ChannelDropZone = 'above' | 'into' | 'below';

/** Over a section header, thirds: above it, into it (appended), below it (first in it); elsewhere halves. */
export function channelDropZone(over: 'channel' | 'section', dragging: 'channel' | 'section', fraction: number): ChannelDropZone {
  const f = Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0.5;
  if (over === 'section' && dragging === 'channel') return f < 1 / 3 ? 'above' : f > 2 / 3 ? 'below' : 'into';
  return f < 0.5 ? 'above' : 'below';
}

/** Where a channel sits: its container (null: root) and index in it. */
function locate(nodes: readonly LayoutNode[], channelId: string): { sectionId: string | null; index: number } | null {
  const root = nodes.findIndex((n) => n.type === 'channel' && n.id === channelId);
  if (root >= 0) return { sectionId: null, index: root };
  for (const n of nodes) {
    if (n.type !== 'section') continue;
    const i = n.children.findIndex((c) => c.id === channelId);
    if (i >= 0) return { sectionId: n.id, index: i };
  }
  return null;
}

/**
 * The layout after dropping a channel or a section on a row of the list, or
 * null when the drop does nothing. Sections only move among the root entries.
 */
export function applyChannelDrop(
  nodes: readonly LayoutNode[],
  drag: { kind: 'channel' | 'section'; id: string },
  over: { kind: 'channel' | 'section'; id: string },
  zone: ChannelDropZone,
): LayoutNode[] | null {
  if (drag.id === over.id) return null;
  let out: LayoutNode[];
  if (drag.kind === 'section') {
    const at = over.kind === 'section' ? nodes.findIndex((n) => n.type === 'section' && n.id === over.id) : nodes.findIndex((n) => n.type === 'channel' && n.id === over.id);
    if (at < 0) return null;
    out = moveSection(nodes, drag.id, zone === 'above' ? at : at + 1);
  } else if (over.kind === 'section') {
    const at = nodes.findIndex((n) => n.type === 'section' && n.id === over.id);
    if (at < 0) return null;
    if (zone === 'above') out = moveChannel(nodes, drag.id, null, at);
    else if (zone === 'below') out = moveChannel(nodes, drag.id, over.id, 0);
    else out = placeChannel(nodes, drag.id, over.id);
  } else {
    const where = locate(nodes, over.id);
    if (!where) return null;
    out = moveChannel(nodes, drag.id, where.sectionId, zone === 'above' ? where.index : where.index + 1);
  }
  return JSON.stringify(out) === JSON.stringify(nodes) ? null : out;
}
