import { describe, expect, it } from 'vitest';
import type { ServerGroups } from '../../lib/stores/settingsStore';
import { applyRailDrop, buildSlots, newestUnreadConversation, nextGroupColour, orderServers, railDropZone, railTooltip, serverBadge, type DropTarget, type DropZone } from './railModel';

const s = (...ids: string[]) => ids.map((id) => ({ id }));

describe('server order', () => {
  it('favourite first, then the saved order, then the rest in service order', () => {
    const out = orderServers(s('a', 'b', 'c', 'd', 'e'), ['d', 'b', 'gone'], 'c');
    expect(out.map((x) => x.id)).toEqual(['c', 'd', 'b', 'a', 'e']);
  });
});

describe('slots', () => {
  const groups: ServerGroups = {
    groups: [
      { id: 'g1', name: 'G', color: 'rose' },
      { id: 'g2', name: 'H', color: 'sky' },
    ],
    assignments: { b: 'g1', d: 'g1', fav: 'g1', e: 'g2', x: 'g2' },
  };
  it('a group sits at its first member; a lone present member and the favourite stay plain', () => {
    expect(buildSlots(['fav', 'a', 'b', 'c', 'd', 'e'], groups, 'fav')).toEqual([
      { type: 'server', id: 'fav' },
      { type: 'server', id: 'a' },
      { type: 'group', id: 'g1', servers: ['b', 'd'] },
      { type: 'server', id: 'c' },
      { type: 'server', id: 'e' },
    ]);
  });
});

describe('drop zones', () => {
  it.each<[string, Pick<DropTarget, 'kind' | 'favourite'>, 'server' | 'group', number, DropZone]>([
    ['ungrouped server, first third', { kind: 'server' }, 'server', 0.2, 'before'],
    ['ungrouped server, middle', { kind: 'server' }, 'server', 0.5, 'into'],
    ['ungrouped server, last third', { kind: 'server' }, 'server', 0.8, 'after'],
    ['favourite: halves only', { kind: 'server', favourite: true }, 'server', 0.5, 'after'],
    ['favourite: first half', { kind: 'server', favourite: true }, 'server', 0.4, 'before'],
    ['a group dragged over a server: halves', { kind: 'server' }, 'group', 0.5, 'after'],
    ['group slot, first half', { kind: 'group' }, 'server', 0.3, 'before'],
    ['group slot, after-half joins', { kind: 'group' }, 'server', 0.7, 'into'],
    ['group dragged over a group', { kind: 'group' }, 'group', 0.7, 'after'],
    ['grouped server, first half', { kind: 'groupedServer' }, 'server', 0.49, 'before'],
    ['grouped server, second half', { kind: 'groupedServer' }, 'server', 0.5, 'after'],
    ['out of range reads as the edge', { kind: 'server' }, 'server', -3, 'before'],
    ['not a number reads as the middle', { kind: 'server' }, 'server', Number.NaN, 'into'],
  ])('%s', (_, target, dragging, f, want) => {
    expect(railDropZone(target, dragging, f)).toBe(want);
  });
});

describe('drops', () => {
  const none: ServerGroups = { groups: [], assignments: {} };
  const gid = () => 'new';
  const plain = (...ids: string[]) => ids.map((id) => ({ type: 'server' as const, id }));

  it('moves a server before or after another', () => {
    const slots = plain('fav', 'a', 'b', 'c');
    expect(applyRailDrop(slots, none, 'fav', { kind: 'server', id: 'c' }, { kind: 'server', id: 'a' }, 'before', gid)?.order).toEqual(['fav', 'c', 'a', 'b']);
    expect(applyRailDrop(slots, none, 'fav', { kind: 'server', id: 'a' }, { kind: 'server', id: 'c' }, 'after', gid)?.order).toEqual(['fav', 'b', 'c', 'a']);
  });

  it('the middle of an ungrouped server pairs the two into a new group with the first unused colour', () => {
    const groups: ServerGroups = { groups: [{ id: 'g1', name: 'x', color: 'rose' }], assignments: { y: 'g1', z: 'g1' } };
    const slots = [...plain('fav', 'a', 'b'), { type: 'group' as const, id: 'g1', servers: ['y', 'z'] }];
    const r = applyRailDrop(slots, groups, 'fav', { kind: 'server', id: 'b' }, { kind: 'server', id: 'a' }, 'into', gid);
    expect(r?.order).toEqual(['fav', 'a', 'b', 'y', 'z']);
    expect(r?.groups.groups).toContainEqual({ id: 'new', name: '', color: 'orange' });
    expect(r?.groups.assignments).toEqual({ a: 'new', b: 'new', y: 'g1', z: 'g1' });
  });

  it('the favourite is never dragged and never grouped', () => {
    const slots = plain('fav', 'a');
    expect(applyRailDrop(slots, none, 'fav', { kind: 'server', id: 'fav' }, { kind: 'server', id: 'a' }, 'after', gid)).toBeNull();
    expect(applyRailDrop(slots, none, 'fav', { kind: 'server', id: 'a' }, { kind: 'server', id: 'fav', favourite: true }, 'into', gid)).toBeNull();
  });

  it('a drop that changes nothing is ignored', () => {
    const slots = plain('a', 'b', 'c');
    expect(applyRailDrop(slots, none, null, { kind: 'server', id: 'b' }, { kind: 'server', id: 'a' }, 'after', gid)).toBeNull();
    expect(applyRailDrop(slots, none, null, { kind: 'server', id: 'b' }, { kind: 'server', id: 'b' }, 'before', gid)).toBeNull();
  });

  it('joining a group by its after-half, and leaving one dissolves a group of two', () => {
    const groups: ServerGroups = { groups: [{ id: 'g', name: 'n', color: 'lime' }], assignments: { b: 'g', c: 'g' } };
    const slots = [...plain('a'), { type: 'group' as const, id: 'g', servers: ['b', 'c'] }, ...plain('d')];
    const joined = applyRailDrop(slots, groups, null, { kind: 'server', id: 'd' }, { kind: 'group', id: 'g' }, 'into', gid);
    expect(joined).toEqual({ order: ['a', 'b', 'c', 'd'], groups: { groups: groups.groups, assignments: { b: 'g', c: 'g', d: 'g' } } });
    const left = applyRailDrop(slots, groups, null, { kind: 'server', id: 'c' }, { kind: 'server', id: 'a' }, 'before', gid);
    expect(left).toEqual({ order: ['c', 'a', 'b', 'd'], groups: { groups: [], assignments: {} } });
  });

  it('inside a group, halves place the server before or after its neighbour', () => {
    const groups: ServerGroups = { groups: [{ id: 'g', name: 'n', color: 'lime' }], assignments: { b: 'g', c: 'g' } };
    const slots = [...plain('a'), { type: 'group' as const, id: 'g', servers: ['b', 'c'] }];
    const r = applyRailDrop(slots, groups, null, { kind: 'server', id: 'a' }, { kind: 'groupedServer', id: 'c' }, 'before', gid);
    expect(r).toEqual({ order: ['b', 'a', 'c'], groups: { groups: groups.groups, assignments: { b: 'g', a: 'g', c: 'g' } } });
  });

  it('a whole group moves as one slot', () => {
    const groups: ServerGroups = { groups: [{ id: 'g', name: 'n', color: 'lime' }], assignments: { b: 'g', c: 'g' } };
    const slots = [...plain('a'), { type: 'group' as const, id: 'g', servers: ['b', 'c'] }];
    expect(applyRailDrop(slots, groups, null, { kind: 'group', id: 'g' }, { kind: 'server', id: 'a' }, 'before', gid)?.order).toEqual(['b', 'c', 'a']);
  });
});

describe('group colours', () => {
  it('first unused, else in turn', () => {
    expect(nextGroupColour([])).toBe('rose');
    const all = ['rose', 'orange', 'amber', 'lime', 'emerald', 'sky', 'indigo', 'violet'].map((color, i) => ({ id: String(i), name: '', color: color as 'rose' }));
    expect(nextGroupColour(all)).toBe('rose');
    expect(nextGroupColour([...all, { id: 'x', name: '', color: 'rose' }])).toBe('orange');
  });
});

describe('badges', () => {
  const map = { c1: 's1', c2: 's1', c3: 's2', dm: 'x' };
  it.each([
    ['counts unread messages', undefined, { c1: 3, c2: 2 }, {}, { marked: true, count: 5 }],
    ['"mark": 5 unread without a mention mark the server and add 0', 'mark', { c1: 5 }, {}, { marked: true, count: 0 }],
    ['"mark": counts mentions', 'mark', { c1: 5, c2: 1 }, { c1: 2, c2: 1 }, { marked: true, count: 3 }],
    ['other servers and zero counts do not count', undefined, { c3: 4, c1: 0 }, {}, { marked: false, count: 0 }],
  ])('%s', (_, mode, unread, mentions, want) => {
    expect(serverBadge('s1', mode, map, unread as Record<string, number>, mentions as Record<string, number>)).toEqual(want);
  });
});

describe('the conversation beside Home', () => {
  it('is the unread one with the newest last message', () => {
    const conv = (channelId: string, lastMessageAt: string | null) => ({ channelId, lastMessageAt });
    const list = [conv('a', '2026-01-02T00:00:00Z'), conv('b', '2026-01-03T00:00:00Z'), conv('c', '2026-01-04T00:00:00Z'), conv('d', null)];
    expect(newestUnreadConversation(list, { a: 2, b: 1, d: 7 })).toEqual({ conversation: list[1], count: 1 });
    expect(newestUnreadConversation(list, { c: 0 })).toBeNull();
    expect(newestUnreadConversation(list, { d: 3 })).toEqual({ conversation: list[3], count: 3 });
  });
});

describe('rail hover text', () => {
  it('the name, then at most 8 people in voice by name, then how many more', () => {
    const t = { inVoice: 'In voice', more: (n: number) => `+${n}` };
    expect(railTooltip('S', [], t)).toBe('S');
    const people = ['j', 'b', 'a', 'i', 'c', 'h', 'd', 'g', 'e', 'f'];
    expect(railTooltip('S', people, t).split('\n')).toEqual(['S', 'In voice', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', '+2']);
  });
});
