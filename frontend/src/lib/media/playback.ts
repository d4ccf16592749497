// What the audio and video players share: each player's remembered volume,
// one medium playing at a time page-wide, the duration of files that do not
// declare one, times as text, and the box a video is drawn in.
import { readNumber, writeKey } from '../stores/storage';

export const AUDIO_VOLUME_KEY = 'tolva.audioVolume';
export const VIDEO_VOLUME_KEY = 'tolva.videoVolume';
const DEFAULT_VOLUME = 0.5;

/** The stored volume in 0..1; 0.5 when missing, not a number, or unreadable. */
export function readVolume(key: string): number {
  try {
    const v = readNumber(key, DEFAULT_VOLUME);
    return Math.min(1, Math.max(0, v));
  } catch {
    return DEFAULT_VOLUME;
  }
}
export function storeVolume(key: string, v: number): void {
  writeKey(key, String(Math.min(1, Math.max(0, v))));
}

export interface VolumeState {
  volume: number;
  muted: boolean;
  /** The last volume above 0, which unmuting brings back. */
  lastVolume: number;
}
export const initialVolume = (key: string): VolumeState => {
  const volume = readVolume(key);
  return { volume, muted: false, lastVolume: volume > 0 ? volume : DEFAULT_VOLUME };
};
/** The slider moved: unmutes, remembers a volume above 0, stores it. */
export function volumeSet(key: string, s: VolumeState, v: number): VolumeState {
  const volume = Math.min(1, Math.max(0, v));
  storeVolume(key, volume);
  return { volume, muted: false, lastVolume: volume > 0 ? volume : s.lastVolume };
}
/** The mute button: muted or silent comes back at the last volume (stored); otherwise mutes (not stored). */
export function muteToggled(key: string, s: VolumeState): VolumeState {
  if (s.muted || s.volume === 0) {
    const volume = s.lastVolume > 0 ? s.lastVolume : DEFAULT_VOLUME;
    storeVolume(key, volume);
    return { volume, muted: false, lastVolume: volume };
  }
  return { ...s, muted: true, lastVolume: s.volume };
}
export const volumeIcon = (s: VolumeState): 'volume-x' | 'volume-1' | 'volume-2' => (s.muted || s.volume === 0 ? 'volume-x' : s.volume < 0.5 ? 'volume-1' : 'volume-2');

// ---------------------------------------------------------------------------

let current: HTMLMediaElement | null = null;
/** `el` starts playing: the medium that played before is paused. */
export function claimPlayback(el: HTMLMediaElement): void {
  if (current && current !== el && !current.paused) current.pause();
  current = el;
}
export function releasePlayback(el: HTMLMediaElement): void {
  if (current === el) current = null;
}

/** The element's duration when finite and above 0, else the end of its last seekable range, else 0. */
export function mediaDuration(el: HTMLMediaElement): number {
  if (Number.isFinite(el.duration) && el.duration > 0) return el.duration;
  const n = el.seekable?.length ?? 0;
  if (n > 0) {
    const end = el.seekable.end(n - 1);
    if (Number.isFinite(end) && end > 0) return end;
  }
  return 0;
}

/** Seconds as "m:ss" ("0:00" for unknown or negative). */
export function formatTime(s: number): string {
  if (!Number.isFinite(s) || s < 0) return '0:00';
  const whole = Math.floor(s);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

const PROBE_POSITION = 10_000_000_000;
/**
 * Finds the duration of a file recorded without one: seeking far past the
 * end makes the element learn it; then back to 0. Answers a cancel function.
 */
export function probeDuration(el: HTMLMediaElement, done: (duration: number) => void): () => void {
  const changed = () => {
    if (!Number.isFinite(el.duration)) return;
    el.removeEventListener('durationchange', changed);
    el.currentTime = 0;
    done(el.duration);
  };
  el.addEventListener('durationchange', changed);
  el.currentTime = PROBE_POSITION;
  return () => el.removeEventListener('durationchange', changed);
}

/** The box a video is drawn in: fitted into 384 × 320 at most and never enlarged; `fill` keeps the aspect box at its size. */
export function videoBox(width: number | null, height: number | null, fill: boolean): { width: number; height: number } | { aspect: string } | null {
  if (!width || !height || width <= 0 || height <= 0) return null;
  if (fill) return { aspect: `${width} / ${height}` };
  const scale = Math.min(1, 384 / width, 320 / height);
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
}
