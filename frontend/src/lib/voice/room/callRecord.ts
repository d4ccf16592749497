// The join stopwatch and the per-seat call record behind the "voice.join" and
// "voice.dropped" events: the join row walks setup → waiting → sent, and a
// media fault is reported once by where the row stands.
import { takeGradedWindows } from '../../calls/quality';
import { track } from '../../telemetry/telemetry';
import { voiceSettingsSummary } from './settingsSummary';
import { gateOpenPct } from './voiceStats';

export const JOIN_MARKS = ['prep', 'join', 'socket', 'device', 'transports', 'media', 'connected'] as const;
export type JoinMark = (typeof JOIN_MARKS)[number];

export class JoinStopwatch {
  readonly startedAt = performance.now();
  readonly marks: Partial<Record<JoinMark, number>> = {};

  mark(name: JoinMark): number {
    const ms = Math.round(performance.now() - this.startedAt);
    this.marks[name] = ms;
    return ms;
  }

  /** The marks and the total so far. */
  finish(): { marks: Partial<Record<JoinMark, number>>; totalMs: number } {
    return { marks: { ...this.marks }, totalMs: Math.round(performance.now() - this.startedAt) };
  }

  /** Each present mark minus the previous present one. */
  phases(): Partial<Record<JoinMark, number>> {
    const out: Partial<Record<JoinMark, number>> = {};
    let prev = 0;
    for (const m of JOIN_MARKS) {
      const at = this.marks[m];
      if (at === undefined) continue;
      out[m] = at - prev;
      prev = at;
    }
    return out;
  }
}

export interface AttemptKeys {
  channelId: string;
  callId: string;
  prevCallId: string | null;
}

export interface SeatPlace {
  node: string;
  region: string | null;
}

export type FaultTransport = 'send' | 'recv' | 'link';
export type FaultPhase = 'failed' | 'disconnected' | 'timeout' | 'peer-gone' | 'resume-failed' | 'node-forgot';

/** The other people present; adding or removing one tells the record, which keeps its time alone. */
class PeerSet extends Set<string> {
  onChange: (() => void) | null = null;
  override add(id: string): this {
    super.add(id);
    this.onChange?.();
    return this;
  }
  override delete(id: string): boolean {
    const had = super.delete(id);
    this.onChange?.();
    return had;
  }
}

export class CallRecord {
  row: 'setup' | 'waiting' | 'sent' = 'setup';
  peerCount = 0;
  mic: { ms: number; micless: boolean } | null = null;
  private setupFault: { transport: FaultTransport; phase: FaultPhase } | null = null;
  private dropped = false;
  drops = 0;
  readonly peers: PeerSet;
  ended = false;
  private readonly startedAt = performance.now();
  /** The microphone's gate-open total when this call began (ms). */
  gateOpenAtStart = 0;
  /** The microphone the session sends (the session fills it in). */
  micTrack: () => MediaStreamTrack | null = () => null;
  private aloneSince: number | null = null;
  private aloneMs = 0;
  /** When the join row went out connected (drops are timed from it). */
  private establishedAt: number | null = null;

  constructor(
    readonly keys: AttemptKeys,
    readonly place: SeatPlace,
    readonly stopwatch: JoinStopwatch,
    readonly reason: string,
    readonly userId: string | null,
    peerIds: string[],
  ) {
    this.peers = new PeerSet(peerIds.filter((p) => p !== userId));
    this.peers.onChange = () => this.followAlone();
    this.followAlone();
  }

  private followAlone(now = performance.now()): void {
    if (this.peers.size === 0) this.aloneSince ??= now;
    else if (this.aloneSince !== null) {
      this.aloneMs += now - this.aloneSince;
      this.aloneSince = null;
    }
  }

  private base(): Record<string, unknown> {
    return { reason: this.reason, node: this.place.node, region: this.place.region, channelId: this.keys.channelId, callId: this.keys.callId, prevCallId: this.keys.prevCallId };
  }

  /** Setup is over: the row waits for the media; a fault seen during setup is handed back for replay. */
  enterWaiting(peerCount: number): { transport: FaultTransport; phase: FaultPhase } | null {
    this.row = 'waiting';
    this.peerCount = peerCount;
    const f = this.setupFault;
    this.setupFault = null;
    return f;
  }

  /** Sends the connected join row; answers the "connected" mark. */
  sendConnected(): number {
    const at = this.stopwatch.mark('connected');
    this.row = 'sent';
    this.establishedAt = performance.now();
    const { totalMs } = this.stopwatch.finish();
    track('info', 'voice.join', undefined, {
      outcome: 'connected',
      timing: 2,
      totalMs,
      ...this.stopwatch.phases(),
      peers: this.peerCount,
      ...(this.mic ? { micless: this.mic.micless, micMs: this.mic.ms } : {}),
      ...this.base(),
      ...voiceSettingsSummary(this.micTrack()),
    }, { dedupe: false });
    return at;
  }

  /** A media fault; answers whether the join deadline must be cleared. */
  fault(transport: FaultTransport, phase: FaultPhase): void {
    if (this.ended) return;
    if (this.row === 'setup') {
      this.setupFault ??= { transport, phase };
      return;
    }
    if (this.row === 'waiting') {
      this.row = 'sent';
      const reason = phase === 'timeout' ? 'media-timeout' : transport === 'link' ? 'link-lost' : 'transport-failed';
      track('error', 'voice.join', undefined, { outcome: 'failed', ...this.base(), reason, transport, phase }, { dedupe: false });
      return;
    }
    if (this.dropped) return;
    this.dropped = true;
    this.drops++;
    const afterMs = this.establishedAt === null ? null : Math.round(performance.now() - this.establishedAt);
    track('warn', 'voice.dropped', undefined, { ...this.base(), transport, phase, afterMs, drops: this.drops }, { dedupe: false });
  }

  recovered(): void {
    this.dropped = false;
  }

  end(reason: string, mic?: { gateOpenMs: number; speechDb?: number }): void {
    if (this.ended) return;
    this.ended = true;
    // a call that ends before its join row went out still gets one (a failed join has sent its own)
    if (this.row !== 'sent' && reason !== 'failed') track('info', 'voice.join', undefined, { outcome: 'abandoned', ...this.base(), endReason: reason }, { dedupe: false });
    const now = performance.now();
    const durationMs = Math.round(now - this.startedAt);
    const aloneMs = Math.min(durationMs, Math.round(this.aloneMs + (this.aloneSince !== null ? now - this.aloneSince : 0)));
    const figures = mic ? { gateOpenPct: gateOpenPct(mic.gateOpenMs - this.gateOpenAtStart, durationMs), ...(mic.speechDb !== undefined ? { speechDb: mic.speechDb } : {}) } : {};
    track('info', 'voice.call', undefined, {
      ...this.base(),
      endReason: reason,
      drops: this.drops,
      joined: this.row === 'sent',
      durationMs,
      aloneMs,
      gradedWindows: takeGradedWindows(this.keys.callId),
      ...voiceSettingsSummary(this.micTrack()),
      ...figures,
    }, { dedupe: false });
  }
}
