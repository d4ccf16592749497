// The member list's groups: hoisted roles (highest first) hold the online
// members whose highest hoisted role they are, the other online members form
// "online", offline and invisible ones "offline".
import type { Member, Presence, Role } from '../../lib/stores/types';

export interface MemberGroup {
  id: string;
  /** A role's name, or null for "online" and "offline". */
  role: Role | null;
  members: Member[];
  /** The service's count of the group (members not loaded yet included). */
  total: number;
}

const offline = (p: Presence | undefined) => p === undefined || p === 'offline' || p === 'invisible';

export function memberGroups(
  members: readonly Member[],
  roles: readonly Role[],
  presenceOf: (m: Member) => Presence | undefined,
  counts: readonly { id: string; count: number }[] = [],
): MemberGroup[] {
  const hoisted = roles.filter((r) => r.isHoisted && !r.isDefault).sort((a, b) => b.position - a.position);
  const buckets = new Map<string, Member[]>();
  const put = (id: string, m: Member) => buckets.set(id, [...(buckets.get(id) ?? []), m]);
  for (const m of members) {
    if (offline(presenceOf(m))) {
      put('offline', m);
      continue;
    }
    const held = new Set(m.roleIds);
    const top = hoisted.find((r) => held.has(r.id));
    put(top ? top.id : 'online', m);
  }
  const serviceCount = new Map(counts.map((c) => [c.id, c.count]));
  const byName = (a: Member, b: Member) => (a.nickname ?? '').localeCompare(b.nickname ?? '');
  const groups: MemberGroup[] = [];
  const add = (id: string, role: Role | null) => {
    const list = buckets.get(id);
    if (!list?.length) return;
    groups.push({ id, role, members: [...list].sort(byName), total: Math.max(serviceCount.get(id) ?? 0, list.length) });
  };
  for (const r of hoisted) add(r.id, r);
  add('online', null);
  add('offline', null);
  return groups;
}
