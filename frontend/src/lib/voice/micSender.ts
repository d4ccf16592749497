// The microphone sender: one capture track, produced on the session's send
// transport, paused while muted, and a level gate that reports speaking edges.
// The processing chain (noise suppression, worklet gate, mask) plugs in at
// `configureMicChain`; without it the raw capture track is sent.
import type { Producer, Transport } from 'mediasoup-client/types';
import { createLogger } from '../log/logger';
import type { MicHealth } from './voiceStore';

const log = createLogger('Voice');

/** Turns a capture track into the track that is sent (the microphone chain's seam). */
export type MicChain = (raw: MediaStreamTrack) => Promise<{ track: MediaStreamTrack; dispose: () => void }>;

let chain: MicChain = async (raw) => ({ track: raw, dispose: () => undefined });
export function configureMicChain(fn: MicChain): void {
  chain = fn;
}

/** Level above which the gate opens (RMS, dBFS) and how long it stays open after the level falls. */
export const GATE_OPEN_DB = -50;
export const GATE_HOLD_MS = 400;
const GATE_POLL_MS = 50;

export class MicSender {
  private raw: MediaStreamTrack | null = null;
  private sent: { track: MediaStreamTrack; dispose: () => void } | null = null;
  private producer: Producer | null = null;
  private muted = true;
  private disposed = false;
  private gate: { ctx: AudioContext; timer: ReturnType<typeof setInterval> } | null = null;
  private gateOpen = false;
  private lastLoud = 0;
  /** Why the microphone is unavailable, or null. */
  failure: Extract<MicHealth, { status: 'unavailable' }> | null = null;

  constructor(
    private readonly report: (health: MicHealth) => void,
    private readonly onGate: (open: boolean) => void,
  ) {}

  get available(): boolean {
    return this.failure === null && this.raw !== null;
  }
  get producerId(): string | null {
    return this.producer?.id ?? null;
  }
  get hasProducer(): boolean {
    return this.producer !== null && !this.producer.closed;
  }

  private async capture(): Promise<void> {
    if (this.raw && this.raw.readyState === 'live') return;
    this.report({ status: 'starting' });
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true }, video: false });
      const track = stream.getAudioTracks()[0];
      if (!track) throw Object.assign(new Error('no audio track'), { name: 'NotFoundError' });
      if (this.disposed) {
        track.stop();
        return;
      }
      this.raw = track;
      this.sent = await chain(track);
      this.failure = null;
    } catch (err) {
      const e = err as { name?: string; message?: string };
      const name = e?.name ?? 'Error';
      this.failure = {
        status: 'unavailable',
        stage: 'capture',
        errorName: name,
        permissionDenied: name === 'NotAllowedError' || name === 'SecurityError',
        message: e?.message ?? String(err),
      };
      this.report(this.failure);
      throw err;
    }
  }

  private inflight: Promise<void> | null = null;

  /** Captures (once) and produces on the transport; a start already under way is shared. */
  start(transport: Transport, muted: boolean): Promise<void> {
    this.muted = muted;
    if (!this.inflight) {
      this.inflight = this.produceOn(transport).finally(() => {
        this.inflight = null;
      });
    }
    return this.inflight;
  }

  private async produceOn(transport: Transport): Promise<void> {
    await this.capture();
    if (this.disposed || !this.sent || transport.closed || this.hasProducer) return;
    try {
      const producer = await transport.produce({ track: this.sent.track, stopTracks: false, appData: {} });
      if (this.disposed || transport.closed) {
        producer.close();
        return;
      }
      this.producer = producer;
      if (this.muted) producer.pause();
      this.report({ status: 'ready' });
      this.startGate();
    } catch (err) {
      const e = err as { name?: string; message?: string };
      this.failure = { status: 'unavailable', stage: 'transport', errorName: e?.name ?? 'Error', permissionDenied: false, message: e?.message ?? String(err) };
      this.report(this.failure);
      throw err;
    }
  }

  /** Captures again after a failure (the user's "Retry mic" or an unmute). */
  async retry(transport: Transport | null): Promise<boolean> {
    if (this.inflight) await this.inflight.catch(() => undefined);
    if (this.available && (this.hasProducer || !transport)) return true;
    this.failure = null;
    try {
      if (transport && !transport.closed) await this.start(transport, this.muted);
      else await this.capture();
      return true;
    } catch (err) {
      log.warn('microphone retry failed:', err);
      return false;
    }
  }

  setMuted(muted: boolean): void {
    this.muted = muted;
    if (!this.producer || this.producer.closed) return;
    if (muted) this.producer.pause();
    else this.producer.resume();
    if (muted) this.setGate(false);
  }

  /** The gate's level watch on the sent track; edges go to the session. */
  private startGate(): void {
    if (this.gate || !this.sent) return;
    try {
      const ctx = new AudioContext();
      const src = ctx.createMediaStreamSource(new MediaStream([this.sent.track]));
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 1024;
      src.connect(analyser);
      const buf = new Float32Array(analyser.fftSize);
      const timer = setInterval(() => {
        if (ctx.state === 'suspended') void ctx.resume().catch(() => undefined);
        analyser.getFloatTimeDomainData(buf);
        let sum = 0;
        for (const v of buf) sum += v * v;
        const db = 10 * Math.log10(sum / buf.length + 1e-12);
        const now = performance.now();
        if (db > GATE_OPEN_DB) this.lastLoud = now;
        this.setGate(!this.muted && now - this.lastLoud < GATE_HOLD_MS);
      }, GATE_POLL_MS);
      this.gate = { ctx, timer };
    } catch (err) {
      log.warn('speaking gate unavailable:', err);
    }
  }

  private setGate(open: boolean): void {
    if (open === this.gateOpen) return;
    this.gateOpen = open;
    this.onGate(open);
  }

  private stopGate(): void {
    if (!this.gate) return;
    clearInterval(this.gate.timer);
    void this.gate.ctx.close().catch(() => undefined);
    this.gate = null;
    this.setGate(false);
  }

  /** Drops the producer (a move rebuilds the transports); the capture stays for the next seat. */
  detach(): void {
    this.stopGate();
    this.producer?.close();
    this.producer = null;
  }

  dispose(): void {
    this.disposed = true;
    this.detach();
    this.sent?.dispose();
    this.sent = null;
    this.raw?.stop();
    this.raw = null;
  }
}
