// What the page offers a member of a server. The service enforces every right;
// these rules only decide which actions and channels the page shows.
import type { Channel, Member, Role, Server } from '../stores/types';

export const Permission = {
  None: 0,
  ManageChannels: 2,
  ManageRoles: 4,
  ManageEmojis: 8,
  KickMembers: 16,
  ManageMessages: 32,
  MoveMembers: 64,
  BanMembers: 128,
  CreateInvites: 256,
  ManageInvites: 512,
} as const;

export const ALL_PERMISSIONS: number = Object.values(Permission).reduce<number>((a, b) => a | b, 0);

/** Permission rows of the roles editor, in their order, with their symbols. */
export const PERMISSION_ROWS = [
  { key: 'manageChannels', bit: Permission.ManageChannels, symbol: '#' },
  { key: 'manageRoles', bit: Permission.ManageRoles, symbol: '✪' },
  { key: 'manageEmojis', bit: Permission.ManageEmojis, symbol: '☺' },
  { key: 'kickMembers', bit: Permission.KickMembers, symbol: '⌫' },
  { key: 'banMembers', bit: Permission.BanMembers, symbol: '⊘' },
  { key: 'manageMessages', bit: Permission.ManageMessages, symbol: '✉' },
  { key: 'moveMembers', bit: Permission.MoveMembers, symbol: '↔' },
  { key: 'createInvites', bit: Permission.CreateInvites, symbol: '+' },
  { key: 'manageInvites', bit: Permission.ManageInvites, symbol: '⚭' },
] as const;

type Who = Pick<Member, 'userId' | 'roleIds'> | null | undefined;

/** The roles that apply to a member: the default role and every role they hold. */
function heldRoles(member: NonNullable<Who>, roles: readonly Role[]): Role[] {
  const ids = new Set(member.roleIds);
  return roles.filter((r) => r.isDefault || ids.has(r.id));
}

export function isAdministrator(member: Who, roles: readonly Role[], ownerId: string | null | undefined): boolean {
  if (!member) return false;
  if (ownerId && member.userId === ownerId) return true;
  return heldRoles(member, roles).some((r) => r.isAdministrator);
}

/** Every bit the member holds: the full set for the owner and administrators. */
export function effectiveBits(member: Who, roles: readonly Role[], ownerId: string | null | undefined): number {
  if (!member) return Permission.None;
  if (ownerId && member.userId === ownerId) return ALL_PERMISSIONS;
  let bits = 0;
  for (const r of heldRoles(member, roles)) {
    if (r.isAdministrator) return ALL_PERMISSIONS;
    bits |= r.permissions;
  }
  return bits;
}

export function hasPermission(member: Who, roles: readonly Role[], ownerId: string | null | undefined, bit: number): boolean {
  return (effectiveBits(member, roles, ownerId) & bit) === bit && bit !== 0;
}

/** The largest position among the member's roles other than the default one (0 if none). */
export function highestPosition(member: Who, roles: readonly Role[]): number {
  if (!member) return 0;
  const ids = new Set(member.roleIds);
  let top = 0;
  for (const r of roles) if (!r.isDefault && ids.has(r.id) && r.position > top) top = r.position;
  return top;
}

/** Kick or ban: never oneself or the owner; the owner over anyone else; others only over juniors. */
export function canActOn(actor: Who, target: Who, roles: readonly Role[], ownerId: string | null | undefined, bit: number): boolean {
  if (!actor || !target || actor.userId === target.userId) return false;
  if (ownerId && target.userId === ownerId) return false;
  if (!hasPermission(actor, roles, ownerId, bit)) return false;
  if (ownerId && actor.userId === ownerId) return true;
  return highestPosition(target, roles) < highestPosition(actor, roles);
}

export function canEditRole(editor: Who, role: Role, roles: readonly Role[], ownerId: string | null | undefined): boolean {
  if (!editor) return false;
  if (ownerId && editor.userId === ownerId) return true;
  if (role.isDefault) return false;
  return highestPosition(editor, roles) > role.position;
}

export function canGrantRole(giver: Who, role: Role, roles: readonly Role[], ownerId: string | null | undefined): boolean {
  if (!giver) return false;
  if (ownerId && giver.userId === ownerId) return true;
  if (role.isAdministrator) return false;
  const bits = effectiveBits(giver, roles, ownerId);
  return (role.permissions & bits) === role.permissions;
}

const SETTINGS_BITS = [Permission.ManageRoles, Permission.ManageChannels, Permission.ManageEmojis, Permission.ManageInvites, Permission.BanMembers];

export function canOpenServerSettings(member: Who, roles: readonly Role[], ownerId: string | null | undefined): boolean {
  return SETTINGS_BITS.some((bit) => hasPermission(member, roles, ownerId, bit));
}

/** Members invite with CreateInvites; someone without a member entry only through a public invite code. */
export function canInvite(member: Who, roles: readonly Role[], server: Pick<Server, 'ownerId' | 'inviteCode'>): boolean {
  if (member) return hasPermission(member, roles, server.ownerId, Permission.CreateInvites);
  return typeof server.inviteCode === 'string' && server.inviteCode !== '';
}

/**
 * Whether the member may see a hidden channel or enter a locked one. Open and
 * call channels always; otherwise the owner, ManageChannels, or a listed role
 * (the default role counts for everyone). Without a member entry: nobody.
 */
export function canAccessChannel(
  member: Who,
  channel: Pick<Channel, 'access' | 'roles' | 'call'>,
  roles: readonly Role[],
  ownerId: string | null | undefined,
): boolean {
  if (!channel.access || channel.call !== undefined) return true;
  if (!member) return false;
  if (ownerId && member.userId === ownerId) return true;
  if (hasPermission(member, roles, ownerId, Permission.ManageChannels)) return true;
  const listed = new Set(channel.roles);
  const held = new Set(member.roleIds);
  return roles.some((r) => listed.has(r.id) && (r.isDefault || held.has(r.id)));
}
