import { describe, expect, it } from 'vitest';
import { sanitizeDmCategories } from '../stores/dmCategoryStore';
import type { DmConversation } from '../stores/types';
import { boundInbox } from '../stores/accountStores';
import { resolveNotificationPref } from '../stores/settingsStore';
import {
  assignUser, conversationFace, conversationName, createCategory, deleteCategory, friendRows, homeSections, inboxBadge, inboxEntries,
  inboxEntry, moveCategory, profileFromSearch, renameCategory, reorderCategory, sortConversations,
} from './model';

const names: Record<string, string> = { me: 'Me', a: 'Ann', b: 'Bo', c: 'Cy', d: 'Di', e: 'Ed' };
const nick = (id: string) => names[id];
const T = { unknown: 'Unknown', group: 'Group' };
const pair = (channelId: string, otherUserId: string, lastMessageAt: string | null = null): DmConversation => ({ channelId, otherUserId, lastMessageAt, kind: 'pair' });
const group = (channelId: string, memberIds: string[], name: string | null = null): DmConversation => ({ channelId, memberIds, name, lastMessageAt: null, kind: 'group' });

describe('conversation names', () => {
  it.each([
    ['a pair shows the person', pair('x', 'a'), 'Ann'],
    ['a pair with an unknown person', pair('x', 'zz'), 'Unknown'],
    ['a named group', group('x', ['me', 'a'], 'Crew'), 'Crew'],
    ['a group of nobody else', group('x', ['me']), 'Group'],
    ['up to three others', group('x', ['me', 'a', 'b', 'c']), 'Ann, Bo, Cy'],
    ['five others: three and the rest counted', group('x', ['me', 'a', 'b', 'c', 'd', 'e']), 'Ann, Bo, Cy +2'],
  ])('%s', (_, c, want) => expect(conversationName(c, nick, 'me', T)).toBe(want));

  it('a group’s face is its first other member', () => {
    expect(conversationFace(group('x', ['me', 'b', 'a']), 'me')).toBe('b');
    expect(conversationFace(pair('x', 'a'), 'me')).toBe('a');
  });

  it('sorts newest activity first, a missing time as 0, keeping ties in order', () => {
    const list = [pair('1', 'a'), pair('2', 'b', '2026-01-02T00:00:00Z'), pair('3', 'c'), pair('4', 'd', '2026-01-03T00:00:00Z')];
    expect(sortConversations(list).map((c) => c.channelId)).toEqual(['4', '2', '1', '3']);
  });
});

describe('categories', () => {
  const fresh = sanitizeDmCategories(null);
  it('a fresh store holds exactly "me" and "all"', () => expect(fresh.categories.map((c) => c.id)).toEqual(['me', 'all']));

  const withFriends = createCategory(createCategory(fresh, 'f', 'Friends'), 'w', 'Work', 'f');
  it('new categories go before the one named, else last', () => expect(withFriends.categories.map((c) => c.id)).toEqual(['me', 'all', 'w', 'f']));

  it('sorts conversations into "me", "all" and custom categories, hiding an empty "me"', () => {
    const f = assignUser(assignUser(withFriends, 'b', 'f'), 'c', 'gone');
    const convs = [pair('self', 'me'), pair('1', 'a'), pair('2', 'b'), group('3', ['me', 'b', 'c']), pair('4', 'c')];
    const sections = homeSections(convs, f, 'me', { '2': 3 });
    expect(sections.map((s) => [s.id, s.rows.map((c) => c.channelId)])).toEqual([
      ['me', ['self']],
      ['all', ['1', '3', '4']],
      ['w', []],
      ['f', ['2']],
    ]);
    expect(sections.find((s) => s.id === 'f')?.unread).toBe(3);
    expect(homeSections([pair('1', 'a')], f, 'me', {}).some((s) => s.id === 'me')).toBe(false);
  });

  it('deleting a category drops its assignments and collapsed flag, so its people go back to "all"', () => {
    const f = { ...assignUser(withFriends, 'b', 'f'), collapsed: { f: true as const } };
    const after = deleteCategory(f, 'f');
    expect(after.assignments).toEqual({});
    expect(after.collapsed).toEqual({});
    expect(homeSections([pair('2', 'b')], after, 'me', {}).find((s) => s.id === 'all')?.rows.length).toBe(1);
  });

  it.each([
    ['built-in categories keep their names', renameCategory(withFriends, 'me', 'X'), ['', '', 'Work', 'Friends']],
    ['an empty name is ignored', renameCategory(withFriends, 'w', '   '), ['', '', 'Work', 'Friends']],
    ['a name is trimmed', renameCategory(withFriends, 'w', '  Job '), ['', '', 'Job', 'Friends']],
  ])('%s', (_, f, want) => expect(f.categories.map((c) => c.name)).toEqual(want));

  it.each([
    ['moves up by swapping', moveCategory(withFriends, 'f', -1), ['me', 'all', 'f', 'w']],
    ['stays at the top edge', moveCategory(withFriends, 'me', -1), ['me', 'all', 'w', 'f']],
    ['reorders above a target', reorderCategory(withFriends, 'f', 'me', 'above'), ['f', 'me', 'all', 'w']],
    ['reorders below a target', reorderCategory(withFriends, 'me', 'f', 'below'), ['all', 'w', 'f', 'me']],
    ['dropping on itself does nothing', reorderCategory(withFriends, 'w', 'w', 'above'), ['me', 'all', 'w', 'f']],
  ])('%s', (_, f, want) => expect(f.categories.map((c) => c.id)).toEqual(want));

  it('built-in categories take no assignments; "all" removes one', () => {
    expect(assignUser(fresh, 'a', 'me').assignments).toEqual({});
    expect(assignUser(assignUser(withFriends, 'a', 'w'), 'a', 'all').assignments).toEqual({});
  });
});

describe('friends', () => {
  it('online lists friends neither offline, invisible nor unknown', () => {
    const profiles = {
      a: { presence: 'online' }, b: { presence: 'offline' }, c: { presence: 'dnd' }, d: { presence: 'invisible' }, e: {},
    } as never;
    const friends = ['a', 'b', 'c', 'd', 'e'].map((userId) => ({ userId }));
    expect(friendRows(friends, profiles, 'online')).toEqual(['a', 'c']);
    expect(friendRows(friends, profiles, 'all')).toHaveLength(5);
  });
});

describe('people search', () => {
  it('takes names and pictures from the answer and keeps what is known of the person', () => {
    const known = { userId: 'u', nickname: 'Old', avatarUrl: 'a0', bannerUrl: 'b0', bannerColor: '#111', avatarColor: '#222', status: 'busy', flags: 4, presence: 'online', activity: { type: 'playing', name: 'Chess' } } as never;
    expect(profileFromSearch({ id: 'u', nickname: 'New', avatarUrl: 'a1' }, known)).toEqual({
      userId: 'u', nickname: 'New', avatarUrl: 'a1', bannerUrl: 'b0', bannerColor: '#111', avatarColor: '#222', status: 'busy', flags: 4, presence: 'online', activity: { type: 'playing', name: 'Chess' },
    });
    expect(profileFromSearch({ id: 'v', nickname: 'Vi', avatarUrl: null }, undefined)).toEqual({
      userId: 'v', nickname: 'Vi', avatarUrl: null, bannerUrl: null, bannerColor: null, avatarColor: null, status: null, flags: 0, activity: null,
    });
  });
});

describe('inbox entries', () => {
  const mention = (id: string, at: string, extra: Record<string, unknown> = {}) => ({
    id, type: 'mention', serverId: 's', createdAt: at, readAt: null, payload: { channelId: 'c', messageId: 'm', authorNickname: 'Bo' }, ...extra,
  });

  it.each([
    ['a mention without its message is dropped', { ...mention('1', 't'), payload: { channelId: 'c' } }, null],
    ['an unknown type is dropped', { id: '1', type: 'party', payload: {} }, null],
    ['a voice invitation needs its channel', { id: '1', type: 'voice_invite', payload: {} }, null],
    ['empty texts count as absent', { ...mention('1', 't'), payload: { channelId: 'c', messageId: 'm', preview: '', authorNickname: '' } }, { preview: '', authorNickname: null, channelType: 'Text', authorId: '' }],
    ['a hub record reads its server, time and read mark', { id: '1', type: 'mention', server: 's', at: 1_700_000_000_000_000, read: true, payload: { channelId: 'c', messageId: 'm' } }, { serverId: 's', createdAt: '2023-11-14T22:13:20.000Z', readAt: '2023-11-14T22:13:20.000Z' }],
  ])('%s', (_, rec, want) => {
    const e = inboxEntry(rec);
    if (want === null) expect(e).toBeNull();
    else expect(e).toMatchObject(want);
  });

  it('keeps the 50 newest, newest first, one per id', () => {
    const records = Array.from({ length: 60 }, (_, i) => mention(String(i), new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString()));
    const list = inboxEntries([...records, records[59]]);
    expect(list).toHaveLength(50);
    expect(list[0]?.id).toBe('59');
    expect(list[49]?.id).toBe('10');
  });

  it('a live hub record (time in microseconds) sorts by its time into a full inbox', () => {
    const full = Array.from({ length: 50 }, (_, i) => mention(String(i), new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString()));
    const live = { id: 'live', type: 'mention', server: 's', at: Date.UTC(2026, 0, 2) * 1000, payload: { channelId: 'c', messageId: 'm' } };
    const kept = boundInbox([live, ...full]);
    expect(kept).toHaveLength(50);
    expect(kept[0]?.id).toBe('live');
    expect(kept.some((r) => r.id === '0')).toBe(false);
    expect(inboxEntries(kept)[0]?.id).toBe('live');
  });

  it.each([
    ['muted', 'all', 'muted'],
    ['muted', 'mentions', 'muted'],
    ['muted', undefined, 'muted'],
    ['mentions', 'all', 'all'],
    ['all', 'muted', 'muted'],
    [undefined, 'mentions', 'mentions'],
    ['mentions', undefined, 'mentions'],
    [undefined, undefined, 'all'],
  ] as const)('server %s, channel %s: %s', (server, channel, want) => {
    expect(resolveNotificationPref(server, channel)).toBe(want);
  });

  it('the badge counts unread entries but not mentions in muted channels', () => {
    const list = inboxEntries([mention('1', '2026-01-01T00:00:00Z'), mention('2', '2026-01-02T00:00:00Z', { serverId: 'muted' }), mention('3', '2026-01-03T00:00:00Z', { readAt: '2026-01-04T00:00:00Z' }), mention('4', '2026-01-05T00:00:00Z', { serverId: null })]);
    expect(inboxBadge(list, (serverId) => (serverId === 'muted' ? 'muted' : 'all'))).toBe(2);
  });
});
