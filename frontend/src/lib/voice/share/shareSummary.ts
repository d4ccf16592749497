// One summary per share run (sent once when the run ends) and short trails of
// recent statistics, sent when something goes wrong with the share.
import { isTelemetrySampled, track } from '../../telemetry/telemetry';

type Json = Record<string, unknown>;

export type ShareMode = 'native' | 'webrtc';

export interface ShareInterval {
  ms: number;
  moving: boolean;
  encodeFps: number;
  sentKbps: number;
  limited: string | null;
  lossPct: number | null;
  nacks: number;
  plis: number;
  keyframes: number;
  rung?: string;
}

/** Nearest-rank percentile of an ascending list: the element at max(1, ceil(p × n)). */
export function nearestRank(sorted: readonly number[], p: number): number | undefined {
  if (sorted.length === 0) return undefined;
  return sorted[Math.max(1, Math.ceil(p * sorted.length)) - 1];
}

const round1 = (v: number) => Math.round(v * 10) / 10;
const round2 = (v: number) => Math.round(v * 100) / 100;

export class ShareSummary {
  readonly shareEpoch: number;
  readonly mode: ShareMode;
  readonly prevEpoch: number | null;
  readonly openedAt: number;
  outcome = 'live';
  private readonly description: Json = {};
  private intervalMs = 0;
  private sentSum = 0;
  private movingMs = 0;
  private readonly movingFps: number[] = [];
  private lossMs = 0;
  private lossSum = 0;
  private nacks = 0;
  private plis = 0;
  private keyframes = 0;
  private readonly limitedMs: Record<string, number>;
  private readonly rungMs: Record<string, number> = {};
  private entryRung: string | null = null;
  private endRung: string | null = null;
  private stepDowns = 0;
  private stepUps = 0;
  private watchers: { count: number; since: number } | null = null;
  private peakWatchers = 0;
  private watchedMs = 0;
  private closed = false;

  constructor(shareEpoch: number, mode: ShareMode, prevEpoch: number | null, openedAt: number) {
    this.shareEpoch = shareEpoch;
    this.mode = mode;
    this.prevEpoch = prevEpoch;
    this.openedAt = openedAt;
    this.limitedMs = mode === 'native' ? { bandwidth: 0, other: 0 } : { cpu: 0, bandwidth: 0, other: 0 };
  }

  get isOpen(): boolean {
    return !this.closed;
  }

  describe(fields: Json): void {
    for (const [k, v] of Object.entries(fields)) if (v !== undefined) this.description[k] = v;
  }

  /** The first failure reason counts; later ones do not replace it. */
  fail(outcome: string): void {
    if (this.outcome === 'live') this.outcome = outcome;
  }

  noteInterval(i: ShareInterval): void {
    if (!(i.ms > 0)) return;
    this.intervalMs += i.ms;
    this.sentSum += i.sentKbps * i.ms;
    if (i.moving) {
      this.movingMs += i.ms;
      this.movingFps.push(i.encodeFps);
    }
    if (i.lossPct !== null) {
      this.lossMs += i.ms;
      this.lossSum += i.lossPct * i.ms;
    }
    if (i.limited !== null && i.limited in this.limitedMs) this.limitedMs[i.limited]! += i.ms;
    this.noteCounts({ nacks: i.nacks, plis: i.plis, keyframes: i.keyframes });
    if (i.rung !== undefined) this.rungMs[i.rung] = (this.rungMs[i.rung] ?? 0) + i.ms;
  }

  noteCounts(c: { nacks: number; plis: number; keyframes: number }): void {
    this.nacks += c.nacks;
    this.plis += c.plis;
    this.keyframes += c.keyframes;
  }

  noteEntryRung(rung: string): void {
    this.entryRung ??= rung;
    this.endRung = rung;
  }
  noteRung(rung: string): void {
    this.endRung = rung;
  }
  noteStep(dir: 'down' | 'up'): void {
    if (dir === 'down') this.stepDowns++;
    else this.stepUps++;
  }

  noteWatchers(count: number, at: number): void {
    this.closeWatchSpan(at);
    this.watchers = { count, since: at };
    this.peakWatchers = Math.max(this.peakWatchers, count);
  }

  private closeWatchSpan(at: number): void {
    if (this.watchers && this.watchers.count > 0) this.watchedMs += Math.max(0, at - this.watchers.since);
  }

  /** The summary's fields; the summary is closed afterwards. */
  close(reason: string, at: number, detail?: string): Json {
    this.closed = true;
    const watched = this.watchers !== null;
    this.closeWatchSpan(at);
    if (this.watchers) this.watchers = { count: this.watchers.count, since: at };
    const d = this.description;
    const fps = [...this.movingFps].sort((a, b) => a - b);
    const out: Json = {
      shareEpoch: this.shareEpoch,
      prevEpoch: this.prevEpoch,
      mode: this.mode,
      outcome: this.outcome,
      stopReason: reason,
      stopDetail: detail,
      durationMs: Math.max(0, Math.round(at - this.openedAt)),
    };
    for (const k of ['codec', 'requestedCodec', 'encoder', 'hwEncode', 'backend', 'svc', 'simulcast', 'width', 'height', 'targetKbps', 'requestedFps']) out[k] = d[k];
    if (this.intervalMs > 0) out.sentKbpsMean = round1(this.sentSum / this.intervalMs);
    const p50 = nearestRank(fps, 0.5);
    const p10 = nearestRank(fps, 0.1);
    if (p50 !== undefined) out.encodeFpsP50 = p50;
    if (p10 !== undefined) out.encodeFpsP10 = p10;
    out.movingMs = Math.round(this.movingMs);
    out.rungMs = Object.fromEntries(Object.entries(this.rungMs).map(([k, v]) => [k, Math.round(v)]));
    out.entryRung = this.entryRung;
    out.endRung = this.endRung;
    if (this.mode === 'webrtc') {
      out.stepDowns = this.stepDowns;
      out.stepUps = this.stepUps;
    }
    out.limitedMs = Object.fromEntries(Object.entries(this.limitedMs).map(([k, v]) => [k, Math.round(v)]));
    if (this.lossMs > 0) out.lossPctMean = round2(this.lossSum / this.lossMs);
    out.nacks = this.nacks;
    out.plis = this.plis;
    out.keyframes = this.keyframes;
    if (watched) {
      out.peakWatchers = this.peakWatchers;
      out.watchedMs = Math.round(this.watchedMs);
    }
    return out;
  }
}

export const TRAIL_SAMPLES = 10;
export const TRAIL_FLUSH_GAP_MS = 5 * 60_000;

/** The last samples of one role's statistics per share run, sent when something goes wrong. */
export class StatsTrail {
  readonly role: 'sharer' | 'encoder' | 'viewer';
  private readonly units = new Map<string, Array<{ sampleTs: number; stats: Json }>>();
  private readonly flushedAt = new Map<string, number>();
  private readonly now: () => number;
  private readonly sampled: () => boolean;

  constructor(role: 'sharer' | 'encoder' | 'viewer', o: { now?: () => number; sampled?: () => boolean } = {}) {
    this.role = role;
    this.now = o.now ?? Date.now;
    this.sampled = o.sampled ?? isTelemetrySampled;
  }

  note(unit: string, stats: Json): void {
    const list = this.units.get(unit) ?? [];
    list.push({ sampleTs: this.now(), stats });
    while (list.length > TRAIL_SAMPLES) list.shift();
    this.units.set(unit, list);
  }

  flush(unit: string, trigger: string, extra: Json = {}): void {
    const list = this.units.get(unit);
    if (!list || list.length === 0 || this.sampled()) return;
    const last = this.flushedAt.get(unit);
    if (last !== undefined && this.now() - last < TRAIL_FLUSH_GAP_MS) return;
    this.flushedAt.set(unit, this.now());
    this.units.set(unit, []);
    for (const s of list) track('info', 'stream.trail', undefined, { role: this.role, trigger, ...extra, sampleTs: s.sampleTs, stats: s.stats }, { dedupe: false });
  }

  drop(unit: string): void {
    this.units.delete(unit);
    this.flushedAt.delete(unit);
  }

  samples(unit: string): ReadonlyArray<{ sampleTs: number; stats: Json }> {
    return this.units.get(unit) ?? [];
  }
}

/** Closes a summary and sends it (info while live, warn after a failure); the fields are returned. */
export function sendSummary(summary: ShareSummary, reason: string, at: number, detail?: string): Json {
  const fields = summary.close(reason, at, detail);
  track(fields.outcome === 'live' ? 'info' : 'warn', 'stream.share.summary', undefined, fields, { dedupe: false });
  return fields;
}
