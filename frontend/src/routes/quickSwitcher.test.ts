import { describe, expect, it } from 'vitest';
import { ChannelType, type Channel, type Member } from '../lib/stores/types';
import { rankCandidates, switcherCandidates, textScore, type SwitcherSource } from './quickSwitcher';

const ch = (id: string, serverId: string, name: string, type = ChannelType.Text): Channel => ({ id, serverId, name, type, roles: [] });
const member = (userId: string, nickname: string): Member =>
  ({ userId, nickname, avatarUrl: null, bannerUrl: null, bannerColor: null, avatarColor: null, status: null, flags: 0, activity: null, roleIds: [] }) as Member;

const source = (): SwitcherSource => ({
  selfId: 'me',
  selfName: 'Mira',
  meLabel: 'Me',
  dms: [
    { channelId: 'd-self', otherUserId: 'me', lastMessageAt: null },
    { channelId: 'd-ola', otherUserId: 'ola', lastMessageAt: null },
    { channelId: 'd-grp', kind: 'group', memberIds: ['a', 'b'], name: 'Gen Z crew', lastMessageAt: null },
  ],
  profiles: { ola: { userId: 'ola', nickname: 'Ola', avatarUrl: null, bannerUrl: null, bannerColor: null, avatarColor: null, status: null, flags: 0, activity: null } },
  servers: [
    { id: 's1', name: 'Makers', iconUrl: null, ownerId: 'x' },
    { id: 's2', name: 'Genealogy', iconUrl: '/i.png', ownerId: 'x' },
  ],
  activeServerId: 's1',
  channels: [ch('c1', 's1', 'general'), ch('c2', 's1', 'lounge'), ch('v1', 's1', 'General voice', ChannelType.Voice)],
  channelsCache: { s1: [ch('c1', 's1', 'general')], s2: [ch('c3', 's2', 'gen-help'), ch('c4', 's2', 'oxygen')] },
  members: [member('me', 'Mira'), member('ola', 'Ola'), member('gene', 'Gene')],
  membersCache: { s2: [member('gene', 'Gene'), member('kim', 'Kim')] },
  unreadCounts: { c4: 2, 'd-ola': 0 },
  channelServerMap: { c4: 's2' },
});

const labels = (q: string) => rankCandidates(switcherCandidates(source()), q).map((c) => `${c.kind}:${c.label}`);

describe('quick switcher', () => {
  it('candidates: no conversation with oneself but a self entry, text channels once, no members one already talks to', () => {
    const all = switcherCandidates(source()).map((c) => `${c.kind}:${c.id}`);
    expect(all).toEqual([
      'dm:d-ola',
      'dm:d-grp',
      'self:me',
      'channel:c1',
      'channel:c2',
      'channel:c3',
      'channel:c4',
      'server:s1',
      'server:s2',
      'member:gene',
      'member:kim',
    ]);
  });

  it.each([
    ['#gen', ['channel:general', 'channel:gen-help', 'channel:oxygen']],
    ['@', ['dm:Ola', 'dm:Gen Z crew', 'self:Mira', 'member:Gene', 'member:Kim']],
    ['@me', ['self:Mira']],
    // Genealogy has an unread channel (+0.5); members lose 0.25; ties keep their order.
    ['  GEN ', ['server:Genealogy', 'dm:Gen Z crew', 'channel:general', 'channel:gen-help', 'member:Gene', 'channel:oxygen']],
    ['mira', ['self:Mira']],
    ['zzz', []],
  ])('%j', (q, want) => {
    expect(labels(q)).toEqual(want);
  });

  it('an empty query lists everything, unread first and members last, at most 12', () => {
    const many = source();
    many.membersCache.s2 = Array.from({ length: 20 }, (_, i) => member(`m${i}`, `M${i}`));
    const ranked = rankCandidates(switcherCandidates(many), '');
    expect(ranked).toHaveLength(12);
    expect(ranked.slice(0, 2).map((c) => c.id)).toEqual(['c4', 's2']);
    expect(ranked.slice(0, 9).some((c) => c.kind === 'member')).toBe(false);
    expect(ranked.slice(9).map((c) => c.id)).toEqual(['gene', 'm0', 'm1']);
  });

  it('text score', () => {
    expect([textScore('General', 'gen'), textScore('oxygen', 'gen'), textScore('x', 'gen'), textScore('x', '')]).toEqual([3, 2, 0, 1]);
  });
});
