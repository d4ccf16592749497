// Video in a call, as the rest of the page uses it: watching other people's
// shares (one at a time by choice, with the park while a share restarts on
// another codec), their cameras, the tiles that show them, the own camera and
// the browser's screen share, and the store fields these drive.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { catalog } from '../../i18n/locale';
import { createLogger } from '../../log/logger';
import { useAuthStore } from '../../stores/authStore';
import { useCaptureFaultStore } from '../../stores/captureFaultStore';
import { useSettingsStore } from '../../stores/settingsStore';
import { writeKey } from '../../stores/storage';
import { track } from '../../telemetry/telemetry';
import { SCREEN_AUDIO_VOLUME_KEY, storedScreenAudioVolume } from '../audio/peerAudio';
import { RoomLinkError } from '../room/roomLink';
import type { WatchStats } from './screenReceiver';
import type { PeerEvent, VoiceSession } from '../room/voiceSession';
import { useVoiceStore, type StreamDiagnostic, type VoiceFields } from '../voiceStore';
import type { WatchFlag } from './watchMonitor';

const log = createLogger('Voice');

export const REWATCH_MS = 45_000;
export const INTERRUPTED_MS = 10_000;
export const SWITCHING_MS = 10_000;
export const ERROR_SHOW_MS = 6_000;
export const APP_HIDDEN_GRACE_MS = 5_000;

let sessionOf: () => VoiceSession | null = () => null;
let rebuildSession: () => Promise<void> = async () => undefined;

/** The voice module hands over its session and its rebuild. */
export function bindVideo(getSession: () => VoiceSession | null, rebuild: () => Promise<void>): void {
  sessionOf = getSession;
  rebuildSession = rebuild;
  installVisibilityPause();
}

const store = () => useVoiceStore.getState();
const set = (patch: Partial<VoiceFields>) => useVoiceStore.setState(patch);

/** Re-watch marks (user id → expiry), interrupted watches (user id → when), parked watches. */
const rewatch = new Map<string, number>();
const interrupted = new Map<string, number>();
const parked = new Map<string, 'parked' | 'recovering'>();
let checkingCaps = false;

function setDiagnostic(peerId: string, d: StreamDiagnostic | null): void {
  const next = { ...store().streamDiagnostics };
  if (d) next[peerId] = d;
  else delete next[peerId];
  set({ streamDiagnostics: next });
}

function showError(text: string): void {
  set({ voiceError: text });
  setTimeout(() => {
    if (store().voiceError === text) set({ voiceError: null });
  }, ERROR_SHOW_MS);
}

// ---------------------------------------------------------------------------
// Watching

const isSharing = (peerId: string) => store().voicePeers.some((p) => p.userId === peerId && p.isScreenSharing);

/** Opens a person's screen share in the current call. */
export async function watchScreenShare(sharer: string): Promise<void> {
  const s = sessionOf();
  const st = store();
  if (!s || !st.activeVoiceChannelId || st.connectionStatus !== 'connected') return;
  if (st.watchedPeerIds.includes(sharer) || parked.has(sharer) || s.screens.isWatching(sharer)) return;
  try {
    await s.screens.watch(sharer);
  } catch (err) {
    if (s !== sessionOf()) return;
    await watchFailed(s, sharer, err);
  }
}

async function watchFailed(s: VoiceSession, sharer: string, err: unknown): Promise<void> {
  const callId = s.callId;
  if (err instanceof RoomLinkError && err.status === 409) {
    log.info('the share restarts on a codec this device decodes, waiting for it');
    parked.set(sharer, 'parked');
    rewatch.set(sharer, Date.now() + REWATCH_MS);
    setDiagnostic(sharer, { state: 'switching' });
    const until = Date.now() + SWITCHING_MS;
    const check = setInterval(() => {
      if (Date.now() < until && store().streamDiagnostics[sharer]?.state === 'switching') return;
      clearInterval(check);
      if (store().streamDiagnostics[sharer]?.state !== 'switching') return;
      parked.delete(sharer);
      if (sessionOf()?.callId === callId && isSharing(sharer)) reportWatchFailure(s, sharer, err, true);
      else setDiagnostic(sharer, null);
    }, 1_000);
    return;
  }
  log.warn('watchScreenShare failed:', err);
  const message = err instanceof Error ? err.message : String(err);
  if (/cannot consume/i.test(message) && !checkingCaps) {
    checkingCaps = true;
    try {
      if (await s.routerCapabilitiesChanged()) {
        track('warn', 'stream.watch.recovery', "router caps changed under the device — re-establishing", { peerId: sharer }, { dedupe: false });
        parked.set(sharer, 'recovering');
        rewatch.set(sharer, Date.now() + REWATCH_MS);
        await rebuildSession();
        parked.delete(sharer);
        await watchScreenShare(sharer);
        return;
      }
    } catch (e) {
      log.warn('router capability check failed:', e);
    } finally {
      checkingCaps = false;
    }
  }
  reportWatchFailure(s, sharer, err, false);
}

function reportWatchFailure(s: VoiceSession, sharer: string, err: unknown, afterSwitch: boolean): void {
  const message = err instanceof Error ? err.message : String(err);
  const codecs = s.deviceVideoCodecs();
  const canDecodeAv1 = codecs.some((c) => c.toLowerCase().includes('av1'));
  const cannotConsume = /cannot consume/i.test(message);
  const t = catalog().voice.errors;
  setDiagnostic(sharer, { state: 'error', message: cannotConsume ? (canDecodeAv1 ? t.cantPlayFormat : t.cantDecodeAv1) : t.watchFailed });
  track('error', 'stream.watch.failed', message, { peerId: sharer, shareEpoch: s.screens.shareEpochOf(sharer), canDecodeAv1, codecMismatch: cannotConsume, afterSwitch, deviceVideo: codecs }, { dedupe: false });
}

export function stopWatchingScreenShare(sharer: string): void {
  sessionOf()?.screens.stopWatching(sharer);
  rewatch.delete(sharer);
}

export function getScreenShareStream(sharer: string): MediaStream | null {
  return sessionOf()?.screens.getStream(sharer) ?? null;
}

/** A tile shows a sharer's stream; −1 without a session. */
export function bindStreamTile(sharer: string): number {
  return sessionOf()?.screens.bindTile(sharer) ?? -1;
}
export function unbindStreamTile(sharer: string, token: number): void {
  if (token >= 0) sessionOf()?.screens.unbindTile(sharer, token);
}

export async function getWatchStats(sharer: string): Promise<WatchStats | null> {
  return (await sessionOf()?.screens.getWatchStats(sharer)) ?? null;
}

// ---------------------------------------------------------------------------
// Cameras

export function getCameraStream(person: string): MediaStream | null {
  return sessionOf()?.cameras.getStream(person) ?? null;
}
export function bindCameraTile(person: string): number {
  return sessionOf()?.cameras.bindTile(person) ?? -1;
}
export function unbindCameraTile(person: string, token: number): void {
  if (token >= 0) sessionOf()?.cameras.unbindTile(person, token);
}
export function reportCameraTileSize(person: string, token: number, height: number): void {
  if (token >= 0) sessionOf()?.cameras.reportTileSize(person, token, height);
}

// ---------------------------------------------------------------------------
// The own camera and browser share

export async function toggleCamera(): Promise<void> {
  const s = sessionOf();
  if (!s || store().connectionStatus !== 'connected') return;
  if (s.camera.on) return s.camera.stop();
  try {
    await s.camera.start();
  } catch (err) {
    const name = (err as { name?: string } | null)?.name ?? 'Error';
    log.error(`startCamera failed: ${name}: ${err instanceof Error ? err.message : String(err)}`);
    track('error', 'camera.start.failed', undefined, { errorName: name }, { dedupe: false });
    const fault = useCaptureFaultStore.getState().reportCaptureFault('camera', err);
    showError(fault?.title ?? catalog().voice.errors.cameraStart);
  }
}

export async function setCameraDevice(id: string | null): Promise<void> {
  await sessionOf()?.camera.setDevice(id).catch((err) => log.warn('camera device change failed:', err));
}

// a camera chosen in the settings takes over the running camera
useSettingsStore.subscribe((s, prev) => {
  if (s.selectedCameraId !== prev.selectedCameraId) void setCameraDevice(s.selectedCameraId);
});

export function getLocalCameraStream(): MediaStream | null {
  return sessionOf()?.camera.localStream ?? null;
}

/** Whether any camera exists (re-checked on every device change). */
export function useHasCameraDevice(): boolean {
  const [has, setHas] = useState(false);
  useEffect(() => {
    const md = navigator.mediaDevices;
    if (!md?.enumerateDevices) return;
    let live = true;
    const check = () => void md.enumerateDevices().then((d) => live && setHas(d.some((x) => x.kind === 'videoinput')), () => undefined);
    check();
    md.addEventListener?.('devicechange', check);
    return () => {
      live = false;
      md.removeEventListener?.('devicechange', check);
    };
  }, []);
  return has;
}

const USER_CLOSED = new Set(['NotAllowedError', 'AbortError', 'NotFoundError']);

/** Starts a share captured by the web view itself (where no native pipeline exists). */
export async function startScreenShare(): Promise<void> {
  const s = sessionOf();
  const st = store();
  if (!s || !st.activeVoiceChannelId || st.isScreenSharing || s.browserShare.active || s.screenSender.isStarting) return;
  const asked = performance.now();
  try {
    await s.browserShare.start();
  } catch (err) {
    const name = (err as { name?: string } | null)?.name ?? 'Error';
    if (USER_CLOSED.has(name) && performance.now() - asked >= 400) return;
    log.error(`startScreenShare failed: ${name}: ${err instanceof Error ? err.message : String(err)}`);
    const fault = useCaptureFaultStore.getState().reportCaptureFault('screen', err);
    showError(fault?.title ?? catalog().voice.errors.shareStart);
  }
}

export async function switchScreenShareSource(): Promise<void> {
  const s = sessionOf();
  if (!s?.browserShare.active) return;
  try {
    await s.browserShare.changeSource();
  } catch (err) {
    const name = (err as { name?: string } | null)?.name ?? 'Error';
    if (USER_CLOSED.has(name)) return;
    showError(catalog().voice.errors.changeSource);
  }
}

/** Stops the browser share; answers false when none runs (the native path stops instead). */
export async function stopBrowserShare(reason = 'user'): Promise<boolean> {
  const s = sessionOf();
  if (!s?.browserShare.active) return false;
  await s.browserShare.stop(reason);
  return true;
}

export function getLocalScreenStream(): MediaStream | null {
  return sessionOf()?.browserShare.localStream ?? null;
}

/** A sharer's share-audio volume (0..2): stored, applied, shown. */
export function setScreenAudioVolume(userId: string, volume: number): void {
  const v = Math.min(2, Math.max(0, volume));
  writeKey(SCREEN_AUDIO_VOLUME_KEY(userId), String(v));
  sessionOf()?.setScreenAudioVolume(userId, v);
  set({ screenAudioVolumes: { ...store().screenAudioVolumes, [userId]: v } });
}

// ---------------------------------------------------------------------------
// The session's reports about watches

export function onWatchStarted(sharer: string, hasAudio: boolean): void {
  const st = store();
  set({
    watchedPeerIds: st.watchedPeerIds.includes(sharer) ? st.watchedPeerIds : [...st.watchedPeerIds, sharer],
    ...(hasAudio
      ? {
          watchedPeersWithAudio: st.watchedPeersWithAudio.includes(sharer) ? st.watchedPeersWithAudio : [...st.watchedPeersWithAudio, sharer],
          screenAudioVolumes: { ...st.screenAudioVolumes, [sharer]: storedScreenAudioVolume(sharer) },
        }
      : {}),
  });
  if (st.streamDiagnostics[sharer]?.state === 'switching' && !parked.has(sharer)) setDiagnostic(sharer, null);
}

export function onWatchDiagnostic(sharer: string, state: WatchFlag | 'recovered', detail: Record<string, unknown>): void {
  if (state === 'recovered' || state === 'source-idle') return setDiagnostic(sharer, null);
  const t = catalog().voice.stream;
  setDiagnostic(sharer, { state, ...detail, ...(state === 'saturated' ? { message: t.struggling } : {}) });
}

/** The watch part of the voice module's peer events. */
export function onVideoPeerEvent(e: PeerEvent): void {
  const st = store();
  switch (e.type) {
    case 'peerScreenShare': {
      const d = st.streamDiagnostics[e.peerId];
      if (e.sharing || d?.state === 'settling') setDiagnostic(e.peerId, null);
      if (parked.get(e.peerId) === 'parked') parked.delete(e.peerId);
      if (e.sharing) {
        const mark = rewatch.get(e.peerId);
        const cut = interrupted.get(e.peerId);
        const again = (mark !== undefined && mark > Date.now()) || (cut !== undefined && Date.now() - cut < INTERRUPTED_MS);
        rewatch.delete(e.peerId);
        interrupted.delete(e.peerId);
        if (again) void rewatchNow(e.peerId);
      }
      return;
    }
    case 'watchInterrupted':
      interrupted.set(e.peerId, Date.now());
      if (isSharing(e.peerId)) setDiagnostic(e.peerId, { state: 'settling' });
      return;
    case 'watchedPeerRemoved': {
      const next = { ...st.streamDiagnostics };
      if (next[e.peerId]?.state !== 'switching') delete next[e.peerId];
      set({ watchedPeerIds: st.watchedPeerIds.filter((x) => x !== e.peerId), watchedPeersWithAudio: st.watchedPeersWithAudio.filter((x) => x !== e.peerId), streamDiagnostics: next });
      return;
    }
    case 'allWatchedPeersCleared':
      set({ watchedPeerIds: [], watchedPeersWithAudio: [], streamDiagnostics: {} });
      return;
    case 'watchAudioChanged':
      set({
        watchedPeersWithAudio: e.has ? [...st.watchedPeersWithAudio.filter((x) => x !== e.peerId), e.peerId] : st.watchedPeersWithAudio.filter((x) => x !== e.peerId),
        ...(e.has ? { screenAudioVolumes: { ...st.screenAudioVolumes, [e.peerId]: storedScreenAudioVolume(e.peerId) } } : {}),
      });
      return;
    case 'cameraStreamChanged':
      set({ cameraStreamVersion: st.cameraStreamVersion + 1 });
      return;
    case 'watcherStateChanged':
      // a new watcher of the own browser share: the bitrate eases for its first key frame
      if (e.on && e.ownerId === useAuthStore.getState().userId && !(st.streamWatchers[e.ownerId] ?? []).includes(e.watcherId)) sessionOf()?.browserShare.notifyViewerJoined();
      return;
    default:
      return;
  }
}

async function rewatchNow(sharer: string): Promise<void> {
  setDiagnostic(sharer, { state: 'switching' });
  await watchScreenShare(sharer);
  if (store().streamDiagnostics[sharer]?.state === 'switching' && !parked.has(sharer)) setDiagnostic(sharer, null);
}

/** What a move carries over: the watched people (with those interrupted lately) and the camera. */
export function videoSnapshot(): { watched: string[]; camera: boolean } {
  const now = Date.now();
  const watched = new Set(store().watchedPeerIds);
  for (const [id, at] of interrupted) if (now - at < INTERRUPTED_MS) watched.add(id);
  rewatch.clear();
  parked.clear();
  return { watched: [...watched], camera: sessionOf()?.camera.on === true };
}

/** After a move: the camera comes back, and the watched people are watched again when they share. */
export function restoreVideo(snap: { watched: string[]; camera: boolean }): void {
  const s = sessionOf();
  if (!s) return;
  if (snap.camera && !s.camera.on) void toggleCamera();
  for (const id of snap.watched) {
    rewatch.set(id, Date.now() + REWATCH_MS);
    if (s.screens.hasVideoProducer(id)) {
      rewatch.delete(id);
      void rewatchNow(id);
    }
  }
}

/** Everything the module keeps about watches is forgotten (leave, clean-up). */
export function forgetWatches(): void {
  rewatch.clear();
  interrupted.clear();
  parked.clear();
}

// ---------------------------------------------------------------------------
// Visibility: a hidden page pauses every watch and camera after a grace

let hiddenTimer: ReturnType<typeof setTimeout> | null = null;
let appHidden = false;

function applyHidden(hidden: boolean): void {
  appHidden = hidden;
  const s = sessionOf();
  s?.screens.setAppHidden(hidden);
  s?.cameras.setAppHidden(hidden);
}

let visibilityInstalled = false;
function installVisibilityPause(): void {
  if (typeof document === 'undefined' || visibilityInstalled) return;
  visibilityInstalled = true;
  document.addEventListener('visibilitychange', () => {
    if (hiddenTimer) clearTimeout(hiddenTimer);
    hiddenTimer = null;
    if (document.hidden) hiddenTimer = setTimeout(() => applyHidden(true), APP_HIDDEN_GRACE_MS);
    else if (appHidden) applyHidden(false);
  });
}

let sessionGeneration = 0;
const generationListeners = new Set<() => void>();

/** Changes whenever a new session starts: tiles bind themselves again to it. */
export function useVideoSessionGeneration(): number {
  return useSyncExternalStore(
    (fn) => (generationListeners.add(fn), () => generationListeners.delete(fn)),
    () => sessionGeneration,
  );
}

/** A new session starts with the page's current visibility. */
export function videoSessionStarted(s: VoiceSession): void {
  sessionGeneration++;
  for (const fn of generationListeners) fn();
  if (appHidden) {
    s.screens.setAppHidden(true);
    s.cameras.setAppHidden(true);
  }
}
