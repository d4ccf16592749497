import { describe, expect, it } from 'vitest';
import { WatcherMerge, advisoryAudience } from './watcherMerge';

describe('the merged audience', () => {
  // Each step: [at ms, roster count or null, node count/mid/low or null, expected send or null, source after]
  type Step = [number, number | null, [number, number, number] | null, { count: number; midDemand: number | null; lowDemand: number | null } | null, string];
  it.each<[string, Step[]]>([
    ['nothing known sends nothing', [[0, null, null, null, 'none']]],
    ['a stale node count (80 s) gives way to the roster; the same again sends nothing', [
      [0, null, [5, 1, 1], { count: 5, midDemand: 1, lowDemand: 1 }, 'node'],
      [80_000, 3, null, { count: 3, midDemand: null, lowDemand: null }, 'roster'],
      [80_001, 3, null, null, 'roster'],
    ]],
    ['the larger of two fresh counts, the node winning a tie', [
      [0, 2, null, { count: 2, midDemand: null, lowDemand: null }, 'roster'],
      [1, null, [2, 0, 1], { count: 2, midDemand: 0, lowDemand: 1 }, 'node'],
      [2, 4, null, { count: 4, midDemand: 0, lowDemand: 1 }, 'roster'],
      [3, 0, [0, 0, 1], { count: 0, midDemand: 0, lowDemand: 1 }, 'node'],
    ]],
  ])('%s', (_, steps) => {
    let now = 0;
    const m = new WatcherMerge(() => now);
    for (const [at, roster, node, want, source] of steps) {
      now = at;
      if (roster !== null) m.setRoster(roster);
      if (node) m.setNode(...node);
      expect(m.resolve()).toEqual(want);
      expect(m.watcherSource).toBe(source);
    }
  });

  it('sends again after a reset, even the same count', () => {
    const m = new WatcherMerge(() => 0);
    m.setRoster(1);
    expect(m.resolve()).not.toBeNull();
    m.reset();
    expect(m.resolve()).toBeNull();
    m.setRoster(1);
    expect(m.resolve()).toEqual({ count: 1, midDemand: null, lowDemand: null });
  });
});

describe('the audience of a node advisory', () => {
  it.each<[string, Record<string, unknown>, ReturnType<typeof advisoryAudience>]>([
    ['an audience count', { kind: 'audience', detail: { watchers: 3, midDemand: 1, lowDemand: 0 } }, { count: 3, midDemand: 1, lowDemand: 0 }],
    ['an audience of nobody', { kind: 'audience', detail: { watchers: 0 } }, { count: 0, midDemand: null, lowDemand: null }],
    ['a codec advisory is no count', { kind: 'codec-incompatible', detail: {} }, null],
    ['an undecodable advisory is no count', { kind: 'stream-undecodable', detail: { producerId: 'p1' } }, null],
    ['an audience without its count', { kind: 'audience' }, null],
  ])('%s', (_, advisory, want) => {
    expect(advisoryAudience(advisory)).toEqual(want);
  });
});
