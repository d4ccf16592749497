import { describe, expect, it } from 'vitest';
import { gateOpenPct, readVoiceStats, voiceReadout, type VoiceStats } from './voiceStats';

const map = (...stats: Record<string, unknown>[]) => new Map(stats.map((s, i) => [String(s.id ?? i), s]));

describe('reading the voice figures', () => {
  it('takes the nominated pair, sums inbound audio and distinct playout records', () => {
    const transport = map(
      { type: 'candidate-pair', id: 'p1', nominated: false, state: 'succeeded', currentRoundTripTime: 0.5 },
      { type: 'candidate-pair', id: 'p2', nominated: true, state: 'in-progress', currentRoundTripTime: 0.09 },
      { type: 'candidate-pair', id: 'p3', nominated: true, state: 'succeeded', currentRoundTripTime: 0.031 },
    );
    const playout = { type: 'media-playout', id: 'AP', totalPlayoutDelay: 12.5, totalSamplesCount: 480_000 };
    const consumers = [
      map({ type: 'inbound-rtp', kind: 'audio', jitterBufferDelay: 4, jitterBufferEmittedCount: 100_000, playoutId: 'AP' }, playout),
      map({ type: 'inbound-rtp', kind: 'audio', jitterBufferDelay: 6, jitterBufferEmittedCount: 50_000, playoutId: 'AP' }, playout),
      map({ type: 'inbound-rtp', kind: 'video', jitterBufferDelay: 99, jitterBufferEmittedCount: 1 }),
    ];
    const s = readVoiceStats(transport, consumers, 12, 1_000);
    expect(s).toEqual({ timestampMs: 1_000, rttMs: 31, jitterBufferDelay: 10, jitterBufferEmittedCount: 150_000, playoutDelay: 12.5, playoutSamples: 480_000, outputLatencyMs: 12 });
  });

  it('answers null figures where the browser has none', () => {
    const s = readVoiceStats(map(), [], null, 5);
    expect(s).toMatchObject({ rttMs: null, jitterBufferDelay: 0, jitterBufferEmittedCount: 0, playoutDelay: null, playoutSamples: null, outputLatencyMs: null });
  });
});

describe('the once-a-second readout', () => {
  const reading = (p: Partial<VoiceStats>): VoiceStats => ({ timestampMs: 0, rttMs: 20, jitterBufferDelay: 0, jitterBufferEmittedCount: 0, playoutDelay: 0, playoutSamples: 0, outputLatencyMs: 10, ...p });

  it.each<[string, Partial<VoiceStats> | null, Partial<VoiceStats>, { jitterBufferMs: number | null; playoutMs: number | null }]>([
    ['first reading: no deltas yet', null, {}, { jitterBufferMs: null, playoutMs: null }],
    ['a second of 48 kHz audio held 50 ms on average, played out 20 ms late', { jitterBufferDelay: 1, jitterBufferEmittedCount: 1_000 }, { jitterBufferDelay: 2_401, jitterBufferEmittedCount: 49_000, playoutDelay: 960, playoutSamples: 48_000 }, { jitterBufferMs: 50, playoutMs: 20 }],
    ['nothing emitted in the second (deafened): no figure, not a division by zero', { jitterBufferDelay: 2, jitterBufferEmittedCount: 500 }, { jitterBufferDelay: 2, jitterBufferEmittedCount: 500 }, { jitterBufferMs: null, playoutMs: null }],
    ['counters went back (consumers replaced): no figure', { jitterBufferDelay: 9, jitterBufferEmittedCount: 90_000 }, { jitterBufferDelay: 1, jitterBufferEmittedCount: 20_000 }, { jitterBufferMs: null, playoutMs: null }],
    ['no playout records', { playoutDelay: null, playoutSamples: null }, { playoutDelay: null, playoutSamples: null }, { jitterBufferMs: null, playoutMs: null }],
  ])('%s', (_name, prev, cur, want) => {
    const r = voiceReadout(prev ? reading(prev) : null, reading(cur));
    expect(r.jitterBufferMs === null ? null : Number(r.jitterBufferMs.toFixed(6))).toBe(want.jitterBufferMs);
    expect(r.playoutMs === null ? null : Number(r.playoutMs.toFixed(6))).toBe(want.playoutMs);
    expect(r.rttMs).toBe(20);
    expect(r.outputLatencyMs).toBe(10);
  });

  it.each([
    [0, 60_000, 0],
    [15_000, 60_000, 25],
    [59_700, 60_000, 100],
    [61_000, 60_000, 100],
    [5_000, 0, 0],
  ])('gate open %d ms of %d ms reads as %d percent', (open, duration, pct) => {
    expect(gateOpenPct(open, duration)).toBe(pct);
  });
});
