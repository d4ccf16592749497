import { afterEach, describe, expect, it, vi } from 'vitest';
import { track } from '../../telemetry/telemetry';
import { ShareSummary, StatsTrail, nearestRank } from './shareSummary';

vi.mock('../../telemetry/telemetry', async (actual) => ({ ...(await actual<typeof import('../../telemetry/telemetry')>()), track: vi.fn() }));

afterEach(() => vi.mocked(track).mockClear());

const interval = (over: Partial<Parameters<ShareSummary['noteInterval']>[0]>) => ({
  ms: 1000, moving: true, encodeFps: 30, sentKbps: 1000, limited: null, lossPct: null, nacks: 0, plis: 0, keyframes: 0, ...over,
});

describe('share summary', () => {
  it('takes nearest-rank percentiles of the moving frame rates', () => {
    const s = new ShareSummary(1, 'native', null, 0);
    for (const fps of [30, 60, 45, 50]) s.noteInterval(interval({ encodeFps: fps }));
    s.noteInterval(interval({ moving: false, encodeFps: 1 }));
    const out = s.close('user', 5000);
    expect([out.encodeFpsP50, out.encodeFpsP10, out.movingMs]).toEqual([45, 30, 4000]);
    expect(nearestRank([], 0.5)).toBeUndefined();
  });

  it('weights means by time and keeps the first failure', () => {
    const s = new ShareSummary(7, 'native', 3, 100);
    s.noteInterval(interval({ ms: 3000, sentKbps: 2000, lossPct: 1, limited: 'bandwidth', nacks: 2 }));
    s.noteInterval(interval({ ms: 1000, sentKbps: 6000, lossPct: 5, limited: 'cpu', plis: 1 }));
    s.noteInterval(interval({ ms: 0, sentKbps: 1e9 }));
    s.fail('no-output');
    s.fail('start-failed');
    s.describe({ codec: 'h264', width: undefined });
    const out = s.close('encoder-error', 4100, 'gone');
    expect(out).toMatchObject({
      shareEpoch: 7, prevEpoch: 3, outcome: 'no-output', stopReason: 'encoder-error', stopDetail: 'gone', durationMs: 4000,
      sentKbpsMean: 3000, lossPctMean: 2, limitedMs: { bandwidth: 3000, other: 0 }, nacks: 2, plis: 1, codec: 'h264',
    });
    expect(out).not.toHaveProperty('peakWatchers');
    expect(out).not.toHaveProperty('stepDowns');
  });

  it('counts watched time only while someone watches', () => {
    const s = new ShareSummary(1, 'native', null, 0);
    s.noteWatchers(0, 0);
    s.noteWatchers(2, 1000);
    s.noteWatchers(1, 4000);
    s.noteWatchers(0, 6000);
    expect(s.close('user', 9000)).toMatchObject({ peakWatchers: 2, watchedMs: 5000 });
  });
});

describe('stats trail', () => {
  it('keeps the last ten samples, sends them at most once per five minutes and never from a sampled session', () => {
    let now = 0;
    let sampled = false;
    const t = new StatsTrail('encoder', { now: () => now, sampled: () => sampled });
    for (let i = 0; i < 12; i++) t.note('e1', { i });
    expect(t.samples('e1').map((x) => x.stats.i)).toEqual([2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    sampled = true;
    t.flush('e1', 'degraded');
    expect(track).not.toHaveBeenCalled();
    sampled = false;
    t.flush('e1', 'degraded', { extra: 1 });
    expect(vi.mocked(track).mock.calls.length).toBe(10);
    expect(vi.mocked(track).mock.calls[0]!.slice(1, 2)).toEqual(['stream.trail']);
    expect(vi.mocked(track).mock.calls[0]![3]).toMatchObject({ role: 'encoder', trigger: 'degraded', extra: 1, stats: { i: 2 } });
    now = 60_000;
    t.note('e1', { i: 12 });
    t.flush('e1', 'no-output');
    expect(vi.mocked(track).mock.calls.length).toBe(10);
    now = 5 * 60_000;
    t.flush('e1', 'no-output');
    expect(vi.mocked(track).mock.calls.length).toBe(11);
    t.drop('e1');
    t.flush('e1', 'no-output');
    expect(vi.mocked(track).mock.calls.length).toBe(11);
  });
});
