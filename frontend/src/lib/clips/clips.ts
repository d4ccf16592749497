// Clips in the page: the editor's store and rules, the native cut and remix,
// the clip upload (begin, blocks, commit) and the clip library's store.
import { create } from 'zustand';
import * as endpoints from '../api/endpoints';
import { invokeRaw } from '../desktop/bridge';
import { createLogger } from '../log/logger';
import { readNumber, writeKey } from '../stores/storage';
import { canRecordClips } from '../platform/capabilities';
import { blockAlignedBlob, uploadBlocks } from './blockUpload';

const log = createLogger('Clips');

// ---------------------------------------------------------------------------
// Records

export interface ClipRecord {
  id: string;
  name: string | null;
  url: string;
  shareUrl: string | null;
  thumbnailUrl: string | null;
  durationSeconds: number | null;
  createdAt: string;
  views: number;
  likes: number;
  game: string | null;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);

/** A clip record from the service's answer, or null when it has no id or file. */
export function clipOf(v: unknown): ClipRecord | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  const id = typeof r.id === 'number' ? String(r.id) : text(r.id);
  const url = text(r.url);
  if (!id || !url) return null;
  return {
    id,
    name: text(r.name),
    url,
    shareUrl: text(r.shareUrl),
    thumbnailUrl: text(r.thumbnailUrl),
    durationSeconds: typeof r.durationSeconds === 'number' && Number.isFinite(r.durationSeconds) ? r.durationSeconds : null,
    createdAt: text(r.createdAt) ?? '',
    views: count(r.views),
    likes: count(r.likes),
    game: text(r.game),
  };
}

export const linkOf = (c: ClipRecord): string => c.shareUrl ?? c.url;

// ---------------------------------------------------------------------------
// Editor store

export interface ClipDraft {
  blob: Blob;
  audioTracks: string[];
  durationSeconds: number;
  game: string | null;
  localPath: string | null;
  suggestedName: string | null;
  replacesId: string | null;
}

export interface ClipEditorState {
  draft: ClipDraft | null;
  openSeq: number;
  openClipEditor: (draft: ClipDraft) => void;
  closeClipEditor: () => void;
}

export const useClipEditorStore = create<ClipEditorState>()((set) => ({
  draft: null,
  openSeq: 0,
  openClipEditor: (draft) => set((s) => ({ draft, openSeq: s.openSeq + 1 })),
  closeClipEditor: () => set({ draft: null }),
}));

// ---------------------------------------------------------------------------
// Editor rules

export const MIN_SELECTION_S = 1;
export const WHOLE_CLIP_TOLERANCE_S = 0.5;
export const TITLE_MAX = 120;
export const KNOWN_TRACKS = ['game', 'friends', 'mic'] as const;
export type TrackKind = (typeof KNOWN_TRACKS)[number];

export function trackKind(name: string): TrackKind | null {
  const k = name.toLowerCase();
  return (KNOWN_TRACKS as readonly string[]).includes(k) ? (k as TrackKind) : null;
}

/** Keep flags on opening: the remembered flag of a known kind, else on. */
export function initialKeep(tracks: string[], remembered: Record<TrackKind, boolean>): boolean[] {
  return tracks.map((name) => {
    const k = trackKind(name);
    return k ? remembered[k] : true;
  });
}

/** A remix is needed with more than one track or any track off. */
export const needsMix = (keep: boolean[]): boolean => keep.length > 1 || keep.some((k) => !k);

export const isWholeRange = (start: number, end: number, duration: number): boolean =>
  start <= WHOLE_CLIP_TOLERANCE_S && end >= duration - WHOLE_CLIP_TOLERANCE_S;

export function dragStart(pointer: number, end: number): number {
  return Math.max(0, Math.min(pointer, end - MIN_SELECTION_S));
}
export function dragEnd(pointer: number, start: number, duration: number): number {
  return Math.min(duration, Math.max(pointer, start + MIN_SELECTION_S));
}

/** "0:07" from seconds (rounded). */
export function clockOf(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
export const rangeLabel = (start: number, end: number): string => `${clockOf(start)}–${clockOf(end)} · ${Math.round(end - start)}s`;

const pad = (n: number) => String(n).padStart(2, '0');
/** "clip-<name>-YYYY-MM-DD-HH-MM-SS.mp4" with the characters that file systems refuse made spaces. */
export function uploadFileName(title: string, draft: Pick<ClipDraft, 'suggestedName' | 'game'>, now: Date = new Date()): string {
  const base = (title || draft.suggestedName || draft.game || 'clip').replace(/[\\/:*?"<>|]/g, ' ').trim();
  const stamp = `${now.getUTCFullYear()}-${pad(now.getUTCMonth() + 1)}-${pad(now.getUTCDate())}-${pad(now.getUTCHours())}-${pad(now.getUTCMinutes())}-${pad(now.getUTCSeconds())}`;
  return `clip-${base}-${stamp}.mp4`;
}

/** An error the native side answered (its text), as an Error. */
function nativeError(err: unknown): Error {
  return err instanceof Error ? err : new Error(typeof err === 'string' && err !== '' ? err : String(err));
}

async function bytesOf(blob: Blob): Promise<Uint8Array> {
  return new Uint8Array(await blob.arrayBuffer());
}

/** Drops or mixes audio tracks natively: "x-keep" = "1,0,…". */
export async function mixClipAudio(blob: Blob, keep: boolean[]): Promise<Blob> {
  try {
    const out = await invokeRaw('mix_clip_audio', await bytesOf(blob), { 'x-keep': keep.map((k) => (k ? '1' : '0')).join(',') });
    return blockAlignedBlob(out, 'video/mp4');
  } catch (err) {
    throw nativeError(err);
  }
}

/** Cuts the clip natively at fragment boundaries. */
export async function trimClip(blob: Blob, start: number, end: number): Promise<Blob> {
  try {
    const out = await invokeRaw('trim_clip', await bytesOf(blob), { 'x-start-ms': String(Math.round(start * 1000)), 'x-end-ms': String(Math.round(end * 1000)) });
    return blockAlignedBlob(out, 'video/mp4');
  } catch (err) {
    throw nativeError(err);
  }
}

/**
 * The file to upload: the preview cut to the range, or the whole preview when
 * the range is the whole clip. A failed cut fails the share with its error
 * (uploading the uncut clip would report a success that is not one).
 */
export async function makeUploadFile(preview: Blob, start: number, end: number, duration: number, name: string, trim = trimClip): Promise<File> {
  const whole = isWholeRange(start, end, duration);
  log.info(`save: range ${start.toFixed(2)}–${end.toFixed(2)}s of ${duration}s, wholeRange=${whole}`);
  let bytes = preview;
  if (!whole) {
    try {
      bytes = await trim(preview, start, end);
    } catch (err) {
      log.warn('trim failed, not uploading:', err);
      throw err;
    }
  }
  return new File([bytes], name, { type: 'video/mp4' });
}

/**
 * The number of audio tracks of an MP4 (tracks whose handler is "soun"), read
 * from its movie box; null when the file has none that can be read.
 */
export async function audioTrackCount(blob: Blob, limit = 4 * 1024 * 1024): Promise<number | null> {
  const head = new DataView(await blob.slice(0, Math.min(blob.size, limit)).arrayBuffer());
  const boxes = (from: number, to: number) => {
    const out: { type: string; start: number; end: number }[] = [];
    for (let at = from; at + 8 <= to; ) {
      let size = head.getUint32(at);
      let body = at + 8;
      if (size === 1) {
        if (at + 16 > to) break;
        size = Number(head.getBigUint64(at + 8));
        body = at + 16;
      } else if (size === 0) size = to - at;
      if (size < body - at || at + size > to) break;
      out.push({ type: String.fromCharCode(head.getUint8(at + 4), head.getUint8(at + 5), head.getUint8(at + 6), head.getUint8(at + 7)), start: body, end: at + size });
      at += size;
    }
    return out;
  };
  const moov = boxes(0, head.byteLength).find((b) => b.type === 'moov');
  if (!moov) return null;
  let n = 0;
  for (const trak of boxes(moov.start, moov.end).filter((b) => b.type === 'trak')) {
    const mdia = boxes(trak.start, trak.end).find((b) => b.type === 'mdia');
    const hdlr = mdia && boxes(mdia.start, mdia.end).find((b) => b.type === 'hdlr');
    // full box header (4), pre_defined (4), then the handler type
    if (hdlr && hdlr.start + 12 <= hdlr.end && head.getUint32(hdlr.start + 8) === 0x736f756e) n++;
  }
  return n;
}

/** Names of a clip's audio tracks for the editor: "Tolva Audio", numbered when there are several. */
export function audioTrackNames(count: number | null): string[] {
  const n = count ?? 1;
  return n <= 1 ? ['Tolva Audio'] : Array.from({ length: n }, (_, i) => `Tolva Audio ${i + 1}`);
}

// ---------------------------------------------------------------------------
// Upload

export interface ClipMeta {
  name: string | null;
  game: string | null;
  durationSeconds: number;
  width: number | null;
  height: number | null;
  poster: Blob | null;
  replacesId: string | null;
}

/** Begin, block upload to the storage URL, commit; answers the clip record. */
export async function uploadClip(file: File, meta: ClipMeta, onProgress?: (p: number) => void, signal?: AbortSignal): Promise<ClipRecord> {
  const answer = await endpoints.uploadClip(
    file,
    { contentType: file.type || null, name: meta.name, game: meta.game, replacesId: meta.replacesId, durationSeconds: meta.durationSeconds, width: meta.width, height: meta.height, thumbnail: meta.poster },
    (url, blob, sig) => uploadBlocks(url, blob, { onProgress, signal: sig }),
    signal,
  );
  const rec = clipOf(answer);
  if (!rec) throw new Error('the clip answer has no id or file');
  onProgress?.(1);
  return rec;
}

/**
 * After a successful share: the new record goes in front; a replaced clip is
 * removed and deleted on the service, unless the service kept the same id
 * (then the "old" clip is the new one); a local file is forgotten.
 */
export async function afterShare(rec: ClipRecord, draft: Pick<ClipDraft, 'replacesId' | 'localPath'>): Promise<void> {
  const lib = useClipLibraryStore.getState();
  if (draft.replacesId && draft.replacesId !== rec.id) {
    lib.removeUploaded(draft.replacesId);
    await endpoints.deleteClip(draft.replacesId).catch((err) => log.warn('deleting the replaced clip failed:', err));
  }
  lib.addUploaded(rec);
  if (draft.localPath) lib.removeStaged(draft.localPath);
}

// ---------------------------------------------------------------------------
// Library store

export interface StagedClip {
  path: string;
  game: string | null;
  durationMs: number;
  createdMs: number;
  audioTracks: string[];
}

export interface ClipLibraryState {
  uploaded: ClipRecord[] | null;
  uploadedError: boolean;
  quota: { limit: number } | null;
  staged: StagedClip[];
  stagedNudgeDismissedAt: number;
  refreshUploaded: () => Promise<void>;
  refreshStaged: () => Promise<void>;
  addUploaded: (rec: ClipRecord) => void;
  removeUploaded: (id: string) => void;
  stageClip: (clip: StagedClip) => void;
  removeStaged: (path: string) => void;
  dismissStagedNudge: () => void;
  reset: () => void;
}

export const NUDGE_KEY = 'clipNudgeDismissedAt';

export const useClipLibraryStore = create<ClipLibraryState>()((set, get) => ({
  uploaded: null,
  uploadedError: false,
  quota: null,
  staged: [],
  stagedNudgeDismissedAt: readNumber(NUDGE_KEY, 0),
  refreshUploaded: async () => {
    const quota = endpoints.getClipQuota().then(
      (q) => {
        const limit = (q as { limit?: unknown })?.limit;
        if (typeof limit === 'number' && Number.isFinite(limit)) set({ quota: { limit } });
      },
      () => undefined,
    );
    try {
      const list = await endpoints.getClips();
      set({ uploaded: (Array.isArray(list) ? list : []).map(clipOf).filter((c): c is ClipRecord => c !== null), uploadedError: false });
    } catch (err) {
      log.warn('loading the clips failed:', err);
      set({ uploadedError: true });
    }
    await quota;
  },
  // Local clips exist only where clips can be recorded (not on this platform).
  refreshStaged: async () => {
    if (!canRecordClips) return;
  },
  addUploaded: (rec) => set((s) => ({ uploaded: [rec, ...(s.uploaded ?? []).filter((c) => c.id !== rec.id)] })),
  removeUploaded: (id) => set((s) => ({ uploaded: s.uploaded ? s.uploaded.filter((c) => c.id !== id) : s.uploaded })),
  stageClip: (clip) => set((s) => ({ staged: [clip, ...s.staged.filter((c) => c.path !== clip.path)] })),
  removeStaged: (path) => set((s) => ({ staged: s.staged.filter((c) => c.path !== path) })),
  dismissStagedNudge: () => {
    const newest = get().staged.reduce((m, c) => Math.max(m, c.createdMs), 0);
    writeKey(NUDGE_KEY, String(newest));
    set({ stagedNudgeDismissedAt: newest });
  },
  reset: () => set({ uploaded: null, uploadedError: false, quota: null, staged: [] }),
}));
