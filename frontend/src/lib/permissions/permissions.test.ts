import { describe, expect, it } from 'vitest';
import type { Role } from '../stores/types';
import {
  ALL_PERMISSIONS,
  canAccessChannel,
  canActOn,
  canEditRole,
  canGrantRole,
  canInvite,
  canOpenServerSettings,
  effectiveBits,
  hasPermission,
  highestPosition,
  isAdministrator,
  Permission as P,
} from './permissions';

const role = (id: string, position: number, permissions = 0, extra: Partial<Role> = {}): Role => ({
  id,
  name: id,
  color: null,
  permissions,
  isAdministrator: false,
  position,
  isDefault: false,
  isHoisted: false,
  ...extra,
});

const everyone = role('everyone', 0, P.CreateInvites, { isDefault: true });
const admin = role('admin', 40, 0, { isAdministrator: true });
const mod = role('mod', 30, P.KickMembers | P.BanMembers | P.ManageMessages);
const mod2 = role('mod2', 30, P.KickMembers);
const helper = role('helper', 10, P.ManageEmojis);
const roles = [admin, mod, mod2, helper, everyone];
const OWNER = 'owner';
const m = (userId: string, ...roleIds: string[]) => ({ userId, roleIds });

describe('permission bits', () => {
  it.each([
    ['no member', null, P.CreateInvites, false],
    ['owner without roles', m(OWNER), P.BanMembers, true],
    ['default role for everyone', m('u'), P.CreateInvites, true],
    ['bit of a held role', m('u', 'mod'), P.BanMembers, true],
    ['bit of a role not held', m('u', 'helper'), P.BanMembers, false],
    ['administrator role gives every bit', m('u', 'admin'), P.ManageRoles, true],
    ['None is never held', m(OWNER), P.None, false],
  ])('%s', (_, who, bit, want) => {
    expect(hasPermission(who, roles, OWNER, bit)).toBe(want);
  });

  it('effective bits: full set for owner and administrators, else the OR with the default role', () => {
    expect(effectiveBits(m(OWNER), roles, OWNER)).toBe(ALL_PERMISSIONS);
    expect(effectiveBits(m('u', 'admin'), roles, OWNER)).toBe(ALL_PERMISSIONS);
    expect(effectiveBits(m('u', 'mod', 'helper'), roles, OWNER)).toBe(P.CreateInvites | P.KickMembers | P.BanMembers | P.ManageMessages | P.ManageEmojis);
    expect(effectiveBits(null, roles, OWNER)).toBe(0);
  });

  it('an administrator default role makes everyone an administrator', () => {
    const rs = [role('everyone', 0, 0, { isDefault: true, isAdministrator: true })];
    expect(isAdministrator(m('u'), rs, OWNER)).toBe(true);
    expect(isAdministrator(m('u', 'mod'), roles, OWNER)).toBe(false);
    expect(isAdministrator(m(OWNER), roles, OWNER)).toBe(true);
  });

  it('highest position ignores the default role and unknown ids', () => {
    expect(highestPosition(m('u'), roles)).toBe(0);
    expect(highestPosition(m('u', 'helper', 'mod', 'gone'), roles)).toBe(30);
  });
});

describe('acting on members (kick, ban)', () => {
  it.each([
    ['owner kicks anyone', m(OWNER), m('x', 'admin'), P.KickMembers, true],
    ['owner cannot kick themselves', m(OWNER), m(OWNER), P.KickMembers, false],
    ['nobody acts on the owner', m('u', 'admin'), m(OWNER), P.KickMembers, false],
    ['moderator over a junior', m('u', 'mod'), m('x', 'helper'), P.KickMembers, true],
    ['moderator over a member without roles', m('u', 'mod'), m('x'), P.BanMembers, true],
    ['equal highest role is out of reach', m('u', 'mod'), m('x', 'mod2'), P.KickMembers, false],
    ['senior target is out of reach', m('u', 'mod'), m('x', 'admin'), P.KickMembers, false],
    ['without the bit', m('u', 'helper'), m('x'), P.KickMembers, false],
    ['not on oneself', m('u', 'mod'), m('u', 'mod'), P.KickMembers, false],
    ['administrator over a junior', m('u', 'admin'), m('x', 'mod'), P.BanMembers, true],
  ])('%s', (_, actor, target, bit, want) => {
    expect(canActOn(actor, target, roles, OWNER, bit)).toBe(want);
  });
});

describe('editing and granting roles', () => {
  it.each([
    ['owner edits the default role', m(OWNER), everyone, true],
    ['nobody else edits the default role', m('u', 'admin'), everyone, false],
    ['senior edits a junior role', m('u', 'mod'), helper, true],
    ['equal position cannot edit', m('u', 'mod'), mod2, false],
    ['junior cannot edit a senior role', m('u', 'helper'), mod, false],
  ])('edit: %s', (_, who, r, want) => {
    expect(canEditRole(who, r, roles, OWNER)).toBe(want);
  });

  it.each([
    ['owner grants an administrator role', m(OWNER), admin, true],
    ['an administrator role is never granted by others', m('u', 'admin'), admin, false],
    ['subset of the giver bits', m('u', 'mod'), mod2, true],
    ['a bit the giver lacks', m('u', 'mod'), helper, false],
    ['administrator giver holds every bit', m('u', 'admin'), helper, true],
    ['a role without bits', m('u'), role('plain', 5), true],
  ])('grant: %s', (_, who, r, want) => {
    expect(canGrantRole(who, r, roles, OWNER)).toBe(want);
  });
});

describe('settings and invites', () => {
  it.each([
    ['owner', m(OWNER), true],
    ['ban right', m('u', 'mod'), true],
    ['emoji right', m('u', 'helper'), true],
    ['kick only', m('u', 'mod2'), false],
    ['no member', null, false],
  ])('settings: %s', (_, who, want) => {
    expect(canOpenServerSettings(who, roles, OWNER)).toBe(want);
  });

  it('invites: members need CreateInvites, others a public code', () => {
    const server = { ownerId: OWNER, inviteCode: 'abc' };
    expect(canInvite(m('u'), roles, server)).toBe(true);
    expect(canInvite(m('u'), [role('everyone', 0, 0, { isDefault: true })], server)).toBe(false);
    expect(canInvite(null, roles, server)).toBe(true);
    expect(canInvite(null, roles, { ownerId: OWNER })).toBe(false);
  });
});

describe('channel access', () => {
  const locked = { access: 'locked' as const, roles: ['helper'] };
  const toEveryone = { access: 'hidden' as const, roles: ['everyone'] };
  const channelManager = role('chan', 5, P.ManageChannels);
  const rs = [...roles, channelManager];
  it.each([
    ['open channel, no member', null, { roles: [] }, true],
    ['call channel ignores access', null, { ...locked, call: {} }, true],
    ['locked, no member entry', null, locked, false],
    ['locked, owner', m(OWNER), locked, true],
    ['locked, listed role', m('u', 'helper'), locked, true],
    ['locked, unlisted role', m('u', 'mod'), locked, false],
    ['locked, administrator', m('u', 'admin'), locked, true],
    ['locked, ManageChannels', m('u', 'chan'), locked, true],
    ['hidden to the default role lets everyone in', m('u'), toEveryone, true],
  ])('%s', (_, who, ch, want) => {
    expect(canAccessChannel(who, ch, rs, OWNER)).toBe(want);
  });
});
