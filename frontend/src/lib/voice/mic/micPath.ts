// The microphone's processing path: the shared voice audio context, the
// worklet modules and denoiser binaries, the two chains' nodes and the
// switches that choose between them.
//  - next chain: one "voice-next" node (RNNoise or DeepFilterNet 3, gate,
//    leveler, compressor, limiter) per audio context;
//  - classic chain: the RNNoise package node, then "vad-processor".
import rnnoiseWasmUrl from '@sapphi-red/web-noise-suppressor/rnnoise.wasm?url';
import rnnoiseSimdWasmUrl from '@sapphi-red/web-noise-suppressor/rnnoise_simd.wasm?url';
import rnnoiseWorkletUrl from '@sapphi-red/web-noise-suppressor/rnnoiseWorklet.js?url';
import { create } from 'zustand';
import { createLogger } from '../../log/logger';
import { loadOwnFile } from '../../platform/ownFiles';
import { inDesktopShell } from '../../platform/platform';
import { useSettingsStore } from '../../stores/settingsStore';
import { readKey, writeKey } from '../../stores/storage';

const log = createLogger('Voice');

export const NEXT_MODULE_URL = '/voice-next.js';
export const CLASSIC_MODULE_URL = '/vad-processor.js';
/** Whether this browser runs WebAssembly SIMD (a module using one v128 instruction validates). */
const wasmSimd = (): boolean =>
  typeof WebAssembly !== 'undefined' && WebAssembly.validate(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11]));
/** The RNNoise build for this browser: the SIMD one where it validates (same exports, less time per frame). */
export const rnnoiseWasmUrlHere = (): string => (wasmSimd() ? rnnoiseSimdWasmUrl : rnnoiseWasmUrl);
/** DeepFilterNet 3 is not bundled: a build placed at this address is picked up, otherwise RNNoise runs. */
export const DFN_WASM_URL = '/assets/dfn3-rt.wasm';
export const HIGH_PASS_HZ = 80;
export const NEXT_Q = -3.0103;
export const CLASSIC_Q = 0.707;
export const RNNOISE_DELAY = 2;
const MODULE_RETRY_MS = 400;

export type NoiseEngine = 'deepfilternet' | 'rnnoise' | null;

// ---------------------------------------------------------------------------
// Switches

let nextChain = true;
let maskOn = false;
const chainListeners = new Set<() => void>();

export function usesNextMicChain(): boolean {
  return nextChain;
}
export function usesMicMask(): boolean {
  return maskOn;
}
/** Chooses the chain; the live session follows when it changes. */
export function setMicChain(next: boolean): void {
  if (next === nextChain) return;
  nextChain = next;
  for (const fn of chainListeners) fn();
}
/** Chooses DeepFilterNet 3 inside the next chain; the live session follows when it changes. */
export function setMicMask(on: boolean): void {
  if (on === maskOn) return;
  maskOn = on;
  for (const fn of chainListeners) fn();
}
export function onMicChainChange(fn: () => void): () => void {
  chainListeners.add(fn);
  return () => chainListeners.delete(fn);
}

// ---------------------------------------------------------------------------
// The shared voice audio context (reference-counted)

let voiceCtx: AudioContext | null = null;
let holders = 0;

// "voice-next" hands RNNoise 480-sample frames as they come, and the model
// knows 10 ms at 48 kHz only: at another rate its bands and frames are off
// and its suppression with them. The context is asked for 48 kHz where
// the engine resamples the microphone into it: browsers exposing user-agent
// data, and the desktop window (whose engine does but exposes none).
function wantsFixedRate(): boolean {
  return nextChain && (inDesktopShell || (typeof navigator !== 'undefined' && 'userAgentData' in navigator));
}

export function acquireVoiceContext(): AudioContext {
  if (!voiceCtx || voiceCtx.state === 'closed') {
    voiceCtx = wantsFixedRate() ? new AudioContext({ sampleRate: 48_000 }) : new AudioContext();
    holders = 0;
  }
  holders++;
  if (voiceCtx.state === 'suspended') void voiceCtx.resume().catch(() => undefined);
  return voiceCtx;
}

/** The shared voice audio context when one is open (for its health), without holding it. */
export function currentVoiceContext(): AudioContext | null {
  return voiceCtx && voiceCtx.state !== 'closed' ? voiceCtx : null;
}

export function releaseVoiceContext(ctx: AudioContext): void {
  if (ctx !== voiceCtx || holders === 0) return;
  holders--;
  if (holders === 0 && ctx.state === 'running') void ctx.suspend().catch(() => undefined);
}

// ---------------------------------------------------------------------------
// Worklet modules and wasm binaries

const modules = new WeakMap<BaseAudioContext, Map<string, Promise<void>>>();

/** Adds a worklet module once per context; a failure is retried once after 400 ms. */
export function addWorkletModule(ctx: BaseAudioContext, url: string): Promise<void> {
  let m = modules.get(ctx);
  if (!m) modules.set(ctx, (m = new Map()));
  let p = m.get(url);
  if (!p) {
    p = ctx.audioWorklet.addModule(url).catch(async (first) => {
      await new Promise((r) => setTimeout(r, MODULE_RETRY_MS));
      await ctx.audioWorklet.addModule(url);
      log.warn('worklet module loaded on retry:', url, first);
    });
    p.catch(() => m.delete(url));
    m.set(url, p);
  }
  return p;
}

const wasmCache = new Map<string, Promise<ArrayBuffer>>();
let noiseBroken = false;

/** Fetches a denoiser binary once and keeps it; a failed fetch or validation is tried again next time. */
export function fetchWasm(url: string, label: 'rnnoise' | 'deepfilternet'): Promise<ArrayBuffer> {
  let p = wasmCache.get(url);
  if (!p) {
    p = (async () => {
      const bytes = await loadOwnFile(url);
      if (!WebAssembly.validate(bytes)) throw new Error(`${label} wasm does not validate here`);
      return bytes;
    })();
    p.catch(() => {
      wasmCache.delete(url);
      if (label === 'rnnoise') noiseBroken = true;
    });
    wasmCache.set(url, p);
  }
  return p;
}

/** Whether the last RNNoise fetch failed (the browser's suppressor stands in). */
export function rnnoiseFetchFailed(): boolean {
  return noiseBroken;
}

/** Loads what the chains need ahead of the first join. */
export async function warmMicPath(ctx: BaseAudioContext): Promise<void> {
  const work: Promise<unknown>[] = [addWorkletModule(ctx, CLASSIC_MODULE_URL)];
  if (nextChain) {
    work.push(addWorkletModule(ctx, NEXT_MODULE_URL), fetchWasm(rnnoiseWasmUrlHere(), 'rnnoise').then(() => (noiseBroken = false)));
    if (maskOn) work.push(fetchWasm(DFN_WASM_URL, 'deepfilternet'));
  }
  await Promise.allSettled(work);
}

/** Warms the shared voice context's worklets and binaries (during device loading), then lets it rest. */
export async function warmVoiceWorklets(): Promise<void> {
  if (typeof AudioContext === 'undefined') return;
  const ctx = acquireVoiceContext();
  try {
    await warmMicPath(ctx);
  } finally {
    releaseVoiceContext(ctx);
  }
}

// ---------------------------------------------------------------------------
// The next chain's node (one per context)

export interface NextNodeOptions {
  muted: boolean;
  pushToTalk: boolean;
  held: boolean;
  noise: boolean;
  gateDb: number;
  speechDb?: number;
}

interface NextNode {
  ctx: BaseAudioContext;
  node: AudioWorkletNode;
  mask: boolean;
  noise: { ok: boolean; engine: NoiseEngine } | null;
}

let nextNode: NextNode | null = null;

/** The suppressor the microphone runs: a model, the browser's own (no model came up), or null before the chain spoke. */
export type NoiseInUse = 'rnnoise' | 'deepfilternet' | 'browser' | null;
export const useNoiseInUse = create<{ inUse: NoiseInUse }>()(() => ({ inUse: null }));

/** Noise suppression as the shared node reported it (null before it spoke). */
export function nextNoiseState(): NextNode['noise'] {
  return nextNode?.noise ?? null;
}

/**
 * The shared "voice-next" node of this context, made anew when the mask
 * switch differs from the one it was made with.
 */
export async function nextNodeFor(ctx: BaseAudioContext, o: NextNodeOptions): Promise<AudioWorkletNode> {
  if (nextNode && nextNode.ctx === ctx && nextNode.mask === maskOn) return nextNode.node;
  const mask = maskOn;
  await addWorkletModule(ctx, NEXT_MODULE_URL);
  const wasm = await fetchWasm(rnnoiseWasmUrlHere(), 'rnnoise').then(
    (b) => ((noiseBroken = false), b),
    (err) => (log.warn('rnnoise unavailable:', err), null),
  );
  const dfn = mask ? await fetchWasm(DFN_WASM_URL, 'deepfilternet').catch((err) => (log.warn('deepfilternet unavailable:', err), null)) : null;
  if (nextNode && nextNode.ctx === ctx && nextNode.mask === maskOn) return nextNode.node;
  retireNextNode();
  const node = new AudioWorkletNode(ctx, 'voice-next', {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [1],
    processorOptions: { wasm, dfn, rnnoiseDelay: RNNOISE_DELAY, noise: o.noise, muted: o.muted, pushToTalk: o.pushToTalk, held: o.held, gateDb: o.gateDb, speechDb: o.speechDb },
  });
  const entry: NextNode = { ctx, node, mask, noise: null };
  node.port.addEventListener('message', (e: MessageEvent) => {
    const m = e.data as { type?: string; ok?: boolean; engine?: NoiseEngine };
    if (m?.type !== 'noise') return;
    entry.noise = { ok: m.ok === true, engine: m.engine ?? null };
    useNoiseInUse.setState({ inUse: entry.noise.ok && entry.noise.engine ? entry.noise.engine : 'browser' });
  });
  node.port.start();
  nextNode = entry;
  return node;
}

let callNode: AudioWorkletNode | null = null;

/**
 * The call's microphone runs through `node`; null with `releasing`: the call
 * let go of that node. The settings meter leaves a node the call holds alone.
 */
export function holdNextNode(node: AudioWorkletNode | null, releasing?: AudioWorkletNode): void {
  if (node) callNode = node;
  else if (!releasing || callNode === releasing) callNode = null;
}

/** Disconnects and ends the shared node (a mask change or the context's end). */
export function retireNextNode(): void {
  if (!nextNode) return;
  const { node } = nextNode;
  nextNode = null;
  try {
    node.disconnect();
  } catch {
    /* not connected */
  }
  node.port.postMessage({ type: 'end' });
}

/** The classic chain's gate processor. */
export async function classicNode(ctx: BaseAudioContext, o: { muted: boolean; pushToTalk: boolean; held: boolean }): Promise<AudioWorkletNode> {
  await addWorkletModule(ctx, CLASSIC_MODULE_URL);
  const node = new AudioWorkletNode(ctx, 'vad-processor', { processorOptions: o });
  node.port.start();
  return node;
}

/** The classic chain's RNNoise node from the worklet package. */
export async function packageRnnoiseNode(ctx: AudioContext): Promise<AudioWorkletNode> {
  const wasmBinary = await fetchWasm(rnnoiseWasmUrlHere(), 'rnnoise');
  await addWorkletModule(ctx, rnnoiseWorkletUrl);
  // loaded on demand: the package defines its nodes on import, which needs Web Audio
  const { RnnoiseWorkletNode } = await import('@sapphi-red/web-noise-suppressor');
  return new RnnoiseWorkletNode(ctx, { wasmBinary, maxChannels: 1 });
}

// ---------------------------------------------------------------------------
// Learned speaking level per microphone

export function micLevelKey(track: MediaStreamTrack | null): string {
  const s = track?.getSettings?.() ?? {};
  return `micLevel:${s.groupId || s.deviceId || 'default'}`;
}

export function storedMicLevel(track: MediaStreamTrack | null): number | undefined {
  const raw = readKey(micLevelKey(track));
  if (raw === null) return undefined;
  const v = Number(raw);
  return Number.isFinite(v) ? v : undefined;
}

export function storeMicLevel(track: MediaStreamTrack | null, db: number): void {
  if (Number.isFinite(db)) writeKey(micLevelKey(track), (Math.round(db * 10) / 10).toFixed(1));
}

/** Microphone constraints for getUserMedia. */
export function micConstraints(o: { echoCancellation: boolean; rnnoiseEnabled: boolean; deviceId: string | null; denoiserUp: boolean }): MediaTrackConstraints {
  const noiseSuppression = nextChain ? !o.rnnoiseEnabled || !o.denoiserUp : true;
  return {
    echoCancellation: o.echoCancellation,
    autoGainControl: false,
    noiseSuppression,
    ...(o.deviceId ? { deviceId: { exact: o.deviceId } } : {}),
  };
}

/**
 * The settings meter without a voice session: the chosen microphone through
 * the high-pass filter, input gain and the shared "voice-next" node (unmuted,
 * metering) into a silent gain; follows the settings live. Answers a stop.
 */
export function meterMicAlone(deviceId: string | null, listener: (db: number, open: boolean) => void, onError: (err: unknown) => void): () => void {
  let stopped = false;
  let cleanup = () => undefined as void;
  void (async () => {
    const ctx = acquireVoiceContext();
    const s = useSettingsStore.getState();
    let stream: MediaStream | null = null;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: micConstraints({ echoCancellation: s.echoCancellation, rnnoiseEnabled: s.rnnoiseEnabled, deviceId, denoiserUp: true }), video: false });
      if (stopped) throw new DOMException('meter closed', 'AbortError');
      const source = ctx.createMediaStreamSource(stream);
      const highPass = ctx.createBiquadFilter();
      highPass.type = 'highpass';
      highPass.frequency.value = HIGH_PASS_HZ;
      highPass.Q.value = NEXT_Q;
      const gain = ctx.createGain();
      gain.gain.value = s.micVolume;
      const node = await nextNodeFor(ctx, { muted: false, pushToTalk: false, held: false, noise: s.rnnoiseEnabled, gateDb: s.micGateDb });
      // closed meanwhile, or a call took the node (the call's own meter follows it)
      if (stopped || node === callNode) throw new DOMException('meter closed', 'AbortError');
      const silent = ctx.createGain();
      silent.gain.value = 0;
      source.connect(highPass).connect(gain).connect(node).connect(silent).connect(ctx.destination);
      const onMessage = (e: MessageEvent) => {
        const m = e.data as { type?: string; db?: number; open?: boolean };
        if (m?.type === 'level' && typeof m.db === 'number') listener(m.db, m.open === true);
      };
      node.port.addEventListener('message', onMessage);
      for (const m of [{ type: 'setMuted', value: false }, { type: 'setTalkGate', pushToTalk: false, held: false }, { type: 'setGateDb', value: s.micGateDb }, { type: 'setNoise', on: s.rnnoiseEnabled }, { type: 'setMeter', on: true }]) node.port.postMessage(m);
      const unfollow = useSettingsStore.subscribe((st, prev) => {
        if (st.micGateDb !== prev.micGateDb) node.port.postMessage({ type: 'setGateDb', value: st.micGateDb });
        if (st.rnnoiseEnabled !== prev.rnnoiseEnabled) node.port.postMessage({ type: 'setNoise', on: st.rnnoiseEnabled });
        if (st.micVolume !== prev.micVolume) gain.gain.value = st.micVolume;
      });
      const tracks = stream;
      cleanup = () => {
        unfollow();
        node.port.removeEventListener('message', onMessage);
        // only the meter's own connections go; a node a call took on meanwhile keeps its state and its way out
        if (node !== callNode) {
          node.port.postMessage({ type: 'setMeter', on: false });
          node.port.postMessage({ type: 'setMuted', value: true });
        }
        for (const n of [source, highPass, gain, silent]) n.disconnect();
        try {
          node.disconnect(silent);
        } catch {
          /* already apart */
        }
        for (const t of tracks.getTracks()) t.stop();
        releaseVoiceContext(ctx);
      };
    } catch (err) {
      for (const t of stream?.getTracks() ?? []) t.stop();
      releaseVoiceContext(ctx);
      if (!stopped) onError(err);
    }
  })();
  return () => {
    stopped = true;
    cleanup();
  };
}
