// Watches a running native share from outside: the start checks (first
// statistics, frames flowing, output produced), a 30 s heartbeat of the native
// statistics with degraded episodes and their likely cause, and a failed
// system-audio capture.
import { track } from '../../telemetry/telemetry';
import type { ShareSummary, StatsTrail } from './shareSummary';

type Json = Record<string, unknown>;

export const HEARTBEAT_MS = 30_000;
export const FINISH_READ_MS = 500;
export const FIRST_STATS_WAIT_MS = 15_000;
export const STATS_FAST_POLL_MS = 500;
export const FLOW_CHECK_MS = 5_000;
export const NO_OUTPUT_MS = 15_000;
export const NO_OUTPUT_REASON =
  'Video encoder accepted frames but produced no output for 20s. Likely a GPU driver issue (try updating graphics drivers)';

const COUNTERS = [
  'encode_us', 'frames_encoded', 'wgc_frames', 'bytes_sent', 'pli', 'nack', 'keyframes_emitted', 'kf_deferred', 'idle_refreshes',
  'rtx_bytes', 'skipped_passes', 'rtx_pkts', 'invalidations', 'idr_join', 'idr_switch', 'idr_repair', 'net_dropped_frames',
  'net_dropped_stale', 'net_dropped_backlog',
] as const;
type Counter = (typeof COUNTERS)[number];
type Counters = Record<Counter, number>;

const UNKNOWN = 4_294_967_295;
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const flag = (v: unknown): boolean => v === true;
const known = (v: unknown): number | null => (typeof v === 'number' && v !== UNKNOWN ? v : null);
const round1 = (v: number) => Math.round(v * 10) / 10;

function countersOf(s: Json): Counters {
  const out = {} as Counters;
  for (const k of COUNTERS) out[k] = num(s[k]);
  return out;
}

function zeroCounters(): Counters {
  const out = {} as Counters;
  for (const k of COUNTERS) out[k] = 0;
  return out;
}

/** What the monitor needs from the screen sender. */
export interface MonitorSource {
  active(): boolean;
  stats(): Promise<Json | null>;
  windowStats(): Promise<Json | null>;
  audioError(): Promise<string | null>;
  epoch(): number | null;
  watchersFrom(): string;
  summary(): ShareSummary | null;
  trail(): StatsTrail;
  now?(): number;
}

interface Reading {
  epoch: number | null;
  at: number;
  c: Counters;
}

export interface IntervalFigures {
  dt: number;
  encodeFps: number;
  captureFps: number;
  idleDelta: number;
  sentKbps: number;
  sourceQuiet: boolean;
  d: Counters;
}

/** The figures of one interval between a base and a new reading. */
export function intervalFigures(base: Counters, baseAt: number, s: Json, now: number): IntervalFigures {
  const c = countersOf(s);
  const d = {} as Counters;
  for (const k of COUNTERS) d[k] = c[k] - base[k];
  const dt = Math.max(0, (now - baseAt) / 1000);
  const per = (v: number) => (dt > 0 ? v / dt : 0);
  const encodeFps = Math.round(per(d.frames_encoded));
  const captureFps = Math.round(per(d.wgc_frames));
  const sentKbps = Math.round(per((d.bytes_sent * 8) / 1000));
  const idleDelta = d.idle_refreshes;
  const sourceQuiet = idleDelta > 0 && s.adapt_reason === 'content' && sentKbps < num(s.target_kbps) / 2;
  return { dt, encodeFps, captureFps, idleDelta, sentKbps, sourceQuiet, d };
}

/** The likely cause of a degraded interval, or null when it is fine. */
export function degradedCause(f: IntervalFigures, s: Json): string | null {
  const c = num(s.capture_fps);
  const starved = c > 0 && f.captureFps < 0.35 * c;
  const expected = c > 0 ? Math.min(f.captureFps, c) : f.captureFps;
  const slow = expected > 0 && f.encodeFps < 0.8 * expected;
  const local = !flag(s.audience_gated) && !f.sourceQuiet && (starved || slow);
  const reason = typeof s.adapt_reason === 'string' ? s.adapt_reason : '';
  const uplink = num(s.cap_kbps) > 0 && num(s.target_kbps) < 0.6 * num(s.cap_kbps) && (reason === 'loss' || reason === 'delay');
  if (local) {
    if (starved) return 'source';
    const missing = Math.max(0, expected - f.encodeFps);
    if (f.d.net_dropped_frames >= missing * f.dt * 0.5) return 'send';
    if (f.d.skipped_passes >= missing * f.dt * 0.5) return 'starved';
    return 'pipeline';
  }
  if (uplink) return `uplink-${reason}`;
  return null;
}

function limitedOf(reason: unknown): string | null {
  if (reason === 'loss' || reason === 'delay') return 'bandwidth';
  if (reason === 'ramp') return 'other';
  return null;
}

/** One measured interval as the share summary keeps it. */
function intervalNote(f: IntervalFigures, s: Json, ms: number) {
  return {
    ms,
    moving: !f.sourceQuiet && !flag(s.audience_gated),
    encodeFps: f.encodeFps,
    sentKbps: f.sentKbps,
    limited: limitedOf(s.adapt_reason),
    lossPct: typeof s.loss_pct === 'number' ? s.loss_pct : null,
    nacks: f.d.nack,
    plis: f.d.pli,
    keyframes: f.d.keyframes_emitted,
  };
}

/** Where an ended degraded episode's time goes (the call-quality record registers it). */
let degradedSink: (durationMs: number, cause: string) => void = () => undefined;
export function configureEncodeDegraded(fn: (durationMs: number, cause: string) => void): void {
  degradedSink = fn;
}

export class EncodeMonitor {
  private readonly src: MonitorSource;
  private timer: ReturnType<typeof setInterval> | null = null;
  private prev: Reading | null = null;
  private loopStart: number | null = null;
  private audioReportedFor: number | null = null;
  private episodeOpen: { at: number; cause: string } | null = null;

  constructor(src: MonitorSource) {
    this.src = src;
  }

  private now(): number {
    return this.src.now ? this.src.now() : performance.now();
  }

  get running(): boolean {
    return this.timer !== null;
  }

  start(): void {
    this.closeEpisode('share-restart');
    this.prev = null;
    this.loopStart = this.now();
    this.timer ??= setInterval(() => void this.tick().catch(() => undefined), HEARTBEAT_MS);
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    this.closeEpisode('share-stop');
    this.prev = null;
    this.loopStart = null;
  }

  private closeEpisode(endedBy: string): void {
    const e = this.episodeOpen;
    if (!e) return;
    this.episodeOpen = null;
    const durationMs = Math.round(this.now() - e.at);
    track('warn', 'stream.encode.degraded', undefined, { phase: 'end', cause: e.cause, endedBy, durationMs }, { dedupe: false });
    degradedSink(durationMs, e.cause);
  }

  private async audioCheck(): Promise<void> {
    if (this.loopStart === null || this.audioReportedFor === this.loopStart) return;
    const loop = this.loopStart;
    const text = await this.src.audioError().catch(() => null);
    if (typeof text === 'string' && text !== '' && this.audioReportedFor !== loop) {
      this.audioReportedFor = loop;
      track('warn', 'stream.native.audio_failed', text, { shareEpoch: this.src.epoch() }, { dedupe: false });
    }
  }

  /** One heartbeat (the 30 s timer calls it). */
  async tick(): Promise<void> {
    if (!this.src.active()) return;
    await this.audioCheck();
    const s = await this.src.stats().catch(() => null);
    if (!s) return;
    const w = await this.src.windowStats().catch(() => null);
    const now = this.now();
    const epoch = this.src.epoch();
    const reading: Reading = { epoch, at: now, c: countersOf(s) };
    const p = this.prev;
    this.prev = reading;
    const summary = this.src.summary();
    const counts = () => summary?.noteCounts({ nacks: reading.c.nack, plis: reading.c.pli, keyframes: reading.c.keyframes_emitted });
    if (p && (p.epoch !== epoch || reading.c.frames_encoded < p.c.frames_encoded || reading.c.bytes_sent < p.c.bytes_sent)) {
      // the native loop restarted: a new measuring base
      this.closeEpisode('share-restart');
      if (p.epoch === epoch) counts();
      return;
    }
    let base: Reading;
    if (p) base = p;
    else if (this.loopStart !== null) base = { epoch, at: this.loopStart, c: zeroCounters() };
    else {
      counts();
      return;
    }
    const f = intervalFigures(base.c, base.at, s, now);
    summary?.noteInterval(intervalNote(f, s, now - base.at));
    const fields = this.heartbeatFields(s, w, f, epoch);
    const unit = String(epoch);
    if (!p) {
      this.src.trail().note(unit, { ...fields, baseline: true });
      return;
    }
    track('info', 'stream.encode.heartbeat', undefined, fields, { dedupe: false });
    this.src.trail().note(unit, fields);
    const cause = degradedCause(f, s);
    if (cause && !this.episodeOpen) {
      this.episodeOpen = { at: now, cause };
      track('warn', 'stream.encode.degraded', undefined, { phase: 'start', cause, ...fields }, { dedupe: false });
      this.src.trail().flush(unit, 'degraded');
    } else if (!cause && this.episodeOpen) {
      const e = this.episodeOpen;
      this.episodeOpen = null;
      const durationMs = Math.round(now - e.at);
      track('warn', 'stream.encode.degraded', undefined, { phase: 'end', cause: e.cause, durationMs, ...fields }, { dedupe: false });
      degradedSink(durationMs, e.cause);
    }
  }

  private heartbeatFields(s: Json, w: Json | null, f: IntervalFigures, epoch: number | null): Json {
    const d = f.d;
    const out: Json = {
      shareEpoch: epoch,
      sourceQuiet: f.sourceQuiet,
      rtxPkts: d.rtx_pkts,
      invalidations: d.invalidations,
      idrJoin: d.idr_join,
      idrSwitch: d.idr_switch,
      idrRepair: d.idr_repair,
      netDroppedFrames: d.net_dropped_frames,
      netDroppedStale: d.net_dropped_stale,
      netDroppedBacklog: d.net_dropped_backlog,
      skipped: d.skipped_passes,
      pli: d.pli,
      nack: d.nack,
      kfOut: d.keyframes_emitted,
      kfDeferred: d.kf_deferred,
      srtpOn: flag(s.srtp_on),
      encodeMsPerFrame: d.frames_encoded > 0 ? Math.round(d.encode_us / d.frames_encoded / 1000) : 0,
      encodeFps: f.encodeFps,
      wgcFps: f.captureFps,
      sentKbps: f.sentKbps,
      targetKbps: num(s.target_kbps),
      capKbps: num(s.cap_kbps),
      adaptReason: s.adapt_reason ?? null,
      avgQp: Math.round(num(s.avg_qp)),
      lossPct: round1(num(s.loss_pct)),
      kfHoldMs: num(s.kf_hold_ms),
      idleFps: f.dt > 0 ? round1(f.idleDelta / f.dt) : 0,
      rtxKbps: f.dt > 0 ? Math.round((d.rtx_bytes * 8) / f.dt / 1000) : 0,
      audienceGated: flag(s.audience_gated),
      rungsIdle: num(s.rungs_idle),
      midIdle: flag(s.mid_idle),
      midPressureIdled: num(s.mid_pressure_idled),
      watchers: known(s.stream_watchers),
      midDemand: known(s.mid_demand),
      watchersFrom: this.src.watchersFrom(),
      backend: s.backend,
      codec: s.codec,
      profile: s.profile,
      tenBit: flag(s.ten_bit),
      simRung: s.sim_rung,
      width: s.width,
      height: s.height,
      srcWidth: s.src_width,
      srcHeight: s.src_height,
    };
    if (w) {
      Object.assign(out, {
        tgtMinKbps: w.tgt_min_kbps,
        tgtMaxKbps: w.tgt_max_kbps,
        kfBytesAvg: w.kf_bytes_avg,
        kfBytesMax: w.kf_bytes_max,
        kfQpAvg: round1(num(w.kf_qp_avg_x10) / 10),
        pQpAvg: round1(num(w.p_qp_avg_x10) / 10),
        pBytesAvg: w.p_bytes_avg,
      });
    }
    return out;
  }

  /** The final reading at a stop: the last interval goes into the summary (at most 500 ms). */
  async finish(): Promise<void> {
    if (!this.src.active()) return;
    await this.audioCheck();
    let t: ReturnType<typeof setTimeout> | undefined;
    const s = await Promise.race([
      this.src.stats().catch(() => null),
      new Promise<null>((r) => (t = setTimeout(() => r(null), FINISH_READ_MS))),
    ]).finally(() => clearTimeout(t));
    if (!s) return;
    const now = this.now();
    const epoch = this.src.epoch();
    const c = countersOf(s);
    const p = this.prev;
    let base: Reading | null = null;
    if (p && p.epoch === epoch && !COUNTERS.some((k) => c[k] < p.c[k])) base = p;
    else if (!p && this.loopStart !== null) base = { epoch, at: this.loopStart, c: zeroCounters() };
    this.prev = { epoch, at: now, c };
    if (!base) return;
    const f = intervalFigures(base.c, base.at, s, now);
    this.src.summary()?.noteInterval(intervalNote(f, s, now - base.at));
  }
}

/** The fields of "stream.share.started" from the first statistics. */
export function startedFields(s: Json): Json {
  const frames = num(s.frames_encoded);
  return {
    codec: s.codec,
    tenBit: flag(s.ten_bit),
    backend: s.backend,
    simRung: s.sim_rung,
    encoderName: s.encoder_name,
    adapter: s.adapter,
    amfAv1: flag(s.amf_av1),
    profile: s.profile,
    bFrames: s.bframes,
    encodeMsPerFrame: frames > 0 ? Math.round(num(s.encode_us) / frames / 1000) : 0,
    rcMode: s.rc_mode,
    peakBps: s.rc_peak_bps,
    vbvBits: s.rc_vbv_bits,
    minQp: s.rc_min_qp,
    gopFrames: s.rc_gop_frames,
    width: s.width,
    height: s.height,
    targetKbps: s.target_kbps,
  };
}

export const HW_BACKENDS = new Set(['NVENC', 'AMF', 'MF']);
