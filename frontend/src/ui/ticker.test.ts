import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { lastTick, subscribe, subscriberCount, useCountdownTick, useNowTick } from './ticker';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('shared ticker', () => {
  it('one interval per period for all subscribers; stops after the last leaves', () => {
    const setInterval = vi.spyOn(globalThis, 'setInterval');
    const clearInterval = vi.spyOn(globalThis, 'clearInterval');
    const a = vi.fn();
    const b = vi.fn();
    const offA = subscribe(1000, a);
    const offB = subscribe(1000, b);
    const offOther = subscribe(250, vi.fn());
    expect(setInterval).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(3000);
    expect(a).toHaveBeenCalledTimes(3);
    expect(b).toHaveBeenCalledTimes(3);
    expect(lastTick(1000)).toBe(Date.now());

    offA();
    offA(); // a second call changes nothing
    expect(subscriberCount(1000)).toBe(1);
    vi.advanceTimersByTime(1000);
    expect(a).toHaveBeenCalledTimes(3);
    expect(b).toHaveBeenCalledTimes(4);
    expect(clearInterval).not.toHaveBeenCalled();

    offB();
    expect(clearInterval).toHaveBeenCalledTimes(1);
    expect(lastTick(1000)).toBeUndefined();
    expect(subscriberCount(250)).toBe(1);
    offOther();

    // A later subscriber starts a fresh ticker.
    const c = vi.fn();
    const offC = subscribe(1000, c);
    vi.advanceTimersByTime(1000);
    expect(c).toHaveBeenCalledTimes(1);
    offC();
  });

  it('a throwing subscriber does not stop the others', () => {
    const good = vi.fn();
    const off1 = subscribe(500, () => {
      throw new Error('boom');
    });
    const off2 = subscribe(500, good);
    vi.advanceTimersByTime(500);
    expect(good).toHaveBeenCalledTimes(1);
    off1();
    off2();
  });
});

describe('tick hooks', () => {
  it('useNowTick refreshes on the shared ticker and leaves it on unmount', () => {
    const { result, unmount } = renderHook(() => useNowTick(1000));
    const first = result.current;
    act(() => vi.advanceTimersByTime(1000));
    expect(result.current).toBe(first + 1000);
    expect(subscriberCount(1000)).toBe(1);
    unmount();
    expect(subscriberCount(1000)).toBe(0);
  });

  it('the countdown ticks while active or until its time has passed, then stops', () => {
    const until = Date.now() + 2500;
    const { result, rerender } = renderHook(({ active }) => useCountdownTick(active, until), { initialProps: { active: false } });
    expect(subscriberCount(1000)).toBe(1);
    act(() => vi.advanceTimersByTime(3000));
    expect(result.current).toBeGreaterThanOrEqual(until);
    expect(subscriberCount(1000)).toBe(0);
    rerender({ active: true });
    expect(subscriberCount(1000)).toBe(1);
    rerender({ active: false });
    expect(subscriberCount(1000)).toBe(0);
  });
});
