// What one watch went through, summed tick by tick for its summary: time per
// picture height, the decoded rate and buffer time weighted by time, the
// bitrate, the RTT spread, and the counts of what went wrong. Pure: the
// screen receiver feeds it each monitor tick.
import { parseScalabilityMode } from 'mediasoup-client';
import type { TickResult, WatchFlag } from './watchMonitor';

export type HeightClass = '1080' | '720' | '540' | 'below';
export type Lane = 'simulcast' | 'svc' | 'simple';

/** The first class a frame height reaches. */
export function heightClass(height: number): HeightClass {
  if (height >= 1080) return '1080';
  if (height >= 720) return '720';
  if (height >= 540) return '540';
  return 'below';
}

/** How a consumer's layers come: several spatial layers are simulcast, several temporal ones SVC. */
export function laneOf(scalabilityMode: string | undefined): Lane {
  const { spatialLayers, temporalLayers } = parseScalabilityMode(scalabilityMode);
  if (spatialLayers > 1) return 'simulcast';
  if (temporalLayers > 1) return 'svc';
  return 'simple';
}

/** The median of a histogram of whole values (the lower middle for an even count), or null when empty. */
export function histogramMedian(hist: ReadonlyMap<number, number>): number | null {
  let total = 0;
  for (const n of hist.values()) total += n;
  if (!total) return null;
  const middle = Math.ceil(total / 2);
  let seen = 0;
  for (const v of [...hist.keys()].sort((a, b) => a - b)) {
    seen += hist.get(v)!;
    if (seen >= middle) return v;
  }
  return null;
}

const round1 = (v: number) => Math.round(v * 10) / 10;

export interface TallyInput {
  tick: TickResult;
  dtMs: number;
  frameHeight: number;
  rttMs: number | null;
  /** The watch flag after this tick. */
  flag: WatchFlag | null;
  /** A first frame has been seen. */
  pictured: boolean;
}

export class WatchTally {
  freezeMs = 0;
  undecodedMs = 0;
  saturatedTicks = 0;
  idleTicks = 0;
  quietTicks = 0;
  nacks = 0;
  lost = 0;
  heightChanges = 0;
  stalls = 0;
  networkEpisodes = 0;
  /** Counted by the receiver as it asks (probe, monitor, resumes). */
  keyFrameRequests = 0;
  /** Unrecovered after a first frame. */
  broke = false;
  /** Degrade episodes too short to report, per cause. */
  readonly shortDegrades: Record<string, number> = {};
  private readonly qualityMs: Record<HeightClass, number> = { '1080': 0, '720': 0, '540': 0, below: 0 };
  private fpsSum = 0;
  private activeMs = 0;
  private bufferSum = 0;
  private bufferedMs = 0;
  private bitSum = 0;
  private polledMs = 0;
  private readonly rtt = new Map<number, number>();

  note({ tick, dtMs, frameHeight, rttMs, flag, pictured }: TallyInput): void {
    const f = tick.figures;
    this.polledMs += dtMs;
    this.bitSum += f.bitrate * dtMs;
    if (f.froze) this.freezeMs += dtMs;
    this.undecodedMs += tick.noDecodeMs;
    if (flag === 'saturated') this.saturatedTicks++;
    if (f.idle) this.idleTicks++;
    if (f.quiet) this.quietTicks++;
    this.nacks += Math.max(0, f.nacks);
    this.lost += Math.max(0, f.lost);
    if (tick.layerSwitch) this.heightChanges++;
    if (tick.flagChange?.state === 'network') this.networkEpisodes++;
    if (tick.flagChange?.state === 'stalled') this.stalls++;
    if (tick.flagChange?.state === 'unrecovered' && pictured) this.broke = true;
    if (tick.episodeEnded && tick.episodeEnded.durationMs < 10_000) this.shortDegrades[tick.episodeEnded.cause] = (this.shortDegrades[tick.episodeEnded.cause] ?? 0) + 1;
    if (f.decoded > 0 && frameHeight > 0) this.qualityMs[heightClass(frameHeight)] += dtMs;
    if (!f.idle && !f.quiet) {
      this.activeMs += dtMs;
      this.fpsSum += f.decodedFps * dtMs;
    }
    if (f.bufferMsPerFrame !== null) {
      this.bufferedMs += dtMs;
      this.bufferSum += f.bufferMsPerFrame * dtMs;
    }
    if (rttMs !== null) this.rtt.set(Math.round(rttMs), (this.rtt.get(Math.round(rttMs)) ?? 0) + 1);
  }

  /** The summary's figures. */
  figures(): Record<string, unknown> {
    return {
      freezeMs: Math.round(this.freezeMs),
      undecodedMs: Math.round(this.undecodedMs),
      saturatedTicks: this.saturatedTicks,
      idleTicks: this.idleTicks,
      quietTicks: this.quietTicks,
      nacks: this.nacks,
      lost: this.lost,
      heightChanges: this.heightChanges,
      stalls: this.stalls,
      networkEpisodes: this.networkEpisodes,
      keyFrameRequests: this.keyFrameRequests,
      broke: this.broke,
      qualityMs: Object.fromEntries(Object.entries(this.qualityMs).map(([k, v]) => [k, Math.round(v)])),
      fpsWeightedMean: this.activeMs > 0 ? round1(this.fpsSum / this.activeMs) : null,
      avgKbps: this.polledMs > 0 ? Math.round(this.bitSum / this.polledMs / 1000) : null,
      bufferMs: this.bufferedMs > 0 ? Math.round(this.bufferSum / this.bufferedMs) : null,
      rttMedianMs: histogramMedian(this.rtt),
    };
  }
}
