// Block upload of a large file straight to the storage URL that the service
// handed out: 4 MiB blocks, four in flight, each retried on its own, then the
// block list that makes them one file. Used by clip uploads and by message
// attachments over 10 MiB.
import { catalog } from '../i18n/locale';
import { AppError, errorFromStatus } from '../api/errors';
import { createLogger } from '../log/logger';

const log = createLogger('BlobUpload');

export const BLOCK_SIZE = 4 * 1024 * 1024;
export const BLOCKS_IN_FLIGHT = 4;
export const BLOCK_RETRIES = 3;
export const RETRY_BASE_MS = 500;
/**
 * A PUT that has sent nothing more and had no answer for this long is given up
 * as a network failure (and retried): the web view can leave a request whose
 * connection was cut neither failed nor answered.
 */
export const STALL_MS = 60_000;

export interface BlockUploadOptions {
  onProgress?: (fraction: number) => void;
  signal?: AbortSignal;
}

/** One PUT: answers the HTTP status, rejects with `NetworkFailure` or the abort error. */
export type PutRequest = (
  url: string,
  body: Blob | string,
  headers: Record<string, string>,
  onSent: (bytes: number) => void,
  signal: AbortSignal,
) => Promise<number>;

export class NetworkFailure extends Error {
  override name = 'NetworkFailure';
}

export function abortError(): DOMException {
  return new DOMException('Upload aborted', 'AbortError');
}

/**
 * A Blob of `bytes` made of block-sized parts. Slicing a Blob held in memory
 * copies the sliced bytes (until the slice is collected), so uploading one
 * large part block by block would hold about a second copy of the file; slices
 * on the parts' boundaries share the parts instead.
 */
export function blockAlignedBlob(bytes: Uint8Array, type: string): Blob {
  const parts: Blob[] = [];
  for (let at = 0; at < bytes.length; at += BLOCK_SIZE) parts.push(new Blob([bytes.subarray(at, Math.min(bytes.length, at + BLOCK_SIZE)) as BlobPart]));
  return new Blob(parts, { type });
}

/** base64("block-" + six-digit index): every id of one upload has the same length. */
export function blockId(index: number): string {
  return btoa(`block-${String(index).padStart(6, '0')}`);
}

export function blockListXml(count: number): string {
  let out = '<?xml version="1.0" encoding="utf-8"?><BlockList>';
  for (let i = 0; i < count; i++) out += `<Latest>${blockId(i)}</Latest>`;
  return `${out}</BlockList>`;
}

/** The storage URL with an extra query ("?" or "&" as the URL needs). */
export function withQuery(url: string, q: string): string {
  return url + (url.includes('?') ? '&' : '?') + q;
}

const retryable = (status: number) => status === 408 || status === 429 || status >= 500;

function statusError(status: number): AppError {
  const t = catalog().net.uploads;
  return errorFromStatus(status, null, `blob PUT → ${status}`, { [status]: status === 403 ? t.blockExpired : t.blockFailed });
}

function networkError(cause: unknown): AppError {
  return new AppError({ kind: 'offline', message: catalog().net.uploads.blockNetworkError, detail: 'blob PUT → network error', cause });
}

/** The web view's XMLHttpRequest, so that bytes sent can be reported while a block is in flight. */
export const xhrPut: PutRequest = (url, body, headers, onSent, signal) =>
  new Promise((resolve, reject) => {
    if (signal.aborted) return reject(abortError());
    const xhr = new XMLHttpRequest();
    xhr.open('PUT', url);
    for (const [k, v] of Object.entries(headers)) xhr.setRequestHeader(k, v);
    let stalled = false;
    let stallTimer: ReturnType<typeof setTimeout> | null = null;
    const watch = () => {
      if (stallTimer !== null) clearTimeout(stallTimer);
      stallTimer = setTimeout(() => {
        stalled = true;
        log.warn(`blob PUT made no progress for ${STALL_MS / 1000} s, giving it up`);
        xhr.abort();
      }, STALL_MS);
    };
    xhr.upload.onprogress = (e) => {
      watch();
      onSent(e.loaded);
    };
    const onAbort = () => xhr.abort();
    signal.addEventListener('abort', onAbort, { once: true });
    const done = () => {
      if (stallTimer !== null) clearTimeout(stallTimer);
      signal.removeEventListener('abort', onAbort);
    };
    xhr.onload = () => (done(), resolve(xhr.status));
    xhr.onerror = () => (done(), reject(new NetworkFailure('network error')));
    xhr.ontimeout = xhr.onerror;
    xhr.onabort = () => (done(), reject(stalled ? new NetworkFailure(`no progress for ${STALL_MS / 1000} s`) : abortError()));
    watch();
    xhr.send(body);
  });

function wait(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(abortError());
    const timer = setTimeout(() => (signal.removeEventListener('abort', onAbort), resolve()), ms);
    const onAbort = () => (clearTimeout(timer), reject(abortError()));
    signal.addEventListener('abort', onAbort, { once: true });
  });
}

/** PUT with up to three retries on 408, 429, 5xx and network errors. */
async function putWithRetries(put: PutRequest, url: string, body: Blob | string, headers: Record<string, string>, onSent: (n: number) => void, signal: AbortSignal): Promise<void> {
  for (let i = 0; ; i++) {
    let status: number | null = null;
    let failure: unknown = null;
    try {
      status = await put(url, body, headers, onSent, signal);
    } catch (err) {
      if (signal.aborted || (err as { name?: string })?.name === 'AbortError') throw abortError();
      failure = err;
    }
    if (status !== null && status >= 200 && status < 300) return;
    if (status !== null && !retryable(status)) throw statusError(status);
    if (i >= BLOCK_RETRIES) throw status !== null ? statusError(status) : networkError(failure);
    log.warn(`blob PUT ${status ?? 'network error'}, retry ${i + 1} of ${BLOCK_RETRIES}`);
    onSent(0);
    await wait(RETRY_BASE_MS * 2 ** i, signal);
  }
}

/** Uploads `file` to the storage URL in blocks and commits the block list. */
export async function uploadBlocks(url: string, file: Blob, options: BlockUploadOptions = {}, put: PutRequest = xhrPut): Promise<void> {
  const outer = options.signal;
  if (outer?.aborted) throw abortError();
  const inner = new AbortController();
  const forward = () => inner.abort();
  outer?.addEventListener('abort', forward, { once: true });
  try {
    const count = Math.ceil(file.size / BLOCK_SIZE);
    const inFlight = new Map<number, number>();
    let finished = 0;
    let reported = -1;
    const report = () => {
      let sending = 0;
      for (const n of inFlight.values()) sending += n;
      const p = Math.min(0.99, (finished + sending) / Math.max(file.size, 1));
      if (p > reported) {
        reported = p;
        options.onProgress?.(p);
      }
    };
    let next = 0;
    let failure: unknown = null;
    const worker = async () => {
      while (failure === null && !inner.signal.aborted && next < count) {
        const i = next++;
        const block = file.slice(i * BLOCK_SIZE, Math.min(file.size, (i + 1) * BLOCK_SIZE));
        inFlight.set(i, 0);
        try {
          await putWithRetries(put, withQuery(url, `comp=block&blockid=${encodeURIComponent(blockId(i))}`), block, {}, (n) => (inFlight.set(i, n), report()), inner.signal);
          inFlight.delete(i);
          finished += block.size;
          report();
        } catch (err) {
          inFlight.delete(i);
          if (failure === null) failure = err;
          inner.abort();
        }
      }
    };
    await Promise.all(Array.from({ length: Math.min(BLOCKS_IN_FLIGHT, count) }, worker));
    if (outer?.aborted) throw abortError();
    if (failure !== null) throw failure;
    const type = file.type || 'application/octet-stream';
    await putWithRetries(put, withQuery(url, 'comp=blocklist'), blockListXml(count), { 'x-ms-blob-content-type': type }, () => undefined, inner.signal);
    options.onProgress?.(1);
  } finally {
    outer?.removeEventListener('abort', forward);
  }
}
