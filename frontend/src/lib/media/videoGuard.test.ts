import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const sent: string[] = [];
vi.mock('../telemetry/telemetry', () => ({ track: (_level: string, event: string) => sent.push(event) }));
const { VideoGuard, WATCHDOG_MS } = await import('./videoGuard');

/** A video element whose clock, frames and readiness the test moves. */
function fakeVideo() {
  const listeners = new Map<string, (() => void)[]>();
  const v = {
    paused: false, ended: false, isConnected: true, currentTime: 0, duration: 10, readyState: 4, networkState: 1, error: null as { code: number; message: string } | null,
    frames: 0, loads: 0, plays: 0, src: 'x',
    getVideoPlaybackQuality: () => ({ totalVideoFrames: v.frames, droppedVideoFrames: 0 }),
    play: vi.fn(async () => {
      v.plays += 1;
      v.paused = false;
    }),
    pause: () => (v.paused = true),
    load: () => {
      v.loads += 1;
      queueMicrotask(() => (listeners.get('loadedmetadata') ?? []).slice().forEach((f) => f()));
    },
    removeAttribute: () => (v.src = ''),
    addEventListener: (t: string, f: () => void) => listeners.set(t, [...(listeners.get(t) ?? []), f]),
    removeEventListener: (t: string, f: () => void) => listeners.set(t, (listeners.get(t) ?? []).filter((x) => x !== f)),
  };
  return v;
}

beforeEach(() => {
  vi.useFakeTimers();
  sent.length = 0;
});
afterEach(() => vi.useRealTimers());

describe('the video watchdog', () => {
  it('a clock that runs without frames rebuilds once at the same position, and fails the second time', async () => {
    const v = fakeVideo();
    const failed = vi.fn();
    const g = new VideoGuard(v as unknown as HTMLVideoElement, 'a.webm', failed, () => true);
    g.started();
    v.currentTime = 2;
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS);
    expect(sent).toEqual(['chat.video.no_frames']);
    expect(v.loads).toBe(1);
    expect(v.currentTime).toBe(2);
    expect(v.plays).toBe(1);

    g.started();
    v.currentTime = 4;
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS);
    expect(sent).toEqual(['chat.video.no_frames', 'chat.video.no_frames_fatal']);
    expect(failed).toHaveBeenCalledOnce();
    expect(v.src).toBe('');
  });

  it('frames after a rebuild count as recovered; no metadata rebuilds at the 5th pass and fails at the 10th', async () => {
    const v = fakeVideo();
    const g = new VideoGuard(v as unknown as HTMLVideoElement, 'a.webm', vi.fn(), () => true);
    g.started();
    v.currentTime = 1;
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS);
    g.started();
    v.frames = 10;
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS);
    expect(sent).toEqual(['chat.video.no_frames', 'chat.video.pipeline_recovered']);

    const stuck = fakeVideo();
    stuck.readyState = 0;
    const failed = vi.fn();
    const s = new VideoGuard(stuck as unknown as HTMLVideoElement, 'b.webm', failed, () => true);
    sent.length = 0;
    s.started();
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS * 4);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS);
    expect(sent).toEqual(['chat.video.load_stuck']);
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS * 5);
    expect(sent).toEqual(['chat.video.load_stuck', 'chat.video.load_stuck_fatal']);
    expect(failed).toHaveBeenCalledOnce();
  });

  it('media errors retry after 2 s and 6 s, then fail; an unsupported source fails at once', async () => {
    const v = fakeVideo();
    const failed = vi.fn();
    const g = new VideoGuard(v as unknown as HTMLVideoElement, 'a.webm', failed, () => true);
    v.error = { code: 2, message: 'network' };
    g.errored();
    await vi.advanceTimersByTimeAsync(1_999);
    expect(v.loads).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(v.loads).toBe(1);
    g.errored();
    await vi.advanceTimersByTimeAsync(6_000);
    expect(v.loads).toBe(2);
    g.errored();
    expect(sent).toEqual(['chat.video.error', 'chat.video.error', 'chat.video.error_fatal']);
    expect(failed).toHaveBeenCalledOnce();

    const w = fakeVideo();
    w.error = { code: 4, message: 'unsupported' };
    const failedToo = vi.fn();
    new VideoGuard(w as unknown as HTMLVideoElement, 'c.avi', failedToo, () => true).errored();
    expect(failedToo).toHaveBeenCalledOnce();
  });

  it('a refused play rebuilds once, the second refusal fails', async () => {
    const v = fakeVideo();
    v.paused = true;
    v.play.mockRejectedValueOnce(new Error('no')).mockResolvedValueOnce(undefined).mockRejectedValue(new Error('no'));
    const failed = vi.fn();
    const g = new VideoGuard(v as unknown as HTMLVideoElement, 'a.webm', failed, () => true);
    await g.play();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toEqual(['chat.video.play_rejected']);
    expect(v.loads).toBe(1);
    await g.play();
    expect(sent).toEqual(['chat.video.play_rejected', 'chat.video.play_rejected_fatal']);
    expect(failed).toHaveBeenCalledOnce();
  });
});
