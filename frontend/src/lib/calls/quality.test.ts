import { describe, expect, it } from 'vitest';
import { delayImpairment, mosFromR, newCursor, QualitySegment, verdict, windowFromStats, windowKind, windowMos, type QualityWindow } from './quality';

const win = (o: Partial<QualityWindow> = {}): QualityWindow => ({
  seconds: 10,
  packetsReceived: 500,
  packetsLost: 0,
  samplesReceived: 480_000,
  concealedSamples: 0,
  concealmentEvents: 0,
  jitterMs: 5,
  rttMs: 40,
  proto: 'udp',
  peers: {},
  ...o,
});

describe('E-model', () => {
  it('maps R to MOS as the E-model does', () => {
    // published points of the R → MOS curve
    const table: [number, number][] = [
      [0, 1.0],
      [50, 2.58],
      [60, 3.1],
      [70, 3.6],
      [80, 4.02],
      [93.2, 4.41],
      [100, 4.5],
      [-5, 1.0],
      [120, 4.5],
    ];
    for (const [r, mos] of table) expect(mosFromR(r), `R ${r}`).toBeCloseTo(mos, 2);
  });

  it('charges 0.024 ms⁻¹ of delay at every delay and 0.11 more above 177.3 ms', () => {
    const table: [number, number][] = [
      [0, 0],
      [100, 2.4],
      [150, 3.6],
      [177.3, 4.2552],
      [200, 7.297],
      [300, 20.697],
      [400, 34.097],
    ];
    for (const [d, id] of table) expect(delayImpairment(d), `d ${d} ms`).toBeCloseTo(id, 3);
  });

  it('gives a clean low-delay window the model ceiling and lowers it with delay, loss and concealment', () => {
    // d = 40/2 + 2·5 + 10 = 40 ms → Id 0.96, no loss → R 92.24
    expect(windowMos(win())).toBeCloseTo(mosFromR(93.2 - 0.96), 6);
    // d = 300/2 + 2·20 + 10 = 200 ms → Id 7.297
    expect(windowMos(win({ rttMs: 300, jitterMs: 20 }))).toBeCloseTo(mosFromR(93.2 - 7.297), 3);
    // 5 % loss → Ie = 95·5/30
    expect(windowMos(win({ packetsReceived: 950, packetsLost: 50 }))).toBeCloseTo(mosFromR(93.2 - 0.96 - (95 * 5) / 30), 3);
    // concealment 8 % outweighs 1 % loss
    expect(windowMos(win({ packetsReceived: 990, packetsLost: 10, concealedSamples: 0.08 * 480_000 }))).toBeCloseTo(mosFromR(93.2 - 0.96 - (95 * 8) / 33), 3);
  });
});

describe('grading windows', () => {
  it('grades by loss, concealment and round trip at the edges', () => {
    const table: [string, Partial<QualityWindow>, 'none' | 'ungraded' | 'graded', ReturnType<typeof verdict> | null][] = [
      ['clean', {}, 'graded', 'good'],
      ['no packets', { packetsReceived: 0 }, 'none', null],
      ['no samples', { samplesReceived: 0 }, 'none', null],
      ['99 received', { packetsReceived: 99 }, 'ungraded', null],
      ['100 received', { packetsReceived: 100 }, 'graded', 'good'],
      ['2 % loss', { packetsReceived: 980, packetsLost: 20 }, 'graded', 'good'],
      ['2.1 % loss', { packetsReceived: 979, packetsLost: 21 }, 'graded', 'fair'],
      ['10 % loss', { packetsReceived: 900, packetsLost: 100 }, 'graded', 'fair'],
      ['10.1 % loss', { packetsReceived: 899, packetsLost: 101 }, 'graded', 'poor'],
      ['conceal 0.03', { concealedSamples: 0.03 * 480_000 }, 'graded', 'fair'],
      ['conceal 0.06', { concealedSamples: 0.06 * 480_000 }, 'graded', 'poor'],
      ['rtt 301', { rttMs: 301 }, 'graded', 'fair'],
      ['rtt 501', { rttMs: 501 }, 'graded', 'poor'],
    ];
    for (const [name, o, kind, v] of table) {
      const w = win(o);
      expect(windowKind(w), name).toBe(kind);
      if (v) expect(verdict(w), name).toBe(v);
    }
  });

  it('sums a segment: seconds by verdict, mean MOS, jitter p95 and the worst person', () => {
    const seg = new QualitySegment();
    expect(seg.summary()).toBeNull();
    seg.add(win({ jitterMs: 4, peers: { a: { packetsReceived: 250, packetsLost: 0, samplesReceived: 240_000, concealedSamples: 100 } } }));
    seg.add(win({ packetsReceived: 900, packetsLost: 100, jitterMs: 30, peers: { b: { packetsReceived: 400, packetsLost: 100, samplesReceived: 240_000, concealedSamples: 100 } } }));
    seg.add(win({ packetsReceived: 50, jitterMs: 8 }));
    const s = seg.summary()!;
    expect(s).toMatchObject({ grading: 2, goodS: 10, fairS: 10, poorS: 0, windows: 2, ungradedWindows: 1, worstPeerId: 'b', worstLossPct: 20, jitterP95Ms: 30, rttMs: 40, proto: 'udp' });
    expect(s.mosWindows).toHaveLength(2);
    const [m1 = 0, m2 = 0] = s.mosWindows as number[];
    expect(s.mos).toBeCloseTo((m1 + m2) / 2, 1);
    expect(s.lossPct).toBeCloseTo((100 * 100) / 1550, 2);
  });
});

describe('windows from statistics', () => {
  it('counts microphone streams since the last read, takes the nominated pair and a relayed candidate', () => {
    const report = (received: number, lost: number, concealed: number) => [
      { id: 'in1', type: 'inbound-rtp', kind: 'audio', trackIdentifier: 't1', packetsReceived: received, packetsLost: lost, totalSamplesReceived: received * 960, concealedSamplesReceived: concealed, silentConcealedSamples: 100, concealmentEvents: 3, jitter: 0.012 },
      { id: 'vid', type: 'inbound-rtp', kind: 'video', packetsReceived: 9999, packetsLost: 999 },
      { id: 'p1', type: 'candidate-pair', nominated: true, state: 'succeeded', currentRoundTripTime: 0.08, localCandidateId: 'l1' },
      { id: 'l1', type: 'local-candidate', candidateType: 'relay', protocol: 'udp' },
    ];
    const cursor = newCursor(0);
    windowFromStats(report(100, 0, 100), cursor, 1000, () => null);
    const w = windowFromStats(report(600, 10, 1100), cursor, 11_000, (t) => (t === 't1' ? 'alice' : null));
    expect(w).toMatchObject({ seconds: 10, packetsReceived: 500, packetsLost: 10, samplesReceived: 480_000, concealedSamples: 1000, concealmentEvents: 0, rttMs: 80, proto: 'relay' });
    expect(w.jitterMs).toBeCloseTo(12, 6);
    expect(w.peers.alice).toEqual({ packetsReceived: 500, packetsLost: 10, samplesReceived: 480_000, concealedSamples: 1000 });
  });
});
