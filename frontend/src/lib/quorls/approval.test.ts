import { describe, expect, it } from 'vitest';
import type { Role, Server } from '../stores/types';
import { administers, approvalOf, asksOf, reachesWholeServer, toggled } from './approval';

describe('grants', () => {
  it('reads asks in the fixed order, drops unknown words and permission bits', () => {
    expect(asksOf({ hears: ['voice', 'spy', 'shape'], does: ['commands', 'post'], permissions: 16 | 1024, requiredHears: ['shape'] })).toEqual({
      hears: ['shape', 'voice'], does: ['post', 'commands'], permissions: 16, requiredHears: ['shape'], requiredDoes: [],
    });
  });

  it('toggles one ask and keeps the order', () => {
    const g = { hears: ['shape' as const, 'voice' as const], does: [], permissions: 16 };
    expect(toggled(g, { group: 'hears', name: 'members' }).hears).toEqual(['shape', 'members', 'voice']);
    expect(toggled(g, { group: 'hears', name: 'shape' }).hears).toEqual(['voice']);
    expect(toggled(g, { group: 'permissions', bit: 16 }).permissions).toBe(0);
    expect(toggled(g, { group: 'permissions', bit: 2 }).permissions).toBe(18);
  });

  it.each([
    [16, true], [128, true], [4, true], [2 | 32 | 256, false],
  ])('permissions %i reach the whole server: %s', (permissions, want) => {
    expect(reachesWholeServer({ hears: [], does: [], permissions })).toBe(want);
  });

  it('sends channels only when picked', () => {
    const g = { hears: ['shape' as const], does: ['post' as const], permissions: 0 };
    expect(approvalOf('q', g, null)).toEqual({ quorl: 'q', hears: ['shape'], does: ['post'], permissions: 0 });
    expect(approvalOf('q', g, ['c1']).channels).toEqual(['c1']);
  });
});

describe('administers', () => {
  const server = { id: 's', ownerId: 'owner' } as Server;
  const role = (id: string, isAdministrator: boolean, isDefault = false) => ({ id, isAdministrator, isDefault, permissions: isAdministrator ? 0 : 1023 }) as unknown as Role;
  it.each([
    ['the owner', 'owner', [], null, true],
    ['a holder of an administrator role', 'u', [role('r', true)], { userId: 'u', roleIds: ['r'] }, true],
    ['a holder of every permission but no administrator role', 'u', [role('r', false)], { userId: 'u', roleIds: ['r'] }, false],
    ['a member without the role', 'u', [role('r', true)], { userId: 'u', roleIds: [] }, false],
    ['someone whose member entry is missing', 'u', [role('r', true)], null, false],
  ])('%s: %s', (_, userId, roles, member, want) => {
    expect(administers(server, userId as string, roles as Role[], member as never)).toBe(want);
  });
});
