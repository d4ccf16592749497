// The own screen share of one voice session. On the desktop the native
// capture pipeline captures, encodes and sends: this page negotiates two
// plain SRTP transports (video, system audio) with the node, makes the keys,
// declares the producers and hands addresses, SSRCs and keys to the native
// side. Every failed start rolls back everything it created.
import { createLogger } from '../../log/logger';
import { canCaptureScreen } from '../../platform/capabilities';
import { invoke as shellInvoke, listen as shellListen } from '../../desktop/bridge';
import { useSettingsStore } from '../../stores/settingsStore';
import { flushTelemetryNow, track } from '../../telemetry/telemetry';
import { EncodeMonitor, FIRST_STATS_WAIT_MS, FLOW_CHECK_MS, HW_BACKENDS, NO_OUTPUT_MS, NO_OUTPUT_REASON, STATS_FAST_POLL_MS, startedFields } from './encodeMonitor';
import { NativePreviewDecoder } from './nativePreview';
import type { DecodableVideo, RoomLink } from '../room/roomLink';
import { ShareSummary, StatsTrail, sendSummary } from './shareSummary';
import type { VoiceFields } from '../voiceStore';
import { WatcherMerge } from './watcherMerge';

const log = createLogger('NativeCapture');
const voiceLog = createLogger('Voice');

export const WATCHER_REFRESH_MS = 15_000;
export const ROOM_FALLBACK_NOOP_COOLDOWN_MS = 10_000;

type Json = Record<string, unknown>;

/** The native side as the sender uses it (the shell bridge; tests give their own). */
export interface NativeShell {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

const shell: NativeShell = { invoke: (cmd, args) => shellInvoke(cmd, args), listen: shellListen };

export interface ScreenSenderOptions {
  link: () => RoomLink | null;
  report: (patch: Partial<VoiceFields>) => void;
  /** The start phase shown while a share starts. */
  phase: (phase: 'connecting' | 'encoder') => void;
  isDisposed: () => boolean;
  native?: NativeShell;
  canCapture?: boolean;
}

interface PlainTransportAnswer {
  id: string;
  ip: string;
  port: number;
  srtpParameters?: Json;
}

export interface SharePlan {
  shareEpoch: number;
  codec: 'av1' | 'h264';
  h264Baseline: boolean;
  svcActive: boolean;
  simulcastActive: boolean;
  transport: PlainTransportAnswer;
  audioTransport: PlainTransportAnswer;
  srtpSendKey: string;
  srtpRecvKey: string;
  audioSrtpKey: string;
}

export interface RtpParameterSet {
  ssrc: number;
  rtxSsrc: number;
  audioSsrc: number;
  ssrcLo: number | null;
  ssrcMid: number | null;
  rtxSsrcLo: number | null;
  rtxSsrcMid: number | null;
  bitrateBps: number;
  maxWidth: number;
  maxHeight: number;
  video: Json;
  audio: Json;
}

export interface SelfStats {
  timestampMs: number;
  source: 'native';
  codec: unknown;
  backend: unknown;
  width: number | null;
  height: number | null;
  bytesSent: unknown;
  framesEncoded: unknown;
  encodeTimeS: number;
  pli: unknown;
  nack: unknown;
  targetBitrateBps: number | null;
  qualityLimitationReason: null;
  lossPct: unknown;
  rttMs: null;
}

// ---------------------------------------------------------------------------
// Pure pieces

/** 30 random bytes (16-byte master key, 14-byte salt) as padded base64. */
export function newSrtpKey(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(30));
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

function randomSsrc(): number {
  return crypto.getRandomValues(new Uint32Array(1))[0]! % 4_294_967_295;
}

/** The level part of an H.264 profile-level-id for a frame size. */
export function h264Level(width: number, height: number): string {
  const mb = Math.ceil(width / 16) * Math.ceil(height / 16);
  if (mb <= 3_600) return '1f';
  if (mb <= 8_192) return '28';
  if (mb <= 22_080) return '32';
  return '33';
}

/** The profile name of a profile-level-id text, or null. */
export function h264ProfileName(profileLevelId: string): string | null {
  if (!/^[0-9a-fA-F]{6}$/.test(profileLevelId)) return null;
  const idc = parseInt(profileLevelId.slice(0, 2), 16);
  const iop = parseInt(profileLevelId.slice(2, 4), 16);
  const cb = (iop & 0x40) !== 0;
  switch (idc) {
    case 66:
      return cb ? 'constrained-baseline' : 'baseline';
    case 77:
      return cb ? 'constrained-baseline' : 'main';
    case 88:
      return cb ? 'constrained-baseline' : 'extended';
    case 100:
      return (iop & 0x0c) === 0x0c ? 'constrained-high' : 'high';
    case 110:
      return 'high-10';
    case 122:
      return 'high-4:2:2';
    case 244:
      return 'high-4:4:4';
    default:
      return null;
  }
}

/** Whether the room's watchers can all decode a MIME type (no information: yes). */
export function roomDecodes(room: DecodableVideo | null, mime: string): boolean {
  if (!room) return true;
  const has = room.decodableByAll.some((m) => m.toLowerCase() === mime.toLowerCase());
  if (mime.toLowerCase() === 'video/av1') {
    if (room.viewers === 0 && room.unknownViewers === 0) return true;
    return room.unknownViewers === 0 && has;
  }
  return room.viewers === 0 || has;
}

export interface CodecChoice {
  codec: 'av1' | 'h264';
  h264Baseline: boolean;
  gates: Json[];
}

/** The codec against what the room's watchers decode (the gates say why it moved). */
export function chooseCodec(preferred: string, forced: string | null, room: DecodableVideo | null): CodecChoice {
  const gates: Json[] = [];
  let av1 = (forced ?? preferred) === 'av1';
  if (av1 && room && !roomDecodes(room, 'video/av1')) {
    av1 = false;
    gates.push({ reason: 'decode' });
  }
  if (av1 && room?.hwDecodableByAll && room.hwDecodableByAll.length > 0 && !room.hwDecodableByAll.some((m) => m.toLowerCase() === 'video/av1')) {
    av1 = false;
    gates.push({ reason: 'hw-decode', roomHwCodecs: room.hwDecodableByAll });
  }
  let h264Baseline = false;
  if (!av1 && room) {
    const profiles = room.h264ProfilesByAll;
    const contains = (p: string) => !profiles || profiles.includes(p);
    const pick = ['high', 'constrained-baseline'].find(contains);
    if (pick !== 'high') {
      h264Baseline = true;
      gates.push({ reason: 'h264-profile', unserviceable: pick === undefined, roomProfiles: profiles ?? null });
    }
  }
  return { codec: av1 ? 'av1' : 'h264', h264Baseline, gates };
}

/** The producers' RTP parameters and the native start's numbers for a plan. */
export function buildRtpParameters(plan: Pick<SharePlan, 'codec' | 'h264Baseline' | 'svcActive' | 'simulcastActive'>, screenBitrateMbps: number): RtpParameterSet {
  const sim = plan.simulcastActive;
  const ssrc = randomSsrc();
  const rtxSsrc = randomSsrc();
  const ssrcLo = sim ? randomSsrc() : null;
  const ssrcMid = sim ? randomSsrc() : null;
  const rtxSsrcLo = sim ? randomSsrc() : null;
  const rtxSsrcMid = sim ? randomSsrc() : null;
  const bitrateBps = screenBitrateMbps * 1_000_000;
  const big = plan.codec === 'av1' && screenBitrateMbps >= 8;
  const maxWidth = big ? 2560 : 1920;
  const maxHeight = big ? 1440 : 1080;
  const codec =
    plan.codec === 'h264'
      ? {
          mimeType: 'video/H264',
          parameters: {
            'packetization-mode': 1,
            'profile-level-id': `${plan.h264Baseline ? '42e0' : '6400'}${h264Level(maxWidth, maxHeight)}`,
            'level-asymmetry-allowed': 1,
          },
        }
      : { mimeType: 'video/AV1', parameters: {} };
  const headerExtensions: Json[] = [{ uri: 'http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01', id: 3 }];
  if (plan.svcActive) headerExtensions.push({ uri: 'https://aomediacodec.github.io/av1-rtp-spec/#dependency-descriptor-rtp-header-extension', id: 4 });
  const encodings = sim
    ? [
        { ssrc: ssrcLo, scaleResolutionDownBy: Math.max(1, maxHeight / 540), maxBitrate: 800_000, rtx: { ssrc: rtxSsrcLo } },
        { ssrc: ssrcMid, scaleResolutionDownBy: Math.max(1, maxHeight / 720), maxBitrate: 2_500_000, rtx: { ssrc: rtxSsrcMid } },
        { ssrc, maxBitrate: bitrateBps, rtx: { ssrc: rtxSsrc } },
      ]
    : plan.svcActive
      ? [{ ssrc, scalabilityMode: 'L1T3', rtx: { ssrc: rtxSsrc } }]
      : [{ ssrc, rtx: { ssrc: rtxSsrc } }];
  const video = {
    codecs: [
      {
        ...codec,
        payloadType: 96,
        clockRate: 90_000,
        rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }, { type: 'transport-cc' }],
      },
      { mimeType: 'video/rtx', payloadType: 97, clockRate: 90_000, parameters: { apt: 96 }, rtcpFeedback: [] },
    ],
    headerExtensions,
    encodings,
    rtcp: { cname: 'native-share', reducedSize: true },
  };
  const audioSsrc = randomSsrc();
  const audio = {
    codecs: [{ mimeType: 'audio/opus', payloadType: 100, clockRate: 48_000, channels: 2, parameters: { minptime: 10, useinbandfec: 1 }, rtcpFeedback: [] }],
    headerExtensions: [],
    encodings: [{ ssrc: audioSsrc }],
    rtcp: { cname: 'native-share', reducedSize: true },
  };
  return { ssrc, rtxSsrc, audioSsrc, ssrcLo, ssrcMid, rtxSsrcLo, rtxSsrcMid, bitrateBps, maxWidth, maxHeight, video, audio };
}

/** The same set with one encoding (the node refused simulcast). */
export function stripSimulcast(p: RtpParameterSet): RtpParameterSet {
  return { ...p, ssrcLo: null, ssrcMid: null, rtxSsrcLo: null, rtxSsrcMid: null, video: { ...p.video, encodings: [{ ssrc: p.ssrc, rtx: { ssrc: p.rtxSsrc } }] } };
}

/** The class of a native stop reason. */
export function classifyStopReason(reason: string): 'encoder-error' | 'source-lost' | 'capture-error' {
  if (/encoder/i.test(reason)) return 'encoder-error';
  if (reason.includes('; rebind:')) return 'source-lost';
  return 'capture-error';
}

/** An error text trimmed and cut to 200 characters; undefined when empty. */
export function stopDetail(text: string | null | undefined): string | undefined {
  const t = (text ?? '').trim().slice(0, 200);
  return t === '' ? undefined : t;
}

function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

function keyOf(t: PlainTransportAnswer): string | null {
  const k = t.srtpParameters?.keyBase64;
  return typeof k === 'string' && k !== '' ? k : null;
}


/** The codec's name in move events: "av1", "h264-baseline" or "h264-high". */
export function codecName(codec: 'av1' | 'h264', h264Baseline: boolean): string {
  return codec === 'av1' ? 'av1' : h264Baseline ? 'h264-baseline' : 'h264-high';
}

/** What an "up" move gains: AV1 8; H.264 6, plus 1 for the high profile. */
export function codecRank(codec: 'av1' | 'h264', h264Baseline: boolean): number {
  return codec === 'av1' ? 8 : h264Baseline ? 6 : 7;
}

export type CodecMove = 'down' | 'up';

/** The one-deep queue of room codec moves: "down" wins over a queued "up". */
export function queueMove(queued: CodecMove | null, next: CodecMove): CodecMove | null {
  return queued === 'down' ? 'down' : next;
}

/** A running share taken out of one seat or session to go on in the next. */
export type ShareHandoff = { kind: 'native'; targetId: string; fps: number } | { kind: 'browser'; stream: MediaStream };

interface RetryToken {
  cancelled: boolean;
}

export interface StopOptions {
  detail?: string;
  waitForRelease?: boolean;
  keepRetry?: boolean;
  restarting?: boolean;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// ---------------------------------------------------------------------------
// The sender

let detectedCodec: string | null = null;

export class ScreenSender {
  private readonly o: ScreenSenderOptions;
  private readonly native: NativeShell;
  private readonly canCapture: boolean;

  nativePlainTransportId: string | null = null;
  nativeAudioPlainTransportId: string | null = null;
  nativeCaptureCodec: 'av1' | 'h264' | null = null;
  nativeH264Baseline = false;
  nativeTargetId: string | null = null;
  nativeFps = 60;
  streamCapBps = 0;
  shareEpoch: number | null = null;
  av1FallbackTried = false;
  codecMoveInFlight = false;
  queuedCodecMove: CodecMove | null = null;
  queuedUndecodable = false;
  roomFallbackNoopUntil = 0;
  private pendingCodecRetry: RetryToken | null = null;
  private shareStartedAtMs: number | null = null;
  private carriedPrevEpoch: number | null = null;
  private summary: ShareSummary | null = null;
  readonly sharerTrail = new StatsTrail('sharer');
  readonly encoderTrail = new StatsTrail('encoder');
  readonly watchers = new WatcherMerge();
  readonly encodeMonitor: EncodeMonitor;
  private unlisteners: Array<() => void> = [];
  private watcherTimer: ReturnType<typeof setInterval> | null = null;
  private starting = false;
  private disposed = false;
  private startMeta: { requestedCodec: string; svc: boolean; simulcast: boolean } = { requestedCodec: 'unresolved', svc: false, simulcast: false };
  readonly preview: NativePreviewDecoder;

  constructor(o: ScreenSenderOptions) {
    this.o = o;
    this.native = o.native ?? shell;
    this.canCapture = o.canCapture ?? canCaptureScreen;
    this.preview = new NativePreviewDecoder(
      (active) => this.o.report({ nativePreviewActive: active }),
      () => this.disposed || this.o.isDisposed(),
      (cmd, args) => this.native.invoke(cmd, args),
    );
    this.encodeMonitor = new EncodeMonitor({
      active: () => !this.isDisposed && this.nativePlainTransportId !== null,
      stats: async () => (await this.native.invoke('get_native_capture_stats')) as Json | null,
      windowStats: () => this.native.invoke('take_encode_window_stats').then((v) => (v && typeof v === 'object' ? (v as Json) : null), () => null),
      audioError: () => this.native.invoke('get_native_audio_error').then((v) => (typeof v === 'string' ? v : null), () => null),
      epoch: () => this.shareEpoch,
      watchersFrom: () => this.watchers.watcherSource,
      summary: () => this.summary,
      trail: () => this.encoderTrail,
    });
  }

  private get isDisposed(): boolean {
    return this.disposed || this.o.isDisposed();
  }

  /** Starts the own preview of the running native share. */
  async enablePreview(): Promise<void> {
    log.info('enableNativePreview called', {
      disposed: this.isDisposed,
      alreadyActive: this.preview.isActive,
      hasTransport: this.nativePlainTransportId !== null,
      codec: this.nativeCaptureCodec,
      hasVideoDecoder: typeof VideoDecoder !== 'undefined',
      hasTrackGenerator: typeof (globalThis as { MediaStreamTrackGenerator?: unknown }).MediaStreamTrackGenerator !== 'undefined',
    });
    if (this.isDisposed) return;
    if (!this.isNativeSharing || !this.nativeCaptureCodec) {
      log.warn('not active — native capture isn\'t running');
      return;
    }
    await this.preview.enable(this.nativeCaptureCodec);
  }

  async disablePreview(): Promise<void> {
    await this.preview.disable();
  }

  get isNativeSharing(): boolean {
    return this.nativePlainTransportId !== null && !this.starting;
  }
  get isStarting(): boolean {
    return this.starting;
  }
  /** The running run's summary (open until the run ends). */
  get currentSummary(): ShareSummary | null {
    return this.summary;
  }

  // -------------------------------------------------------------------------
  // Start

  /** Starts a native share; a failure has rolled everything back when it reaches the caller. */
  async startNative(targetId: string, fps = 60, forcedCodec: 'av1' | 'h264' | null = null, room?: DecodableVideo | null): Promise<void> {
    if (this.starting) throw new Error('a share is already starting');
    this.starting = true;
    try {
      this.closeForRestart();
      const prevEpoch = this.carriedPrevEpoch;
      this.carriedPrevEpoch = null;
      const epoch = Date.now();
      this.shareEpoch = epoch;
      this.summary = new ShareSummary(epoch, 'native', prevEpoch, performance.now());
      this.summary.describe({ requestedFps: fps });
      this.encoderTrail.note(String(epoch), { phase: 'start', shareEpoch: epoch, prevEpoch, requestedFps: fps, target: targetId.split(':')[0] });
      const plan = await this.negotiate(epoch, forcedCodec, room);
      this.summary?.describe({ requestedCodec: plan.codec, svc: plan.svcActive });
      if (this.shareEpoch === epoch) {
        this.encoderTrail.note(String(epoch), { phase: 'plan', shareEpoch: epoch, codec: plan.codec, h264Baseline: plan.h264Baseline, svc: plan.svcActive, simulcast: plan.simulcastActive, srtp: plan.srtpSendKey !== null });
      }
      const params = await this.declare(plan, buildRtpParameters(plan, useSettingsStore.getState().screenBitrate));
      const simulcast = params.ssrcLo !== null || params.ssrcMid !== null;
      this.summary?.describe({ simulcast, targetKbps: Math.round(params.bitrateBps / 1000) });
      this.startMeta = { requestedCodec: plan.codec, svc: plan.svcActive, simulcast };
      await this.ignite(plan, params, targetId, fps);
      this.o.report({ isScreenSharing: true, isNativeCapture: true, screenShareHasAudio: true });
      this.streamCapBps = params.bitrateBps;
      this.nativeTargetId = targetId;
      this.nativeFps = fps;
      this.shareStartedAtMs = performance.now();
      this.resetWatchers();
      this.watcherTimer = setInterval(() => void this.pushWatcherCount(), WATCHER_REFRESH_MS);
      this.starting = false;
      await this.arm(epoch);
    } finally {
      this.starting = false;
    }
  }

  private link(): RoomLink {
    const l = this.o.link();
    if (!l || !l.isOpen) throw new Error('no link to the voice node');
    return l;
  }

  /** What the room's watchers decode (null when the node cannot say). */
  private async roomDecode(): Promise<DecodableVideo | null> {
    const l = this.o.link();
    if (!l || !l.isOpen) return null;
    return l.getDecodableVideo().catch(() => null);
  }

  private detect(): Promise<string> {
    return detectedCodec !== null ? Promise.resolve(detectedCodec) : this.native.invoke('detect_hw_video_codec', { share: true }).then((c) => String(c));
  }

  private async negotiate(epoch: number, forced: 'av1' | 'h264' | null, given: DecodableVideo | null | undefined): Promise<SharePlan> {
    this.o.phase('connecting');
    let link: RoomLink;
    try {
      link = this.link();
    } catch (err) {
      return this.rollback(err, 'unresolved');
    }
    const settled = await Promise.allSettled([
      this.detect(),
      given !== undefined ? Promise.resolve(given) : link.getDecodableVideo().catch(() => null),
      link.createPlainTransport(true).then((t) => {
        this.nativePlainTransportId = t.id;
        return t;
      }),
      link.createPlainTransport(true).then((t) => {
        this.nativeAudioPlainTransportId = t.id;
        return t;
      }),
    ]);
    const failed = settled.find((r) => r.status === 'rejected');
    if (failed) return this.rollback((failed as PromiseRejectedResult).reason, 'unresolved');
    const [codecR, roomR, videoR, audioR] = settled as [PromiseFulfilledResult<string>, PromiseFulfilledResult<DecodableVideo | null>, PromiseFulfilledResult<PlainTransportAnswer>, PromiseFulfilledResult<PlainTransportAnswer>];
    detectedCodec = codecR.value;
    const room = roomR.value;
    const choice = chooseCodec(detectedCodec, forced, room);
    for (const g of choice.gates) {
      const who = room ? { viewers: room.viewers, unknownViewers: room.unknownViewers } : {};
      if (g.reason === 'h264-profile') {
        track(g.unserviceable ? 'warn' : 'info', 'stream.codec.room_gated', undefined, {
          mode: 'native', from: 'h264-high', to: g.unserviceable ? 'h264-baseline-unserviceable' : 'h264-baseline', ...g, ...who, shareEpoch: epoch,
        });
      } else {
        track('info', 'stream.codec.room_gated', undefined, { mode: 'native', from: 'av1', to: 'h264', ...g, ...who, shareEpoch: epoch });
      }
    }
    this.nativeH264Baseline = choice.h264Baseline;
    const [svc, simulcast] = await Promise.all([
      choice.codec === 'av1' ? this.native.invoke('encoder_temporal_svc_enabled').then((v) => v === true, () => false) : Promise.resolve(false),
      choice.codec === 'h264' ? this.native.invoke('encoder_simulcast_enabled').then((v) => v === true, () => false) : Promise.resolve(false),
    ]);
    this.nativeCaptureCodec = choice.codec;

    // A share never goes out unencrypted: both transports must carry the node's key.
    const video = videoR.value;
    const audio = audioR.value;
    const recvKey = keyOf(video);
    if (!recvKey) return this.rollback(new Error('the voice node returned no SRTP key for the share video — refusing to send it unencrypted'), choice.codec);
    if (!keyOf(audio)) return this.rollback(new Error('the voice node returned no SRTP key for the share audio — refusing to send it unencrypted'), choice.codec);
    const plan: SharePlan = {
      shareEpoch: epoch,
      codec: choice.codec,
      h264Baseline: choice.h264Baseline,
      svcActive: svc,
      simulcastActive: simulcast,
      transport: video,
      audioTransport: audio,
      srtpSendKey: newSrtpKey(),
      srtpRecvKey: recvKey,
      audioSrtpKey: newSrtpKey(),
    };
    try {
      await Promise.all([link.connectPlainTransport(video.id, plan.srtpSendKey), link.connectPlainTransport(audio.id, plan.audioSrtpKey)]);
    } catch (err) {
      return this.rollback(err, choice.codec);
    }
    return plan;
  }

  private async declare(plan: SharePlan, params: RtpParameterSet): Promise<RtpParameterSet> {
    try {
      const link = this.link();
      const video = async (p: RtpParameterSet): Promise<RtpParameterSet> => {
        try {
          await link.produce(plan.transport.id, 'video', p.video, { type: 'screen', shareEpoch: plan.shareEpoch });
          return p;
        } catch (err) {
          if (p.ssrcLo === null && p.ssrcMid === null) throw err;
          log.warn('simulcast Produce rejected — falling back to single encoding:', err);
          track('warn', 'stream.simulcast.rejected', errorText(err), { codec: plan.codec, shareEpoch: plan.shareEpoch }, { dedupe: false });
          const single = stripSimulcast(p);
          await link.produce(plan.transport.id, 'video', single.video, { type: 'screen', shareEpoch: plan.shareEpoch });
          return single;
        }
      };
      const [out] = await Promise.all([video(params), link.produce(plan.audioTransport.id, 'audio', params.audio, { type: 'screenAudio' })]);
      return out;
    } catch (err) {
      return this.rollback(err, plan.codec);
    }
  }

  private async ignite(plan: SharePlan, p: RtpParameterSet, targetId: string, fps: number): Promise<void> {
    this.o.phase('encoder');
    const args: Record<string, unknown> = {
      targetId,
      ip: plan.transport.ip,
      port: plan.transport.port,
      ssrc: p.ssrc,
      payloadType: 96,
      bitrateBps: p.bitrateBps,
      codec: plan.codec,
      h264Baseline: plan.h264Baseline,
      maxWidth: p.maxWidth,
      maxHeight: p.maxHeight,
      fps,
      svc: plan.svcActive,
      rtxSsrc: p.rtxSsrc,
      rtxPt: 97,
      srtpSendKey: plan.srtpSendKey,
      srtpRecvKey: plan.srtpRecvKey,
    };
    for (const [k, v] of [['ssrcLo', p.ssrcLo], ['ssrcMid', p.ssrcMid], ['rtxSsrcLo', p.rtxSsrcLo], ['rtxSsrcMid', p.rtxSsrcMid]] as const) {
      if (v !== null) args[k] = v;
    }
    try {
      await this.native.invoke('start_native_capture', args);
      await this.native.invoke('start_native_audio', {
        targetId,
        ip: plan.audioTransport.ip,
        port: plan.audioTransport.port,
        ssrc: p.audioSsrc,
        payloadType: 100,
        srtpKey: plan.audioSrtpKey,
      });
    } catch (err) {
      await this.rollback(err, plan.codec);
    }
  }

  private async rollback(err: unknown, codec: string): Promise<never> {
    log.error('start failed — rolling back:', err);
    const epoch = this.shareEpoch;
    track('error', 'stream.native.start_failed', errorText(err), { codec, shareEpoch: epoch }, { dedupe: false });
    this.summary?.fail('start-failed');
    if (epoch !== null) this.encoderTrail.flush(String(epoch), 'start-failed');
    try {
      await this.stop('start-failed', { detail: errorText(err) });
    } catch {
      // the start's own error is the one that counts
    }
    throw err instanceof Error ? err : new Error(errorText(err));
  }

  /** The start checks, the encode monitor and the native side's own stop. */
  private async arm(epoch: number): Promise<void> {
    void this.watchStart(epoch).catch(() => undefined);
    if (this.canCapture) this.encodeMonitor.start();
    this.removeListeners();
    try {
      const offs = await Promise.all([
        this.native.listen('native-capture-stopped', (payload) => {
          const r = (payload as { reason?: unknown } | null)?.reason;
          void this.onNativeStopped(typeof r === 'string' && r !== '' ? r : 'unknown');
        }),
        this.native.listen('native-capture-target-switched', (payload) => {
          const t = (payload as { newTargetId?: unknown } | null)?.newTargetId;
          if (typeof t === 'string') this.nativeTargetId = t;
          track('info', 'stream.source.switched', undefined, { native: true, auto: true, shareEpoch: this.shareEpoch });
        }),
        this.native.listen('native-capture-backend-changed', (payload) => {
          const p = (payload ?? {}) as Json;
          track('warn', 'stream.encode.fallback', undefined, { from: p.from, to: p.to, passedOver: p.passedOver, shareEpoch: this.shareEpoch }, { dedupe: false });
        }),
      ]);
      if (this.shareEpoch !== epoch || !this.isNativeSharing) for (const off of offs) off();
      else this.unlisteners.push(...offs);
    } catch (err) {
      log.warn('native capture listeners failed:', err);
    }
  }

  private removeListeners(): void {
    for (const u of this.unlisteners) u();
    this.unlisteners = [];
  }

  private alive(epoch: number): boolean {
    return !this.isDisposed && this.shareEpoch === epoch && this.isNativeSharing;
  }

  private async passedOver(): Promise<string[] | null> {
    const v = await this.native.invoke('get_backends_passed_over').catch(() => null);
    return Array.isArray(v) && v.length > 0 ? v.map(String) : null;
  }

  private stats(): Promise<Json | null> {
    return this.native.invoke('get_native_capture_stats').then((v) => (v && typeof v === 'object' ? (v as Json) : null), () => null);
  }

  /** First statistics within 15 s, frames flowing 5 s later, output within 15 s more. */
  private async watchStart(epoch: number): Promise<void> {
    const t0 = performance.now();
    let first: Json | null;
    let waitedForSource = false;
    for (;;) {
      await sleep(STATS_FAST_POLL_MS);
      if (!this.alive(epoch)) return;
      first = await this.stats();
      if (first) break;
      if (performance.now() - t0 >= FIRST_STATS_WAIT_MS) {
        const waiting = await this.native.invoke('native_capture_waiting_for_source').then((v) => v === true, () => false);
        if (!waiting) break;
        waitedForSource = true;
      }
    }
    if (!this.alive(epoch)) return;
    const passedOver = await this.passedOver();
    const unit = String(epoch);
    if (!first) {
      const error = await this.native.invoke('get_native_capture_error').catch(() => null);
      track('error', 'stream.native.no_stats', typeof error === 'string' ? error : undefined, { ...this.startMeta, waitedMs: Math.round(performance.now() - t0), passedOver, shareEpoch: epoch }, { dedupe: false });
      this.summary?.fail('start-failed');
      this.encoderTrail.flush(unit, 'start-failed');
      return;
    }
    const fields = { ...startedFields(first), passedOver, ...this.startMeta, readyMs: Math.round(performance.now() - t0), ...(waitedForSource ? { waitedForSource: true } : {}) };
    track('info', 'stream.share.started', undefined, { ...fields, shareEpoch: epoch, prevEpoch: this.summary?.prevEpoch ?? null }, { dedupe: false });
    this.encoderTrail.note(unit, { phase: 'first-stats', ...fields, framesEncoded: first.frames_encoded, bytesSent: first.bytes_sent, wgcFrames: first.wgc_frames });
    this.summary?.describe({ codec: first.codec, backend: first.backend, encoder: first.encoder_name, hwEncode: HW_BACKENDS.has(String(first.backend)), width: first.width, height: first.height });

    await sleep(FLOW_CHECK_MS);
    if (!this.alive(epoch)) return;
    const s = await this.stats();
    if (!s) return;
    const n = (v: unknown) => (typeof v === 'number' ? v : 0);
    const flowing = n(s.bytes_sent) > 0 && n(s.frames_encoded) > 0;
    const flow = { wgcFrames: n(s.wgc_frames), framesEncoded: n(s.frames_encoded), bytesSent: n(s.bytes_sent), codec: s.codec, backend: s.backend, encoderName: s.encoder_name };
    track(flowing ? 'info' : 'error', 'stream.native.flow', undefined, { ...flow, keyframes: n(s.keyframes_emitted), shareEpoch: epoch }, { dedupe: false });
    if (flowing) return;
    await sleep(NO_OUTPUT_MS);
    if (!this.alive(epoch)) return;
    const later = await this.stats();
    if (!later || n(later.frames_encoded) > 0) return;
    track('error', 'stream.native.no_output', undefined, {
      wgcFrames: n(later.wgc_frames), framesEncoded: 0, bytesSent: n(later.bytes_sent), codec: later.codec, backend: later.backend, encoderName: later.encoder_name,
      watchers: this.watchers.lastCount, shareEpoch: epoch,
    }, { dedupe: false });
    this.summary?.fail('no-output');
    this.encoderTrail.flush(unit, 'no-output');
    await this.onNativeStopped(NO_OUTPUT_REASON);
  }

  /** The native side stopped on its own: an AV1 encoder failure retries once on H.264. */
  private async onNativeStopped(reason: string): Promise<void> {
    if (this.isDisposed) return;
    this.removeListeners();
    const kind = classifyStopReason(reason);
    if (kind === 'encoder-error' && this.nativeCaptureCodec === 'av1' && !this.av1FallbackTried) {
      this.av1FallbackTried = true;
      track('warn', 'stream.native.codec_fallback', reason, { from: 'av1', to: 'h264', shareEpoch: this.shareEpoch }, { dedupe: false });
      const token: RetryToken = { cancelled: false };
      this.pendingCodecRetry = token;
      const target = this.nativeTargetId;
      const fps = this.nativeFps || 60;
      const epoch = this.shareEpoch;
      await this.stop(kind, { detail: reason, keepRetry: true, restarting: true });
      if (token.cancelled || this.isDisposed) return;
      try {
        if (!target) return this.restartEnded();
        clearDetectedCodec();
        this.carriedPrevEpoch = epoch;
        await this.startNative(target, fps, 'h264');
      } catch (err) {
        log.error('AV1→H264 share retry failed:', err);
        this.restartEnded();
      } finally {
        if (this.pendingCodecRetry === token) this.pendingCodecRetry = null;
      }
      return;
    }
    await this.stop(kind, { detail: reason });
  }

  /** A restart that ended without a new share. */
  private restartEnded(): void {
    if (this.nativePlainTransportId !== null || this.starting) return;
    this.o.report({ isScreenSharing: false, isNativeCapture: false });
  }

  /** Switches the running share's source. */
  async switchNativeTarget(targetId: string): Promise<void> {
    if (!this.isNativeSharing) throw new Error('No native capture running');
    await this.native.invoke('switch_capture_target', { targetId });
    this.nativeTargetId = targetId;
    track('info', 'stream.source.switched', undefined, { native: true, shareEpoch: this.shareEpoch });
  }

  // -------------------------------------------------------------------------
  // Stop

  private closeSummary(reason: string, detail?: string): boolean {
    const s = this.summary;
    if (!s || !s.isOpen) return false;
    this.summary = null;
    sendSummary(s, reason, performance.now(), stopDetail(detail));
    return true;
  }

  /** A new run replaces the open one: its summary closes as "seat-moved" and its epoch carries over. */
  private closeForRestart(): void {
    const s = this.summary;
    if (!s || !s.isOpen) return;
    track('info', 'stream.share.stopped', undefined, {
      reason: 'seat-moved',
      native: s.mode === 'native',
      durationMs: this.shareStartedAtMs === null ? null : Math.round(performance.now() - this.shareStartedAtMs),
      shareEpoch: s.shareEpoch,
    }, { dedupe: false });
    this.closeSummary('seat-moved');
    void flushTelemetryNow().catch(() => undefined);
    this.encoderTrail.drop(String(s.shareEpoch));
    this.sharerTrail.drop(String(s.shareEpoch));
    this.shareStartedAtMs = null;
    this.carriedPrevEpoch = s.shareEpoch;
  }

  /** Stops the share (native capture, transports and producers on the node). */
  async stop(reason = 'unknown', o: StopOptions = {}): Promise<void> {
    if (!o.keepRetry && this.pendingCodecRetry) {
      this.pendingCodecRetry.cancelled = true;
      this.pendingCodecRetry = null;
    }
    const native = this.nativePlainTransportId !== null;
    if (native && this.summary) await this.encodeMonitor.finish().catch(() => undefined);
    const detail = stopDetail(o.detail);
    const passedOver = native && reason === 'encoder-error' ? await this.passedOver() : null;
    if (native) {
      track(reason === 'user' ? 'info' : 'warn', 'stream.share.stopped', undefined, {
        reason,
        stopDetail: detail,
        passedOver,
        native: true,
        durationMs: this.shareStartedAtMs === null ? null : Math.round(performance.now() - this.shareStartedAtMs),
        shareEpoch: this.shareEpoch,
      }, { dedupe: false });
    }
    const closed = this.closeSummary(reason, o.detail);
    if (native || closed) void flushTelemetryNow().catch(() => undefined);
    this.encodeMonitor.stop();
    if (this.shareEpoch !== null) {
      this.encoderTrail.drop(String(this.shareEpoch));
      this.sharerTrail.drop(String(this.shareEpoch));
    }
    this.shareStartedAtMs = null;
    this.shareEpoch = null;
    this.streamCapBps = 0;
    this.nativeTargetId = null;
    this.resetWatchers();
    if (native) {
      await this.preview.disable().catch(() => undefined);
      this.nativeCaptureCodec = null;
      this.removeListeners();
      if (this.canCapture) {
        const cmd = o.waitForRelease ? 'stop_native_capture_sync' : 'stop_native_capture';
        await this.native.invoke(cmd).catch((err) => log.warn(`${cmd} failed:`, err));
        await this.native.invoke('stop_native_audio').catch(() => undefined);
      }
    }
    const link = this.o.link();
    const video = this.nativePlainTransportId;
    const audio = this.nativeAudioPlainTransportId;
    this.nativePlainTransportId = null;
    this.nativeAudioPlainTransportId = null;
    if (video) await link?.closeTransport(video).catch((err) => voiceLog.warn('CloseTransport (video) failed:', err));
    if (audio) await link?.closeTransport(audio).catch((err) => voiceLog.warn('CloseTransport (audio) failed:', err));
    if (native && !o.restarting) this.o.report({ isNativeCapture: false });
    if (link?.isOpen) await link.closeProducers(['screen', 'screenAudio']).catch((err) => voiceLog.warn('closeProducers (screen) failed:', err));
    if (!o.restarting) this.o.report({ isScreenSharing: false });
  }

  // -------------------------------------------------------------------------
  // Audience: the node's audience advisory and the roster's count, merged,
  // tell the native encoder how many watch (none: it drops to its gated rate).

  private get pushes(): boolean {
    return this.isNativeSharing && this.canCapture;
  }

  noteNodeAudience(count: number, midDemand: number | null, lowDemand: number | null): void {
    if (!this.pushes) {
      this.summary?.noteWatchers(count, performance.now());
      return;
    }
    this.watchers.setNode(count, midDemand, lowDemand);
    void this.pushWatcherCount();
  }

  reportWatcherCount(n: number): void {
    if (!this.pushes) return;
    this.watchers.setRoster(n);
    void this.pushWatcherCount();
  }

  notifyViewerJoined(): void {
    if (this.pushes) void this.native.invoke('notify_viewer_joined').catch(() => undefined);
  }

  private async pushWatcherCount(): Promise<void> {
    if (!this.pushes) return;
    const r = this.watchers.resolve();
    if (!r) return;
    this.summary?.noteWatchers(r.count, performance.now());
    await this.native.invoke('set_stream_watchers', { count: r.count, midDemand: r.midDemand, lowDemand: r.lowDemand }).catch(() => undefined);
  }

  private resetWatchers(): void {
    if (this.watcherTimer) clearInterval(this.watcherTimer);
    this.watcherTimer = null;
    this.watchers.reset();
  }

  // -------------------------------------------------------------------------
  // Room codec moves: the node says the watchers cannot decode the share
  // ("down") or that a better codec has become possible ("up").

  onRoomCodecRejected(): Promise<void> {
    return this.moveCodec('down');
  }

  onRoomCodecUnconstrained(): Promise<void> {
    return this.moveCodec('up');
  }

  /** A watcher's decoder is stuck on the share: the native path only reports it. */
  async onStreamUndecodable(producerId: string): Promise<void> {
    if (this.nativePlainTransportId === null || !this.nativeCaptureCodec) return;
    track('warn', 'stream.codec.undecodable', undefined, { mode: 'native', from: codecName(this.nativeCaptureCodec, this.nativeH264Baseline), to: null, outcome: 'logged', producerId, shareEpoch: this.shareEpoch }, { dedupe: false });
  }

  async moveCodec(dir: CodecMove): Promise<void> {
    if (this.codecMoveInFlight) {
      this.queuedCodecMove = queueMove(this.queuedCodecMove, dir);
      return;
    }
    if (dir === 'down' && Date.now() < this.roomFallbackNoopUntil) return;
    this.codecMoveInFlight = true;
    try {
      await this.nativeMove(dir);
    } finally {
      this.codecMoveInFlight = false;
      const next = this.queuedCodecMove;
      this.queuedCodecMove = null;
      if (next) void this.moveCodec(next).catch((err) => voiceLog.warn('queued codec move failed:', err));
    }
  }

  private async nativeMove(dir: CodecMove): Promise<void> {
    const current = this.nativeCaptureCodec;
    if (!current || this.nativePlainTransportId === null) return;
    const currentBaseline = this.nativeH264Baseline;
    const [room, detected] = await Promise.all([this.roomDecode(), this.detect().catch(() => null)]);
    if (this.isDisposed || this.nativePlainTransportId === null) return;
    const forceH264 = dir === 'down' && current === 'av1';
    const choice = chooseCodec(!forceH264 && detected === 'av1' ? 'av1' : 'h264', null, room);
    const from = codecName(current, currentBaseline);
    const to = codecName(choice.codec, choice.h264Baseline);
    const epoch = this.shareEpoch;
    const same = from === to;
    if (same || (dir === 'up' && codecRank(choice.codec, choice.h264Baseline) <= codecRank(current, currentBaseline))) {
      if (dir === 'down') {
        this.roomFallbackNoopUntil = Date.now() + ROOM_FALLBACK_NOOP_COOLDOWN_MS;
        track('info', 'stream.codec.room_fallback_noop', undefined, { mode: 'native', codec: from, roomProfiles: room?.h264ProfilesByAll ?? null, shareEpoch: epoch });
      } else {
        track('info', 'stream.codec.room_upgrade', undefined, { mode: 'native', outcome: 'noop', from, to, shareEpoch: epoch });
      }
      return;
    }
    const who = { viewers: room?.viewers ?? null, unknownViewers: room?.unknownViewers ?? null };
    if (dir === 'down') track('warn', 'stream.codec.room_fallback', undefined, { mode: 'native', from, to, ...who, shareEpoch: epoch }, { dedupe: false });
    else track('info', 'stream.codec.room_upgrade', undefined, { mode: 'native', outcome: 'restart', from, to, ...who, shareEpoch: epoch }, { dedupe: false });
    const target = this.nativeTargetId;
    const fps = this.nativeFps || 60;
    const token: RetryToken = { cancelled: false };
    this.pendingCodecRetry = token;
    try {
      await this.stop(dir === 'down' ? 'room-codec-fallback' : 'room-codec-upgrade', { keepRetry: true, waitForRelease: true, restarting: true });
      if (token.cancelled || this.isDisposed) return;
      if (!target) return this.restartEnded();
      this.carriedPrevEpoch = epoch;
      await this.startNative(target, fps, forceH264 ? 'h264' : null, room);
      if (dir === 'down') this.o.report({ screenShareFormatSwitchedAt: Date.now() });
    } catch (err) {
      log.error('room codec restart failed:', err);
      this.restartEnded();
    } finally {
      if (this.pendingCodecRetry === token) this.pendingCodecRetry = null;
    }
  }

  // -------------------------------------------------------------------------
  // Hand-off: the session moved to another seat; the running share follows.

  extractHandoff(): Extract<ShareHandoff, { kind: 'native' }> | null {
    if (!this.isNativeSharing || !this.nativeTargetId) return null;
    return { kind: 'native', targetId: this.nativeTargetId, fps: this.nativeFps || 60 };
  }

  /** Starts the handed-off share on the current link (the old seat's transports went with it). */
  async resumeHandoff(h: Extract<ShareHandoff, { kind: 'native' }>): Promise<void> {
    if (this.summary) await this.encodeMonitor.finish().catch(() => undefined);
    this.closeForRestart();
    this.encodeMonitor.stop();
    this.removeListeners();
    this.resetWatchers();
    await this.preview.disable().catch(() => undefined);
    if (this.canCapture) {
      await this.native.invoke('stop_native_capture_sync').catch(() => undefined);
      await this.native.invoke('stop_native_audio').catch(() => undefined);
    }
    this.nativePlainTransportId = null;
    this.nativeAudioPlainTransportId = null;
    this.nativeCaptureCodec = null;
    await this.startNative(h.targetId, h.fps);
  }

  // -------------------------------------------------------------------------
  // Statistics

  /** The own share's statistics, or null. */
  async getSelfStats(): Promise<SelfStats | null> {
    if (!this.isNativeSharing || !this.canCapture) return null;
    const s = await this.stats();
    if (!s) return null;
    const n = (v: unknown) => (typeof v === 'number' ? v : 0);
    return {
      timestampMs: performance.now(),
      source: 'native',
      codec: s.codec,
      backend: s.backend,
      width: n(s.width) || null,
      height: n(s.height) || null,
      bytesSent: s.bytes_sent,
      framesEncoded: s.frames_encoded,
      encodeTimeS: n(s.encode_us) / 1_000_000,
      pli: s.pli,
      nack: s.nack,
      targetBitrateBps: n(s.target_kbps) ? n(s.target_kbps) * 1000 : null,
      qualityLimitationReason: null,
      lossPct: s.loss_pct,
      rttMs: null,
    };
  }

  /** The session ends: the native capture stops; the node's transports go with the link. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.pendingCodecRetry) this.pendingCodecRetry.cancelled = true;
    this.pendingCodecRetry = null;
    const native = this.nativePlainTransportId !== null;
    if (native) {
      track('warn', 'stream.share.stopped', undefined, {
        reason: 'session-dispose',
        native: true,
        durationMs: this.shareStartedAtMs === null ? null : Math.round(performance.now() - this.shareStartedAtMs),
        shareEpoch: this.shareEpoch,
      }, { dedupe: false });
    }
    if (this.closeSummary('session-dispose') || native) void flushTelemetryNow().catch(() => undefined);
    this.encodeMonitor.stop();
    if (this.shareEpoch !== null) {
      this.encoderTrail.drop(String(this.shareEpoch));
      this.sharerTrail.drop(String(this.shareEpoch));
    }
    this.resetWatchers();
    this.shareStartedAtMs = null;
    this.shareEpoch = null;
    this.removeListeners();
    if (native && this.canCapture) {
      void this.preview.disable().catch(() => undefined);
      void this.native.invoke('stop_native_capture').catch(() => undefined);
      void this.native.invoke('stop_native_audio').catch(() => undefined);
    }
    this.nativePlainTransportId = null;
    this.nativeAudioPlainTransportId = null;
    this.nativeCaptureCodec = null;
  }
}

/** Forgets the detected codec (the AV1 fallback; tests between cases). */
export function clearDetectedCodec(): void {
  detectedCodec = null;
}
