// Interface sounds: joins and leaves, mute, shares, notifications and the
// ring. Two sets (accounts with the Tester flag get the next set), played on
// an audio context of their own at the sound's level × the application volume.
import { createLogger } from '../log/logger';
import { loadOwnFile } from '../platform/ownFiles';
import { useAuthStore } from '../stores/authStore';
import { useSettingsStore } from '../stores/settingsStore';

const log = createLogger('Sounds');

export type SoundName = 'join' | 'leave' | 'mute' | 'unmute' | 'notification' | 'on_stream_start' | 'own_stream_start' | 'stream_end' | 'own_stream_end' | 'stream_join';

const TESTER_FLAG = 4;
const NEXT_LEVEL = 0.45;
export const HOLD_CAP_MS = 60_000;
export const IDLE_SUSPEND_MS = 10_000;

const CLASSIC: Partial<Record<SoundName, [file: string, level: number]>> = {
  join: ['join', 0.3],
  leave: ['leave', 0.3],
  notification: ['notification', 1],
  on_stream_start: ['on_stream_start', 0.3],
  stream_join: ['stream_join', 1],
};

const NEXT: Record<SoundName, string> = {
  join: 'next/join',
  leave: 'next/leave',
  mute: 'next/mute',
  unmute: 'next/unmute',
  notification: 'next/notification',
  on_stream_start: 'next/on_stream_start',
  own_stream_start: 'next/on_stream_start',
  stream_end: 'next/stream_end',
  own_stream_end: 'next/stream_end',
  stream_join: 'next/stream_join',
};

const usesNextSet = () => (useAuthStore.getState().flags & TESTER_FLAG) !== 0;

/** The file and level a name plays in the current set, or null. */
export function soundFor(name: string): { file: string; level: number } | null {
  if (usesNextSet()) {
    const file = NEXT[name as SoundName];
    return file ? { file, level: NEXT_LEVEL } : null;
  }
  const hit = CLASSIC[name as SoundName];
  return hit ? { file: hit[0], level: hit[1] } : null;
}

/** The ring of an incoming or outgoing call for the current account. */
export function ringSettings(): { file: string; level: number; loop: boolean; ringMs: number } {
  return usesNextSet() ? { file: '/sounds/next/ring.mp3', level: NEXT_LEVEL, loop: true, ringMs: 18_200 } : { file: '/sounds/ring.mp3', level: 0.2, loop: false, ringMs: 18_000 };
}

// ---------------------------------------------------------------------------
// State

let ctx: AudioContext | null = null;
let noWebAudio = false;
let everRan = false;
const buffers = new Map<string, AudioBuffer>();
const loading = new Map<string, Promise<AudioBuffer>>();
const holds = new Map<number, string>();
let holdSeq = 0;
let idleTimer: ReturnType<typeof setTimeout> | null = null;

const suspendsWhenIdle = () => typeof navigator !== 'undefined' && 'userAgentData' in navigator;

function context(): AudioContext | null {
  if (ctx) return ctx;
  if (noWebAudio) return null;
  if (typeof AudioContext === 'undefined') {
    noWebAudio = true;
    log.warn('Web Audio unavailable — sounds disabled');
    return null;
  }
  ctx = new AudioContext();
  ctx.addEventListener('statechange', () => {
    if (ctx?.state === 'running') everRan = true;
  });
  if (ctx.state === 'running') everRan = true;
  return ctx;
}

function armIdle(): void {
  if (!suspendsWhenIdle()) return;
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = setTimeout(() => {
    idleTimer = null;
    void ctx?.suspend().catch(() => undefined);
  }, IDLE_SUSPEND_MS);
}

function load(c: AudioContext, file: string): Promise<AudioBuffer> {
  const have = buffers.get(file);
  if (have) return Promise.resolve(have);
  let p = loading.get(file);
  if (!p) {
    p = (async () => {
      const buf = await c.decodeAudioData(await loadOwnFile(`/sounds/${file}.mp3`));
      buffers.set(file, buf);
      return buf;
    })().finally(() => loading.delete(file));
    loading.set(file, p);
  }
  return p;
}

// ---------------------------------------------------------------------------
// Play and hold

/** Plays a sound once (nothing while a hold exists or when the set has no such sound). */
export async function playSound(name: string, source = 'app'): Promise<void> {
  if (holds.size) {
    log.debug(`${name} from ${source} suppressed (${[...new Set(holds.values())].join(', ')})`);
    return;
  }
  const hit = soundFor(name);
  const c = hit && context();
  if (!hit || !c) return;
  let buf: AudioBuffer;
  try {
    buf = await load(c, hit.file);
  } catch (err) {
    log.warn(`${name} failed to load:`, err);
    return;
  }
  if (c.state !== 'running' && everRan && suspendsWhenIdle()) await c.resume().catch(() => undefined);
  if (c.state !== 'running') {
    log.debug(`dropped (audio context ${c.state})`);
    void c.resume().catch(() => undefined);
    return;
  }
  armIdle();
  const gain = c.createGain();
  gain.gain.value = hit.level * useSettingsStore.getState().appVolume;
  const src = c.createBufferSource();
  src.buffer = buf;
  src.connect(gain).connect(c.destination);
  src.onended = () => gain.disconnect();
  src.start();
}

/** Holds every sound until the answer is called (released by itself after 60 s). */
export function holdSounds(reason: string): () => void {
  const id = ++holdSeq;
  holds.set(id, reason);
  const cap = setTimeout(() => {
    if (holds.delete(id)) log.warn(`sound hold "${reason}" hit the 60s safety cap — released a leaked hold`);
  }, HOLD_CAP_MS);
  return () => {
    clearTimeout(cap);
    holds.delete(id);
  };
}

/** Preloads the set and resumes the context on the page's first gesture. */
export function installSoundUnlock(): void {
  if (typeof window === 'undefined') return;
  const onGesture = () => {
    const c = context();
    if (!c) return remove();
    const files = new Set(Object.keys(NEXT).map((n) => soundFor(n)?.file).filter((f): f is string => !!f));
    for (const f of files) void load(c, f).catch(() => undefined);
    c.resume().then(
      () => {
        log.info('unlock: audio context resumed on first gesture');
        armIdle();
        remove();
      },
      () => undefined,
    );
  };
  const remove = () => {
    window.removeEventListener('pointerdown', onGesture, true);
    window.removeEventListener('keydown', onGesture, true);
  };
  window.addEventListener('pointerdown', onGesture, true);
  window.addEventListener('keydown', onGesture, true);
}

/** Test seam: forgets the context, cache and holds. */
export function resetSoundsForTests(): void {
  ctx = null;
  noWebAudio = false;
  everRan = false;
  buffers.clear();
  loading.clear();
  holds.clear();
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = null;
}
