import { afterEach, describe, expect, it, vi } from 'vitest';
import { serveOwnFiles } from '../../../test/ownFiles';
import { fetchWasm, rnnoiseFetchFailed } from './micPath';

const EMPTY_MODULE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]).buffer;

afterEach(() => vi.unstubAllGlobals());

describe('denoiser binaries', () => {
  it('are read where fetch() is refused, once per address', async () => {
    const files = serveOwnFiles(() => ({ status: 200, body: EMPTY_MODULE }));
    const a = await fetchWasm('/assets/rnnoise-a.wasm', 'rnnoise');
    await fetchWasm('/assets/rnnoise-a.wasm', 'rnnoise');
    expect(a.byteLength).toBe(8);
    expect(files.read).toEqual(['/assets/rnnoise-a.wasm']);
  });

  it.each([
    ['a missing file', { status: 404 }],
    ['bytes that are no module', { status: 200, body: 'not wasm' }],
  ])('%s fails, marks RNNoise unavailable and is read again next time', async (_, answer) => {
    const files = serveOwnFiles(() => answer);
    await expect(fetchWasm('/assets/rnnoise-b.wasm', 'rnnoise')).rejects.toThrow();
    await vi.waitFor(() => expect(rnnoiseFetchFailed()).toBe(true));
    await expect(fetchWasm('/assets/rnnoise-b.wasm', 'rnnoise')).rejects.toThrow();
    expect(files.read).toEqual(['/assets/rnnoise-b.wasm', '/assets/rnnoise-b.wasm']);
  });
});
