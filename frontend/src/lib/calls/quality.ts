// Audio quality of a call: windows of receive statistics graded good, fair or
// poor with a MOS estimate from a simplified E-model, and the segments that
// sum them up for telemetry ("voice.quality").

export type Verdict = 'good' | 'fair' | 'poor';

export interface PeerCounts {
  packetsReceived: number;
  packetsLost: number;
  samplesReceived: number;
  concealedSamples: number;
}

export interface QualityWindow extends PeerCounts {
  seconds: number;
  concealmentEvents: number;
  jitterMs: number | null;
  rttMs: number | null;
  proto: string | null;
  peers: Record<string, PeerCounts>;
}

const gradedByCall = new Map<string, number>();
/** A graded window of a call (its count goes into the call's end row). */
export function noteGradedWindow(callId: string): void {
  gradedByCall.set(callId, (gradedByCall.get(callId) ?? 0) + 1);
}
export function takeGradedWindows(callId: string): number {
  const n = gradedByCall.get(callId) ?? 0;
  gradedByCall.delete(callId);
  return n;
}

export const WINDOW_MS = 10_000;
export const SEGMENT_MS = 10 * 60_000;
export const MIN_GRADED_PACKETS = 100;

/** Delay impairment Id of the E-model for a one-way effective delay in ms. */
export function delayImpairment(d: number): number {
  return 0.024 * d + (d > 177.3 ? 0.11 * (d - 177.3) : 0);
}

/** Equipment impairment Ie of the simplified model for a loss (or concealment) in percent. */
export function lossImpairment(pct: number): number {
  return (95 * pct) / (pct + 25);
}

/** The E-model's mapping of the rating R to a MOS. */
export function mosFromR(r: number): number {
  const R = Math.min(100, Math.max(0, r));
  return 1 + 0.035 * R + 7e-6 * R * (R - 60) * (100 - R);
}

export const lossPct = (c: Pick<PeerCounts, 'packetsReceived' | 'packetsLost'>): number => {
  const total = c.packetsReceived + c.packetsLost;
  return total > 0 ? (100 * c.packetsLost) / total : 0;
};
export const concealRatio = (c: Pick<PeerCounts, 'samplesReceived' | 'concealedSamples'>): number => (c.samplesReceived > 0 ? c.concealedSamples / c.samplesReceived : 0);

/** Whether a window counts at all, and whether it is graded. */
export function windowKind(w: QualityWindow): 'none' | 'ungraded' | 'graded' {
  if (w.packetsReceived + w.packetsLost <= 0 || w.samplesReceived <= 0) return 'none';
  return w.packetsReceived < MIN_GRADED_PACKETS ? 'ungraded' : 'graded';
}

export function verdict(w: QualityWindow): Verdict {
  const loss = lossPct(w);
  const conceal = concealRatio(w);
  const rtt = w.rttMs ?? 0;
  if (loss > 10 || conceal > 0.05 || rtt > 500) return 'poor';
  if (loss > 2 || conceal > 0.02 || rtt > 300) return 'fair';
  return 'good';
}

/** The MOS of a window: effective delay from RTT and jitter, impairment from loss or concealment. */
export function windowMos(w: QualityWindow): number {
  const d = (w.rttMs ?? 0) / 2 + 2 * (w.jitterMs ?? 0) + 10;
  const r = Math.max(lossPct(w), 100 * concealRatio(w));
  return mosFromR(93.2 - delayImpairment(d) - lossImpairment(r));
}

const round = (v: number, places: number): number => Math.round(v * 10 ** places) / 10 ** places;

function p95(values: number[]): number | null {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(0.95 * sorted.length) - 1)] ?? null;
}

/** Collects windows into one segment; `summary()` answers the event's fields, or null without any window. */
export class QualitySegment {
  private secs: Record<Verdict, number> = { good: 0, fair: 0, poor: 0 };
  private graded = 0;
  private ungraded = 0;
  private mos: number[] = [];
  private rtts: number[] = [];
  private jitters: number[] = [];
  private total: PeerCounts = { packetsReceived: 0, packetsLost: 0, samplesReceived: 0, concealedSamples: 0 };
  private glitches = 0;
  private peers = new Map<string, PeerCounts>();
  private proto: string | null = null;

  add(w: QualityWindow): Verdict | null {
    const kind = windowKind(w);
    if (kind === 'none') return null;
    this.total.packetsReceived += w.packetsReceived;
    this.total.packetsLost += w.packetsLost;
    this.total.samplesReceived += w.samplesReceived;
    this.total.concealedSamples += w.concealedSamples;
    this.glitches += w.concealmentEvents;
    if (w.rttMs !== null) this.rtts.push(w.rttMs);
    if (w.jitterMs !== null) this.jitters.push(w.jitterMs);
    if (w.proto) this.proto = w.proto;
    for (const [id, c] of Object.entries(w.peers)) {
      const p = this.peers.get(id) ?? { packetsReceived: 0, packetsLost: 0, samplesReceived: 0, concealedSamples: 0 };
      p.packetsReceived += c.packetsReceived;
      p.packetsLost += c.packetsLost;
      p.samplesReceived += c.samplesReceived;
      p.concealedSamples += c.concealedSamples;
      this.peers.set(id, p);
    }
    if (kind === 'ungraded') {
      this.ungraded++;
      return null;
    }
    this.graded++;
    const v = verdict(w);
    this.secs[v] += w.seconds;
    this.mos.push(windowMos(w));
    return v;
  }

  get windows(): number {
    return this.graded + this.ungraded;
  }

  get gradedWindows(): number {
    return this.graded;
  }

  summary(): Record<string, unknown> | null {
    if (this.windows === 0) return null;
    let worst: [string, PeerCounts] | null = null;
    for (const entry of this.peers) {
      const c = entry[1];
      if (c.concealedSamples <= 0 && c.packetsLost <= 0) continue;
      if (!worst || c.concealedSamples > worst[1].concealedSamples || (c.concealedSamples === worst[1].concealedSamples && c.packetsLost > worst[1].packetsLost)) worst = entry;
    }
    const mean = (xs: number[]): number | null => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : null);
    const mos = mean(this.mos);
    const rtt = mean(this.rtts);
    const jitter = p95(this.jitters);
    return {
      grading: 2,
      goodS: this.secs.good,
      fairS: this.secs.fair,
      poorS: this.secs.poor,
      windows: this.graded,
      ungradedWindows: this.ungraded,
      mos: mos === null ? null : round(mos, 2),
      mosWindows: this.mos.map((m) => round(m, 1)),
      rttMs: rtt === null ? null : Math.round(rtt),
      lossPct: round(lossPct(this.total), 2),
      jitterP95Ms: jitter === null ? null : round(jitter, 1),
      concealRatio: round(concealRatio(this.total), 4),
      glitches: this.glitches,
      worstPeerId: worst?.[0] ?? null,
      worstLossPct: worst ? round(lossPct(worst[1]), 2) : null,
      worstConcealRatio: worst ? round(concealRatio(worst[1]), 4) : null,
      proto: this.proto,
    };
  }
}

// ---------------------------------------------------------------------------
// Windows from WebRTC statistics

export interface StatsCursor {
  /** Running totals per inbound stream at the previous read. */
  streams: Map<string, { packetsReceived: number; packetsLost: number; samples: number; concealed: number; events: number }>;
  at: number;
}

export const newCursor = (at: number): StatsCursor => ({ streams: new Map(), at });

type Stat = Record<string, unknown> & { id: string; type: string };
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/**
 * One window from a receive transport's statistics report: the microphone
 * streams' counts since the cursor's last read (the cursor moves on), the
 * largest jitter of streams that received packets, the nominated pair's RTT
 * and the selected (else nominated) pair's protocol ("relay" when relayed).
 */
export function windowFromStats(report: Iterable<Stat>, cursor: StatsCursor, now: number, peerOf: (trackIdentifier: string, stat: Stat) => string | null): QualityWindow {
  const stats = [...report];
  const byId = new Map(stats.map((s) => [s.id, s]));
  const w: QualityWindow = { seconds: Math.round((now - cursor.at) / 1000), packetsReceived: 0, packetsLost: 0, samplesReceived: 0, concealedSamples: 0, concealmentEvents: 0, jitterMs: null, rttMs: null, proto: null, peers: {} };
  for (const s of stats) {
    if (s.type !== 'inbound-rtp' || s.kind !== 'audio') continue;
    const now4 = { packetsReceived: num(s.packetsReceived), packetsLost: Math.max(0, num(s.packetsLost)), samples: num(s.totalSamplesReceived), concealed: num(s.concealedSamplesReceived ?? s.concealedSamples) - num(s.silentConcealedSamples), events: num(s.concealmentEvents) };
    const prev = cursor.streams.get(s.id) ?? { packetsReceived: 0, packetsLost: 0, samples: 0, concealed: 0, events: 0 };
    cursor.streams.set(s.id, now4);
    const d = {
      packetsReceived: Math.max(0, now4.packetsReceived - prev.packetsReceived),
      packetsLost: Math.max(0, now4.packetsLost - prev.packetsLost),
      samplesReceived: Math.max(0, now4.samples - prev.samples),
      concealedSamples: Math.max(0, now4.concealed - prev.concealed),
    };
    w.packetsReceived += d.packetsReceived;
    w.packetsLost += d.packetsLost;
    w.samplesReceived += d.samplesReceived;
    w.concealedSamples += d.concealedSamples;
    w.concealmentEvents += Math.max(0, now4.events - prev.events);
    if (d.packetsReceived > 0 && typeof s.jitter === 'number') w.jitterMs = Math.max(w.jitterMs ?? 0, s.jitter * 1000);
    const peer = peerOf(String(s.trackIdentifier ?? ''), s);
    if (peer) {
      const p = (w.peers[peer] ??= { packetsReceived: 0, packetsLost: 0, samplesReceived: 0, concealedSamples: 0 });
      p.packetsReceived += d.packetsReceived;
      p.packetsLost += d.packetsLost;
      p.samplesReceived += d.samplesReceived;
      p.concealedSamples += d.concealedSamples;
    }
  }
  const pairs = stats.filter((s) => s.type === 'candidate-pair');
  const nominated = pairs.find((p) => p.nominated === true && p.state === 'succeeded') ?? pairs.find((p) => p.nominated === true);
  const transport = stats.find((s) => s.type === 'transport' && typeof s.selectedCandidatePairId === 'string');
  const selected = transport ? byId.get(String(transport.selectedCandidatePairId)) : undefined;
  if (nominated && typeof nominated.currentRoundTripTime === 'number') w.rttMs = nominated.currentRoundTripTime * 1000;
  const pair = selected ?? nominated;
  const local = pair ? byId.get(String(pair.localCandidateId)) : undefined;
  if (local) w.proto = local.candidateType === 'relay' ? 'relay' : typeof local.protocol === 'string' ? local.protocol : null;
  cursor.at = now;
  return w;
}
