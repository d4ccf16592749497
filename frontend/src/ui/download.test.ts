import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useDownloadToastStore } from '../lib/stores/toastStores';
import { download } from './download';

const URL_ = 'https://cdn.tolva.app/files/report.pdf';

beforeEach(() => {
  useDownloadToastStore.setState({ toast: null });
  vi.stubGlobal('open', vi.fn());
  URL.createObjectURL = vi.fn(() => 'blob:x');
  URL.revokeObjectURL = vi.fn();
});
afterEach(() => useDownloadToastStore.getState().dismissDownloadToast());

describe('download', () => {
  it.each([
    ['a refused request', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['an error status', () => Promise.resolve(new Response('gone', { status: 404 }))],
  ])('%s opens the address outside and leaves no toast', async (_, answer) => {
    vi.stubGlobal('fetch', vi.fn(answer));
    await download(URL_, 'report.pdf');
    expect(useDownloadToastStore.getState().toast).toBeNull();
    expect(window.open).toHaveBeenCalledWith(URL_, '_blank', 'noopener,noreferrer');
  });

  it('reports each new whole percentage, saves under the name and completes the toast', async () => {
    const chunks = [new Uint8Array(30), new Uint8Array(30), new Uint8Array(1), new Uint8Array(39)];
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        for (const chunk of chunks) c.enqueue(chunk);
        c.close();
      },
    });
    vi.stubGlobal('fetch', vi.fn(async () => new Response(body, { headers: { 'content-length': '100' } })));
    const seen: (number | null)[] = [];
    const unsub = useDownloadToastStore.subscribe((s) => seen.push(s.toast?.progress ?? null));
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      expect(this.download).toBe('report.pdf');
    });
    await download(URL_, 'report.pdf');
    unsub();
    expect(click).toHaveBeenCalledTimes(1);
    expect(seen.filter((p) => p !== null)).toEqual([0.3, 0.6, 0.61, 1, 1]);
    expect(useDownloadToastStore.getState().toast?.phase).toBe('complete');
    expect(window.open).not.toHaveBeenCalled();
  });

  it('an empty name uses the catalog default', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('x')));
    let name = '';
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      name = this.download;
    });
    await download(URL_, '  ');
    expect(name).toBe('download');
  });
});
