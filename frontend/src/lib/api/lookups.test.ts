import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyMemberPage, createEmojiResolver, createMemberLookup, mediaUrl, noteMediaChange } from './lookups';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('media URLs', () => {
  it('drop their query and carry the change time, else the page load time', () => {
    const plain = mediaUrl('https://cdn/a.png?x=1', 'nobody')!;
    expect(plain).toMatch(/^https:\/\/cdn\/a\.png\?v=\d+$/);
    noteMediaChange('u1', 1234);
    expect(mediaUrl('https://cdn/a.png?v=9#frag', 'u1')).toBe('https://cdn/a.png?v=1234');
    expect(mediaUrl(null, 'u1')).toBeNull();
    expect(mediaUrl('data:image/png;base64,AA?x', 'u1')).toBe('data:image/png;base64,AA?x');
  });
});

describe('members by id', () => {
  it('250 unknown ids within 50 ms become calls of 100, 100 and 50; each id is asked once', async () => {
    const calls: string[][] = [];
    const got: unknown[] = [];
    const lookup = createMemberLookup({
      isKnown: (_s, id) => id === 'known',
      onMembers: (_s, m) => got.push(...m),
      fetch: async (_s, ids) => {
        calls.push(ids);
        return ids.map((userId) => ({ userId }));
      },
    });
    for (let i = 0; i < 250; i++) lookup.request('s1', `u${i}`);
    lookup.request('s1', 'u3');
    lookup.request('s1', 'known');
    await vi.advanceTimersByTimeAsync(49);
    expect(calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((c) => c.length)).toEqual([100, 100, 50]);
    expect(got).toHaveLength(250);
    lookup.request('s1', 'u3');
    await vi.advanceTimersByTimeAsync(100);
    expect(calls).toHaveLength(3);
    lookup.reset('s1');
    lookup.request('s1', 'u3');
    lookup.request('s2', 'u3');
    await vi.advanceTimersByTimeAsync(50);
    expect(calls.slice(3)).toEqual([['u3'], ['u3']]);
  });
});

describe('custom emoji by id', () => {
  it('batches for 16 ms in calls of up to 200, fills the table, retries a failure once after 3 s', async () => {
    const calls: string[][] = [];
    let fail = true;
    const r = createEmojiResolver({
      fetch: async (ids) => {
        calls.push(ids);
        if (ids.includes('bad') && fail) throw new Error('down');
        return ids.map((id) => ({ id, name: id, imageUrl: `/e/${id}` }));
      },
    });
    r.request(Array.from({ length: 250 }, (_, i) => `e${i}`));
    r.request(['bad', 'e1']);
    await vi.advanceTimersByTimeAsync(16);
    expect(calls.map((c) => c.length)).toEqual([200, 51]);
    expect(r.table.get('e5')?.imageUrl).toBe('/e/e5');
    expect(r.table.has('bad')).toBe(false);
    await vi.advanceTimersByTimeAsync(3_016);
    expect(calls).toHaveLength(3);
    expect(calls[2]).toContain('bad');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toHaveLength(3);
    fail = false;
    r.request(['bad']);
    await vi.advanceTimersByTimeAsync(100);
    expect(calls).toHaveLength(3);
  });
});

describe('member pages', () => {
  const groups = [{ id: 'online', count: 2 }, { id: 'offline', count: 3 }];
  const m = (ids: string[]) => ids.map((userId) => ({ userId }));

  it('assigns groups by position, merges later pages and stops at the total', () => {
    const p0 = applyMemberPage(undefined, 0, { members: m(['a', 'b', 'c']), groups });
    expect(p0.members.map((x) => `${x.userId}:${x.group}`)).toEqual(['a:online', 'b:online', 'c:offline']);
    expect(p0.next).toBe(3);
    const p1 = applyMemberPage(p0.members, 3, { members: m(['d', 'e', 'f']), groups });
    expect(p1.members.map((x) => `${x.userId}:${x.group}`)).toEqual(['a:online', 'b:online', 'c:offline', 'd:offline', 'e:offline', 'f:offline']);
    expect(p1.next).toBeNull();
    const again = applyMemberPage(p1.members, 0, { members: m(['z']), groups });
    expect(again.members.map((x) => x.userId)).toEqual(['z']);
  });

  it('an empty page ends paging even when the counts promise more', () => {
    expect(applyMemberPage([], 100, { members: [], groups: [{ id: 'g', count: 500 }] }).next).toBeNull();
  });
});
