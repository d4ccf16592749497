import { afterEach, describe, expect, it, vi } from 'vitest';
import { track } from '../../telemetry/telemetry';
import { EncodeMonitor, degradedCause, intervalFigures } from './encodeMonitor';
import { ShareSummary, StatsTrail } from './shareSummary';

vi.mock('../../telemetry/telemetry', async (actual) => ({ ...(await actual<typeof import('../../telemetry/telemetry')>()), track: vi.fn() }));

afterEach(() => vi.mocked(track).mockClear());

const sent = (name: string) => vi.mocked(track).mock.calls.filter((c) => c[1] === name).map((c) => ({ level: c[0], message: c[2], ...(c[3] ?? {}) }));

const ZERO = { encode_us: 0, frames_encoded: 0, wgc_frames: 0, bytes_sent: 0, pli: 0, nack: 0, keyframes_emitted: 0, kf_deferred: 0, idle_refreshes: 0, rtx_bytes: 0, skipped_passes: 0, rtx_pkts: 0, invalidations: 0, idr_join: 0, idr_switch: 0, idr_repair: 0, net_dropped_frames: 0, net_dropped_stale: 0, net_dropped_backlog: 0 };

describe('degraded cause', () => {
  // Ten seconds of counters from zero, with the statistics' own figures.
  const figures = (frames: number, captured: number, s: Record<string, unknown>) => {
    const stats = { frames_encoded: frames * 10, wgc_frames: captured * 10, bytes_sent: 1_250_000, target_kbps: 1000, ...s };
    return [intervalFigures(ZERO, 0, stats, 10_000), stats] as const;
  };
  it.each([
    ['a starved source', 15, 15, { capture_fps: 60 }, 'source'],
    ['frames lost to the network', 20, 30, { capture_fps: 30, net_dropped_frames: 60 }, 'send'],
    ['skipped capture passes', 20, 30, { capture_fps: 30, skipped_passes: 60 }, 'starved'],
    ['a slow encoder', 20, 30, { capture_fps: 30 }, 'pipeline'],
    ['the uplink', 30, 30, { capture_fps: 30, cap_kbps: 8000, target_kbps: 4000, adapt_reason: 'loss' }, 'uplink-loss'],
    ['nobody watching', 2, 30, { capture_fps: 30, audience_gated: true }, null],
    ['a quiet source', 2, 30, { capture_fps: 30, idle_refreshes: 10, adapt_reason: 'content', bytes_sent: 10_000 }, null],
    ['a healthy share', 29, 30, { capture_fps: 30 }, null],
  ])('%s', (_, fps, captured, s, cause) => {
    const [f, stats] = figures(fps, captured, s);
    expect(degradedCause(f, stats)).toBe(cause);
  });
});

describe('encode monitor', () => {
  function monitor(readings: Array<Record<string, unknown> | null>, audio: string | null = null) {
    let now = 0;
    let epoch = 1;
    const summary = new ShareSummary(1, 'native', null, 0);
    const trail = new StatsTrail('encoder', { now: () => now, sampled: () => false });
    const m = new EncodeMonitor({
      active: () => true,
      stats: async () => readings.shift() ?? null,
      windowStats: async () => null,
      audioError: async () => audio,
      epoch: () => epoch,
      watchersFrom: () => 'node',
      summary: () => summary,
      trail: () => trail,
      now: () => now,
    });
    return { m, summary, trail, at: (t: number) => (now = t), setEpoch: (e: number) => (epoch = e) };
  }
  const reading = (frames: number, captured: number, over: Record<string, unknown> = {}) => ({ ...ZERO, frames_encoded: frames, wgc_frames: captured, bytes_sent: frames * 1000, capture_fps: 30, target_kbps: 1000, ...over });

  it('notes a baseline, then heartbeats; a starved source opens an episode that a loop restart closes without a heartbeat', async () => {
    const t = monitor([reading(900, 900), reading(1800, 1800), reading(1950, 1950), reading(100, 100)], 'no audio device');
    t.m.start();
    t.at(30_000);
    await t.m.tick();
    expect(sent('stream.encode.heartbeat')).toHaveLength(0);
    expect(t.trail.samples('1')[0]!.stats).toMatchObject({ baseline: true, encodeFps: 30 });
    t.at(60_000);
    await t.m.tick();
    expect(sent('stream.encode.heartbeat')).toEqual([expect.objectContaining({ encodeFps: 30, wgcFps: 30, watchersFrom: 'node', shareEpoch: 1 })]);
    t.at(90_000);
    await t.m.tick();
    expect(sent('stream.encode.degraded')).toEqual([expect.objectContaining({ phase: 'start', cause: 'source' })]);
    expect(sent('stream.trail').length).toBeGreaterThan(0);
    t.at(120_000);
    await t.m.tick();
    expect(sent('stream.encode.heartbeat')).toHaveLength(2);
    expect(sent('stream.encode.degraded').at(-1)).toMatchObject({ phase: 'end', cause: 'source', endedBy: 'share-restart', durationMs: 30_000 });
    expect(sent('stream.native.audio_failed')).toEqual([expect.objectContaining({ message: 'no audio device', shareEpoch: 1 })]);
    const out = t.summary.close('user', 120_000);
    expect(out.movingMs).toBe(90_000);
    t.m.stop();
  });

  it('gives the summary the last interval at a stop', async () => {
    const t = monitor([reading(300, 300)]);
    t.m.start();
    t.at(10_000);
    await t.m.finish();
    expect(t.summary.close('user', 10_000)).toMatchObject({ encodeFpsP50: 30, movingMs: 10_000, sentKbpsMean: 240 });
    t.m.stop();
  });
});
