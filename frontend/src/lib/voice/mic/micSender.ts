// The microphone sender: one capture track, run through the microphone path
// (high-pass filter, input gain, the chain's worklet) and produced on the
// session's send transport. The worklet's gate gives the speaking edges,
// silences a muted microphone and opens while push-to-talk is held.
import type { Producer, Transport } from 'mediasoup-client/types';
import { catalog } from '../../i18n/locale';
import { usePushToTalkStore } from '../../keybinds/pushToTalk';
import { createLogger } from '../../log/logger';
import { useSettingsStore } from '../../stores/settingsStore';
import {
  CLASSIC_Q,
  HIGH_PASS_HZ,
  NEXT_Q,
  acquireVoiceContext,
  classicNode,
  holdNextNode,
  micConstraints,
  nextNodeFor,
  nextNoiseState,
  onMicChainChange,
  packageRnnoiseNode,
  releaseVoiceContext,
  rnnoiseFetchFailed,
  storeMicLevel,
  storedMicLevel,
  usesMicMask,
  usesNextMicChain,
} from './micPath';
import { RECOVER_RETRY_MS, RECOVER_TRIES, inputSnapshot, reconcileMic, retrying, type InputSnapshot } from './deviceChange';
import { SilentFrameFilter } from './silentFilter';
import type { MicHealth } from '../voiceStore';

const log = createLogger('Voice');

type Failure = Extract<MicHealth, { status: 'unavailable' }>;

const PERMISSION_ERRORS = new Set(['NotAllowedError', 'PermissionDeniedError', 'SecurityError']);

/** The health record of a failed stage, with the message the user sees. */
export function micFailure(stage: Failure['stage'], err: unknown): Failure {
  const name = (err as { name?: string })?.name ?? 'Error';
  const permissionDenied = stage === 'capture' && PERMISSION_ERRORS.has(name);
  const t = catalog().voice.micHealth;
  let message: string;
  if (stage === 'transport') message = t.sendFailed;
  else if (stage === 'processing') message = t.processingFailed;
  else if (permissionDenied) message = t.blocked;
  else if (name === 'NotFoundError') message = t.missing;
  else if (name === 'NotReadableError') message = t.unavailable;
  else message = t.broken;
  return { status: 'unavailable', stage, errorName: name, permissionDenied, message };
}

const named = (message: string, name: string) => Object.assign(new Error(message), { name });

interface Graph {
  ctx: AudioContext;
  source: MediaStreamAudioSourceNode;
  highPass: BiquadFilterNode;
  gain: GainNode;
  dest: MediaStreamAudioDestinationNode;
  denoiser: AudioWorkletNode | null;
}

export class MicSender {
  private raw: MediaStreamTrack | null = null;
  private graph: Graph | null = null;
  private worklet: { node: AudioWorkletNode; next: boolean; mask: boolean; off: () => void } | null = null;
  private producer: Producer | null = null;
  private muted = true;
  private disposed = false;
  private gateOpen = false;
  private unsubscribe: (() => void)[] = [];
  /** Why the microphone is unavailable, or null. */
  failure: Failure | null = null;
  /** Time the gate was open before its current opening (ms), and when it last opened. */
  private gateOpenMs = 0;
  private openedAt = 0;
  private silent: SilentFrameFilter | null = null;
  /** The safety check took the silent-frame filter away for this session. */
  private silentRemoved = false;

  constructor(
    private readonly report: (health: MicHealth) => void,
    private readonly onGate: (open: boolean) => void,
  ) {
    this.unsubscribe.push(
      usePushToTalkStore.subscribe(() => this.applyTalkGate()),
      useSettingsStore.subscribe((s, prev) => {
        if (s.micVolume !== prev.micVolume && this.graph) this.graph.gain.gain.value = s.micVolume;
        if (s.micGateDb !== prev.micGateDb) this.worklet?.node.port.postMessage({ type: 'setGateDb', value: s.micGateDb });
        if (s.micSensitivity !== prev.micSensitivity && this.worklet && !this.worklet.next) this.worklet.node.port.postMessage({ type: 'setThreshold', value: s.micSensitivity });
        if (s.rnnoiseEnabled !== prev.rnnoiseEnabled) void this.applyNoise();
        if (s.selectedMicId !== prev.selectedMicId) void this.chooseDevice();
        else if (s.echoCancellation !== prev.echoCancellation) void this.reacquire();
      }),
      onMicChainChange(() => void this.applyChain()),
    );
    const md = typeof navigator === 'undefined' ? undefined : navigator.mediaDevices;
    if (md?.addEventListener) {
      md.addEventListener('devicechange', this.onDeviceChange);
      this.unsubscribe.push(() => md.removeEventListener('devicechange', this.onDeviceChange));
    }
  }

  get available(): boolean {
    return this.failure === null && this.raw !== null;
  }
  get producerId(): string | null {
    return this.producer?.id ?? null;
  }
  get hasProducer(): boolean {
    return this.producer !== null && !this.producer.closed;
  }
  get track(): MediaStreamTrack | null {
    return this.raw;
  }
  get speechDb(): number | undefined {
    return storedMicLevel(this.raw);
  }
  /** Total time the gate has been open (ms), the running opening included. */
  get gateOpenTotalMs(): number {
    return this.gateOpenMs + (this.gateOpen ? performance.now() - this.openedAt : 0);
  }

  // -------------------------------------------------------------------------
  // Capture

  private seq = 0;
  private actualId: string | null = null;
  private devices: InputSnapshot = { ids: [], defaultGroupId: null };
  private acquiring = 0;
  private changedWhileAcquiring = false;
  private recovering: Promise<void> | null = null;
  private readonly onDeviceChange = () => void this.deviceChanged();

  /** Asks for the chosen microphone; with `fallback`, a failing chosen device falls back to the default. */
  private async acquire(fallback = true): Promise<MediaStreamTrack> {
    const s = useSettingsStore.getState();
    const denoiserUp = !rnnoiseFetchFailed() && (nextNoiseState()?.ok ?? true);
    const ask = (deviceId: string | null) =>
      navigator.mediaDevices.getUserMedia({ audio: micConstraints({ echoCancellation: s.echoCancellation, rnnoiseEnabled: s.rnnoiseEnabled, deviceId, denoiserUp }), video: false });
    let stream: MediaStream;
    this.acquiring++;
    try {
      try {
        stream = await ask(s.selectedMicId);
      } catch (err) {
        if (!fallback || !s.selectedMicId || PERMISSION_ERRORS.has((err as Error)?.name)) throw err;
        log.warn('Saved mic unavailable, falling back to the default:', err);
        stream = await ask(null);
      }
    } finally {
      this.acquiring--;
    }
    const track = stream.getAudioTracks()[0];
    if (!track) throw named('no audio track', 'NotFoundError');
    if (track.readyState !== 'live') throw named('Microphone ended during acquisition', 'NotReadableError');
    return track;
  }

  /** Makes a new capture track the current one: its device, an "ended" watch and the device list. */
  private adopt(track: MediaStreamTrack): void {
    const old = this.raw;
    this.raw = track;
    if (old && old !== track) old.stop();
    this.failure = null;
    this.actualId = track.getSettings?.().deviceId ?? null;
    track.addEventListener('ended', () => {
      if (this.raw === track) void this.deviceChanged();
    });
    // the device list is not needed to produce: a join does not wait for it
    void this.snapshotDevices(track);
  }

  private async snapshotDevices(track: MediaStreamTrack): Promise<void> {
    const list = await navigator.mediaDevices.enumerateDevices?.().catch(() => null);
    if (list && this.raw === track) this.devices = inputSnapshot(list);
    if (this.changedWhileAcquiring && !this.acquiring) {
      this.changedWhileAcquiring = false;
      void this.deviceChanged();
    }
  }

  private early: Promise<void> | null = null;

  /**
   * Asks for the microphone ahead of producing (a join asks while it enters
   * the room); the bring-up that follows waits on this same request.
   */
  prepare(): void {
    if (this.disposed || this.early || this.inflight || (this.raw && this.raw.readyState === 'live')) return;
    const early = this.capture();
    early.catch(() => undefined);
    this.early = early;
  }

  private async capture(): Promise<void> {
    if (this.disposed) throw named('Microphone disposed', 'AbortError');
    if (this.raw && this.raw.readyState === 'live') return;
    this.report({ status: 'starting' });
    const seq = ++this.seq;
    try {
      const track = await this.acquire();
      if (this.disposed || seq !== this.seq) {
        track.stop();
        if (this.disposed) throw named('Microphone disposed', 'AbortError');
        if (this.raw) return;
        throw named('Microphone request superseded', 'AbortError');
      }
      this.adopt(track);
    } catch (err) {
      this.fail('capture', err);
      throw err;
    }
  }

  private fail(stage: Failure['stage'], err: unknown): void {
    this.failure = micFailure(stage, err);
    this.report(this.failure);
    if (!this.hasProducer) this.muted = true;
    this.setGate(false);
  }

  /** Takes a new capture track and rebuilds the source; throws when the microphone could not be taken. */
  private async replace(fallback = true): Promise<void> {
    if (this.disposed) throw named('Microphone disposed', 'AbortError');
    const seq = ++this.seq;
    const track = await this.acquire(fallback);
    if (this.disposed || seq !== this.seq) {
      track.stop();
      return;
    }
    this.adopt(track);
    if (this.graph) this.rebuildSource();
    if (this.failure === null && this.hasProducer) this.report({ status: 'ready' });
  }

  /** A constraint change (echo cancellation, the browser's suppressor): one new track. */
  private async reacquire(): Promise<void> {
    if (this.disposed || !this.raw) return;
    try {
      await this.replace();
    } catch (err) {
      log.warn('mic recovery failed:', err);
      this.fail('capture', err);
    }
  }

  /** The user chose another microphone: up to 4 tries, no fallback. */
  private async chooseDevice(): Promise<void> {
    if (this.disposed || (!this.raw && !this.graph)) return;
    await retrying(() => this.replace(false), {
      tries: RECOVER_TRIES,
      delayMs: RECOVER_RETRY_MS,
      final: (err) => PERMISSION_ERRORS.has((err as Error)?.name),
      cancelled: () => this.disposed,
      onFailure: (err) => {
        log.warn('setMicDevice failed:', err);
        this.fail('capture', err);
      },
    });
  }

  /** The system's devices changed (or the track ended): recover when the microphone is gone or moved. */
  private async deviceChanged(): Promise<void> {
    if (this.disposed || (!this.raw && !this.graph)) return;
    if (this.acquiring) {
      this.changedWhileAcquiring = true;
      return;
    }
    const list = await navigator.mediaDevices.enumerateDevices?.().catch(() => null);
    if (!list || this.disposed) return;
    const verdict = reconcileMic({
      permissionBlocked: this.failure?.permissionDenied === true,
      live: this.raw?.readyState === 'live',
      actualId: this.actualId,
      chosenId: useSettingsStore.getState().selectedMicId,
      before: this.devices,
      now: inputSnapshot(list),
    });
    if (verdict === 'none') return;
    if (verdict === 'endpoint-lost') log.info('microphone device gone; taking the microphone again');
    void this.recover();
  }

  /** Up to 4 tries, 2.5 s apart, to take the chosen microphone (or the default) again. */
  private recover(): Promise<void> {
    this.recovering ??= retrying(() => this.replace(), {
      tries: RECOVER_TRIES,
      delayMs: RECOVER_RETRY_MS,
      final: (err) => PERMISSION_ERRORS.has((err as Error)?.name),
      cancelled: () => this.disposed,
      onFailure: (err) => {
        log.warn('mic recovery failed:', err);
        this.fail('capture', err);
      },
    })
      .then((ok) => {
        if (ok) log.info('mic reacquired:', this.raw?.label ?? '');
      })
      .finally(() => (this.recovering = null));
    return this.recovering;
  }

  // -------------------------------------------------------------------------
  // Graph and worklet

  private buildGraph(): Graph {
    if (this.graph) return this.graph;
    const ctx = acquireVoiceContext();
    const s = useSettingsStore.getState();
    const source = ctx.createMediaStreamSource(new MediaStream([this.raw as MediaStreamTrack]));
    const highPass = ctx.createBiquadFilter();
    highPass.type = 'highpass';
    highPass.frequency.value = HIGH_PASS_HZ;
    highPass.Q.value = usesNextMicChain() ? NEXT_Q : CLASSIC_Q;
    const gain = ctx.createGain();
    gain.gain.value = s.micVolume;
    const dest = ctx.createMediaStreamDestination();
    this.graph = { ctx, source, highPass, gain, dest, denoiser: null };
    this.wire();
    return this.graph;
  }

  private rebuildSource(): void {
    const g = this.graph;
    if (!g || !this.raw) return;
    g.source.disconnect();
    g.source = g.ctx.createMediaStreamSource(new MediaStream([this.raw]));
    this.worklet?.node.port.postMessage({ type: 'setSpeechDb', value: storedMicLevel(this.raw) });
    this.wire();
  }

  /** Wires source → high-pass → (classic RNNoise) → gain → worklet → destination. */
  private wire(): void {
    const g = this.graph;
    if (!g) return;
    for (const n of [g.source, g.highPass, g.denoiser, g.gain, this.worklet?.node]) {
      try {
        n?.disconnect();
      } catch {
        /* not connected */
      }
    }
    g.source.connect(g.highPass);
    let at: AudioNode = g.highPass;
    if (g.denoiser && !this.worklet?.next) {
      at.connect(g.denoiser);
      at = g.denoiser;
    }
    at.connect(g.gain);
    at = g.gain;
    if (this.worklet) {
      at.connect(this.worklet.node);
      at = this.worklet.node;
      at.connect(g.dest);
    } else if (!this.muted && !(this.talk().pushToTalk && !this.talk().held)) {
      at.connect(g.dest);
    }
  }

  private talk(): { pushToTalk: boolean; held: boolean } {
    const p = usePushToTalkStore.getState();
    return { pushToTalk: p.bound, held: p.bound && p.held };
  }

  private workletStarting: Promise<void> | null = null;

  /** Starts the chain's worklet (once; again when the chain changed). */
  startWorklet(): Promise<void> {
    if (!this.workletStarting) this.workletStarting = this.doStartWorklet().finally(() => (this.workletStarting = null));
    return this.workletStarting;
  }

  private async doStartWorklet(): Promise<void> {
    const g = this.graph;
    if (!g || this.disposed) return;
    const next = usesNextMicChain();
    if (this.worklet && this.worklet.next === next && (!next || this.worklet.node === (await this.sharedNodeIfCurrent(g)))) return;
    const s = useSettingsStore.getState();
    const talk = this.talk();
    try {
      const node = next
        ? await nextNodeFor(g.ctx, { muted: this.muted, ...talk, noise: s.rnnoiseEnabled, gateDb: s.micGateDb, speechDb: storedMicLevel(this.raw) })
        : await classicNode(g.ctx, { muted: this.muted, ...talk });
      if (this.disposed || this.graph !== g) return;
      this.releaseWorklet();
      const onMessage = (e: MessageEvent) => this.onWorkletMessage(e.data as Record<string, unknown>);
      node.port.addEventListener('message', onMessage);
      node.port.start();
      this.worklet = { node, next, mask: next && usesMicMask(), off: () => node.port.removeEventListener('message', onMessage) };
      if (next) holdNextNode(node);
      this.linkGatePort();
      node.port.postMessage({ type: 'setMuted', value: this.muted });
      node.port.postMessage({ type: 'setTalkGate', ...talk });
      if (next) {
        node.port.postMessage({ type: 'setGateDb', value: s.micGateDb });
        node.port.postMessage({ type: 'setNoise', on: s.rnnoiseEnabled });
        node.port.postMessage({ type: 'setMeter', on: this.levelListeners.size > 0 });
        node.port.postMessage({ type: 'setSpeechDb', value: storedMicLevel(this.raw) });
        if (s.rnnoiseEnabled && nextNoiseState()?.ok === false) void this.reacquire();
      } else {
        node.port.postMessage({ type: 'setThreshold', value: s.micSensitivity });
      }
      this.wire();
      if (!next) await this.applyNoise();
    } catch (err) {
      log.warn('AudioWorklet failed to start:', err, navigator.userAgent);
    }
  }

  private async sharedNodeIfCurrent(g: Graph): Promise<AudioWorkletNode | null> {
    const s = useSettingsStore.getState();
    return nextNodeFor(g.ctx, { muted: this.muted, ...this.talk(), noise: s.rnnoiseEnabled, gateDb: s.micGateDb, speechDb: storedMicLevel(this.raw) }).catch(() => null);
  }

  private readonly levelListeners = new Set<(db: number, open: boolean) => void>();

  /** Meters the next chain's worklet (from its start when it is still coming up); null with the classic chain (the caller meters on its own). */
  watchLevel(listener: (db: number, open: boolean) => void): (() => void) | null {
    if (!usesNextMicChain() || (this.worklet && !this.worklet.next)) return null;
    // before the worklet runs the listener waits: the worklet meters from its start
    this.levelListeners.add(listener);
    this.worklet?.node.port.postMessage({ type: 'setMeter', on: true });
    return () => {
      this.levelListeners.delete(listener);
      if (!this.levelListeners.size) this.worklet?.node.port.postMessage({ type: 'setMeter', on: false });
    };
  }

  private onWorkletMessage(m: Record<string, unknown>): void {
    if (m.type === 'level' && typeof m.db === 'number') {
      for (const fn of this.levelListeners) fn(m.db, m.open === true);
    } else if (m.type === 'speaking') {
      const open = m.value === true;
      if (!open && typeof m.speechDb === 'number') storeMicLevel(this.raw, m.speechDb);
      this.setGate(open);
    } else if (m.type === 'noise' && m.ok === false && useSettingsStore.getState().rnnoiseEnabled) {
      void this.reacquire();
    }
  }

  private releaseWorklet(): void {
    const w = this.worklet;
    if (!w) return;
    this.worklet = null;
    w.off();
    if (w.next) holdNextNode(null, w.node);
    try {
      w.node.disconnect();
    } catch {
      /* not connected */
    }
    w.node.port.postMessage({ type: 'setMuted', value: true });
    w.node.port.postMessage({ type: 'setMeter', on: false });
  }

  /** Noise suppression switch: the next chain's message, or the classic chain's package node. */
  private async applyNoise(): Promise<void> {
    const on = useSettingsStore.getState().rnnoiseEnabled;
    const g = this.graph;
    if (!g) return;
    if (usesNextMicChain()) {
      this.worklet?.node.port.postMessage({ type: 'setNoise', on });
      await this.reacquire();
      return;
    }
    if (on && !g.denoiser) {
      try {
        const node = await packageRnnoiseNode(g.ctx);
        if (!useSettingsStore.getState().rnnoiseEnabled || this.graph !== g) {
          node.disconnect();
          return;
        }
        g.denoiser = node;
      } catch (err) {
        log.warn('Failed to load RNNoise:', err);
      }
    } else if (!on && g.denoiser) {
      g.denoiser.disconnect();
      g.denoiser = null;
    }
    this.wire();
  }

  /** A switch changed: the chain (new filter Q, new track, the other worklet) or, within the next chain, the mask (a new node). */
  private async applyChain(): Promise<void> {
    if (this.workletStarting) await this.workletStarting.catch(() => undefined);
    const g = this.graph;
    if (!g || this.disposed) return;
    const w = this.worklet;
    if (w && w.next === usesNextMicChain()) {
      if (w.next && w.mask !== usesMicMask()) await this.startWorklet();
      return;
    }
    g.highPass.Q.value = usesNextMicChain() ? NEXT_Q : CLASSIC_Q;
    if (usesNextMicChain() && g.denoiser) {
      g.denoiser.disconnect();
      g.denoiser = null;
    }
    await this.reacquire();
    await this.startWorklet();
  }

  private applyTalkGate(): void {
    const talk = this.talk();
    if (this.worklet) this.worklet.node.port.postMessage({ type: 'setTalkGate', ...talk });
    else this.wire();
  }

  // -------------------------------------------------------------------------
  // Producing

  private inflight: { transport: Transport; done: Promise<void> } | null = null;

  /**
   * Captures (once), builds the path and produces on the transport; a start
   * under way for the same transport is shared. One for another transport (a
   * move that closed the old one while the microphone was coming up) follows
   * it and produces on the new one.
   */
  start(transport: Transport, muted: boolean): Promise<void> {
    this.muted = muted;
    const running = this.inflight;
    if (running?.transport === transport) return running.done;
    const done: Promise<void> = (running ? running.done.catch(() => undefined).then(() => this.bringUp(transport)) : this.bringUp(transport)).finally(() => {
      if (this.inflight?.done === done) this.inflight = null;
    });
    this.inflight = { transport, done };
    return done;
  }

  private async bringUp(transport: Transport): Promise<void> {
    const early = this.early;
    this.early = null;
    await (early ?? this.capture());
    if (this.disposed || transport.closed || this.hasProducer) return;
    let track: MediaStreamTrack;
    try {
      const g = this.buildGraph();
      if (g.ctx.state === 'suspended') await g.ctx.resume().catch(() => undefined);
      if (this.raw?.readyState !== 'live') throw named('Microphone is unavailable', 'NotReadableError');
      await this.startWorklet();
      const t = g.dest.stream.getAudioTracks()[0];
      if (!t) throw new Error('no processed track');
      track = t;
    } catch (err) {
      log.warn('Audio processing failed during bring-up:', err);
      this.fail('processing', err);
      throw err;
    }
    // A transport closed meanwhile went with its seat: the next seat produces on its own.
    if (transport.closed) return;
    try {
      const producer = await transport.produce({
        track,
        stopTracks: false,
        codecOptions: { opusStereo: false, opusFec: true, opusMaxPlaybackRate: 48_000, opusMaxAverageBitrate: 48_000 },
        encodings: [{ maxBitrate: 64_000 }],
        appData: {},
        // the encoded-frame transform must be on the sender before it is negotiated
        onRtpSender: (sender) => this.attachSilentFilter(sender),
      });
      if (this.disposed || transport.closed) {
        producer.close();
        this.dropSilentFilter();
        return;
      }
      if (this.raw?.readyState !== 'live') {
        producer.close();
        throw named('Microphone ended while producing', 'NotReadableError');
      }
      this.producer = producer;
      if (this.muted) producer.pause();
      this.report({ status: 'ready' });
    } catch (err) {
      if (!this.producer) this.dropSilentFilter();
      if (transport.closed) return;
      log.warn('Audio producer failed during bring-up:', err);
      this.fail('transport', err);
      throw err;
    }
  }

  /** Captures again after a failure (the user's "Retry mic" or an unmute). */
  async retry(transport: Transport | null): Promise<boolean> {
    if (this.inflight) await this.inflight.done.catch(() => undefined);
    if (this.available && (this.hasProducer || !transport)) return true;
    this.failure = null;
    try {
      if (transport && !transport.closed) await this.start(transport, this.muted);
      else await this.capture();
      return true;
    } catch (err) {
      log.warn('enableMic: mic still unavailable:', err);
      return false;
    }
  }

  setMuted(muted: boolean): void {
    this.muted = muted;
    this.worklet?.node.port.postMessage({ type: 'setMuted', value: muted });
    if (!this.worklet) this.wire();
    if (muted) this.setGate(false);
    if (!this.producer || this.producer.closed) return;
    if (muted) this.producer.pause();
    else this.producer.resume();
  }

  private setGate(open: boolean): void {
    if (open === this.gateOpen) return;
    this.gateOpen = open;
    const now = performance.now();
    if (open) this.openedAt = now;
    else if (this.openedAt) this.gateOpenMs += now - this.openedAt;
    this.silent?.gate(open);
    this.onGate(open);
  }

  // -------------------------------------------------------------------------
  // Silent-frame filter

  private attachSilentFilter(sender: RTCRtpSender): void {
    if (this.silentRemoved) return;
    this.silent?.dispose();
    this.silent = SilentFrameFilter.attach(sender, {
      stats: () => sender.getStats(),
      onRemoved: () => {
        this.silentRemoved = true;
        this.silent = null;
      },
    });
    if (!this.silent) return;
    this.silent.gate(this.gateOpen);
    this.linkGatePort();
  }

  private dropSilentFilter(): void {
    this.silent?.dispose();
    this.silent = null;
  }

  /** Hands the worklet a port straight to the filter's worker, for the gate's edges. */
  private linkGatePort(): void {
    const port = this.silent?.gatePort();
    if (!port) return;
    if (this.worklet) this.worklet.node.port.postMessage({ type: 'setGatePort', port }, [port]);
    else port.close();
  }

  /** Drops the producer (a move rebuilds the transports); the capture and path stay for the next seat. */
  detach(): void {
    this.dropSilentFilter();
    this.producer?.close();
    this.producer = null;
    this.setGate(false);
  }

  dispose(): void {
    this.disposed = true;
    this.detach();
    for (const off of this.unsubscribe) off();
    this.unsubscribe = [];
    this.releaseWorklet();
    const g = this.graph;
    this.graph = null;
    if (g) {
      for (const n of [g.source, g.highPass, g.gain, g.denoiser]) n?.disconnect();
      releaseVoiceContext(g.ctx);
    }
    this.raw?.stop();
    this.raw = null;
  }
}
