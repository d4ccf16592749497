import { describe, expect, it } from 'vitest';
import type { Member, Role } from '../../lib/stores/types';
import { memberGroups } from './memberGroups';

const role = (id: string, position: number, extra: Partial<Role> = {}): Role => ({
  id, name: id, color: null, permissions: 0, isAdministrator: false, position, isDefault: false, isHoisted: true, ...extra,
});
const m = (nickname: string, presence: Member['presence'], ...roleIds: string[]): Member =>
  ({ userId: nickname, nickname, presence, roleIds, avatarUrl: null, bannerUrl: null, bannerColor: null, avatarColor: null, status: null, flags: 0, activity: null });

describe('member groups', () => {
  const roles = [role('mods', 10), role('admins', 20), role('quiet', 30, { isHoisted: false }), role('everyone', 0, { isDefault: true })];
  it('highest hoisted role first, the rest online, offline and invisible last; sorted by name; empty groups left out', () => {
    const members = [m('zed', 'online', 'mods', 'admins'), m('amy', 'online', 'mods'), m('bob', 'dnd', 'quiet'), m('cat', 'invisible', 'admins'), m('dan', 'offline')];
    const groups = memberGroups(members, roles, (x) => x.presence, [{ id: 'offline', count: 40 }]);
    expect(groups.map((g) => [g.id, g.members.map((x) => x.nickname), g.total])).toEqual([
      ['admins', ['zed'], 1],
      ['mods', ['amy'], 1],
      ['online', ['bob'], 1],
      ['offline', ['cat', 'dan'], 40],
    ]);
  });
  it('presence comes from the given lookup (live presence wins over the page)', () => {
    const groups = memberGroups([m('amy', 'offline')], roles, () => 'online');
    expect(groups.map((g) => g.id)).toEqual(['online']);
  });
});
