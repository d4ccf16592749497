// Voice diagnostics: one reading of the receive side's figures (round trip,
// jitter buffer and playout counters, output latency), and the readout the
// audio settings show from two readings a second apart.

type Stat = Record<string, unknown> & { type?: string; id?: string };
type Report = Iterable<Stat> | { forEach(fn: (s: Stat) => void): void };

export interface VoiceStats {
  timestampMs: number;
  rttMs: number | null;
  jitterBufferDelay: number;
  jitterBufferEmittedCount: number;
  playoutDelay: number | null;
  playoutSamples: number | null;
  outputLatencyMs: number | null;
}

export interface VoiceReadout {
  rttMs: number | null;
  jitterBufferMs: number | null;
  playoutMs: number | null;
  outputLatencyMs: number | null;
}

function each(report: Report, fn: (s: Stat) => void): void {
  if ('forEach' in report && typeof report.forEach === 'function') report.forEach((s) => fn(s));
  else for (const s of report as Iterable<Stat>) fn(s);
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/**
 * One reading: the nominated candidate pair's round trip on the receive
 * transport; the sums over the inbound audio of every microphone consumer;
 * the sums over their distinct playout records.
 */
export function readVoiceStats(transport: Report, consumers: Report[], outputLatencyMs: number | null, now: number): VoiceStats {
  let rtt: number | null = null;
  let rttSure = false;
  each(transport, (s) => {
    if (s.type !== 'candidate-pair' || s.nominated !== true) return;
    const r = num(s.currentRoundTripTime);
    if (r === null) return;
    const sure = s.state === 'succeeded';
    if (rtt === null || (sure && !rttSure)) {
      rtt = r;
      rttSure = sure;
    }
  });
  let delay = 0;
  let emitted = 0;
  const playouts = new Map<string, Stat>();
  const playoutIds = new Set<string>();
  for (const report of consumers) {
    each(report, (s) => {
      if (s.type === 'inbound-rtp' && (s.kind ?? s.mediaType) === 'audio') {
        delay += num(s.jitterBufferDelay) ?? 0;
        emitted += num(s.jitterBufferEmittedCount) ?? 0;
        if (typeof s.playoutId === 'string') playoutIds.add(s.playoutId);
      } else if (s.type === 'media-playout' && typeof s.id === 'string') playouts.set(s.id, s);
    });
  }
  let playoutDelay: number | null = null;
  let playoutSamples: number | null = null;
  for (const [id, s] of playouts) {
    if (playoutIds.size && !playoutIds.has(id)) continue;
    playoutDelay = (playoutDelay ?? 0) + (num(s.totalPlayoutDelay) ?? 0);
    playoutSamples = (playoutSamples ?? 0) + (num(s.totalSamplesCount) ?? 0);
  }
  return {
    timestampMs: now,
    rttMs: rtt === null ? null : (rtt as number) * 1000,
    jitterBufferDelay: delay,
    jitterBufferEmittedCount: emitted,
    playoutDelay,
    playoutSamples,
    outputLatencyMs,
  };
}

/** Per-item delay over an interval: Δ delay (s) / Δ count × 1000 ms; null when nothing was counted. */
function perItemMs(d0: number | null, d1: number | null, n0: number | null, n1: number | null): number | null {
  if (d0 === null || d1 === null || n0 === null || n1 === null) return null;
  const dn = n1 - n0;
  const dd = d1 - d0;
  if (dn <= 0 || dd < 0) return null;
  return (dd / dn) * 1000;
}

/** What the audio settings show from two readings. */
export function voiceReadout(prev: VoiceStats | null, cur: VoiceStats): VoiceReadout {
  return {
    rttMs: cur.rttMs,
    jitterBufferMs: prev ? perItemMs(prev.jitterBufferDelay, cur.jitterBufferDelay, prev.jitterBufferEmittedCount, cur.jitterBufferEmittedCount) : null,
    playoutMs: prev ? perItemMs(prev.playoutDelay, cur.playoutDelay, prev.playoutSamples, cur.playoutSamples) : null,
    outputLatencyMs: cur.outputLatencyMs,
  };
}

/** Gate-open time over a call as a whole percentage of its length, at most 100. */
export function gateOpenPct(openMs: number, durationMs: number): number {
  if (!(durationMs > 0) || !(openMs > 0)) return 0;
  return Math.min(100, Math.round((openMs / durationMs) * 100));
}
