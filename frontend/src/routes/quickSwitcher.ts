// Quick switcher: the candidates (conversations, oneself, text channels,
// servers, members) and their ranking for a query.
import { ChannelType, type Channel, type DmConversation, type Member, type Profile, type Server } from '../lib/stores/types';

export const QUICK_SWITCHER_MAX = 12;

export type Candidate =
  | { kind: 'dm'; id: string; label: string; unread: boolean }
  | { kind: 'self'; id: string; label: string; alt: string; unread: false }
  | { kind: 'channel'; id: string; serverId: string; label: string; subtitle: string; icon: string | null; unread: boolean }
  | { kind: 'server'; id: string; label: string; icon: string | null; unread: boolean }
  | { kind: 'member'; id: string; serverId: string; label: string; subtitle: string; unread: false };

export interface SwitcherSource {
  selfId: string | null;
  selfName: string;
  meLabel: string;
  dms: DmConversation[];
  profiles: Record<string, Profile>;
  servers: Server[];
  activeServerId: string | null;
  channels: Channel[];
  channelsCache: Record<string, Channel[]>;
  members: Member[];
  membersCache: Record<string, Member[]>;
  unreadCounts: Record<string, number>;
  channelServerMap: Record<string, string>;
}

export function switcherCandidates(src: SwitcherSource): Candidate[] {
  const out: Candidate[] = [];
  const unread = (id: string) => (src.unreadCounts[id] ?? 0) > 0;
  const withDm = new Set<string>();
  for (const d of src.dms) {
    if (d.otherUserId === src.selfId && d.kind !== 'group') continue;
    if (d.otherUserId) withDm.add(d.otherUserId);
    const label = d.name || (d.otherUserId ? src.profiles[d.otherUserId]?.nickname : null) || '';
    out.push({ kind: 'dm', id: d.channelId, label, unread: unread(d.channelId) });
  }
  if (src.selfId) out.push({ kind: 'self', id: src.selfId, label: src.selfName, alt: src.meLabel, unread: false });

  const serverById = new Map(src.servers.map((s) => [s.id, s]));
  const serverIds = [src.activeServerId, ...Object.keys(src.channelsCache)].filter((id): id is string => Boolean(id));
  const seenChannels = new Set<string>();
  for (const sid of serverIds) {
    const list = sid === src.activeServerId && src.channels.length ? src.channels : src.channelsCache[sid] ?? [];
    const server = serverById.get(sid);
    for (const c of list) {
      if (c.type !== ChannelType.Text || seenChannels.has(c.id)) continue;
      seenChannels.add(c.id);
      out.push({ kind: 'channel', id: c.id, serverId: sid, label: c.name, subtitle: server?.name ?? '', icon: server?.iconUrl ?? null, unread: unread(c.id) });
    }
  }
  const unreadServers = new Set(Object.entries(src.unreadCounts).filter(([, n]) => n > 0).map(([id]) => src.channelServerMap[id]));
  for (const s of src.servers) out.push({ kind: 'server', id: s.id, label: s.name, icon: s.iconUrl, unread: unreadServers.has(s.id) });

  const memberServers = [src.activeServerId, ...Object.keys(src.membersCache)].filter((id): id is string => Boolean(id));
  const seenMembers = new Set<string>();
  for (const sid of memberServers) {
    const list = sid === src.activeServerId && src.members.length ? src.members : src.membersCache[sid] ?? [];
    for (const m of list) {
      if (m.userId === src.selfId || withDm.has(m.userId) || seenMembers.has(m.userId)) continue;
      seenMembers.add(m.userId);
      out.push({ kind: 'member', id: m.userId, serverId: sid, label: m.nickname ?? '', subtitle: serverById.get(sid)?.name ?? '', unread: false });
    }
  }
  return out;
}

/** 3 when the text starts with the query, 2 when it contains it, else 0; 1 for an empty query. */
export function textScore(text: string, query: string): number {
  if (query === '') return 1;
  const t = text.toLowerCase();
  if (t.startsWith(query)) return 3;
  return t.includes(query) ? 2 : 0;
}

export function rankCandidates(candidates: Candidate[], rawQuery: string, max = QUICK_SWITCHER_MAX): Candidate[] {
  let query = rawQuery.trim().toLowerCase();
  let keep: (c: Candidate) => boolean = () => true;
  if (query.startsWith('#')) {
    query = query.slice(1);
    keep = (c) => c.kind === 'channel';
  } else if (query.startsWith('@')) {
    query = query.slice(1);
    keep = (c) => c.kind === 'dm' || c.kind === 'self' || c.kind === 'member';
  }
  return candidates
    .filter(keep)
    .map((c, i) => {
      const text = c.kind === 'self' ? Math.max(textScore(c.label, query), textScore(c.alt, query)) : textScore(c.label, query);
      const score = text === 0 ? 0 : text + (c.unread ? 0.5 : 0) - (c.kind === 'member' ? 0.25 : 0);
      return { c, i, score };
    })
    .filter((x) => x.score > 0)
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .slice(0, max)
    .map((x) => x.c);
}
