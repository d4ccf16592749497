// The composer's rules apart from its field: drafts, the typing notice,
// attachment intake, long texts and uploads.
import * as endpoints from '../../lib/api/endpoints';
import { AppError } from '../../lib/api/errors';
import { attachmentOf, type UploadedAttachment } from '../../lib/stores/messageStore';
import { trackUpload } from '../../lib/telemetry/telemetry';

export const ATTACHMENTS_MAX = 10;
export const TEXT_MAX = 4_000;
export const FILE_MAX_BYTES = 5 * 1024 ** 3;
export const TEMPORARY_FROM_BYTES = 200 * 1024 ** 2;
export const SMALL_UPLOAD_MAX_BYTES = 10 * 1024 ** 2;
export const UPLOADS_IN_PARALLEL = 3;
export const TYPING_EVERY_MS = 5_000;
export const TEMPORARY_DAYS = 7;

// ---------------------------------------------------------------------------
// Drafts (in memory only)

const drafts = new Map<string, string>();

/** Keeps a channel's unsent text; blank text or a channel that is gone removes it. */
export function storeDraft(key: string, text: string, channelExists: boolean): void {
  if (text.trim() === '' || !channelExists) drafts.delete(key);
  else drafts.set(key, text);
}
export const draftOf = (key: string): string => drafts.get(key) ?? '';
export const clearDraft = (key: string): void => void drafts.delete(key);
export const resetDrafts = (): void => drafts.clear();

// ---------------------------------------------------------------------------
// Typing

/** Decides when the field's changes send a typing notice: on becoming non-blank, then every 5 s at most. */
export class TypingTimer {
  private last: number | null = null;
  constructor(private readonly send: () => void, private readonly now: () => number = Date.now) {}

  changed(wasBlank: boolean, text: string): void {
    if (text.trim() === '') return;
    const t = this.now();
    if (wasBlank || this.last === null || t - this.last >= TYPING_EVERY_MS) {
      this.last = t;
      this.send();
    }
  }

  reset(): void {
    this.last = null;
  }
}

// ---------------------------------------------------------------------------
// Intake

export interface Intake {
  staged: File[];
  /** Files that need the temporary-upload confirmation (over 200 MiB). */
  temporary: File[];
  tooBig: File[];
  overCap: number;
}

/** Sorts offered files into what can be staged, what needs confirmation and what is refused. */
export function takeFiles(offered: File[], alreadyStaged: number): Intake {
  const out: Intake = { staged: [], temporary: [], tooBig: [], overCap: 0 };
  let room = ATTACHMENTS_MAX - alreadyStaged;
  for (const f of offered) {
    if (f.size > FILE_MAX_BYTES) {
      out.tooBig.push(f);
      continue;
    }
    if (room <= 0) {
      out.overCap++;
      continue;
    }
    room--;
    (f.size > TEMPORARY_FROM_BYTES ? out.temporary : out.staged).push(f);
  }
  return out;
}

export type Prepared = { ok: true; text: string; files: File[] } | { ok: false; problem: 'overCap' | 'tooLong' };

/** A text over 4,000 characters travels as "message.txt" with an empty text. */
export function prepareSend(text: string, files: File[]): Prepared {
  if (files.length > ATTACHMENTS_MAX) return { ok: false, problem: 'overCap' };
  if (text.length <= TEXT_MAX) return { ok: true, text, files };
  if (files.length >= ATTACHMENTS_MAX) return { ok: false, problem: 'tooLong' };
  return { ok: true, text: '', files: [...files, new File([text], 'message.txt', { type: 'text/plain' })] };
}

// ---------------------------------------------------------------------------
// Uploads

/** Puts a large file's blocks to storage; the clip uploader's block upload plugs in here. */
let blockUploader: endpoints.BlockUploader | null = null;
export function setBlockUploader(fn: endpoints.BlockUploader | null): void {
  blockUploader = fn;
}

async function measure(file: File): Promise<{ width: number | null; height: number | null }> {
  try {
    if (file.type.startsWith('image/') && typeof createImageBitmap === 'function') {
      const bmp = await createImageBitmap(file);
      const size = { width: bmp.width, height: bmp.height };
      bmp.close();
      return size;
    }
    if (file.type.startsWith('video/') && typeof document !== 'undefined') {
      const url = URL.createObjectURL(file);
      try {
        const v = document.createElement('video');
        v.preload = 'metadata';
        v.src = url;
        await new Promise<void>((ok, fail) => {
          v.onloadedmetadata = () => ok();
          v.onerror = () => fail(new Error('no metadata'));
        });
        return { width: v.videoWidth || null, height: v.videoHeight || null };
      } finally {
        URL.revokeObjectURL(url);
      }
    }
  } catch {
    // no size then
  }
  return { width: null, height: null };
}

export async function uploadOne(channelId: string, file: File, signal?: AbortSignal): Promise<UploadedAttachment> {
  const lane = file.size <= SMALL_UPLOAD_MAX_BYTES ? 'direct' : 'blob';
  return trackUpload(file.size, lane, async () => {
    const size = await measure(file);
    let answer: unknown;
    if (lane === 'direct') answer = await endpoints.uploadChannelFile(channelId, file, signal);
    else {
      if (!blockUploader) throw new AppError({ kind: 'unknown', message: 'large uploads are not available' });
      answer = await endpoints.uploadToBlob(channelId, file, blockUploader, signal);
    }
    const a = attachmentOf(answer);
    if (!a) throw new AppError({ kind: 'unknown', message: 'the upload answer has no address' });
    const out: UploadedAttachment = {
      url: a.url,
      fileName: a.fileName ?? file.name,
      contentType: a.contentType ?? (file.type || null),
      sizeMb: a.sizeMb ?? Math.round((file.size / 1024 ** 2) * 100) / 100,
      width: a.width ?? size.width,
      height: a.height ?? size.height,
    };
    if (a.expiresAt) out.expiresAt = a.expiresAt;
    return out;
  });
}

/** Uploads up to 3 at a time; the first failure stops the rest and is thrown. */
export async function uploadAll(channelId: string, files: File[], upload = uploadOne): Promise<UploadedAttachment[]> {
  const out: UploadedAttachment[] = new Array(files.length);
  const stop = new AbortController();
  let next = 0;
  let failure: unknown = null;
  const worker = async () => {
    while (failure === null && next < files.length) {
      const i = next++;
      try {
        out[i] = await upload(channelId, files[i]!, stop.signal);
      } catch (err) {
        if (failure === null) failure = err;
        stop.abort();
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(UPLOADS_IN_PARALLEL, files.length) }, worker));
  if (failure !== null) throw failure;
  return out;
}
