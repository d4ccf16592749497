import { describe, expect, it } from 'vitest';
import { customEmojiOf, pickerSections, reactionBoxPlace } from './EmojiPicker';
import { clampView, IDENTITY, stepIndex, swipeOutcome, zoomAt } from './MediaViewer';
import { attachmentMenuPlace, groupedWithPrevious } from './ThreadPanel';
import type { Message } from '../../lib/stores/types';

const texts = {
  frequent: 'Frequent', standard: 'Standard', server: (e: { serverName: string | null }) => e.serverName ?? '',
  groups: { smileys: 'S', gestures: 'G', hearts: 'H', nature: 'N', food: 'F', activities: 'A', objects: 'O', symbols: 'Y' },
};
const table = customEmojiOf([
  { id: 'e1', name: 'partyparrot', imageUrl: 'https://x/1.png', serverId: 's1', serverName: 'One' },
  { id: 'e2', name: 'fireball', imageUrl: 'https://x/2.png', serverId: 's2', serverName: 'Two' },
  { id: '', name: 'broken' },
]);

describe('emoji picker sections', () => {
  it('without a query: usable frequent ones, each server, then the eight categories', () => {
    const s = pickerSections('', [':fire:', '<:gone:e9>', '<:fireball:e2>', ':nosuchname:'], table, texts);
    expect(s.map((x) => x.key)).toEqual(['frequent', 'server:s1', 'server:s2', 'smileys', 'gestures', 'hearts', 'nature', 'food', 'activities', 'objects', 'symbols']);
    expect(s[0]!.items.map((i) => i.text)).toEqual([':fire:', '<:fireball:e2>']);
    expect(s[1]!.title).toBe('One');
  });

  it('a query searches custom names per server and built-in names and keywords, without the frequent section', () => {
    const s = pickerSections('  FIRE ', [':fire:'], table, texts);
    expect(s.map((x) => x.key)).toEqual(['server:s2', 'standard']);
    expect(s[1]!.items.some((i) => i.text === ':fire:')).toBe(true);
    expect(pickerSections('zzzznothing', [':fire:'], table, texts)).toEqual([]);
  });
});

describe('reaction box placement', () => {
  const box = { w: 320, h: 418 };
  const view = { w: 1200, h: 800 };
  it.each([
    ['above with a 4 px gap when there is room', { top: 600, bottom: 630, left: 100 }, { left: 100, top: 178 }],
    ['below when there is no room above', { top: 100, bottom: 130, left: 100 }, { left: 100, top: 134 }],
    ['kept 8 px inside the right edge', { top: 600, bottom: 630, left: 1100 }, { left: 872, top: 178 }],
    ['kept 8 px inside the bottom edge', { top: 300, bottom: 700, left: 0 }, { left: 8, top: 374 }],
  ])('%s', (_, anchor, want) => expect(reactionBoxPlace(anchor, box, view)).toEqual(want));
});

describe('media viewer', () => {
  const frame = { w: 800, h: 600 };
  it('steps wrap around', () => {
    expect([stepIndex(0, 3, -1), stepIndex(2, 3, 1), stepIndex(0, 1, 1)]).toEqual([2, 0, 0]);
  });
  it('zooming out at 1 stays at 1, centred', () => expect(zoomAt(IDENTITY, 1 / 1.15, { x: 300, y: 200 }, frame)).toEqual(IDENTITY));
  it('zooming keeps the point under the pointer and stops at 10', () => {
    const v = zoomAt(IDENTITY, 2, { x: 100, y: 50 }, frame);
    expect(v).toEqual({ zoom: 2, x: -100, y: -50 });
    expect(zoomAt({ zoom: 9, x: 0, y: 0 }, 1.15 * 1.15, { x: 0, y: 0 }, frame).zoom).toBe(10);
  });
  it('panning is clamped so the picture never leaves the frame', () => {
    expect(clampView({ zoom: 2, x: 900, y: -900 }, frame)).toEqual({ zoom: 2, x: 400, y: -300 });
  });
  it.each([
    [-80, 10, 'next'],
    [80, 10, 'previous'],
    [50, 40, null],
    [70, 90, 'close'],
    [10, -61, 'close'],
  ] as const)('a swipe of %i,%i is %s', (dx, dy, want) => expect(swipeOutcome(dx, dy)).toBe(want));
});

describe('thread grouping', () => {
  const reply = (authorId: string, createdAt: string) => ({ authorId, createdAt }) as Message;
  it.each([
    ['same author within 7 minutes', reply('a', '2026-01-01T00:00:00Z'), reply('a', '2026-01-01T00:06:59Z'), true],
    ['same author 7 minutes apart', reply('a', '2026-01-01T00:00:00Z'), reply('a', '2026-01-01T00:07:00Z'), false],
    ['another author', reply('a', '2026-01-01T00:00:00Z'), reply('b', '2026-01-01T00:00:01Z'), false],
  ])('%s', (_, prev, m, want) => expect(groupedWithPrevious(prev, m)).toBe(want));
});

describe('attachment menu in a thread', () => {
  it.each([
    [100, 100, { x: 100, y: 100 }],
    [1190, 790, { x: 1032, y: 720 }],
  ])('at %i,%i', (x, y, want) => expect(attachmentMenuPlace(x, y, { w: 1200, h: 800 })).toEqual(want));
});
