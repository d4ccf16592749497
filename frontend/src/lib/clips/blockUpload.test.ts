// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppError } from '../api/errors';
import { BLOCK_SIZE, NetworkFailure, STALL_MS, blockAlignedBlob, blockId, blockListXml, uploadBlocks, withQuery, xhrPut, type PutRequest } from './blockUpload';

interface Call {
  url: string;
  size: number;
  body: Blob | string;
  headers: Record<string, string>;
}

/** A storage double: answers each PUT from a script keyed by the query's block id (or "list"). */
function storage(script: Record<string, (number | 'net')[]> = {}) {
  const calls: Call[] = [];
  const put: PutRequest = async (url, body, headers, onSent) => {
    const size = typeof body === 'string' ? body.length : body.size;
    calls.push({ url, size, body, headers });
    const q = new URL(url).searchParams;
    const key = q.get('comp') === 'blocklist' ? 'list' : atob(q.get('blockid') ?? '');
    const next = script[key]?.shift() ?? 201;
    if (next === 'net') throw new NetworkFailure('network error');
    onSent(size);
    return next;
  };
  return { calls, put };
}

const MiB = 1024 * 1024;
const file = (bytes: number, type = 'video/mp4') => new Blob([new Uint8Array(bytes)], { type });

beforeEach(() => {
  for (const m of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('block upload', () => {
  it('puts a 10 MiB file as blocks of 4, 4 and 2 MiB and commits their list in order', async () => {
    const s = storage();
    const progress: number[] = [];
    await uploadBlocks('https://store.test/c/x.mp4?sig=abc', file(10 * MiB), { onProgress: (p) => progress.push(p) }, s.put);
    const blocks = s.calls.filter((c) => c.url.includes('comp=block&'));
    expect(blocks.map((c) => c.size).sort()).toEqual([2 * MiB, 4 * MiB, 4 * MiB]);
    expect(blocks.map((c) => c.url)).toContain(`https://store.test/c/x.mp4?sig=abc&comp=block&blockid=${encodeURIComponent(btoa('block-000002'))}`);
    const list = s.calls.at(-1)!;
    expect(list.url).toBe('https://store.test/c/x.mp4?sig=abc&comp=blocklist');
    expect(list.headers).toEqual({ 'x-ms-blob-content-type': 'video/mp4' });
    expect(list.body).toBe(
      '<?xml version="1.0" encoding="utf-8"?><BlockList><Latest>YmxvY2stMDAwMDAw</Latest><Latest>YmxvY2stMDAwMDAx</Latest><Latest>YmxvY2stMDAwMDAy</Latest></BlockList>',
    );
    expect(progress.at(-1)).toBe(1);
    expect(progress.slice(0, -1).every((p, i, a) => p <= 0.99 && (i === 0 || p > a[i - 1]!))).toBe(true);
  });

  it('an empty file commits an empty list; a typeless file is stored as octet-stream', async () => {
    const s = storage();
    const progress: number[] = [];
    await uploadBlocks('https://store.test/x', new Blob([]), { onProgress: (p) => progress.push(p) }, s.put);
    expect(s.calls.map((c) => [c.url, c.body, c.headers])).toEqual([
      ['https://store.test/x?comp=blocklist', '<?xml version="1.0" encoding="utf-8"?><BlockList></BlockList>', { 'x-ms-blob-content-type': 'application/octet-stream' }],
    ]);
    expect(progress).toEqual([1]);
  });

  it('a block-aligned file holds the same bytes', async () => {
    const bytes = new Uint8Array(2 * BLOCK_SIZE + 5);
    for (let i = 0; i < bytes.length; i++) bytes[i] = i % 251;
    const blob = blockAlignedBlob(bytes, 'video/mp4');
    expect([blob.size, blob.type]).toEqual([bytes.length, 'video/mp4']);
    const got = Buffer.from(await blob.slice(BLOCK_SIZE - 2, 2 * BLOCK_SIZE + 5).arrayBuffer());
    expect(got.equals(Buffer.from(bytes.subarray(BLOCK_SIZE - 2)))).toBe(true);
  });

  it('ids have one length and the block list names every block', () => {
    expect(blockId(0)).toBe(btoa('block-000000'));
    expect(new Set([0, 9, 99999, 999999].map((i) => blockId(i).length)).size).toBe(1);
    expect(blockListXml(2)).toContain(`<Latest>${blockId(1)}</Latest></BlockList>`);
    expect(withQuery('https://a/b', 'comp=x')).toBe('https://a/b?comp=x');
  });

  it.each([
    ['503, 503, then 201: retried after 500 and 1000 ms', [503, 503, 201], null, [500, 1000]],
    ['a dropped connection is retried', ['net', 201] as const, null, [500]],
    ['408 and 429 are retried', [408, 429, 201], null, [500, 1000]],
    ['400 fails at once', [400], 'Upload failed. Try again.', []],
    ['403 fails at once with the expired-link text', [403], 'The upload link expired. Try sending again.', []],
    ['four 500s fail with the block error', [500, 500, 500, 500], 'Upload failed. Try again.', [500, 1000, 2000]],
    ['four network errors fail with the network text', ['net', 'net', 'net', 'net'] as const, 'Upload failed (network error)', [500, 1000, 2000]],
  ])('%s', async (_name, answers, error, waits) => {
    vi.useFakeTimers();
    const timeouts = vi.spyOn(globalThis, 'setTimeout');
    const s = storage({ 'block-000001': [...answers] });
    const run = uploadBlocks('https://store.test/x', file(6 * MiB), {}, s.put).then(
      () => null,
      (e: unknown) => e,
    );
    await vi.runAllTimersAsync();
    const out = await run;
    expect(timeouts.mock.calls.map((c) => c[1])).toEqual(waits);
    if (error === null) {
      expect(out).toBe(null);
      expect(s.calls.at(-1)!.url).toContain('comp=blocklist');
    } else {
      expect(out).toBeInstanceOf(AppError);
      expect((out as AppError).message).toBe(error);
      expect(s.calls.some((c) => c.url.includes('comp=blocklist'))).toBe(false);
    }
  });

  it('a failing block stops the other workers and no list is committed', async () => {
    const s = storage({ 'block-000000': [400] });
    await expect(uploadBlocks('https://store.test/x', file(40 * MiB), {}, s.put)).rejects.toThrow('Upload failed. Try again.');
    expect(s.calls.length).toBeLessThan(10);
    expect(s.calls.some((c) => c.url.includes('comp=blocklist'))).toBe(false);
  });

  it('runs at most four blocks at once', async () => {
    let running = 0;
    let most = 0;
    const put: PutRequest = async (_u, body, _h, onSent) => {
      running++;
      most = Math.max(most, running);
      await new Promise((r) => setTimeout(r, 1));
      running--;
      onSent(typeof body === 'string' ? body.length : body.size);
      return 201;
    };
    await uploadBlocks('https://store.test/x', file(9 * BLOCK_SIZE), {}, put);
    expect(most).toBe(4);
  });

  it('an abort ends the upload with the abort error and commits nothing', async () => {
    const ctl = new AbortController();
    const calls: string[] = [];
    const put: PutRequest = (url, _b, _h, _s, signal) =>
      new Promise((_resolve, reject) => {
        calls.push(url);
        signal.addEventListener('abort', () => reject(new DOMException('Upload aborted', 'AbortError')));
      });
    const run = uploadBlocks('https://store.test/x', file(20 * MiB), { signal: ctl.signal }, put);
    await Promise.resolve();
    ctl.abort();
    await expect(run).rejects.toMatchObject({ name: 'AbortError', message: 'Upload aborted' });
    expect(calls.some((u) => u.includes('blocklist'))).toBe(false);
    const already = new AbortController();
    already.abort();
    await expect(uploadBlocks('https://store.test/x', file(1), { signal: already.signal }, put)).rejects.toMatchObject({ name: 'AbortError' });
  });
});

/**
 * The web view's request, scripted: each PUT calls `answer` with the request,
 * which may answer at once (a status), later (by returning null and keeping
 * the request), or never.
 */
class FakeXhr {
  static sent: FakeXhr[] = [];
  static answer: (x: FakeXhr) => number | null = () => 201;
  url = '';
  readyState = 0;
  status = 0;
  aborted = false;
  upload: { onprogress: ((e: { loaded: number }) => void) | null } = { onprogress: null };
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  ontimeout: (() => void) | null = null;
  onabort: (() => void) | null = null;
  open(_method: string, url: string) {
    this.url = url;
    this.readyState = 1;
  }
  setRequestHeader() {}
  send() {
    FakeXhr.sent.push(this);
    const status = FakeXhr.answer(this);
    if (status !== null) queueMicrotask(() => this.finish(status));
  }
  progress(loaded: number) {
    this.upload.onprogress?.({ loaded });
  }
  finish(status: number) {
    if (this.readyState === 4) return;
    this.status = status;
    this.readyState = 4;
    this.onload?.();
  }
  abort() {
    this.aborted = true;
    this.readyState = 4;
    this.onabort?.();
  }
}

describe('the web view request', () => {
  beforeEach(() => {
    FakeXhr.sent = [];
    FakeXhr.answer = () => 201;
    vi.stubGlobal('XMLHttpRequest', FakeXhr);
    vi.useFakeTimers();
  });
  afterEach(() => vi.unstubAllGlobals());

  it('gives up a request that neither sends nor answers, and the block is sent again', async () => {
    let hung = false;
    FakeXhr.answer = (x) => (!hung && x.url.includes(`blockid=${encodeURIComponent(blockId(1))}`) ? ((hung = true), null) : 201);
    const run = uploadBlocks('https://store.test/x', file(3 * BLOCK_SIZE), {}, xhrPut);
    await vi.advanceTimersByTimeAsync(STALL_MS - 1);
    expect(FakeXhr.sent.filter((x) => x.aborted)).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1 + 500);
    await run;
    const ofBlock1 = FakeXhr.sent.filter((x) => x.url.includes(`blockid=${encodeURIComponent(blockId(1))}`));
    expect(ofBlock1.map((x) => x.aborted)).toEqual([true, false]);
    expect(FakeXhr.sent.at(-1)!.url).toContain('comp=blocklist');
  });

  it('a slow request that keeps sending is left alone; an abort by the caller is still an abort', async () => {
    let slow: FakeXhr | null = null;
    FakeXhr.answer = (x) => ((slow = x), null);
    const put = xhrPut('https://store.test/x?comp=block', 'body', {}, () => undefined, new AbortController().signal);
    for (let t = 0; t < 4; t++) {
      await vi.advanceTimersByTimeAsync(STALL_MS - 1000);
      slow!.progress(t * 1000);
    }
    slow!.finish(201);
    await expect(put).resolves.toBe(201);
    expect(slow!.aborted).toBe(false);

    const ctl = new AbortController();
    const cancelled = xhrPut('https://store.test/x?comp=block', 'body', {}, () => undefined, ctl.signal);
    ctl.abort();
    await expect(cancelled).rejects.toMatchObject({ name: 'AbortError' });
    const stalled = xhrPut('https://store.test/x?comp=block', 'body', {}, () => undefined, new AbortController().signal);
    const seen = expect(stalled).rejects.toBeInstanceOf(NetworkFailure);
    await vi.advanceTimersByTimeAsync(STALL_MS);
    await seen;
  });
});
