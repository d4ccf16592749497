// Roles of a server: reading them from the service, creating, changing,
// deleting and reordering them, and the roles a member holds.
import * as api from '../api/endpoints';
import { useServerStore } from '../stores/serverStore';
import type { Member, Role } from '../stores/types';
import { arr, isRec, log, num, store, str, useServerErrorStore, type Rec } from './common';

export function roleFrom(r: Rec): Role {
  return {
    id: String(r.id ?? ''),
    name: String(r.name ?? ''),
    color: str(r.color),
    permissions: num(r.permissions),
    isAdministrator: r.admin === true || r.administrator === true,
    position: num(r.position),
    isDefault: r.default === true || r.isDefault === true,
    isHoisted: r.hoisted === true || r.isHoisted === true,
  };
}

export const byPosition = (roles: readonly Role[]): Role[] => [...roles].sort((a, b) => b.position - a.position);

export async function fetchRoles(serverId: string): Promise<void> {
  const list = arr(await api.getRoles(serverId)).filter(isRec);
  const roles = byPosition(list.map(roleFrom));
  const counts: Record<string, number> = {};
  for (const r of list) counts[String(r.id)] = num(r.memberCount);
  useServerStore.setState((s) => ({ rolesByServer: { ...s.rolesByServer, [serverId]: roles }, roleCounts: { ...s.roleCounts, [serverId]: counts } }));
}

function putRoles(serverId: string, roles: Role[]): void {
  useServerStore.setState((s) => ({ rolesByServer: { ...s.rolesByServer, [serverId]: byPosition(roles) } }));
}

export const NEW_ROLE_COLOUR = '#86c5e8';
export const ROLE_FALLBACK_COLOUR = '#9f9fa9';

export async function createRole(serverId: string, name: string): Promise<Role> {
  const answer = await api.createRole(serverId, { name, color: NEW_ROLE_COLOUR, permissions: 0, admin: false, hoisted: false });
  const role = roleFrom(answer as Rec);
  putRoles(serverId, [...(store().rolesByServer[serverId] ?? []).filter((r) => r.id !== role.id), role]);
  return role;
}

export type RoleChanges = Partial<Pick<Role, 'name' | 'color' | 'permissions' | 'isAdministrator' | 'isHoisted'>>;

/** Applies a role change at once; a failed update restores the previous values. */
export async function updateRole(serverId: string, roleId: string, changes: RoleChanges): Promise<boolean> {
  const before = store().rolesByServer[serverId] ?? [];
  const old = before.find((r) => r.id === roleId);
  if (!old) return false;
  putRoles(serverId, before.map((r) => (r.id === roleId ? { ...r, ...changes } : r)));
  const body: Rec = {};
  if (changes.name !== undefined) body.name = changes.name;
  if (changes.color !== undefined) body.color = changes.color;
  if (changes.permissions !== undefined) body.permissions = changes.permissions;
  if (changes.isAdministrator !== undefined) body.admin = changes.isAdministrator;
  if (changes.isHoisted !== undefined) body.hoisted = changes.isHoisted;
  try {
    await api.updateRole(serverId, roleId, body);
    return true;
  } catch (err) {
    log.warn('role update failed:', err);
    const now = store().rolesByServer[serverId] ?? [];
    putRoles(serverId, now.map((r) => (r.id === roleId ? { ...r, ...Object.fromEntries(Object.keys(changes).map((k) => [k, old[k as keyof Role]])) } : r)));
    useServerErrorStore.getState().show(err);
    return false;
  }
}

export async function deleteRole(serverId: string, roleId: string): Promise<void> {
  await api.deleteRole(serverId, roleId);
  putRoles(serverId, (store().rolesByServer[serverId] ?? []).filter((r) => r.id !== roleId));
  const strip = (m: Member) => (m.roleIds.includes(roleId) ? { ...m, roleIds: m.roleIds.filter((x) => x !== roleId) } : m);
  useServerStore.setState((s) => ({
    ...(s.membersCache[serverId] ? { membersCache: { ...s.membersCache, [serverId]: s.membersCache[serverId]!.map(strip) } } : {}),
    ...(s.activeServerId === serverId ? { members: s.members.map(strip) } : {}),
  }));
}

/** The positions of a new role order (first is highest): counting down from the number of roles. */
export function roleOrdering(ids: readonly string[], total: number): { id: string; position: number }[] {
  return ids.map((id, i) => ({ id, position: total - i }));
}

/** Sends a new order of the editable roles; a failure restores the previous order. */
export async function reorderRoles(serverId: string, orderedIds: string[]): Promise<boolean> {
  const before = store().rolesByServer[serverId] ?? [];
  const ordering = roleOrdering(orderedIds, before.length);
  const pos = new Map(ordering.map((o) => [o.id, o.position]));
  putRoles(serverId, before.map((r) => (pos.has(r.id) ? { ...r, position: pos.get(r.id)! } : r)));
  try {
    const answer = await api.reorderRoles(serverId, ordering);
    if (Array.isArray(answer) && answer.length) putRoles(serverId, answer.filter(isRec).map(roleFrom));
    return true;
  } catch (err) {
    log.warn('role reorder failed:', err);
    putRoles(serverId, before);
    useServerErrorStore.getState().show(err);
    return false;
  }
}

export async function setMemberRoles(serverId: string, userId: string, roleIds: string[]): Promise<void> {
  await api.setMemberRoles(serverId, userId, roleIds);
  const set = (m: Member) => (m.userId === userId ? { ...m, roleIds: [...roleIds] } : m);
  useServerStore.setState((s) => ({
    ...(s.membersCache[serverId] ? { membersCache: { ...s.membersCache, [serverId]: s.membersCache[serverId]!.map(set) } } : {}),
    ...(s.activeServerId === serverId ? { members: s.members.map(set) } : {}),
  }));
}
