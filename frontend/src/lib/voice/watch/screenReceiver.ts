// Other people's screen shares as this page receives them. The user opens
// them one by one ("watching"); each watch owns a video consumer (and one for
// the share's audio), a stream that tiles show (its track is swapped when the
// consumer is rebuilt), and is paused on the node whenever nobody can see it:
// the application hidden, or no tile bound for a while. A monitor reads each
// open watch once a second and acts on the watch monitor's verdicts.
import type { Consumer, Device, Transport } from 'mediasoup-client/types';
import type { WatchSummary } from '../../calls/feedback';
import { createLogger } from '../../log/logger';
import { flushTelemetryNow, track } from '../../telemetry/telemetry';
import type { PeerVoiceMixer } from '../audio/peerAudio';
import { RoomLinkError, type RoomLink } from '../room/roomLink';
import { StatsTrail } from '../share/shareSummary';
import { laneOf, WatchTally, type Lane } from './watchTally';
import { DEFAULT_JITTER_MS, DecoderFallback, newStallState, rebase, watchTick, wentBackwards, type StallState, type TickFigures, type WatchFlag, type WatchReading } from './watchMonitor';

const log = createLogger('Voice');

export const NO_TILE_GRACE_MS = 5_000;
export const APP_HIDDEN_GRACE_MS = 5_000;
export const POLL_MS = 1_000;
export const RESUME_RETRY_MS = [300, 600] as const;
export const PROBE_EVERY_MS = 150;
export const PROBE_KEYFRAME_MS = 1_000;
export const PROBE_END_MS = 8_000;
export const HEARTBEAT_MS = 30_000;

/** The figures of one watch poll: what the heartbeat and the viewer trail carry. */
export function watchFigures(stats: WatchStats, t: TickFigures, path: InboundPath, jitterTargetMs: number, ids: { shareEpoch: number | null; consumerId: string }): Record<string, unknown> {
  const emitted = stats.jitterBufferEmittedCount;
  const round1 = (v: number) => Math.round(v * 10) / 10;
  return {
    codec: stats.codec,
    fmtpLine: path.fmtpLine,
    rttMs: stats.rttMs,
    proto: path.proto,
    decoder: path.decoder,
    hardware: path.hardware,
    width: stats.width,
    height: stats.height,
    decodedFps: round1(t.decodedFps),
    receivedFps: round1(t.receivedFps),
    renderedFps: stats.framesPerSecond,
    kbps: Math.round(t.bitrate / 1000),
    decodeMsPerFrame: t.decodeMsPerFrame === null ? null : round1(t.decodeMsPerFrame),
    bufferMs: emitted > 0 ? Math.round((stats.jitterBufferDelay / emitted) * 1000) : null,
    e2eMsPerFrame: emitted > 0 ? Math.round((stats.totalProcessingDelay / emitted) * 1000) : null,
    jitterTargetMs,
    packetsLost: stats.packetsLost,
    nackCount: stats.nackCount,
    pliCount: stats.pliCount,
    freezeCount: stats.freezeCount,
    framesDropped: stats.framesDropped,
    shareEpoch: ids.shareEpoch,
    consumerId: ids.consumerId,
  };
}

/** How a receiver's video reaches the picture: the decoder in use and the network path. */
export interface InboundPath {
  /** The decoder's name as the browser reports it. */
  decoder: string | null;
  /** Whether that decoder is power-efficient (hardware); null when not reported. */
  hardware: boolean | null;
  /** The selected candidate pair's local protocol ("udp", "tcp"), or "relay" through a TURN server. */
  proto: string | null;
  fmtpLine: string | null;
}

/** What the watch statistics answer (`getWatchStats`). */
export interface WatchStats {
  timestampMs: number;
  codec: string | null;
  rttMs: number | null;
  width: number | null;
  height: number | null;
  framesPerSecond: number | null;
  bytesReceived: number;
  framesDecoded: number;
  framesDropped: number;
  packetsReceived: number;
  packetsLost: number;
  jitterBufferDelay: number;
  jitterBufferEmittedCount: number;
  totalProcessingDelay: number;
  totalDecodeTime: number;
  pliCount: number;
  nackCount: number;
  freezeCount: number;
}

export interface ScreenReceiverOptions {
  link: () => RoomLink | null;
  transport: () => Transport | null;
  device: () => Device | null;
  mixer: PeerVoiceMixer;
  watchStarted: (sharer: string, hasAudio: boolean) => void;
  watchDiagnostic: (sharer: string, state: WatchFlag | 'recovered', detail: Record<string, unknown>) => void;
  watchAudioChanged: (sharer: string, has: boolean) => void;
  watchedPeerRemoved: (sharer: string | null) => void;
  /** A watch that lasted ended: what it went through, for the call's quality record. */
  watchEnded?: (summary: WatchSummary) => void;
}

interface Watch {
  sharer: string;
  epoch: number;
  video: Consumer | null;
  audio: Consumer | null;
  stream: MediaStream;
  opening: boolean;
  tiles: Set<number>;
  noTileTimer: ReturnType<typeof setTimeout> | null;
  pausedFor: 'app-hidden' | 'no-tile' | null;
  state: StallState | null;
  lastPollAt: number;
  resumedSincePoll: boolean;
  fallback: DecoderFallback;
  stuckReported: string | null;
  probe: ReturnType<typeof setInterval> | null;
  keyFrameWaiter: (() => void) | null;
  startedAt: number;
  firstFrameAt: number | null;
  pausedMs: number;
  pausedAt: number | null;
  framesDecoded: number;
  freezes: number;
  consumerIds: string[];
  codec: string | null;
  noStartSent: boolean;
  /** When the last heartbeat went out (or the watch began). */
  heartbeatAt: number;
  tally: WatchTally;
  path: InboundPath;
  lane: Lane;
}

interface Producers {
  video: string | null;
  shareEpoch: number | null;
  audio: string | null;
}

let tokenCounter = 0;

/** The inbound video figures of a receiver's statistics. */
export function readInbound(report: RTCStatsReport): { reading: WatchReading; stats: WatchStats; path: InboundPath } | null {
  let inbound: Record<string, unknown> | null = null;
  let nominated: Record<string, unknown> | null = null;
  let selectedId: string | null = null;
  const byId = new Map<string, Record<string, unknown>>();
  report.forEach((r: Record<string, unknown>) => {
    byId.set(r.id as string, r);
    if (r.type === 'inbound-rtp' && (r.kind ?? r.mediaType) === 'video') inbound = r;
    if (r.type === 'candidate-pair' && r.nominated === true) nominated = r;
    if (r.type === 'transport' && typeof r.selectedCandidatePairId === 'string') selectedId = r.selectedCandidatePairId;
  });
  const i = inbound as Record<string, unknown> | null;
  if (!i) return null;
  const pair = (selectedId !== null ? byId.get(selectedId) : undefined) ?? (nominated as Record<string, unknown> | null);
  const rtt = typeof pair?.currentRoundTripTime === 'number' ? Math.round(pair.currentRoundTripTime * 1000) : null;
  const local = typeof pair?.localCandidateId === 'string' ? byId.get(pair.localCandidateId) : undefined;
  const proto = local?.candidateType === 'relay' ? 'relay' : typeof local?.protocol === 'string' ? local.protocol : null;
  const n = (k: string) => (typeof i[k] === 'number' ? (i[k] as number) : 0);
  const codecRec = typeof i.codecId === 'string' ? byId.get(i.codecId) : undefined;
  const mime = typeof codecRec?.mimeType === 'string' ? codecRec.mimeType : null;
  const reading: WatchReading = {
    framesDecoded: n('framesDecoded'),
    framesReceived: n('framesReceived'),
    bytesReceived: n('bytesReceived'),
    totalDecodeTime: n('totalDecodeTime'),
    freezeCount: n('freezeCount'),
    packetsLost: n('packetsLost'),
    packetsReceived: n('packetsReceived'),
    nackCount: n('nackCount'),
    pliCount: n('pliCount'),
    jitterBufferDelay: n('jitterBufferDelay'),
    jitterBufferEmittedCount: n('jitterBufferEmittedCount'),
    totalProcessingDelay: n('totalProcessingDelay'),
    frameHeight: n('frameHeight'),
    jitter: n('jitter'),
    rttMs: rtt,
  };
  const stats: WatchStats = {
    timestampMs: typeof i.timestamp === 'number' ? i.timestamp : Date.now(),
    codec: mime ? (mime.split('/')[1] ?? mime).toUpperCase() : null,
    rttMs: rtt,
    width: typeof i.frameWidth === 'number' ? i.frameWidth : null,
    height: typeof i.frameHeight === 'number' ? i.frameHeight : null,
    framesPerSecond: typeof i.framesPerSecond === 'number' ? i.framesPerSecond : null,
    bytesReceived: reading.bytesReceived,
    framesDecoded: reading.framesDecoded,
    framesDropped: n('framesDropped'),
    packetsReceived: reading.packetsReceived,
    packetsLost: reading.packetsLost,
    jitterBufferDelay: reading.jitterBufferDelay,
    jitterBufferEmittedCount: reading.jitterBufferEmittedCount,
    totalProcessingDelay: reading.totalProcessingDelay,
    totalDecodeTime: reading.totalDecodeTime,
    pliCount: reading.pliCount,
    nackCount: reading.nackCount,
    freezeCount: reading.freezeCount,
  };
  const path: InboundPath = {
    decoder: typeof i.decoderImplementation === 'string' ? i.decoderImplementation : null,
    hardware: typeof i.powerEfficientDecoder === 'boolean' ? i.powerEfficientDecoder : null,
    proto,
    fmtpLine: typeof codecRec?.sdpFmtpLine === 'string' ? codecRec.sdpFmtpLine : null,
  };
  return { reading, stats, path };
}

/** Sets a receiver's jitter-buffer target (ms) and playout-delay hint (s), where supported. */
export function setJitterTarget(consumer: Consumer, ms: number): void {
  const r = consumer.rtpReceiver as (RTCRtpReceiver & { jitterBufferTarget?: number | null; playoutDelayHint?: number }) | undefined;
  if (!r) return;
  try {
    r.jitterBufferTarget = ms;
  } catch {
    /* unsupported */
  }
  try {
    r.playoutDelayHint = ms / 1000;
  } catch {
    /* unsupported */
  }
}

/** Resumes a consumer on the node: three tries, waiting 300 ms, then 600 ms. */
export async function resumeWithRetries(link: RoomLink, consumerId: string): Promise<void> {
  for (let i = 0; ; i++) {
    try {
      await link.resumeConsumer(consumerId);
      return;
    } catch (err) {
      const wait = RESUME_RETRY_MS[i];
      if (wait === undefined) throw err;
      await new Promise((r) => setTimeout(r, wait));
    }
  }
}

export class ScreenReceiver {
  private readonly o: ScreenReceiverOptions;
  private readonly producers = new Map<string, Producers>();
  private readonly watches = new Map<string, Watch>();
  private readonly attempts = new Map<string, number>();
  private readonly pendingTiles = new Map<string, Set<number>>();
  private epochCounter = 0;
  private poll: ReturnType<typeof setInterval> | null = null;
  /** The last polls of each watch, sent when a watch degrades, cannot recover, never starts or fails. */
  private readonly trail = new StatsTrail('viewer');
  private appHidden = false;
  private disposed = false;

  constructor(o: ScreenReceiverOptions) {
    this.o = o;
  }

  // -------------------------------------------------------------------------
  // The producer directory

  registerVideoProducer(sharer: string, producerId: string, shareEpoch: number | null): void {
    const p = this.producers.get(sharer) ?? { video: null, shareEpoch: null, audio: null };
    p.video = producerId;
    p.shareEpoch = shareEpoch;
    this.producers.set(sharer, p);
  }

  registerAudioProducer(sharer: string, producerId: string): void {
    const p = this.producers.get(sharer) ?? { video: null, shareEpoch: null, audio: null };
    p.audio = producerId;
    this.producers.set(sharer, p);
    const w = this.watches.get(sharer);
    if (w && w.video && !w.audio) void this.openAudio(w).catch((err) => log.warn('watchScreenShare.audio failed:', err));
  }

  shareEpochOf(sharer: string): number | null {
    return this.producers.get(sharer)?.shareEpoch ?? null;
  }
  hasVideoProducer(sharer: string): boolean {
    return !!this.producers.get(sharer)?.video;
  }
  isVideoProducer(producerId: string): boolean {
    return [...this.producers.values()].some((p) => p.video === producerId);
  }
  isWatching(sharer: string): boolean {
    return this.watches.has(sharer);
  }
  watchedSharers(): string[] {
    return [...this.watches.keys()];
  }

  /** A producer closed; answers whether a watch was cleaned up for it. */
  noteProducerClosed(producerId: string): boolean {
    for (const [sharer, p] of this.producers) {
      if (p.audio === producerId) {
        p.audio = null;
        const w = this.watches.get(sharer);
        if (w?.audio) {
          this.dropAudio(w);
          this.o.watchAudioChanged(sharer, false);
        }
      }
      if (p.video === producerId) {
        p.video = null;
        p.shareEpoch = null;
        if (this.watches.has(sharer)) {
          this.cleanup(sharer, 'producer-closed');
          return true;
        }
      }
    }
    return false;
  }

  removeProducersFor(sharer: string): void {
    if (this.watches.has(sharer)) this.cleanup(sharer, 'peer-left');
    this.producers.delete(sharer);
  }

  // -------------------------------------------------------------------------
  // Watching

  /** Opens a sharer's share. Throws what the node answered (a 409 means the share restarts on another codec). */
  async watch(sharer: string): Promise<void> {
    const p = this.producers.get(sharer);
    const transport = this.o.transport();
    const device = this.o.device();
    const link = this.o.link();
    if (!p?.video || !transport || !device || !link) throw new Error('nothing to watch');
    if (this.watches.has(sharer)) return;
    this.o.mixer.removeScreenAudio?.(sharer);
    const attempt = (this.attempts.get(`${sharer}:${p.shareEpoch}`) ?? 0) + 1;
    this.attempts.set(`${sharer}:${p.shareEpoch}`, attempt);
    const w: Watch = {
      sharer,
      epoch: ++this.epochCounter,
      video: null,
      audio: null,
      stream: new MediaStream(),
      opening: true,
      tiles: this.pendingTiles.get(sharer) ?? new Set(),
      noTileTimer: null,
      pausedFor: null,
      state: null,
      lastPollAt: 0,
      resumedSincePoll: false,
      fallback: new DecoderFallback(),
      stuckReported: null,
      probe: null,
      keyFrameWaiter: null,
      startedAt: performance.now(),
      firstFrameAt: null,
      pausedMs: 0,
      pausedAt: null,
      framesDecoded: 0,
      freezes: 0,
      consumerIds: [],
      codec: null,
      noStartSent: false,
      heartbeatAt: performance.now(),
      tally: new WatchTally(),
      path: { decoder: null, hardware: null, proto: null, fmtpLine: null },
      lane: 'simple',
    };
    this.pendingTiles.delete(sharer);
    this.watches.set(sharer, w);
    try {
      await this.openVideo(w);
      if (this.watches.get(sharer) !== w) return;
      let hasAudio = false;
      if (p.audio) {
        try {
          await this.openAudio(w);
          hasAudio = !!w.audio;
        } catch (err) {
          log.warn('watchScreenShare.audio failed:', err);
        }
      }
      if (this.watches.get(sharer) !== w) return;
      w.opening = false;
      this.o.watchStarted(sharer, hasAudio);
    } catch (err) {
      if (this.watches.get(sharer) === w) this.cleanup(sharer, err instanceof RoomLinkError && err.status === 409 ? 'codec-switch' : 'open-failed', true);
      throw err;
    }
  }

  private async openVideo(w: Watch): Promise<void> {
    const link = this.o.link();
    const transport = this.o.transport();
    const device = this.o.device();
    const producerId = this.producers.get(w.sharer)?.video;
    if (!link || !transport || !device || !producerId) throw new Error('the share is gone');
    const a = await link.consume(transport.id, producerId, device.rtpCapabilities, true);
    const stale = () => this.watches.get(w.sharer) !== w || this.disposed;
    if (stale()) {
      link.closeConsumer(a.consumerId);
      return;
    }
    const consumer = await transport.consume({ id: a.consumerId, producerId: a.producerId, kind: a.kind, rtpParameters: a.rtpParameters as never, streamId: `share-${w.sharer}` });
    if (stale()) {
      consumer.close();
      link.closeConsumer(a.consumerId);
      return;
    }
    setJitterTarget(consumer, w.state?.appliedJitter ?? DEFAULT_JITTER_MS);
    w.video = consumer;
    w.consumerIds.push(consumer.id);
    w.lane = laneOf(consumer.rtpParameters.encodings?.[0]?.scalabilityMode);
    for (const t of w.stream.getVideoTracks()) w.stream.removeTrack(t);
    w.stream.addTrack(consumer.track);
    w.state = null;
    this.startPoll();
    await resumeWithRetries(link, consumer.id);
    this.keyFrameWhenConnected(w);
    this.startProbe(w);
    // a rebuilt consumer starts resumed: a paused watch pauses it again below
    if (w.pausedFor) {
      if (w.pausedAt !== null) w.pausedMs += performance.now() - w.pausedAt;
      w.pausedFor = null;
      w.pausedAt = null;
    }
    if (w.tiles.size === 0 && !w.noTileTimer && !w.pausedFor) this.armNoTile(w);
    this.reconcilePause(w);
  }

  private async openAudio(w: Watch): Promise<void> {
    const link = this.o.link();
    const transport = this.o.transport();
    const device = this.o.device();
    const producerId = this.producers.get(w.sharer)?.audio;
    if (!link || !transport || !device || !producerId || w.audio) return;
    const a = await link.consume(transport.id, producerId, device.rtpCapabilities, true);
    if (this.watches.get(w.sharer) !== w || this.disposed) {
      link.closeConsumer(a.consumerId);
      return;
    }
    const consumer = await transport.consume({ id: a.consumerId, producerId: a.producerId, kind: a.kind, rtpParameters: a.rtpParameters as never, streamId: `share-${w.sharer}` });
    if (this.watches.get(w.sharer) !== w || this.disposed) {
      consumer.close();
      link.closeConsumer(a.consumerId);
      return;
    }
    w.audio = consumer;
    this.o.mixer.addScreenAudio?.(w.sharer, new MediaStream([consumer.track]));
    await resumeWithRetries(link, consumer.id);
    if (!w.opening) this.o.watchAudioChanged(w.sharer, true);
  }

  private dropAudio(w: Watch): void {
    const a = w.audio;
    w.audio = null;
    this.o.mixer.removeScreenAudio?.(w.sharer);
    if (!a) return;
    a.close();
    if (this.o.link()?.isOpen) this.o.link()!.closeConsumer(a.id);
  }

  stopWatching(sharer: string): void {
    if (this.watches.has(sharer)) this.cleanup(sharer, 'user-stop');
  }

  getStream(sharer: string): MediaStream | null {
    return this.watches.get(sharer)?.stream ?? null;
  }

  // -------------------------------------------------------------------------
  // Tiles and visibility

  bindTile(sharer: string): number {
    const token = ++tokenCounter;
    const w = this.watches.get(sharer);
    if (!w) {
      const set = this.pendingTiles.get(sharer) ?? new Set<number>();
      set.add(token);
      this.pendingTiles.set(sharer, set);
      return token;
    }
    w.tiles.add(token);
    if (w.noTileTimer) clearTimeout(w.noTileTimer);
    w.noTileTimer = null;
    this.reconcilePause(w);
    return token;
  }

  unbindTile(sharer: string, token: number): void {
    this.pendingTiles.get(sharer)?.delete(token);
    const w = this.watches.get(sharer);
    if (!w || !w.tiles.delete(token) || w.tiles.size > 0) return;
    this.armNoTile(w);
  }

  /** The grace before an untiled watch pauses. */
  private armNoTile(w: Watch): void {
    if (w.noTileTimer) clearTimeout(w.noTileTimer);
    w.noTileTimer = setTimeout(() => {
      w.noTileTimer = null;
      this.reconcilePause(w);
    }, NO_TILE_GRACE_MS);
  }

  setAppHidden(hidden: boolean): void {
    this.appHidden = hidden;
    for (const w of this.watches.values()) this.reconcilePause(w);
  }

  private pauseCause(w: Watch): 'app-hidden' | 'no-tile' | null {
    if (this.appHidden) return 'app-hidden';
    if (w.tiles.size === 0 && !w.noTileTimer) return 'no-tile';
    return null;
  }

  private reconcilePause(w: Watch): void {
    const consumer = w.video;
    const link = this.o.link();
    if (!consumer || !link || this.watches.get(w.sharer) !== w) return;
    const cause = this.pauseCause(w);
    const shareEpoch = this.shareEpochOf(w.sharer);
    if (cause && !w.pausedFor) {
      w.pausedFor = cause;
      w.pausedAt = performance.now();
      consumer.pause();
      w.audio?.pause();
      link.pauseConsumer(consumer.id).catch((err) => log.warn('pauseConsumer failed:', err));
      if (w.audio) link.pauseConsumer(w.audio.id).catch(() => undefined);
      log.info(`visibility: paused watch of ${w.sharer} (${cause})`);
      track('info', 'stream.watch.vis_pause', undefined, { peerId: w.sharer, cause, shareEpoch }, { dedupe: false });
    } else if (!cause && w.pausedFor) {
      w.pausedFor = null;
      if (w.pausedAt !== null) w.pausedMs += performance.now() - w.pausedAt;
      w.pausedAt = null;
      consumer.resume();
      w.audio?.resume();
      w.resumedSincePoll = true;
      void (async () => {
        try {
          await resumeWithRetries(link, consumer.id);
          if (w.audio) await resumeWithRetries(link, w.audio.id);
          this.askKeyFrame(w, consumer);
        } catch (err) {
          log.warn('visibility resume failed:', err);
        }
      })();
      log.info(`visibility: resumed watch of ${w.sharer}`);
      track('info', 'stream.watch.vis_resume', undefined, { peerId: w.sharer, shareEpoch }, { dedupe: false });
    }
  }

  // -------------------------------------------------------------------------
  // Key frames

  private keyFrameWhenConnected(w: Watch): void {
    const t = this.o.transport();
    const ask = () => {
      if (this.watches.get(w.sharer) === w && w.video) this.askKeyFrame(w, w.video);
    };
    if (!t || t.connectionState === 'connected') return ask();
    const on = (state: string) => {
      if (state !== 'connected') return;
      w.keyFrameWaiter?.();
      ask();
    };
    t.on('connectionstatechange', on);
    w.keyFrameWaiter = () => {
      t.off('connectionstatechange', on);
      w.keyFrameWaiter = null;
    };
  }

  /** Fresh key frames for every watch that is not paused (after a transport or the link recovered). */
  refreshKeyFrames(): void {
    const link = this.o.link();
    if (!link) return;
    for (const w of this.watches.values()) if (w.video && !w.pausedFor) this.askKeyFrame(w, w.video);
  }

  private askKeyFrame(w: Watch, consumer: Consumer): void {
    const link = this.o.link();
    if (!link) return;
    w.tally.keyFrameRequests++;
    link.requestKeyFrame(consumer.id);
  }

  private startProbe(w: Watch): void {
    if (w.probe) clearInterval(w.probe);
    const started = performance.now();
    let askedKeyFrame = false;
    w.probe = setInterval(() => {
      const c = w.video;
      if (!c || this.watches.get(w.sharer) !== w) return this.endProbe(w);
      const elapsed = performance.now() - started;
      void c.getStats().then((report) => {
        const r = readInbound(report);
        if (r && r.reading.framesDecoded > 0) {
          if (w.firstFrameAt === null) w.firstFrameAt = performance.now();
          this.endProbe(w);
        } else if (elapsed >= PROBE_KEYFRAME_MS && !askedKeyFrame) {
          askedKeyFrame = true;
          this.askKeyFrame(w, c);
        }
      }, () => undefined);
      if (elapsed >= PROBE_END_MS) this.endProbe(w);
    }, PROBE_EVERY_MS);
  }

  private endProbe(w: Watch): void {
    if (w.probe) clearInterval(w.probe);
    w.probe = null;
  }

  // -------------------------------------------------------------------------
  // The monitor

  private startPoll(): void {
    if (this.poll) return;
    this.poll = setInterval(() => void this.pollAll(), POLL_MS);
  }

  private stopPollIfIdle(): void {
    if (this.poll && ![...this.watches.values()].some((w) => w.video)) {
      clearInterval(this.poll);
      this.poll = null;
    }
  }

  private async pollAll(): Promise<void> {
    for (const w of [...this.watches.values()]) {
      if (!w.video || w.pausedFor) continue;
      await this.pollOne(w).catch((err) => log.debug('watch poll failed:', err));
    }
  }

  private async pollOne(w: Watch): Promise<void> {
    const consumer = w.video!;
    const r = readInbound(await consumer.getStats());
    if (!r || this.watches.get(w.sharer) !== w || w.video !== consumer) return;
    const now = performance.now();
    w.codec = r.stats.codec;
    w.path = r.path;
    w.framesDecoded = r.reading.framesDecoded;
    w.freezes = r.reading.freezeCount;
    if (!w.state) {
      w.state = newStallState(r.reading, now);
      w.lastPollAt = now;
      return;
    }
    if (w.resumedSincePoll || wentBackwards(w.state, r.reading)) {
      w.resumedSincePoll = false;
      rebase(w.state, r.reading);
      w.lastPollAt = now;
      return;
    }
    const dtMs = now - w.lastPollAt;
    const t = watchTick(w.state, r.reading, now, dtMs);
    w.lastPollAt = now;
    w.tally.note({ tick: t, dtMs, frameHeight: r.reading.frameHeight, rttMs: r.stats.rttMs, flag: w.state.flag, pictured: w.firstFrameAt !== null });
    const link = this.o.link();
    if (t.jitterChanged !== null) setJitterTarget(consumer, t.jitterChanged);
    const figures = watchFigures(r.stats, t.figures, r.path, w.state.jitterTarget, { shareEpoch: this.shareEpochOf(w.sharer), consumerId: consumer.id });
    this.trail.note(w.sharer, figures);
    if (t.flagChange) {
      log.info(`[watch] ${w.sharer} → ${t.flagChange.state}`);
      this.o.watchDiagnostic(w.sharer, t.flagChange.state, t.flagChange.detail);
      const ctx = { peerId: w.sharer, consumerId: consumer.id, shareEpoch: this.shareEpochOf(w.sharer), ...t.flagChange.detail };
      if (t.flagChange.state === 'unrecovered') {
        track('error', 'stream.watch.unrecovered', undefined, ctx, { dedupe: false });
        this.trail.flush(w.sharer, 'unrecovered', { peerId: w.sharer });
      }
      else if (t.flagChange.state === 'saturated') track('warn', 'stream.decode.saturated', undefined, ctx, { dedupe: false });
      else if (t.flagChange.state === 'network' && 'lossPct' in t.flagChange.detail) track('warn', 'stream.watch.loss_storm', undefined, ctx, { dedupe: false });
    }
    if (t.layerSwitch) track('info', 'stream.watch.layer_switch', undefined, { peerId: w.sharer, direction: t.layerSwitch }, { dedupe: false });
    if (t.episodeEnded && t.episodeEnded.durationMs >= 10_000) {
      track('warn', 'stream.watch.degraded', undefined, { peerId: w.sharer, ...t.episodeEnded }, { dedupe: false });
      this.trail.flush(w.sharer, 'degraded', { peerId: w.sharer });
    }
    // the node hears about a watch that cannot recover, once per consumer and decoder kind
    const software = r.path.hardware === false;
    if (w.state.flag === 'unrecovered') {
      const key = `${consumer.id}:${software}`;
      if (w.stuckReported !== key) {
        w.stuckReported = key;
        link?.reportStuckWatch(consumer.id, true, software);
      }
    } else if (w.stuckReported?.startsWith(`${consumer.id}:`)) {
      w.stuckReported = null;
      link?.reportStuckWatch(consumer.id, false, false);
    }
    if (w.fallback.tick(r.path.hardware, t.figures.decoded, t.figures.received)) {
      track('warn', 'stream.watch.decoder_fallback', undefined, { peerId: w.sharer, attempt: w.fallback.rebuilds }, { dedupe: false });
      void this.rebuildVideo(w).catch((err) => log.warn('decoder-fallback consumer rebuild failed:', err));
    }
    if (w.firstFrameAt === null && !w.noStartSent && now - w.startedAt - w.pausedMs >= PROBE_END_MS) {
      w.noStartSent = true;
      track('warn', 'stream.watch.no_start', undefined, { peerId: w.sharer, elapsedMs: Math.round(now - w.startedAt) }, { dedupe: false });
      this.trail.flush(w.sharer, 'no-start', { peerId: w.sharer });
    }
    if (now - w.heartbeatAt >= HEARTBEAT_MS) {
      w.heartbeatAt = now;
      track('info', 'stream.watch.heartbeat', undefined, { peerId: w.sharer, ...figures }, { dedupe: false });
    }
    if (t.requestKeyFrame) this.askKeyFrame(w, consumer);
  }

  private async rebuildVideo(w: Watch): Promise<void> {
    const old = w.video;
    w.video = null;
    if (old) {
      old.close();
      this.o.link()?.closeConsumer(old.id);
    }
    await this.openVideo(w);
  }

  /** The statistics of a watched share, or null without an open consumer. */
  async getWatchStats(sharer: string): Promise<WatchStats | null> {
    const c = this.watches.get(sharer)?.video;
    if (!c) return null;
    const r = readInbound(await c.getStats());
    return r?.stats ?? null;
  }

  // -------------------------------------------------------------------------
  // Clean-up

  /** Ends one watch (or every watch) with a reason. */
  cleanup(sharer: string | null, reason: string, failed = false): void {
    const list = sharer ? [this.watches.get(sharer)].filter((w): w is Watch => !!w) : [...this.watches.values()];
    const link = this.o.link();
    for (const w of list) {
      this.watches.delete(w.sharer);
      if (w.video) {
        w.video.close();
        if (link?.isOpen) link.closeConsumer(w.video.id);
      }
      this.dropAudio(w);
      w.keyFrameWaiter?.();
      this.endProbe(w);
      if (w.noTileTimer) clearTimeout(w.noTileTimer);
      this.summarise(w, reason, failed);
      if (failed) this.trail.flush(w.sharer, 'failed', { peerId: w.sharer });
      this.trail.drop(w.sharer);
      for (const t of w.stream.getTracks()) w.stream.removeTrack(t);
      // tiles still showing the sharer count for the next watch
      if (w.tiles.size && !this.disposed) this.pendingTiles.set(w.sharer, new Set([...(this.pendingTiles.get(w.sharer) ?? []), ...w.tiles]));
    }
    this.stopPollIfIdle();
    if (list.length) this.o.watchedPeerRemoved(sharer);
  }

  private summarise(w: Watch, reason: string, failed: boolean): void {
    const now = performance.now();
    const pausedMs = w.pausedMs + (w.pausedAt !== null ? now - w.pausedAt : 0);
    const visibleMs = Math.max(0, now - w.startedAt - pausedMs);
    const open = w.state?.episode;
    if (open) {
      w.state!.episode = null;
      const ended = { cause: open.cause, durationMs: Math.round(now - open.startedAt), endedBy: 'watch-end' };
      if (ended.durationMs >= 10_000) track('warn', 'stream.watch.degraded', undefined, { peerId: w.sharer, ...ended }, { dedupe: false });
      else w.tally.shortDegrades[ended.cause] = (w.tally.shortDegrades[ended.cause] ?? 0) + 1;
    }
    if (visibleMs < 1_000 && !failed) return;
    const picture = w.firstFrameAt !== null;
    const outcome = picture
      ? 'picture'
      : ['producer-closed', 'producer-superseded', 'peer-left', 'codec-switch'].includes(reason)
        ? 'sharer-stopped'
        : ['user-stop', 'voice-left'].includes(reason)
          ? 'left-waiting'
          : ['seat-moved', 'session-dispose'].includes(reason)
            ? 'interrupted'
            : 'failed';
    track('info', 'stream.watch.summary', undefined, {
      peerId: w.sharer,
      endReason: reason,
      outcome,
      userAgent: navigator.userAgent.slice(0, 160),
      codec: w.codec,
      decoder: w.path.decoder,
      hardware: w.path.hardware,
      lane: w.lane,
      shareEpoch: this.shareEpochOf(w.sharer),
      visPausedMs: Math.round(pausedMs),
      shortDegrades: { ...w.tally.shortDegrades },
      // lurked shares keep consumers of their own and send no summary: every watch here is the call's
      lurk: false,
      summary: {
        visibleMs: Math.round(visibleMs),
        ...(picture ? { ttffMs: Math.round(w.firstFrameAt! - w.startedAt) } : { ttffPaused: w.pausedMs > 0 }),
        framesDecoded: w.framesDecoded,
        freezes: w.freezes,
        ...w.tally.figures(),
        consumerIds: w.consumerIds,
        attempt: this.attempts.get(`${w.sharer}:${this.shareEpochOf(w.sharer)}`) ?? 1,
        proto: w.path.proto,
      },
    }, { dedupe: false });
    void flushTelemetryNow().catch(() => undefined);
    if (visibleMs < 2_000) return;
    this.o.watchEnded?.({
      visibleMs: Math.round(visibleMs),
      firstFrame: picture,
      freezeMs: Math.round(w.tally.freezeMs),
      undecodedMs: Math.round(w.tally.undecodedMs),
      networkEpisodes: w.tally.networkEpisodes,
      stalls: w.tally.stalls,
      heightChanges: w.tally.heightChanges,
    });
  }

  /** A new seat: every watch ends and the directory empties. */
  resetForSeat(): void {
    this.cleanup(null, 'seat-moved');
    this.producers.clear();
  }

  dispose(reason = 'session-dispose'): void {
    this.disposed = true;
    this.cleanup(null, reason);
    this.producers.clear();
    this.pendingTiles.clear();
    if (this.poll) clearInterval(this.poll);
    this.poll = null;
  }
}
