import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Turned } from './connection';
import { ViewTracker } from './viewTracking';

/** A connection whose "view" answers follow/unfollow the way the hub does. */
function fakeHub() {
  const heads: Record<string, number> = { 'v:a': 5, 'v:b': 2 };
  const calls: unknown[] = [];
  const hub = {
    state: 'Connected' as string,
    epoch: 'E1' as unknown,
    current: null as string | null,
    fail: false,
    heads,
    calls,
    invoke: vi.fn(async (type: string, payload: { channel?: string }, turned?: (t: Turned) => void) => {
      calls.push([type, payload]);
      if (hub.fail) throw new Error('refused');
      const left = hub.current ? [{ group: `v:${hub.current}`, at: heads[`v:${hub.current}`] ?? 0 }] : [];
      hub.current = payload.channel ?? null;
      const followed = hub.current ? [{ group: `v:${hub.current}`, head: heads[`v:${hub.current}`] ?? 0 }] : [];
      turned?.({ left, followed, epoch: hub.epoch });
      return null;
    }),
  };
  return hub;
}

function tracker(hub: ReturnType<typeof fakeHub>, clock = { t: 1000 }) {
  const vt = new ViewTracker({ connection: () => hub as never, now: () => clock.t });
  return { vt, clock };
}

afterEach(() => vi.useRealTimers());

describe('view tracking', () => {
  it('answers whether anything was posted between leaving and coming back', async () => {
    const hub = fakeHub();
    const { vt, clock } = tracker(hub);
    vt.afterConnect(null);
    vt.setViewedChannel('a');
    await vt.viewSettled();
    expect(hub.calls).toEqual([['view', { channel: 'a' }]]);
    expect(vt.viewCountCheck('a', 1000)).toBe('no count');

    clock.t = 2000;
    vt.setViewedChannel('b');
    await vt.viewSettled();
    expect(vt.viewStartedAt('b')).toBe(2000);
    expect(vt.viewStartedAt('a')).toBeNull();

    vt.setViewedChannel('a');
    await vt.viewSettled();
    expect(vt.viewCountCheck('a', 1500)).toBe('unchanged');
    expect(vt.viewCountCheck('a', 900)).toBe('no count');
    expect(vt.viewCountCheck('a', undefined)).toBe('no count');

    vt.setViewedChannel('b');
    await vt.viewSettled();
    hub.heads['v:a'] = 7;
    vt.setViewedChannel('a');
    await vt.viewSettled();
    expect(vt.viewCountCheck('a', 5000)).toBe('moved');

    vt.setViewedChannel('b');
    await vt.viewSettled();
    hub.epoch = 'E2';
    vt.setViewedChannel('a');
    await vt.viewSettled();
    expect(vt.viewCountCheck('a', 5000)).toBe('other epoch');

    vt.afterGap();
    expect(vt.viewCountCheck('a', 5000)).toBe('no count');
  });

  it('does nothing while the line is down or the view is already the hub’s; a failed call counts as no answer', async () => {
    const hub = fakeHub();
    const { vt } = tracker(hub);
    hub.state = 'Reconnecting';
    vt.setViewedChannel('a');
    await vt.viewSettled();
    expect(hub.calls).toEqual([]);
    hub.state = 'Connected';
    vt.afterConnect('a');
    await vt.viewSettled();
    expect(hub.calls).toEqual([]);
    hub.fail = true;
    vt.setViewedChannel('b');
    await vt.viewSettled();
    hub.fail = false;
    vt.setViewedChannel('a');
    await vt.viewSettled();
    expect(vt.viewCountCheck('a', 10_000)).toBe('no count');
  });

  it('keeps the view for a minute of hiding, then tells the hub the empty view', async () => {
    vi.useFakeTimers();
    const hub = fakeHub();
    const { vt } = tracker(hub);
    vt.afterConnect(null);
    vt.setViewedChannel('a');
    await vt.viewSettled();
    vt.setAppVisible(false);
    await vi.advanceTimersByTimeAsync(59_000);
    vt.setAppVisible(true);
    vt.setAppVisible(false);
    await vi.advanceTimersByTimeAsync(59_000);
    await vt.viewSettled();
    expect(hub.calls).toEqual([['view', { channel: 'a' }]]);
    await vi.advanceTimersByTimeAsync(2_000);
    await vt.viewSettled();
    expect(hub.calls.at(-1)).toEqual(['view', {}]);
    vt.setAppVisible(true);
    await vt.viewSettled();
    expect(hub.calls.at(-1)).toEqual(['view', { channel: 'a' }]);
  });
});
