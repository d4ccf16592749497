import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { WatchStats } from '../../lib/voice/watch/screenReceiver';

const reads: string[] = [];
let bytes = 0;
vi.mock('../../lib/voice/lurk/lurk', () => ({
  bindLurkTile: vi.fn(),
  unbindLurkTile: vi.fn(),
  lurkStream: vi.fn(),
  setLurkAudioVolume: vi.fn(),
  stopLurking: vi.fn(),
  getLurkWatchStats: async (sharerId: string): Promise<WatchStats> => {
    reads.push(sharerId);
    bytes += 500_000;
    return {
      timestampMs: reads.length * 1_000, codec: 'VP8', rttMs: 12, width: 1920, height: 1080, framesPerSecond: 30, bytesReceived: bytes,
      framesDecoded: reads.length * 30, framesDropped: 0, packetsReceived: reads.length * 500, packetsLost: 0, jitterBufferDelay: 0, jitterBufferEmittedCount: 0,
      totalProcessingDelay: 0, totalDecodeTime: reads.length * 0.15, pliCount: 0, nackCount: 0, freezeCount: 0,
    };
  },
}));

import { useLurkStore } from '../../lib/voice/lurk/lurkStore';
import { LurkView } from './LurkView';

const lurk = { sharerId: 'ann', channelId: 'v', serverId: 's', sharerName: 'Ann', hasAudio: false };

beforeEach(() => {
  vi.useFakeTimers();
  reads.length = 0;
});
afterEach(() => {
  cleanup();
  useLurkStore.setState({ lurks: [], liveSharerIds: [] });
  vi.useRealTimers();
});

describe('the lurk view', () => {
  it("shows a live lurked share's receive statistics once asked, read from the lurk", async () => {
    useLurkStore.setState({ lurks: [lurk], liveSharerIds: [] });
    const { container } = render(<LurkView />);
    // nothing plays yet: no statistics to offer
    expect(container.querySelector('[data-tile-stats]')).toBeNull();
    act(() => useLurkStore.setState({ liveSharerIds: ['ann'] }));
    expect(container.querySelector('[data-watch-stats]')).toBeNull();
    fireEvent.click(container.querySelector('[data-tile-stats]')!);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    const overlay = container.querySelector('[data-watch-stats]')!;
    expect(reads.every((s) => s === 'ann') && reads.length >= 2).toBe(true);
    expect(overlay.textContent).toContain('1920×1080 30fps');
    expect(overlay.textContent).toContain('4.0 Mbps');
  });
});
