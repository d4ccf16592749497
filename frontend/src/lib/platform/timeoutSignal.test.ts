import { afterEach, describe, expect, it, vi } from 'vitest';
import { timeoutSignal } from './timeoutSignal';

describe('timeoutSignal', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('aborts with a TimeoutError after the given time on an engine without AbortSignal.timeout', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('AbortSignal', { ...AbortSignal, timeout: undefined });
    const signal = timeoutSignal(5_000);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(signal.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(signal.aborted).toBe(true);
    expect((signal.reason as DOMException).name).toBe('TimeoutError');
  });
});
