import { describe, expect, it } from 'vitest';
import { ChannelType, type Channel, type LayoutNode } from '../stores/types';
import { applyChannelDrop, channelDropZone, createSection, defaultTextChannel, deleteSection, layoutRows, moveChannel, moveSection, normaliseLayout, renameSection, sectionAccess } from './layoutModel';

const ch = (id: string, type = ChannelType.Text, extra: Partial<Channel> = {}): Channel => ({ id, serverId: 's', name: id, type, roles: [], ...extra });
const c = (id: string): LayoutNode => ({ type: 'channel', id });
const sec = (id: string, ...children: string[]): LayoutNode => ({ type: 'section', id, name: id.toUpperCase(), children: children.map(c) });

const shape = (nodes: LayoutNode[]) => nodes.map((n) => (n.type === 'section' ? `${n.id}[${n.children.map((x) => x.id).join(',')}]` : n.id)).join(' ');

describe('layout rows', () => {
  it('skips unknown ids, places each channel once and appends the missing ones at the root in list order', () => {
    const channels = [ch('a'), ch('b'), ch('v', ChannelType.Voice), ch('z'), ch('y')];
    const rows = layoutRows([sec('s1', 'b', 'gone', 'a'), c('a'), c('v')], channels);
    expect(rows.map((r) => (r.kind === 'section' ? `${r.id}[${r.channels.map((x) => x.id).join(',')}]` : r.channel.id))).toEqual(['s1[b,a]', 'v', 'z', 'y']);
    expect(shape(normaliseLayout([sec('s1', 'b')], channels))).toBe('s1[b] a v z y');
  });
});

describe('default text channel', () => {
  const channels = [ch('v', ChannelType.Voice), ch('t1'), ch('t2')];
  it.each([
    ['the preferred text channel', 't1', [c('t2'), c('t1')], 't1'],
    ['a preferred voice channel is passed over for layout order', 'v', [c('v'), sec('x', 't2', 't1')], 't2'],
    ['an unknown preferred id', 'nope', [sec('x', 't2')], 't2'],
    ['no layout: the first text channel of the list', null, [], 't1'],
  ])('%s', (_, preferred, nodes, want) => {
    expect(defaultTextChannel(nodes as LayoutNode[], channels, preferred as string | null)?.id).toBe(want);
  });
  it('none without text channels', () => {
    expect(defaultTextChannel([], [ch('v', ChannelType.Voice)], null)).toBeNull();
  });
});

describe('layout edits', () => {
  const base = [c('a'), c('b'), sec('s1', 'x', 'y'), c('c')];
  it.each([
    ['later at the root counts the removed entry', ['a', null, 2], 'b a s1[x,y] c'],
    ['earlier at the root', ['c', null, 0], 'c a b s1[x,y]'],
    ['into a section', ['a', 's1', 1], 'b s1[x,a,y] c'],
    ['later in the same section', ['x', 's1', 2], 'a b s1[y,x] c'],
    ['out of a section to the root end', ['y', null, 4], 'a b s1[x] c y'],
    ['an index past the end clamps', ['a', 's1', 99], 'b s1[x,y,a] c'],
    ['an unknown section changes nothing', ['a', 'nope', 0], 'a b s1[x,y] c'],
  ])('move channel: %s', (_, [id, section, index], want) => {
    expect(shape(moveChannel(base, id as string, section as string | null, index as number))).toBe(want);
  });

  it('moves sections, creates, renames and deletes them', () => {
    const two = [...base, sec('s2', 'z')];
    expect(shape(moveSection(two, 's2', 0))).toBe('s2[z] a b s1[x,y] c');
    expect(shape(moveSection(two, 's1', 5))).toBe('a b c s2[z] s1[x,y]');
    expect(shape(createSection(base, 'n', 'New', 1))).toBe('a n[] b s1[x,y] c');
    const renamed = renameSection(base, 's1', 'Talk');
    expect(renamed[2]).toMatchObject({ name: 'Talk' });
    expect(shape(deleteSection(base, 's1'))).toBe('a b x y c');
  });
});

describe('section access', () => {
  it.each([
    ['no channels: open', [], { roles: [] }],
    ['all locked to the same roles', [ch('a', 0, { access: 'locked', roles: ['r1', 'r2'] }), ch('b', 0, { access: 'locked', roles: ['r2', 'r1'] })], { access: 'locked', roles: ['r1', 'r2'] }],
    ['different roles: open', [ch('a', 0, { access: 'hidden', roles: ['r1'] }), ch('b', 0, { access: 'hidden', roles: ['r2'] })], { roles: [] }],
    ['one open channel: open', [ch('a', 0, { access: 'hidden', roles: ['r1'] }), ch('b')], { roles: [] }],
  ])('%s', (_, channels, want) => {
    expect(sectionAccess(channels as Channel[])).toEqual(want);
  });
});

describe('channel list drops', () => {
  const base = [c('a'), c('b'), sec('s1', 'x', 'y'), c('c'), sec('s2')];
  it.each<[string, 'channel' | 'section', string, 'channel' | 'section', string, 'above' | 'into' | 'below', string | null]>([
    ['channel below a later channel', 'channel', 'a', 'channel', 'b', 'below', 'b a s1[x,y] c s2[]'],
    ['channel above an earlier root channel', 'channel', 'c', 'channel', 'a', 'above', 'c a b s1[x,y] s2[]'],
    ['channel onto a section child', 'channel', 'a', 'channel', 'y', 'above', 'b s1[x,a,y] c s2[]'],
    ['channel into a section appends', 'channel', 'a', 'section', 's1', 'into', 'b s1[x,y,a] c s2[]'],
    ['channel into an empty section', 'channel', 'c', 'section', 's2', 'into', 'a b s1[x,y] s2[c]'],
    ['channel below a header goes first in it', 'channel', 'c', 'section', 's1', 'below', 'a b s1[c,x,y] s2[]'],
    ['channel above a header stays at the root', 'channel', 'x', 'section', 's1', 'above', 'a b x s1[y] c s2[]'],
    ['section below another section', 'section', 's1', 'section', 's2', 'below', 'a b c s2[] s1[x,y]'],
    ['section above a root channel', 'section', 's2', 'channel', 'a', 'above', 's2[] a b s1[x,y] c'],
    ['a drop in place changes nothing', 'channel', 'a', 'channel', 'b', 'above', null],
    ['onto itself', 'channel', 'a', 'channel', 'a', 'below', null],
    ['unknown target', 'channel', 'a', 'channel', 'nope', 'below', null],
  ])('%s', (_, dk, did, ok, oid, zone, want) => {
    const r = applyChannelDrop(base, { kind: dk, id: did }, { kind: ok, id: oid }, zone);
    expect(r === null ? null : shape(r)).toBe(want);
  });

  it.each([
    ['channel', 'section', 0.2, 'above'],
    ['channel', 'section', 0.5, 'into'],
    ['channel', 'section', 0.9, 'below'],
    ['section', 'section', 0.5, 'below'],
    ['channel', 'channel', 0.49, 'above'],
  ] as const)('zone: %s over %s at %s', (dragging, over, f, want) => {
    expect(channelDropZone(over, dragging, f)).toBe(want);
  });
});
