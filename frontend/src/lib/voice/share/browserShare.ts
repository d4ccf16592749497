// The screen share where no native pipeline exists: the web view's own
// display capture, encoded by the browser and sent over the session's send
// transport. It picks a codec the room's watchers can decode, and a send
// controller adapts resolution, frame rate and bitrate every two seconds;
// codec advisories from the node move it to another codec.
import type { Device, Producer, Transport } from 'mediasoup-client/types';
import type { SendSummary } from '../../calls/feedback';
import { createLogger } from '../../log/logger';
import { useSettingsStore } from '../../stores/settingsStore';
import { track } from '../../telemetry/telemetry';
import type { DecodableVideo, RoomLink } from '../room/roomLink';
import { h264ProfileName, roomDecodes } from './screenSender';
import {
  RUNGS,
  TICK_MS,
  HEARTBEAT_TICKS,
  EASE_MS,
  CALM_NEED_START,
  applySoftwareCeiling,
  capFor,
  classify,
  entryRung,
  newControllerState,
  step,
  topFps,
  type ControllerState,
  type Step,
} from './sendController';
import type { VoiceFields } from '../voiceStore';

const log = createLogger('Voice');

export const DOWN_NOOP_PAUSE_MS = 10_000;

type CodecCap = NonNullable<Device['rtpCapabilities']['codecs']>[number];

/** Codec keys that watchers could not decode: never offered again while the page lives. */
const undecodable = new Set<string>();
const powerEfficient = new Map<string, Promise<boolean>>();

export function codecKey(c: { mimeType: string; parameters?: Record<string, unknown> }): string {
  const mime = c.mimeType.toLowerCase();
  if (mime !== 'video/h264') return mime;
  const plid = c.parameters?.['profile-level-id'];
  return `${mime}|${(typeof plid === 'string' && h264ProfileName(plid)) || 'constrained-baseline'}`;
}

/** Whether this browser encodes a codec power-efficiently (asked once per codec key). */
export function encodesPowerEfficiently(mime: string): Promise<boolean> {
  const key = mime.toLowerCase();
  let p = powerEfficient.get(key);
  if (!p) {
    const mc = typeof navigator !== 'undefined' ? navigator.mediaCapabilities : undefined;
    p = mc?.encodingInfo
      ? mc
          .encodingInfo({ type: 'webrtc', video: { contentType: mime, width: 1920, height: 1080, bitrate: 8_000_000, framerate: 60 } } as MediaEncodingConfiguration)
          .then((r) => r.supported && r.powerEfficient, () => false)
      : Promise.resolve(false);
    powerEfficient.set(key, p);
  }
  return p;
}

const ORDER_HW_AV1 = ['video/av1', 'video/h264', 'video/vp9', 'video/vp8'];
const ORDER = ['video/h264', 'video/av1', 'video/vp9', 'video/vp8'];

/**
 * The codec for the share: the first in preference order that the room decodes
 * in hardware (when the room says), else the first it decodes, else the first
 * the sender supports. Candidates are the device's codecs the sender supports,
 * without undecodable ones.
 */
export function chooseShareCodec(candidates: CodecCap[], av1Hardware: boolean, room: DecodableVideo | null, exclude: ReadonlySet<string> = undecodable): CodecCap | null {
  const order = av1Hardware ? ORDER_HW_AV1 : ORDER;
  let list = candidates.filter((c) => order.includes(c.mimeType.toLowerCase()) && !exclude.has(codecKey(c)));
  list.sort((a, b) => order.indexOf(a.mimeType.toLowerCase()) - order.indexOf(b.mimeType.toLowerCase()));
  // H.264: "high" when the room allows it, else constrained baseline
  if (room?.h264ProfilesByAll) {
    const profiles = room.h264ProfilesByAll;
    const h264 = list.filter((c) => c.mimeType.toLowerCase() === 'video/h264');
    const want = profiles.includes('high') ? 'high' : 'constrained-baseline';
    const keep = h264.find((c) => codecKey(c).endsWith(`|${want}`)) ?? h264.find((c) => codecKey(c).endsWith('|constrained-baseline'));
    list = list.filter((c) => c.mimeType.toLowerCase() !== 'video/h264' || c === keep);
  } else {
    // one H.264 entry: the first the device lists
    const first = list.find((c) => c.mimeType.toLowerCase() === 'video/h264');
    list = list.filter((c) => c.mimeType.toLowerCase() !== 'video/h264' || c === first);
  }
  if (!list.length) return null;
  const hw = room?.hwDecodableByAll;
  if (hw && hw.length) {
    const pick = list.find((c) => hw.some((m) => m.toLowerCase() === c.mimeType.toLowerCase()) && roomDecodes(room, c.mimeType));
    if (pick) return pick;
  }
  return list.find((c) => roomDecodes(room, c.mimeType)) ?? list[0]!;
}

/** Preference score of a codec (higher is better). */
function score(c: CodecCap, av1Hardware: boolean): number {
  const order = av1Hardware ? ORDER_HW_AV1 : ORDER;
  return (4 - order.indexOf(c.mimeType.toLowerCase())) * 2 + (codecKey(c).endsWith('|high') ? 1 : 0);
}

export interface BrowserShareOptions {
  link: () => RoomLink | null;
  transport: () => Transport | null;
  device: () => Device | null;
  report: (patch: Partial<VoiceFields>) => void;
  /** A share ended: where its send controller finished, for the call's quality record. */
  ended?: (summary: SendSummary) => void;
}

interface SenderCounters {
  framesEncoded: number;
  totalEncodeTime: number;
  bytesSent: number;
  packetsSent: number;
  nackCount: number;
  pliCount: number;
}

export class BrowserShare {
  private readonly o: BrowserShareOptions;
  private stream: MediaStream | null = null;
  private video: Producer | null = null;
  private audio: Producer | null = null;
  private codec: CodecCap | null = null;
  private av1Hardware = false;
  private software = false;
  private ctl: ControllerState = newControllerState();
  private timer: ReturnType<typeof setInterval> | null = null;
  private ticking = false;
  private first = true;
  private last: SenderCounters | null = null;
  private lastSender: RTCRtpSender | null = null;
  private rates: number[] = [];
  private appliedKey = '';
  private writing = false;
  private easeUntil = 0;
  private userCap = 8_000_000;
  private lastDownNoopAt = -Infinity;
  private moving: Promise<void> = Promise.resolve();
  shareEpoch: number | null = null;
  private startedAt = 0;

  constructor(o: BrowserShareOptions) {
    this.o = o;
  }

  get active(): boolean {
    return this.video !== null;
  }
  get localStream(): MediaStream | null {
    return this.stream;
  }
  get rung(): number {
    return this.ctl.rung;
  }

  private static async capture(): Promise<MediaStream> {
    const mbps = useSettingsStore.getState().screenBitrate;
    const big = mbps >= 8 && (await encodesPowerEfficiently('video/AV1'));
    const [w, h] = big ? [2560, 1440] : [1920, 1080];
    return navigator.mediaDevices.getDisplayMedia({
      video: { width: { ideal: w, max: w }, height: { ideal: h, max: h }, frameRate: { ideal: 60, max: 60 }, cursor: 'always' } as MediaTrackConstraints,
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 2, sampleRate: 48_000, restrictOwnAudio: true } as MediaTrackConstraints,
    });
  }

  /** Starts a share: a new capture, or a stream handed over. */
  async start(given?: MediaStream): Promise<void> {
    if (this.video) throw new Error('a share is already running');
    const stream = given ?? (await BrowserShare.capture());
    const epoch = Date.now();
    this.shareEpoch = epoch;
    this.startedAt = performance.now();
    this.stream = stream;
    const vt = stream.getVideoTracks()[0];
    try {
      if (!vt || vt.readyState === 'ended') throw new Error('Handed-off capture ended during migration');
      vt.addEventListener('ended', () => {
        if (this.stream === stream) void this.stop('track-ended');
      });
      const room = await this.o.link()?.getDecodableVideo().catch(() => null) ?? null;
      await this.produceVideo(vt, room, 'start');
      this.userCap = useSettingsStore.getState().screenBitrate * 1_000_000;
      this.ctl = newControllerState();
      this.first = true;
      this.last = null;
      this.rates = [];
      this.appliedKey = '';
      this.timer = setInterval(() => void this.tick(), TICK_MS);
      const at = stream.getAudioTracks()[0];
      if (at) {
        try {
          this.audio = await this.o.transport()!.produce({
            track: at,
            stopTracks: false,
            codecOptions: { opusStereo: true, opusFec: true, opusDtx: false, opusMaxAverageBitrate: 128_000 },
            appData: { type: 'screenAudio' },
          });
        } catch (err) {
          log.warn('startScreenShare.audio failed:', err);
          at.stop();
        }
      }
      this.o.report({ isScreenSharing: true, isNativeCapture: false, screenShareHasAudio: !!this.audio });
      const settings = vt.getSettings();
      track('info', 'stream.share.started', undefined, {
        mode: 'webrtc',
        codec: this.codec?.mimeType ?? null,
        surface: (settings as { displaySurface?: string }).displaySurface ?? null,
        width: settings.width ?? null,
        height: settings.height ?? null,
        frameRate: settings.frameRate ?? null,
        targetKbps: this.userCap / 1000,
        shareAudio: !!this.audio,
        shareEpoch: epoch,
      }, { dedupe: false });
    } catch (err) {
      this.release();
      throw err;
    }
  }

  private async produceVideo(vt: MediaStreamTrack, room: DecodableVideo | null, why: string): Promise<void> {
    const transport = this.o.transport();
    const device = this.o.device();
    if (!transport || !device) throw new Error('no send transport');
    const supported = new Set((RTCRtpSender.getCapabilities?.('video')?.codecs ?? []).map((c) => c.mimeType.toLowerCase()));
    const candidates = (device.rtpCapabilities.codecs ?? []).filter((c) => c.kind === 'video' && (supported.size === 0 || supported.has(c.mimeType.toLowerCase())));
    this.av1Hardware = await encodesPowerEfficiently('video/AV1');
    const codec = chooseShareCodec(candidates, this.av1Hardware, room);
    const first = chooseShareCodec(candidates, this.av1Hardware, null, new Set());
    if (codec && first && codecKey(codec) !== codecKey(first)) {
      track('info', 'stream.codec.room_gated', undefined, { mode: 'webrtc', from: codecKey(first), to: codecKey(codec), viewers: room?.viewers, unknownViewers: room?.unknownViewers, shareEpoch: this.shareEpoch }, { dedupe: false });
    }
    const mbps = useSettingsStore.getState().screenBitrate;
    // H.264 and VP8 captures above 1080 lines are held to 1920 × 1080
    if (codec && /h264|vp8/i.test(codec.mimeType) && (vt.getSettings().height ?? 0) > 1080) {
      await vt.applyConstraints({ width: { max: 1920 }, height: { max: 1080 } }).catch(() => undefined);
    }
    this.software = codec ? !(await encodesPowerEfficiently(codec.mimeType)) : true;
    vt.contentHint = this.software ? 'motion' : 'detail';
    const svc = codec && /vp9|av1/i.test(codec.mimeType);
    const encoding: RTCRtpEncodingParameters & { scalabilityMode?: string; networkPriority?: string } = {
      maxBitrate: mbps * 1_000_000,
      maxFramerate: this.software ? 30 : 60,
      networkPriority: 'high',
      ...(this.software ? { scaleResolutionDownBy: 1.5 } : {}),
      ...(svc ? { scalabilityMode: 'L1T3' } : {}),
    };
    const codecOptions = { videoGoogleStartBitrate: Math.min(2_500, Math.round(0.6 * mbps * 1000)), videoGoogleMinBitrate: 250, videoGoogleMaxBitrate: mbps * 1000 };
    const appData = { type: 'screen', shareEpoch: this.shareEpoch };
    try {
      this.video = await transport.produce({ track: vt, stopTracks: false, encodings: [encoding], codecOptions, appData, ...(codec ? { codec } : {}) });
      this.codec = codec;
    } catch (err) {
      if (!codec) throw err;
      log.warn("preferred codec rejected — falling back to mediasoup's pick:", err);
      track('warn', 'stream.codec.rejected', undefined, { codec: codecKey(codec), shareEpoch: this.shareEpoch, why }, { dedupe: false });
      delete encoding.scalabilityMode;
      this.video = await transport.produce({ track: vt, stopTracks: false, encodings: [encoding], codecOptions, appData });
      this.codec = null;
    }
  }

  // -------------------------------------------------------------------------
  // The send controller

  private async tick(): Promise<void> {
    const producer = this.video;
    if (this.ticking || !producer) return;
    this.ticking = true;
    try {
      await this.applyEncoding();
      const report = await producer.getStats();
      let out: Record<string, unknown> | null = null;
      let remote: Record<string, unknown> | null = null;
      let available: number | null = null;
      let captureFps: number | null = null;
      report.forEach((r: Record<string, unknown>) => {
        if (r.type === 'outbound-rtp' && (r.kind ?? r.mediaType) === 'video') out = r;
        if (r.type === 'remote-inbound-rtp' && (r.kind ?? r.mediaType) === 'video') remote = r;
        if (r.type === 'candidate-pair' && r.nominated === true && typeof r.availableOutgoingBitrate === 'number') available = r.availableOutgoingBitrate;
        if (r.type === 'media-source' && r.kind === 'video' && typeof r.framesPerSecond === 'number') captureFps = r.framesPerSecond;
      });
      const o = out as Record<string, unknown> | null;
      if (!o || this.video !== producer) return;
      const n = (k: string) => (typeof o[k] === 'number' ? (o[k] as number) : 0);
      const counters: SenderCounters = { framesEncoded: n('framesEncoded'), totalEncodeTime: n('totalEncodeTime'), bytesSent: n('bytesSent'), packetsSent: n('packetsSent'), nackCount: n('nackCount'), pliCount: n('pliCount') };
      if (typeof o.powerEfficientEncoder === 'boolean') this.setSoftware(!o.powerEfficientEncoder);
      if (this.first) {
        this.first = false;
        this.ctl = newControllerState(Math.max(entryRung(available), this.ctl.encoderTopRung));
        track('info', 'stream.send.entry', undefined, { shareEpoch: this.shareEpoch, rung: this.ctl.rung, estimateKbps: available === null ? null : Math.round(available / 1000) }, { dedupe: false });
        this.last = counters;
        this.lastSender = producer.rtpSender ?? null;
        await this.applyEncoding();
        return;
      }
      if (!this.last || this.lastSender !== (producer.rtpSender ?? null)) {
        this.last = counters;
        this.lastSender = producer.rtpSender ?? null;
        this.rates = [];
        await this.applyEncoding();
        return;
      }
      const l = this.last;
      const dt = TICK_MS / 1000;
      const frames = counters.framesEncoded - l.framesEncoded;
      const encodeFps = frames / dt;
      this.rates = [...this.rates, encodeFps].slice(-2);
      const rem = remote as Record<string, unknown> | null;
      const c = classify(this.ctl, {
        encodeFps,
        encodeMsPerFrame: frames > 0 ? ((counters.totalEncodeTime - l.totalEncodeTime) * 1000) / frames : null,
        sentKbps: ((counters.bytesSent - l.bytesSent) * 8) / dt / 1000,
        nacks: counters.nackCount - l.nackCount,
        packets: counters.packetsSent - l.packetsSent,
        loss: rem && typeof rem.fractionLost === 'number' ? rem.fractionLost : null,
        limitation: typeof o.qualityLimitationReason === 'string' ? o.qualityLimitationReason : null,
        targetBps: n('targetBitrate'),
        captureFps,
      });
      this.last = counters;
      const st = step(this.ctl, c);
      if (st) this.announce(st, c.verdict);
      if (this.ctl.ticks % HEARTBEAT_TICKS === 0) {
        track('info', 'stream.send.heartbeat', undefined, { shareEpoch: this.shareEpoch, rung: this.ctl.rung, encodeFps, verdict: c.verdict, calmNeed: this.ctl.calmNeed }, { dedupe: false });
      }
      await this.applyEncoding();
    } catch (err) {
      log.debug('send controller tick failed:', err);
    } finally {
      this.ticking = false;
    }
  }

  private setSoftware(software: boolean): void {
    this.software = software;
    const st = applySoftwareCeiling(this.ctl, software);
    if (st) this.announce(st, 'software');
    const vt = this.stream?.getVideoTracks()[0];
    if (vt) vt.contentHint = software ? 'motion' : 'detail';
  }

  private announce(st: Step, verdict: string): void {
    const r = RUNGS[st.to]!;
    track(st.direction === 'down' ? 'warn' : 'info', 'stream.send.adapt', undefined, {
      shareEpoch: this.shareEpoch,
      rung: st.to,
      from: st.from,
      scale: r.scale,
      frameRate: topFps(this.ctl),
      capKbps: r.capBps / 1000,
      reason: st.trigger,
      verdict,
    }, { dedupe: false });
  }

  private async applyEncoding(): Promise<void> {
    const sender = this.video?.rtpSender;
    if (!sender || this.writing) return;
    const r = RUNGS[this.ctl.rung]!;
    const fps = topFps(this.ctl);
    const bitrate = Math.round(capFor(this.ctl.rung, this.userCap, this.rates, performance.now() < this.easeUntil));
    const key = `${r.scale}|${fps}|${bitrate}|${this.software}`;
    if (key === this.appliedKey && sender === this.lastSender) return;
    this.writing = true;
    try {
      const p = sender.getParameters();
      const e = p.encodings[0];
      if (!e) return;
      e.scaleResolutionDownBy = r.scale;
      e.maxFramerate = fps;
      e.maxBitrate = bitrate;
      if (this.software) p.degradationPreference = 'maintain-resolution';
      else delete p.degradationPreference;
      await sender.setParameters(p);
      this.appliedKey = key;
    } catch (err) {
      log.warn('send rung setParameters failed:', err);
    } finally {
      this.writing = false;
    }
  }

  /** A viewer joined: the bitrate eases for a while so the first key frame gets through. */
  notifyViewerJoined(): void {
    if (!this.video) return;
    this.easeUntil = performance.now() + EASE_MS;
    void this.applyEncoding();
  }

  // -------------------------------------------------------------------------
  // Codec moves (queued one after another)

  moveCodec(direction: 'down' | 'up', why?: 'undecodable'): Promise<void> {
    this.moving = this.moving.then(() => this.doMove(direction, why)).catch((err) => log.warn('codec move failed:', err));
    return this.moving;
  }

  private async doMove(direction: 'down' | 'up', why?: 'undecodable'): Promise<void> {
    const current = this.video;
    const vt = this.stream?.getVideoTracks()[0];
    if (!current || !vt || vt.readyState === 'ended') return;
    if (direction === 'down' && !why && performance.now() - this.lastDownNoopAt < DOWN_NOOP_PAUSE_MS) return;
    let room = (await this.o.link()?.getDecodableVideo().catch(() => null)) ?? null;
    const wasAv1 = this.codec?.mimeType.toLowerCase() === 'video/av1';
    if (room && direction === 'down' && wasAv1) {
      room = { ...room, decodableByAll: room.decodableByAll.filter((m) => m.toLowerCase() !== 'video/av1'), ...(room.hwDecodableByAll ? { hwDecodableByAll: room.hwDecodableByAll.filter((m) => m.toLowerCase() !== 'video/av1') } : {}) };
    }
    const device = this.o.device();
    if (!device) return;
    const supported = new Set((RTCRtpSender.getCapabilities?.('video')?.codecs ?? []).map((c) => c.mimeType.toLowerCase()));
    const candidates = (device.rtpCapabilities.codecs ?? []).filter((c) => c.kind === 'video' && (supported.size === 0 || supported.has(c.mimeType.toLowerCase())));
    const exclude = new Set(undecodable);
    if (direction === 'down' && wasAv1) exclude.add('video/av1');
    const next = chooseShareCodec(candidates, this.av1Hardware, room, exclude);
    const same = !!next && !!this.codec && codecKey(next) === codecKey(this.codec);
    const notBetter = direction === 'up' && (!next || !this.codec || score(next, this.av1Hardware) <= score(this.codec, this.av1Hardware));
    if (!next || same || notBetter) {
      if (why === 'undecodable') track('warn', 'stream.codec.undecodable', undefined, { outcome: 'nothing-left', shareEpoch: this.shareEpoch }, { dedupe: false });
      else if (direction === 'down') {
        this.lastDownNoopAt = performance.now();
        track('info', 'stream.codec.room_fallback_noop', undefined, { shareEpoch: this.shareEpoch }, { dedupe: false });
      } else track('info', 'stream.codec.room_upgrade', undefined, { outcome: 'noop', shareEpoch: this.shareEpoch }, { dedupe: false });
      return;
    }
    current.close();
    this.video = null;
    await this.o.link()?.closeProducers(['screen']).catch((err) => log.warn('closeProducers (screen) failed:', err));
    try {
      await this.produceVideo(vt, room, `move-${direction}`);
    } catch (err) {
      track('error', 'stream.codec.room_fallback_failed', err instanceof Error ? err.message : String(err), { shareEpoch: this.shareEpoch }, { dedupe: false });
      await this.stop('room-codec-fallback-failed');
      return;
    }
    this.appliedKey = '';
    this.lastSender = null;
    if (direction === 'down' || why === 'undecodable') this.o.report({ screenShareFormatSwitchedAt: Date.now() });
  }

  /** The node says a watcher cannot decode the current producer's stream. */
  onStreamUndecodable(producerId: string | null): void {
    if (!this.video || !this.codec || (producerId && producerId !== this.video.id)) return;
    undecodable.add(codecKey(this.codec));
    void this.moveCodec('down', 'undecodable');
  }

  // -------------------------------------------------------------------------
  // Source change and stop

  async changeSource(): Promise<void> {
    const producer = this.video;
    if (!producer) return;
    const fresh = await BrowserShare.capture();
    const vt = fresh.getVideoTracks()[0]!;
    vt.contentHint = this.software ? 'motion' : 'detail';
    try {
      await producer.replaceTrack({ track: vt });
    } catch (err) {
      for (const t of fresh.getTracks()) t.stop();
      throw err;
    }
    const at = fresh.getAudioTracks()[0];
    if (at) {
      if (this.audio) await this.audio.replaceTrack({ track: at }).catch((err) => log.warn('changeScreenShareSource: audio replaceTrack failed:', err));
      else {
        try {
          this.audio = await this.o.transport()!.produce({ track: at, stopTracks: false, codecOptions: { opusStereo: true, opusFec: true, opusDtx: false, opusMaxAverageBitrate: 128_000 }, appData: { type: 'screenAudio' } });
        } catch (err) {
          log.warn('changeScreenShareSource: audio produce failed:', err);
        }
      }
    }
    const old = this.stream;
    this.stream = fresh;
    vt.addEventListener('ended', () => {
      if (this.stream === fresh) void this.stop('track-ended');
    });
    for (const t of old?.getTracks() ?? []) t.stop();
    this.o.report({ screenShareHasAudio: !!this.audio });
    track('info', 'stream.source.switched', undefined, { native: false, shareAudio: !!at, shareEpoch: this.shareEpoch }, { dedupe: false });
  }

  async stop(reason = 'user'): Promise<void> {
    if (!this.video && !this.stream) return;
    track(reason === 'user' ? 'info' : 'warn', 'stream.share.stopped', undefined, { reason, native: false, durationMs: Math.round(performance.now() - this.startedAt), shareEpoch: this.shareEpoch }, { dedupe: false });
    track('info', 'stream.send.summary', undefined, { shareEpoch: this.shareEpoch, rung: this.ctl.rung, escalated: this.ctl.calmNeed > 10, upCalmNeed: this.ctl.calmNeed, ceilingRung: this.ctl.ceilingRung, softwareCeiling: this.ctl.encoderTopRung > 0 }, { dedupe: false });
    this.o.ended?.({ endRung: this.ctl.rung, escalated: this.ctl.calmNeed > CALM_NEED_START });
    this.release();
    const link = this.o.link();
    if (link?.isOpen) await link.closeProducers(['screen', 'screenAudio']).catch((err) => log.warn('closeProducers (screen) failed:', err));
    this.o.report({ isScreenSharing: false });
  }

  /**
   * Takes the live capture out for the next seat or session: the producers
   * close, the tracks keep running (their end handler no longer stops this share).
   */
  extractHandoff(): MediaStream | null {
    const stream = this.stream;
    const vt = stream?.getVideoTracks()[0];
    if (!this.video || !stream || !vt || vt.readyState === 'ended') return null;
    track('info', 'stream.share.stopped', undefined, { reason: 'seat-moved', native: false, durationMs: Math.round(performance.now() - this.startedAt), shareEpoch: this.shareEpoch }, { dedupe: false });
    this.stream = null;
    this.release();
    return stream;
  }

  private release(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    this.video?.close();
    this.audio?.close();
    this.video = null;
    this.audio = null;
    for (const t of this.stream?.getTracks() ?? []) t.stop();
    this.stream = null;
    this.shareEpoch = null;
  }

  dispose(): void {
    this.release();
  }
}
