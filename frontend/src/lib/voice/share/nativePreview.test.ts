// The own share's preview decoder over a scripted WebCodecs decoder: a decoder
// that fails (by its error callback, or by refusing a frame once closed) is
// replaced, and decoding starts again at the next key frame.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

let deliver: (msg: unknown) => void = () => undefined;
vi.mock('../../shell/ipc', () => ({
  openChannel: vi.fn(async (onMessage: (msg: unknown) => void) => {
    deliver = onMessage;
    return 7;
  }),
  invoke: vi.fn(async () => undefined),
}));

const { NativePreviewDecoder } = await import('./nativePreview');

class FakeDecoder {
  static made: FakeDecoder[] = [];
  state: 'unconfigured' | 'configured' | 'closed' = 'unconfigured';
  decoded: string[] = [];
  constructor(private readonly init: { output: (f: unknown) => void; error: (e: Error) => void }) {
    FakeDecoder.made.push(this);
  }
  configure() {
    this.state = 'configured';
  }
  decode(chunk: { type: string; timestamp: number }) {
    if (this.state !== 'configured') throw new DOMException('decoder closed', 'InvalidStateError');
    this.decoded.push(`${chunk.type}@${chunk.timestamp}`);
  }
  close() {
    this.state = 'closed';
  }
  /** As WebCodecs does on a bad frame: the decoder closes itself and reports. */
  failByCallback() {
    this.state = 'closed';
    this.init.error(new Error('decode error'));
  }
  /** Closed without a report reaching the page yet: the next decode throws. */
  failSilently() {
    this.state = 'closed';
  }
}

/** One preview message: codec 0 (H.264), the key flag, the timestamp, a payload. */
function frame(key: boolean, ts: number): Uint8Array {
  const b = new Uint8Array(16);
  b[1] = key ? 1 : 0;
  new DataView(b.buffer).setBigUint64(4, BigInt(ts), true);
  b.set([0, 0, 0, 1], 12);
  return b;
}

beforeEach(() => {
  FakeDecoder.made = [];
  vi.stubGlobal('VideoDecoder', FakeDecoder);
  vi.stubGlobal('EncodedVideoChunk', class {
    type: string;
    timestamp: number;
    constructor(o: { type: string; timestamp: number }) {
      this.type = o.type;
      this.timestamp = o.timestamp;
    }
  });
  vi.stubGlobal('MediaStream', class {
    constructor(readonly tracks: unknown[]) {}
  });
  vi.stubGlobal('MediaStreamTrackGenerator', class {
    writable = new WritableStream();
  });
});
afterEach(() => vi.unstubAllGlobals());

describe('native preview decoder', () => {
  it.each([
    ['its error callback', (d: FakeDecoder) => d.failByCallback()],
    ['a refused frame', (d: FakeDecoder) => d.failSilently()],
  ])('after a decoder failure reported by %s, a fresh decoder takes over at the next key frame', async (_how, fail) => {
    const reports: boolean[] = [];
    const preview = new NativePreviewDecoder((on) => reports.push(on), () => false, async () => undefined);
    await preview.enable('h264');
    expect(reports).toEqual([true]);

    deliver(frame(false, 1)); // waits for a key frame
    deliver(frame(true, 2));
    deliver(frame(false, 3));
    const first = FakeDecoder.made[0]!;
    expect(first.decoded).toEqual(['key@2', 'delta@3']);

    fail(first);
    deliver(frame(false, 4));
    deliver(frame(false, 5));
    deliver(frame(true, 6));
    deliver(frame(false, 7));
    const current = FakeDecoder.made.at(-1)!;
    expect(current).not.toBe(first);
    expect(current.decoded).toEqual(['key@6', 'delta@7']);
    expect(first.decoded).toEqual(['key@2', 'delta@3']);
    expect(preview.isActive).toBe(true);

    await preview.disable();
    expect(current.state).toBe('closed');
    expect(reports).toEqual([true, false]);
  });
});
