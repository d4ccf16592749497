import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';

const shell = vi.hoisted(() => ({ invokeRaw: vi.fn() }));
vi.mock('../../lib/shell/ipc', async (orig) => ({ ...(await orig<typeof import('../../lib/shell/ipc')>()), invokeRaw: shell.invokeRaw }));
const api = vi.hoisted(() => ({ uploadClip: vi.fn(), deleteClip: vi.fn(async () => undefined) }));
vi.mock('../../lib/api/endpoints', async (orig) => ({ ...(await orig<typeof import('../../lib/api/endpoints')>()), ...api }));

import { ClipEditorHost } from './ClipEditor';
import { useClipEditorStore, useClipLibraryStore, type ClipDraft } from '../../lib/clips/clips';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

const draft = (over: Partial<ClipDraft> = {}): ClipDraft => ({
  blob: new Blob([new Uint8Array(100)], { type: 'video/mp4' }),
  audioTracks: ['game', 'mic'],
  durationSeconds: 60,
  game: null,
  localPath: null,
  suggestedName: null,
  replacesId: null,
  ...over,
});

const record = { id: 'AbCdEfGh123456', url: 'https://f/x.mp4', shareUrl: 'https://clips.tolva.app/AbCdEfGh123456' };

// jsdom's Blob has no arrayBuffer()
if (!Blob.prototype.arrayBuffer) {
  Blob.prototype.arrayBuffer = function (this: Blob) {
    return new Promise<ArrayBuffer>((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(r.result as ArrayBuffer);
      r.readAsArrayBuffer(this);
    });
  };
}

beforeEach(() => {
  for (const m of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
  URL.createObjectURL = vi.fn(() => 'blob:x');
  URL.revokeObjectURL = vi.fn();
  // jsdom has no media playback
  HTMLMediaElement.prototype.pause = vi.fn();
  HTMLMediaElement.prototype.play = vi.fn(async () => undefined);
  shell.invokeRaw.mockReset();
  api.uploadClip.mockReset();
  api.uploadClip.mockResolvedValue(record);
  useClipLibraryStore.getState().reset();
});
afterEach(() => {
  cleanup();
  act(() => useClipEditorStore.getState().closeClipEditor());
});

const open = (d: ClipDraft) => {
  render(<ClipEditorHost />);
  act(() => useClipEditorStore.getState().openClipEditor(d));
};
const title = () => document.querySelector('[data-clip-title]') as HTMLInputElement;
const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));
/** jsdom reads no media: the preview element says it has read the file's header. */
const headerRead = () => {
  const v = document.querySelector('[data-clip-video]');
  if (v) fireEvent.loadedMetadata(v);
};
const uploadedBytes = () => (api.uploadClip.mock.calls[0]![0] as Blob).size;

// dialogs render slowly on a loaded machine
describe('clip editor', { timeout: 20_000 }, () => {
  it('Enter during a remix waits for it and uploads the remixed file', async () => {
    const mix = deferred<Uint8Array>();
    shell.invokeRaw.mockReturnValueOnce(mix.promise);
    open(draft());
    await vi.waitFor(() => expect(shell.invokeRaw).toHaveBeenCalledWith('mix_clip_audio', expect.any(Uint8Array), { 'x-keep': '1,1' }));
    expect((document.querySelector('[data-clip-share]') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(title(), { target: { value: 'Nice' } });
    fireEvent.keyDown(title(), { key: 'Enter' });
    await flush();
    expect(api.uploadClip).not.toHaveBeenCalled();
    await act(async () => mix.resolve(new Uint8Array(42)));
    headerRead();
    await vi.waitFor(() => expect(useClipEditorStore.getState().draft).toBe(null));
    expect(api.uploadClip).toHaveBeenCalledTimes(1);
    expect(uploadedBytes()).toBe(42);
    expect(api.uploadClip.mock.calls[0]![1]).toMatchObject({ name: 'Nice', durationSeconds: 60, replacesId: null });
    expect(useClipLibraryStore.getState().uploaded!.map((c) => c.id)).toEqual([record.id]);
  });

  it("a share waits for the remixed preview's header and sends the video's size", async () => {
    const mix = deferred<Uint8Array>();
    shell.invokeRaw.mockReturnValueOnce(mix.promise);
    open(draft());
    fireEvent.change(title(), { target: { value: 'Nice' } });
    fireEvent.keyDown(title(), { key: 'Enter' });
    await act(async () => mix.resolve(new Uint8Array(42)));
    await flush();
    expect(api.uploadClip).not.toHaveBeenCalled();
    vi.spyOn(HTMLVideoElement.prototype, 'videoWidth', 'get').mockReturnValue(1280);
    vi.spyOn(HTMLVideoElement.prototype, 'videoHeight', 'get').mockReturnValue(720);
    headerRead();
    await vi.waitFor(() => expect(api.uploadClip).toHaveBeenCalledTimes(1));
    expect(api.uploadClip.mock.calls[0]![1]).toMatchObject({ name: 'Nice', width: 1280, height: 720 });
    expect(uploadedBytes()).toBe(42);
  });

  it('a failed remix shows its notice and a share fails with its error, uploading nothing', async () => {
    shell.invokeRaw.mockRejectedValueOnce('opus decode failed');
    open(draft());
    await vi.waitFor(() => expect(screen.getByText("Couldn't mix the audio.")).toBeTruthy());
    fireEvent.keyDown(title(), { key: 'Enter' });
    await vi.waitFor(() => expect(document.querySelector('[data-clip-error]')?.textContent).toBe('opus decode failed'));
    expect(api.uploadClip).not.toHaveBeenCalled();
    expect(useClipEditorStore.getState().draft).not.toBe(null);
  });

  it('a failed trim shows its error and uploads nothing; one track that is on is not remixed', async () => {
    shell.invokeRaw.mockRejectedValueOnce('nothing inside the range');
    open(draft({ audioTracks: ['Tolva Audio'] }));
    await vi.waitFor(() => expect((document.querySelector('[data-clip-share]') as HTMLButtonElement).disabled).toBe(false));
    // the end handle pulled to the start: a one-second selection, so a cut
    const handle = document.querySelector('[data-handle="end"]')!;
    fireEvent.pointerDown(handle, { clientX: 0, pointerId: 1 });
    fireEvent.pointerUp(handle, { clientX: 0, pointerId: 1 });
    expect(document.querySelector('[data-clip-range-label]')!.textContent).toBe('0:00–0:01 · 1s');
    await act(async () => fireEvent.click(document.querySelector('[data-clip-share]')!));
    await vi.waitFor(() => expect(document.querySelector('[data-clip-error]')?.textContent).toBe('nothing inside the range'));
    expect(shell.invokeRaw.mock.calls.map((c) => [c[0], c[2]])).toEqual([['trim_clip', { 'x-start-ms': '0', 'x-end-ms': '1000' }]]);
    expect(api.uploadClip).not.toHaveBeenCalled();
  });

  it('switching the only track off remixes with "0"; a newer toggle wins over an older remix', async () => {
    const first = deferred<Uint8Array>();
    const second = deferred<Uint8Array>();
    shell.invokeRaw.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    open(draft({ audioTracks: ['Tolva Audio'] }));
    fireEvent.click(document.querySelector('[data-clip-track="0"]')!);
    fireEvent.click(document.querySelector('[data-clip-track="0"]')!);
    await vi.waitFor(() => expect(shell.invokeRaw.mock.calls.map((c) => c[2])).toEqual([{ 'x-keep': '0' }]));
    // back on: no remix needed, the draft itself; the late remix is dropped
    await act(async () => first.resolve(new Uint8Array(7)));
    fireEvent.keyDown(title(), { key: 'Enter' });
    headerRead();
    await vi.waitFor(() => expect(api.uploadClip).toHaveBeenCalledTimes(1));
    expect(uploadedBytes()).toBe(100);
  });
});
