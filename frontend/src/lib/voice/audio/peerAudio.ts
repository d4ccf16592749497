// Hearing the others: one consumer per microphone producer in the room
// (`VoiceReceiver`) and the playback of each person's voice (`VoiceMixer`):
// stream source → "peer-leveler" (next chain) → the person's gain → one
// "master-limiter" → the speakers, on the shared voice audio context. The
// muted audio element per person only keeps the received stream flowing.
import type { Consumer, Device, Transport } from 'mediasoup-client/types';
import { createLogger } from '../../log/logger';
import { useSettingsStore } from '../../stores/settingsStore';
import { readKey, writeKey } from '../../stores/storage';
import { CLASSIC_MODULE_URL, NEXT_MODULE_URL, acquireVoiceContext, addWorkletModule, onMicChainChange, releaseVoiceContext, usesNextMicChain } from '../mic/micPath';
import type { RoomLink } from '../room/roomLink';

const log = createLogger('Voice');

export const PEER_VOLUME_KEY = (userId: string) => `peerVolume:${userId}`;
export const PEER_VOICE_DB_KEY = (userId: string) => `peerVoiceDb:${userId}`;
export const SCREEN_AUDIO_VOLUME_KEY = (userId: string) => `screenAudioVol:${userId}`;

/** A person's stored playback volume, 0..2 (1 when unset or unreadable). */
export function storedPeerVolume(userId: string): number {
  const raw = readKey(PEER_VOLUME_KEY(userId));
  const v = Number(raw);
  if (raw === null || raw.trim() === '' || !Number.isFinite(v)) return 1;
  return Math.min(2, Math.max(0, v));
}

/** A person's stored screen-share audio volume, 0..2 (1 when unset or unreadable). */
export function storedScreenAudioVolume(userId: string): number {
  const raw = readKey(SCREEN_AUDIO_VOLUME_KEY(userId));
  const v = Number(raw);
  if (raw === null || raw.trim() === '' || !Number.isFinite(v)) return 1;
  return Math.min(2, Math.max(0, v));
}

/** A person's learned speaking level (dB), when known. */
export function storedPeerVoiceDb(userId: string): number | undefined {
  const raw = readKey(PEER_VOICE_DB_KEY(userId));
  const v = Number(raw);
  return raw !== null && raw.trim() !== '' && Number.isFinite(v) ? v : undefined;
}

export interface PeerVoiceMixer {
  init(): void;
  addVoice(userId: string, stream: MediaStream): void;
  removeVoice(userId: string): void;
  setVolume(userId: string, volume: number): void;
  setDeafened(deafened: boolean): void;
  /** Base plus output latency of the voice context (ms); null without one. */
  outputLatencyMs?(): number | null;
  dispose(): void;
  /** A sharer's screen audio: straight to the speakers, past the limiter, so deafening leaves it playing. */
  addScreenAudio?(userId: string, stream: MediaStream): void;
  removeScreenAudio?(userId: string): void;
  setScreenAudioVolume?(userId: string, volume: number): void;
}

interface ScreenAudio {
  el: HTMLAudioElement;
  source: MediaStreamAudioSourceNode;
  gain: GainNode;
}

interface Voice {
  el: HTMLAudioElement;
  source: MediaStreamAudioSourceNode;
  leveler: AudioWorkletNode | null;
  gain: GainNode;
}

type SinkContext = AudioContext & { setSinkId?: (id: string) => Promise<void> };

export class VoiceMixer implements PeerVoiceMixer {
  private container: HTMLElement | null = null;
  private ctx: SinkContext | null = null;
  private master: AudioNode | null = null;
  private ready: Promise<void> | null = null;
  private readonly voices = new Map<string, Voice>();
  private readonly screens = new Map<string, ScreenAudio>();
  private readonly pending = new Map<string, MediaStream>();
  private deafened = false;
  private sinkApplied = false;
  private stalled = false;
  private readonly onDeviceChange = () => void this.deviceChanged();
  private readonly onCtxError = () => this.contextError();
  private unwatchSpeaker: (() => void) | null = null;
  private unwatchChain: (() => void) | null = null;

  init(): void {
    if (this.ready || typeof document === 'undefined' || typeof AudioContext === 'undefined') return;
    let div = document.getElementById('voice-audio-container');
    if (!div) {
      div = document.createElement('div');
      div.id = 'voice-audio-container';
      div.style.display = 'none';
      document.body.appendChild(div);
    }
    this.container = div;
    const ctx = acquireVoiceContext() as SinkContext;
    this.ctx = ctx;
    ctx.addEventListener('error', this.onCtxError);
    navigator.mediaDevices?.addEventListener?.('devicechange', this.onDeviceChange);
    this.unwatchSpeaker = useSettingsStore.subscribe((st, prev) => {
      if (st.selectedSpeakerId !== prev.selectedSpeakerId) void this.setSinkId(st.selectedSpeakerId);
    });
    // a chain switch adds or drops the peer levelers
    this.unwatchChain = onMicChainChange(() => {
      const ctx = this.ctx;
      if (!ctx) return;
      const loaded = usesNextMicChain() ? addWorkletModule(ctx, NEXT_MODULE_URL) : Promise.resolve();
      void loaded.then(() => this.rebuild(), (err) => log.warn('peer leveler unavailable, peers play unleveled:', err));
    });
    this.ready = (async () => {
      try {
        await addWorkletModule(ctx, CLASSIC_MODULE_URL);
        this.master = new AudioWorkletNode(ctx, 'master-limiter', { outputChannelCount: [2] });
      } catch (err) {
        log.warn('master-limiter worklet failed, peer audio unlimited:', err, navigator.userAgent);
        this.master = ctx.createGain();
      }
      if (usesNextMicChain()) await addWorkletModule(ctx, NEXT_MODULE_URL).catch((err) => log.warn('peer leveler unavailable, peers play unleveled:', err));
      if (!this.deafened) this.master.connect(ctx.destination);
      for (const [id, stream] of [...this.pending]) this.addVoice(id, stream);
      this.pending.clear();
    })();
  }

  addVoice(userId: string, stream: MediaStream): void {
    this.init();
    this.removeVoice(userId);
    const ctx = this.ctx;
    if (!ctx || !this.master || !this.container) {
      this.pending.set(userId, stream);
      return;
    }
    if (!this.sinkApplied) void this.applySavedSink();
    const el = document.createElement('audio');
    el.autoplay = true;
    el.muted = true;
    el.dataset.peer = userId;
    el.srcObject = stream;
    this.container.appendChild(el);
    void el.play().catch(() => undefined);
    const source = ctx.createMediaStreamSource(stream);
    let leveler: AudioWorkletNode | null = null;
    if (usesNextMicChain()) {
      try {
        // a voice is mono: one channel through the leveler and the person's gain, spread to both speakers by the limiter
        leveler = new AudioWorkletNode(ctx, 'peer-leveler', { outputChannelCount: [1], processorOptions: { levelDb: storedPeerVoiceDb(userId) } });
        leveler.port.onmessage = (e: MessageEvent) => {
          const m = e.data as { type?: string; db?: number };
          if (m?.type === 'level' && typeof m.db === 'number') writeKey(PEER_VOICE_DB_KEY(userId), m.db.toFixed(1));
        };
      } catch (err) {
        log.warn('peer leveler unavailable, peers play unleveled:', err);
        leveler = null;
      }
    }
    const gain = ctx.createGain();
    gain.gain.value = storedPeerVolume(userId);
    if (leveler) source.connect(leveler).connect(gain);
    else source.connect(gain);
    gain.connect(this.master);
    this.voices.set(userId, { el, source, leveler, gain });
  }

  removeVoice(userId: string): void {
    this.pending.delete(userId);
    const v = this.voices.get(userId);
    if (!v) return;
    this.voices.delete(userId);
    v.el.pause();
    v.el.srcObject = null;
    v.el.remove();
    v.source.disconnect();
    v.gain.disconnect();
    if (v.leveler) {
      v.leveler.disconnect();
      v.leveler.port.onmessage = null;
      v.leveler.port.postMessage({ type: 'end' });
    }
  }

  addScreenAudio(userId: string, stream: MediaStream): void {
    this.init();
    this.removeScreenAudio(userId);
    const ctx = this.ctx;
    if (!ctx || !this.container) return;
    if (!this.sinkApplied) void this.applySavedSink();
    const el = document.createElement('audio');
    el.autoplay = true;
    el.muted = true;
    el.dataset.screenAudio = userId;
    el.srcObject = stream;
    this.container.appendChild(el);
    el.play().catch((err: unknown) => log.warn('screen audio play failed:', err));
    const source = ctx.createMediaStreamSource(stream);
    const gain = ctx.createGain();
    gain.gain.value = storedScreenAudioVolume(userId);
    source.connect(gain).connect(ctx.destination);
    this.screens.set(userId, { el, source, gain });
  }

  removeScreenAudio(userId: string): void {
    const a = this.screens.get(userId);
    if (!a) return;
    this.screens.delete(userId);
    a.el.pause();
    a.el.srcObject = null;
    a.el.remove();
    a.source.disconnect();
    a.gain.disconnect();
  }

  hasScreenAudio(userId: string): boolean {
    return this.screens.has(userId);
  }

  screenAudioPeers(): string[] {
    return [...this.screens.keys()];
  }

  setScreenAudioVolume(userId: string, volume: number): void {
    const a = this.screens.get(userId);
    if (a) a.gain.gain.value = Math.min(2, Math.max(0, volume));
  }

  /** Rebuilds every person's path (after a microphone-chain switch adds or drops the leveler). */
  rebuild(): void {
    for (const [id, v] of [...this.voices]) this.addVoice(id, v.el.srcObject as MediaStream);
  }

  setVolume(userId: string, volume: number): void {
    const v = this.voices.get(userId);
    if (v) v.gain.gain.value = Math.min(2, Math.max(0, volume));
  }

  setDeafened(deafened: boolean): void {
    this.deafened = deafened;
    if (!this.master || !this.ctx) return;
    if (deafened) {
      try {
        this.master.disconnect(this.ctx.destination);
      } catch {
        /* not connected */
      }
    } else this.master.connect(this.ctx.destination);
  }

  /** Routes the voice context to an output device (empty: the default). */
  async setSinkId(deviceId: string | null): Promise<void> {
    const ctx = this.ctx;
    if (!ctx?.setSinkId) return;
    try {
      await ctx.setSinkId(deviceId ?? '');
      this.sinkApplied = true;
    } catch (err) {
      log.warn('setSinkId failed:', deviceId, err);
    }
  }

  private async presentSpeaker(): Promise<string> {
    const saved = useSettingsStore.getState().selectedSpeakerId;
    if (!saved) return '';
    const outputs = await navigator.mediaDevices.enumerateDevices().catch(() => [] as MediaDeviceInfo[]);
    return outputs.some((d) => d.kind === 'audiooutput' && d.deviceId === saved) ? saved : '';
  }

  private async applySavedSink(): Promise<void> {
    this.sinkApplied = true;
    const ctx = this.ctx;
    const saved = useSettingsStore.getState().selectedSpeakerId;
    if (!ctx?.setSinkId || !saved) return;
    const id = await this.presentSpeaker();
    await ctx.setSinkId(id).catch((err: unknown) => log.warn('setSinkId for saved output failed:', err));
  }

  private async deviceChanged(): Promise<void> {
    if (this.stalled) {
      this.stalled = false;
      await this.restartSink();
      return;
    }
    if (useSettingsStore.getState().selectedSpeakerId) await this.setSinkId(await this.presentSpeaker());
  }

  private contextError(): void {
    log.warn('voice audio stopped on an output device error', this.ctx?.state);
    if (this.stalled) return;
    this.stalled = true;
    void this.restartSink();
  }

  private async restartSink(): Promise<void> {
    await this.setSinkId(await this.presentSpeaker());
    await this.ctx?.resume().catch((err: unknown) => log.warn('voice audio did not resume:', err));
  }

  /** Output latency of the voice context (ms). */
  outputLatencyMs(): number | null {
    const c = this.ctx;
    return c ? ((c.baseLatency ?? 0) + (c.outputLatency ?? 0)) * 1000 : null;
  }

  dispose(): void {
    for (const id of [...this.voices.keys()]) this.removeVoice(id);
    for (const id of [...this.screens.keys()]) this.removeScreenAudio(id);
    this.pending.clear();
    this.unwatchSpeaker?.();
    this.unwatchSpeaker = null;
    this.unwatchChain?.();
    this.unwatchChain = null;
    navigator.mediaDevices?.removeEventListener?.('devicechange', this.onDeviceChange);
    const ctx = this.ctx;
    if (ctx) {
      ctx.removeEventListener('error', this.onCtxError);
      this.master?.disconnect();
      releaseVoiceContext(ctx);
    }
    this.master = null;
    this.ctx = null;
    this.ready = null;
  }
}

interface Consumed {
  consumer: Consumer;
  owner: string;
}

export class VoiceReceiver {
  private readonly consumers = new Map<string, Consumed>();
  private readonly consuming = new Set<string>();
  private deafened = false;

  constructor(private readonly mixer: PeerVoiceMixer) {}

  /** Consumes a person's microphone; nothing when it is already consumed or being consumed. */
  async consume(link: RoomLink, transport: Transport | null, device: Device | null, producerId: string, owner: string): Promise<void> {
    if (!transport || !device || transport.closed) return;
    if (this.consumers.has(producerId) || this.consuming.has(producerId)) return;
    this.consuming.add(producerId);
    try {
      const a = await link.consume(transport.id, producerId, device.rtpCapabilities, this.deafened);
      if (transport.closed || !this.consuming.has(producerId)) {
        link.closeConsumer(a.consumerId);
        return;
      }
      const consumer = await transport.consume({
        id: a.consumerId,
        producerId: a.producerId,
        kind: a.kind,
        rtpParameters: a.rtpParameters as never,
        streamId: `mic-${owner}`,
      });
      if (transport.closed || !this.consuming.has(producerId)) {
        consumer.close();
        link.closeConsumer(a.consumerId);
        return;
      }
      this.consumers.set(producerId, { consumer, owner });
      this.mixer.addVoice(owner, new MediaStream([consumer.track]));
      if (this.deafened) consumer.pause();
      else if (a.consumerId) await link.resumeConsumer(a.consumerId).catch((err) => log.warn('resumeConsumer failed:', err));
    } finally {
      this.consuming.delete(producerId);
    }
  }

  has(producerId: string): boolean {
    return this.consumers.has(producerId) || this.consuming.has(producerId);
  }

  producerIds(): string[] {
    return [...this.consumers.keys()];
  }

  closeForProducer(producerId: string): void {
    this.consuming.delete(producerId);
    const c = this.consumers.get(producerId);
    if (!c) return;
    this.consumers.delete(producerId);
    c.consumer.close();
    if (![...this.consumers.values()].some((x) => x.owner === c.owner)) this.mixer.removeVoice(c.owner);
  }

  removePerson(owner: string): void {
    for (const [pid, c] of [...this.consumers]) if (c.owner === owner) this.closeForProducer(pid);
  }

  /** Pauses or resumes every microphone consumer here and on the node. */
  setDeafened(deafened: boolean, link: RoomLink | null): void {
    this.deafened = deafened;
    for (const { consumer } of this.consumers.values()) {
      if (deafened) consumer.pause();
      else consumer.resume();
      if (link?.isOpen) {
        const op = deafened ? link.pauseConsumer(consumer.id) : link.resumeConsumer(consumer.id);
        op.catch((err) => log.warn(`${deafened ? 'pause' : 'resume'}Consumer failed:`, err));
      }
    }
  }

  /** The statistics of every open microphone consumer. */
  audioStats(): Promise<RTCStatsReport[]> {
    const open = [...this.consumers.values()].filter((c) => !c.consumer.closed);
    return Promise.all(open.map((c) => c.consumer.getStats().catch(() => new Map() as RTCStatsReport)));
  }

  /** Media ids of the consumers' tracks to their owners (for statistics). */
  trackOwners(): Map<string, string> {
    return new Map([...this.consumers.values()].map((c) => [c.consumer.track.id, c.owner]));
  }

  dispose(): void {
    this.consuming.clear();
    for (const pid of [...this.consumers.keys()]) this.closeForProducer(pid);
  }
}
