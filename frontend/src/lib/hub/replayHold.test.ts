import { afterEach, describe, expect, it, vi } from 'vitest';
import { clearReplayHold, dropHeldRing, replayHeld, replayHold, ringOrHold } from './replayHold';

afterEach(() => {
  clearReplayHold();
  vi.useRealTimers();
});

describe('replay hold', () => {
  it('rings at once outside a replay; during one keeps the latest ring per channel until ready', () => {
    vi.useFakeTimers();
    const rang: string[] = [];
    ringOrHold('c0', Date.now() + 1000, () => rang.push('live'));
    replayHold.start();
    expect(replayHeld()).toBe(true);
    ringOrHold('c1', Date.now() + 500, () => rang.push('c1 expires during replay'));
    ringOrHold('c2', Date.now() + 60_000, () => rang.push('c2 old'));
    ringOrHold('c2', Date.now() + 60_000, () => rang.push('c2 new'));
    ringOrHold('c3', Date.now() + 60_000, () => rang.push('c3 withdrawn'));
    dropHeldRing('c3');
    vi.advanceTimersByTime(1000);
    replayHold.end();
    expect(rang).toEqual(['live', 'c2 new']);
    expect(replayHeld()).toBe(false);
  });

  it('sign-out forgets kept rings', () => {
    const ring = vi.fn();
    replayHold.start();
    ringOrHold('c1', Date.now() + 60_000, ring);
    clearReplayHold();
    replayHold.end();
    expect(ring).not.toHaveBeenCalled();
  });
});
