// The judgement of one watched stream, once a second: from two readings of
// the receiver's cumulative counters it tunes the jitter buffer, notices layer
// switches, degrade episodes and decode saturation, and decides when a stream
// that decodes nothing needs a key frame, and when it is beyond help. Pure:
// the screen receiver feeds it readings and carries out what it answers.

export const SWITCH_RECENT_MS = 3_500;
export const IDLE_BPS = 10_000;
export const QUIET_BPS = 150_000;
export const QUIET_MAX_FPS = 2;
export const DECODE_BUDGET = 0.7;
export const DECODE_MIN_MS = 8;
export const DECODE_MAX_MS = 40;
export const E2E_ATTRIBUTION = 0.5;
export const FRAME_RATIO = 0.8;
export const SATURATE_ENTER = 3;
export const SATURATE_LEAVE = 5;
export const JITTER_MIN_MS = 100;
export const JITTER_MAX_MS = 400;
export const JITTER_HIGH_MS = 80;
export const JITTER_LOW_MS = 30;
export const JITTER_GROW_MS = 60;
export const JITTER_RELAX_MS = 10;
export const REPAIR_CALM_TICKS = 10;
export const FREEZE_CALM_TICKS = 60;
export const JITTER_CEIL_MAX_MS = 1_500;
export const REPAIR_BURST_PACKETS = 3;
export const REPAIR_DEPTH_MAX_MS = 200;
export const REPAIR_RESET_TICKS = 60;
export const DEGRADE_ENTER = 0.7;
export const DEGRADE_LEAVE = 0.9;
export const DEGRADE_LEAVE_TICKS = 5;
export const BASELINE_MIN_FPS = 10;
export const BASELINE_ALPHA = 0.15;
export const LOSS_ATTRIBUTABLE = 0.01;
export const NACK_REPAIRING = 0.005;
export const LOSS_STORM = 0.05;
export const STALL_GRACE_TICKS = 3;
export const KEYFRAME_BACKOFF_MS = 1_000;
export const KEYFRAME_BACKOFF_MAX_MS = 4_000;
export const KEYFRAME_MIN_GAP_MS = 1_000;
export const STALL_ATTEMPTS = 4;
export const DEFAULT_JITTER_MS = 100;

/** Cumulative counters of a video receiver (one statistics read). */
export interface WatchReading {
  framesDecoded: number;
  framesReceived: number;
  bytesReceived: number;
  totalDecodeTime: number;
  freezeCount: number;
  packetsLost: number;
  packetsReceived: number;
  nackCount: number;
  pliCount: number;
  jitterBufferDelay: number;
  jitterBufferEmittedCount: number;
  totalProcessingDelay: number;
  frameHeight: number;
  /** Seconds, as reported. */
  jitter: number;
  rttMs: number | null;
}

export type WatchFlag = 'saturated' | 'network' | 'source-idle' | 'stalled' | 'unrecovered';

export interface DegradeEpisode {
  startedAt: number;
  cause: string;
  recoveryRun: number;
}

export interface StallState {
  last: WatchReading;
  lostFloor: number;
  stalledTicks: number;
  stalledReceivingTicks: number;
  nextRequestAt: number;
  backoffMs: number;
  attempts: number;
  flag: WatchFlag | null;
  jitterTarget: number;
  smoothedRtt: number | null;
  damageRun: number;
  calmRun: number;
  repairCalmRun: number;
  freezeCalmRun: number;
  lostBurst: number;
  repairDepth: number;
  appliedJitter: number;
  lastHeight: number;
  lastSwitchAt: number;
  baseDecodedFps: number | null;
  baseReceivedFps: number | null;
  baseBitrate: number | null;
  baseE2eMs: number | null;
  heldFps: number | null;
  everDecoded: boolean;
  episode: DegradeEpisode | null;
}

export interface TickFigures {
  decoded: number;
  received: number;
  bitrate: number;
  decodedFps: number;
  receivedFps: number;
  froze: boolean;
  lossFraction: number;
  /** Packets lost and NACKs sent in the interval. */
  lost: number;
  nacks: number;
  repairing: boolean;
  decodeMsPerFrame: number | null;
  /** Jitter-buffer time per frame emitted in the interval (ms). */
  bufferMsPerFrame: number | null;
  idle: boolean;
  quiet: boolean;
}

export interface TickResult {
  figures: TickFigures;
  /** The flag when it changed this tick ("recovered" when it cleared). */
  flagChange: { state: WatchFlag | 'recovered'; detail: Record<string, unknown> } | null;
  requestKeyFrame: boolean;
  /** The jitter-buffer target to apply when it changed. */
  jitterChanged: number | null;
  layerSwitch: 'up' | 'down' | null;
  episodeStarted: DegradeEpisode | null;
  episodeEnded: { cause: string; durationMs: number; endedBy: string } | null;
  /** Time without decoding counted this tick (ms). */
  noDecodeMs: number;
}

export function newStallState(first: WatchReading, now: number): StallState {
  return {
    last: first,
    lostFloor: first.packetsLost,
    stalledTicks: 0,
    stalledReceivingTicks: 0,
    nextRequestAt: 0,
    backoffMs: KEYFRAME_BACKOFF_MS,
    attempts: 0,
    flag: null,
    jitterTarget: DEFAULT_JITTER_MS,
    smoothedRtt: first.rttMs,
    damageRun: 0,
    calmRun: 0,
    repairCalmRun: 0,
    freezeCalmRun: 0,
    lostBurst: 0,
    repairDepth: 0,
    appliedJitter: DEFAULT_JITTER_MS,
    lastHeight: first.frameHeight,
    lastSwitchAt: now - SWITCH_RECENT_MS,
    baseDecodedFps: null,
    baseReceivedFps: null,
    baseBitrate: null,
    baseE2eMs: null,
    heldFps: null,
    everDecoded: first.framesDecoded > 0,
    episode: null,
  };
}

/** Re-bases the counters without judging (after a pause, or counters that went backwards). */
export function rebase(s: StallState, r: WatchReading): void {
  s.last = r;
  s.lostFloor = Math.min(s.lostFloor, r.packetsLost);
}

/** Whether a reading went backwards against the last one (a new receiver): re-base and skip. */
export function wentBackwards(s: StallState, r: WatchReading): boolean {
  return r.framesReceived < s.last.framesReceived || r.bytesReceived < s.last.bytesReceived;
}

export function jitterBounds(rttMs: number): { floor: number; ceiling: number } {
  return {
    floor: Math.min(Math.max(JITTER_MIN_MS, Math.round(1.5 * rttMs)), JITTER_MAX_MS),
    ceiling: Math.min(Math.max(JITTER_MAX_MS, Math.round(8 * rttMs)), JITTER_CEIL_MAX_MS),
  };
}

const ema = (base: number | null, v: number) => (base === null ? v : base + BASELINE_ALPHA * (v - base));

/** One tick over `dtMs` (normally 1,000 ms). Mutates the state. */
export function watchTick(s: StallState, r: WatchReading, now: number, dtMs = 1_000): TickResult {
  const l = s.last;
  const dt = Math.max(dtMs, 1) / 1000;
  // 1. the interval
  const decoded = r.framesDecoded - l.framesDecoded;
  const received = r.framesReceived - l.framesReceived;
  const bytes = r.bytesReceived - l.bytesReceived;
  const bitrate = (bytes * 8) / dt;
  const decodedFps = decoded / dt;
  const receivedFps = received / dt;
  const froze = r.freezeCount > l.freezeCount;
  const lost = r.packetsLost - l.packetsLost;
  const packets = r.packetsReceived - l.packetsReceived;
  const settled = Math.max(0, Math.min(r.packetsLost, l.packetsLost) - s.lostFloor);
  s.lostFloor = Math.max(s.lostFloor, Math.min(r.packetsLost, l.packetsLost));
  const lossFraction = lost > 0 && lost + packets > 0 ? lost / (lost + packets) : 0;
  const nacks = r.nackCount - l.nackCount;
  const nackFraction = nacks > 0 && nacks + packets > 0 ? nacks / (nacks + packets) : 0;
  const repairing = nackFraction >= NACK_REPAIRING;
  const linkClean = lost <= 0 && nacks <= 0;
  const decodeMsPerFrame = decoded > 0 ? ((r.totalDecodeTime - l.totalDecodeTime) * 1000) / decoded : null;
  const e2eMsPerFrame = decoded > 0 ? ((r.totalProcessingDelay - l.totalProcessingDelay) * 1000) / decoded : null;
  const emitted = r.jitterBufferEmittedCount - l.jitterBufferEmittedCount;
  const bufferMsPerFrame = emitted > 0 ? ((r.jitterBufferDelay - l.jitterBufferDelay) * 1000) / emitted : null;
  const pliSent = r.pliCount > l.pliCount;

  // 2. the source
  const everPlayed = s.baseDecodedFps !== null;
  const idle = decoded === 0 && received === 0 && lost <= 0 && bytes > 0;
  const quiet = bitrate < QUIET_BPS && linkClean && bytes > 0 && (decoded > 0 || (everPlayed && receivedFps <= QUIET_MAX_FPS));

  // 3. saturation
  const rate = s.heldFps ?? s.baseDecodedFps;
  const ceiling = rate ? Math.min(DECODE_MAX_MS, Math.max(DECODE_MIN_MS, (DECODE_BUDGET * 1000) / rate)) : DECODE_MAX_MS;
  const overCeiling = decodeMsPerFrame !== null && decodeMsPerFrame > ceiling;
  const decodeBound = overCeiling && (s.baseE2eMs === null || (e2eMsPerFrame ?? 0) >= s.baseE2eMs + E2E_ATTRIBUTION * (decodeMsPerFrame! - ceiling));
  const pressure = decodeBound && bitrate >= IDLE_BPS;
  const damage = pressure && (froze || (received > 0 && decoded < FRAME_RATIO * received));

  // 4. the jitter buffer
  s.repairCalmRun = settled > 0 ? 0 : s.repairCalmRun + 1;
  if (r.rttMs !== null) s.smoothedRtt = s.smoothedRtt === null ? r.rttMs : 0.8 * s.smoothedRtt + 0.2 * r.rttMs;
  const { floor, ceiling: jCeil } = jitterBounds(s.smoothedRtt ?? 0);
  const recentSwitch = now - s.lastSwitchAt < SWITCH_RECENT_MS;
  const networkFreeze = froze && (lost > 0 || bytes <= 0) && !idle && !quiet && !(overCeiling && lossFraction < LOSS_ATTRIBUTABLE);
  s.freezeCalmRun = networkFreeze && !recentSwitch ? 0 : s.freezeCalmRun + 1;
  const jitterMs = r.jitter * 1000;
  if (!recentSwitch) {
    if (networkFreeze || jitterMs > JITTER_HIGH_MS) s.jitterTarget = Math.min(jCeil, s.jitterTarget + JITTER_GROW_MS);
    else if (decoded > 0 && jitterMs < JITTER_LOW_MS && (s.repairCalmRun >= REPAIR_CALM_TICKS || s.freezeCalmRun >= FREEZE_CALM_TICKS)) {
      s.jitterTarget = Math.max(floor, s.jitterTarget - JITTER_RELAX_MS);
    }
  }
  s.jitterTarget = Math.min(jCeil, Math.max(floor, s.jitterTarget));
  if (s.repairCalmRun >= REPAIR_RESET_TICKS) {
    s.lostBurst = 0;
    s.repairDepth = 0;
  } else {
    s.lostBurst += settled;
    if (s.lostBurst >= REPAIR_BURST_PACKETS) s.repairDepth = Math.min(Math.round(0.9 * (s.smoothedRtt ?? 0)), REPAIR_DEPTH_MAX_MS);
  }
  const applied = Math.min(jCeil, s.jitterTarget + s.repairDepth);
  const jitterChanged = applied !== s.appliedJitter ? applied : null;
  s.appliedJitter = applied;

  // 5. layer switches
  let layerSwitch: TickResult['layerSwitch'] = null;
  if (r.frameHeight > 0 && s.lastHeight > 0 && r.frameHeight !== s.lastHeight) {
    layerSwitch = r.frameHeight > s.lastHeight ? 'up' : 'down';
    s.lastSwitchAt = now;
  }
  if (r.frameHeight > 0) s.lastHeight = r.frameHeight;

  // 6. degrade episodes
  let episodeStarted: DegradeEpisode | null = null;
  let episodeEnded: TickResult['episodeEnded'] = null;
  const base = s.baseDecodedFps;
  const degraded =
    ((froze && everPlayed) || (base !== null && base >= BASELINE_MIN_FPS && decodedFps < DEGRADE_ENTER * base) || (decoded === 0 && s.everDecoded && bitrate >= IDLE_BPS)) && !idle && !quiet;
  if (s.episode) {
    if (idle || quiet) episodeEnded = endEpisode(s, now, idle ? 'source-idle' : 'source-quiet');
    else if (!froze && base !== null && decodedFps >= DEGRADE_LEAVE * base) {
      if (++s.episode.recoveryRun >= DEGRADE_LEAVE_TICKS) episodeEnded = endEpisode(s, now, 'recovered');
    } else s.episode.recoveryRun = 0;
  } else if (degraded) {
    s.episode = { startedAt: now, cause: degradeCause(s, { lossFraction, recentSwitch, bitrate, received, decoded, repairing, receivedFps, decodeBound }), recoveryRun: 0 };
    episodeStarted = s.episode;
  }
  const noDecodeMs = decoded === 0 && bytes > 0 && !idle && !quiet && !recentSwitch ? 1_000 : 0;

  // 7. baselines
  if (layerSwitch) {
    s.heldFps = s.baseDecodedFps;
    s.baseDecodedFps = s.baseReceivedFps = s.baseBitrate = s.baseE2eMs = null;
  } else if (!s.episode && decoded > 0 && !froze) {
    s.baseDecodedFps = ema(s.baseDecodedFps, decodedFps);
    s.baseReceivedFps = ema(s.baseReceivedFps, receivedFps);
    if (!quiet) s.baseBitrate = ema(s.baseBitrate, bitrate);
    if (!overCeiling && e2eMsPerFrame !== null) s.baseE2eMs = ema(s.baseE2eMs, e2eMsPerFrame);
  }
  if (decoded > 0) s.everDecoded = true;

  // 8. the stall verdict
  const before = s.flag;
  let detail: Record<string, unknown> = {};
  let requestKeyFrame = false;
  s.stalledReceivingTicks = decoded === 0 && bitrate >= IDLE_BPS ? s.stalledReceivingTicks + 1 : 0;
  if (decoded > 0) {
    s.stalledTicks = 0;
    s.attempts = 0;
    s.backoffMs = KEYFRAME_BACKOFF_MS;
    s.nextRequestAt = 0;
    s.damageRun = damage ? s.damageRun + 1 : 0;
    s.calmRun = damage ? 0 : s.calmRun + 1;
    if (s.damageRun >= SATURATE_ENTER && s.flag !== 'saturated') {
      s.flag = 'saturated';
      s.calmRun = 0;
      detail = { decodeMs: decodeMsPerFrame, fps: decodedFps };
    } else if (s.flag === 'saturated') {
      if (s.calmRun >= SATURATE_LEAVE) s.flag = null;
    } else s.flag = null;
  } else if (bitrate < IDLE_BPS && !froze) {
    s.stalledTicks = 0;
  } else {
    s.stalledTicks++;
    if (s.stalledTicks >= STALL_GRACE_TICKS) {
      if (received === 0 && bytes <= 0) s.flag = 'network';
      else if (idle || quiet) s.flag = 'source-idle';
      else if (lossFraction >= LOSS_STORM) {
        s.jitterTarget = Math.min(jCeil, s.jitterTarget + JITTER_GROW_MS);
        s.flag = 'network';
        detail = { lossPct: Math.round(lossFraction * 1000) / 10 };
      } else if (now >= s.nextRequestAt && s.stalledReceivingTicks >= STALL_GRACE_TICKS) {
        requestKeyFrame = !pliSent;
        s.attempts++;
        s.nextRequestAt = now + Math.max(KEYFRAME_MIN_GAP_MS, s.backoffMs);
        s.backoffMs = Math.min(KEYFRAME_BACKOFF_MAX_MS, s.backoffMs * 2);
        s.flag = s.attempts >= STALL_ATTEMPTS ? 'unrecovered' : 'stalled';
        detail = { attempt: s.attempts };
      }
    }
  }
  let flagChange: TickResult['flagChange'] = null;
  if (s.flag !== before) flagChange = s.flag === null ? { state: 'recovered', detail: {} } : { state: s.flag, detail };

  // 9. re-base
  s.last = r;
  return {
    figures: { decoded, received, bitrate, decodedFps, receivedFps, froze, lossFraction, lost, nacks, repairing, decodeMsPerFrame, bufferMsPerFrame, idle, quiet },
    flagChange,
    requestKeyFrame,
    jitterChanged,
    layerSwitch,
    episodeStarted,
    episodeEnded,
    noDecodeMs,
  };
}

function degradeCause(
  s: StallState,
  f: { lossFraction: number; recentSwitch: boolean; bitrate: number; received: number; decoded: number; repairing: boolean; receivedFps: number; decodeBound: boolean },
): string {
  const recvLow = s.baseReceivedFps !== null && f.receivedFps < DEGRADE_ENTER * s.baseReceivedFps;
  if (f.lossFraction >= LOSS_STORM) return 'loss-storm';
  if (f.lossFraction >= LOSS_ATTRIBUTABLE) return 'loss';
  if (f.recentSwitch) return 'layer-switch';
  if (f.bitrate < IDLE_BPS) return 'network';
  if (f.received > 0 && f.decoded === 0) return 'stall';
  if (f.repairing && recvLow) return 'loss-repaired';
  if (recvLow || (f.received > 0 && f.decoded >= 0.9 * f.received)) return 'source';
  if (f.decodeBound) return 'decode';
  return 'unknown';
}

function endEpisode(s: StallState, now: number, endedBy: string): { cause: string; durationMs: number; endedBy: string } {
  const e = s.episode!;
  s.episode = null;
  return { cause: e.cause, durationMs: now - e.startedAt, endedBy };
}

export const DECODER_REBUILDS_MAX = 3;

/** Watches for a stream that fell from a hardware decoder to a software one, and asks for a rebuild. */
export class DecoderFallback {
  private hwDecoded = false;
  private hwStallRun = 0;
  private ticksSinceHwStall = Infinity;
  private lastHardware: boolean | null = null;
  private stallFallback = false;
  private softwareRun = 0;
  rebuilds = 0;

  /** One tick; true when the consumer should be rebuilt now. */
  tick(hardware: boolean | null, decoded: number, received: number): boolean {
    if (hardware === null) return false;
    this.ticksSinceHwStall++;
    if (hardware) {
      if (decoded > 0) this.hwDecoded = true;
      if (this.hwDecoded && decoded === 0 && received > 0) {
        if (++this.hwStallRun >= 3) this.ticksSinceHwStall = 0;
      } else this.hwStallRun = 0;
      this.softwareRun = 0;
    } else {
      if (this.lastHardware === true && this.ticksSinceHwStall <= 3) this.stallFallback = true;
      this.softwareRun = this.hwDecoded && decoded > 0 ? this.softwareRun + 1 : 0;
    }
    this.lastHardware = hardware;
    if (this.stallFallback || this.rebuilds >= DECODER_REBUILDS_MAX || hardware || !this.hwDecoded) return false;
    if (this.softwareRun >= 3 * 2 ** this.rebuilds) {
      this.rebuilds++;
      this.softwareRun = 0;
      return true;
    }
    return false;
  }
}
