import { describe, expect, it } from 'vitest';
import { emptyReading } from '../../../test/watchReadings';
import { newStallState, watchTick, type WatchReading } from './watchMonitor';
import { heightClass, histogramMedian, laneOf, WatchTally } from './watchTally';

describe('watch summary figures', () => {
  it.each([
    [2160, '1080'],
    [1080, '1080'],
    [1079, '720'],
    [720, '720'],
    [540, '540'],
    [539, 'below'],
    [0, 'below'],
  ] as const)('a frame %i high counts as %s', (h, cls) => expect(heightClass(h)).toBe(cls));

  it.each([
    ['S3T3', 'simulcast'],
    ['L2T1', 'simulcast'],
    ['L1T3', 'svc'],
    ['L1T1', 'simple'],
    [undefined, 'simple'],
    ['junk', 'simple'],
  ] as const)('scalability mode %s is the %s lane', (mode, lane) => expect(laneOf(mode)).toBe(lane));

  it.each([
    [[], null],
    [[[20, 1]], 20],
    [[[20, 3], [90, 2]], 20],
    [[[20, 2], [90, 3]], 90],
    [[[35, 1], [10, 1], [90, 1], [20, 1]], 20],
  ] as const)('the median of histogram %j is %s', (entries, median) => expect(histogramMedian(new Map(entries as readonly [number, number][]))).toBe(median));
});

/** Readings a second apart through the real monitor tick into a tally. */
function watch(o: { pictured?: boolean; rttMs?: (i: number) => number } = {}) {
  let r: WatchReading = { ...emptyReading };
  const s = newStallState(r, 0);
  const tally = new WatchTally();
  let i = 0;
  const step = (d: { decoded: number; received?: number; bytes: number; height?: number; bufferMs?: number; lost?: number }) => {
    i++;
    r = {
      ...r,
      framesDecoded: r.framesDecoded + d.decoded,
      framesReceived: r.framesReceived + (d.received ?? d.decoded),
      bytesReceived: r.bytesReceived + d.bytes,
      packetsReceived: r.packetsReceived + Math.ceil(d.bytes / 1200),
      packetsLost: r.packetsLost + (d.lost ?? 0),
      totalDecodeTime: r.totalDecodeTime + d.decoded * 0.002,
      totalProcessingDelay: r.totalProcessingDelay + d.decoded * 0.022,
      jitterBufferDelay: r.jitterBufferDelay + (d.decoded * (d.bufferMs ?? 50)) / 1000,
      jitterBufferEmittedCount: r.jitterBufferEmittedCount + d.decoded,
      frameHeight: d.height ?? r.frameHeight,
      rttMs: o.rttMs ? o.rttMs(i) : 20,
    };
    const tick = watchTick(s, r, i * 1000);
    tally.note({ tick, dtMs: 1000, frameHeight: r.frameHeight, rttMs: r.rttMs, flag: s.flag, pictured: o.pictured ?? true });
  };
  return { tally, step, repeat: (n: number, d: Parameters<typeof step>[0]) => Array.from({ length: n }, () => step(d)) };
}

describe('watch tally', () => {
  it('weights the decoded rate by the time the source is active, and the bitrate, buffer and picture height by all polled time', () => {
    const w = watch({ rttMs: (i) => (i % 4 === 0 ? 200 : 20) });
    w.repeat(4, { decoded: 30, bytes: 250_000, bufferMs: 40 });
    w.repeat(2, { decoded: 30, bytes: 250_000, height: 1080, bufferMs: 100 });
    // a still screen: bytes trickle, no frame comes; its seconds do not pull the frame rate down
    w.repeat(4, { decoded: 0, received: 0, bytes: 1_000 });
    expect(w.tally.figures()).toMatchObject({
      fpsWeightedMean: 30,
      avgKbps: Math.round((6 * 2_000 + 4 * 8) / 10),
      bufferMs: Math.round((4 * 40 + 2 * 100) / 6),
      qualityMs: { '1080': 2_000, '720': 4_000, '540': 0, below: 0 },
      idleTicks: 4,
      heightChanges: 1,
      rttMedianMs: 20,
      broke: false,
    });
  });

  it('counts a short degrade by its cause, and lost packets', () => {
    const w = watch();
    w.repeat(6, { decoded: 30, bytes: 250_000 });
    w.repeat(2, { decoded: 10, bytes: 90_000 });
    w.repeat(6, { decoded: 30, bytes: 250_000, lost: 1 });
    expect(w.tally.shortDegrades).toEqual({ source: 1 });
    expect(w.tally.figures()).toMatchObject({ lost: 6 });
  });

  it.each([
    [true, true],
    [false, false],
  ])('a stream that cannot recover broke when it had shown a picture (%s → %s)', (pictured, broke) => {
    const w = watch({ pictured });
    w.repeat(5, { decoded: 30, bytes: 250_000 });
    w.repeat(14, { decoded: 0, received: 30, bytes: 125_000 });
    expect(w.tally.figures()).toMatchObject({ broke, stalls: 1 });
  });

  it('has no means before any poll', () => {
    expect(new WatchTally().figures()).toMatchObject({ fpsWeightedMean: null, avgKbps: null, bufferMs: null, rttMedianMs: null });
  });
});
