// The own share's preview: the native pipeline sends each encoded frame over
// an IPC channel; WebCodecs decodes them into a MediaStream the page can show.
import { createLogger } from '../../log/logger';
import { openChannel, invoke as shellInvoke } from '../../desktop/bridge';

const log = createLogger('NativePreview');

export type PreviewCodec = 'h264' | 'av1';

/** One preview message: 12 header bytes, then the encoded frame. */
export interface PreviewFrame {
  codec: PreviewCodec;
  key: boolean;
  tenBit: boolean;
  timestampUs: number;
  data: Uint8Array;
}

export function parsePreviewMessage(msg: unknown): PreviewFrame | null {
  let bytes: Uint8Array;
  if (msg instanceof Uint8Array) bytes = msg;
  else if (msg instanceof ArrayBuffer) bytes = new Uint8Array(msg);
  else if (Array.isArray(msg)) bytes = Uint8Array.from(msg as number[]);
  else return null;
  if (bytes.length <= 12) return null;
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {
    codec: bytes[0] === 1 ? 'av1' : 'h264',
    key: bytes[1] === 1,
    tenBit: bytes[2] === 1,
    timestampUs: Number(dv.getBigUint64(4, true)),
    data: bytes.subarray(12),
  };
}

interface FrameSink {
  stream: MediaStream;
  write(frame: VideoFrame): void;
  close(): void;
}

type TrackGenerator = MediaStreamTrack & { writable: WritableStream<VideoFrame> };
type TrackGeneratorCtor = new (init: { kind: 'video' }) => TrackGenerator;

function generatorSink(Ctor: TrackGeneratorCtor): FrameSink {
  const track = new Ctor({ kind: 'video' });
  const writer = track.writable.getWriter();
  return {
    stream: new MediaStream([track]),
    write(frame) {
      if ((writer.desiredSize ?? 1) <= 0) return frame.close();
      writer.write(frame).catch(() => frame.close());
    },
    close() {
      void writer.close().catch(() => undefined);
    },
  };
}

function canvasSink(): FrameSink {
  const canvas = document.createElement('canvas');
  canvas.setAttribute('style', 'position:fixed;left:-99999px;top:0;width:1px;height:1px;pointer-events:none;');
  document.body.appendChild(canvas);
  const g = canvas.getContext('2d');
  const stream = canvas.captureStream(0);
  const track = stream.getVideoTracks()[0] as (MediaStreamTrack & { requestFrame?: () => void }) | undefined;
  return {
    stream,
    write(frame) {
      if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
        canvas.width = frame.displayWidth;
        canvas.height = frame.displayHeight;
      }
      g?.drawImage(frame, 0, 0);
      track?.requestFrame?.();
      frame.close();
    },
    close() {
      for (const t of stream.getTracks()) t.stop();
      canvas.remove();
    },
  };
}

interface PreviewState {
  codec: PreviewCodec;
  decoder: VideoDecoder;
  sink: FrameSink;
  configured: boolean;
  awaitingKey: boolean;
  framesWhileWaiting: number;
}

export class NativePreviewDecoder {
  private state: PreviewState | null = null;
  constructor(
    private readonly report: (active: boolean) => void,
    private readonly isDisposed: () => boolean,
    private readonly invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown> = shellInvoke,
  ) {}

  get isActive(): boolean {
    return this.state !== null;
  }
  getStream(): MediaStream | null {
    return this.state?.sink.stream ?? null;
  }

  async enable(codec: PreviewCodec): Promise<void> {
    if (this.isDisposed() || this.state) return;
    if (typeof VideoDecoder === 'undefined') {
      log.warn('WebCodecs unavailable in this runtime');
      return;
    }
    const Gen = (globalThis as { MediaStreamTrackGenerator?: TrackGeneratorCtor }).MediaStreamTrackGenerator;
    const sink = Gen ? generatorSink(Gen) : canvasSink();
    const st: PreviewState = { codec, sink, configured: false, awaitingKey: true, framesWhileWaiting: 0, decoder: null as unknown as VideoDecoder };
    st.decoder = this.newDecoder(st);
    this.state = st;
    let channel;
    try {
      channel = await openChannel((msg) => this.onMessage(st, msg));
    } catch (err) {
      log.error('preview channel failed:', err);
      await this.disable();
      return;
    }
    if (this.isDisposed() || this.state !== st) return;
    try {
      await this.invoke('enable_native_capture_preview', { channel: String(channel) });
    } catch (err) {
      log.error('enable_native_capture_preview failed:', err);
      await this.disable();
      return;
    }
    if (this.isDisposed() || this.state !== st) return;
    log.info('active — waiting for keyframe');
    this.report(true);
  }

  /**
   * A decoder for the state. One that fails closes itself for good, so an
   * error puts a fresh one in its place that starts again at a key frame.
   */
  private newDecoder(st: PreviewState): VideoDecoder {
    const decoder: VideoDecoder = new VideoDecoder({
      output: (f) => st.sink.write(f),
      error: (e) => {
        log.warn('decoder error:', e);
        if (this.state === st && st.decoder === decoder) this.replaceDecoder(st);
      },
    });
    return decoder;
  }

  private replaceDecoder(st: PreviewState): void {
    if (st.decoder.state !== 'closed') st.decoder.close();
    st.decoder = this.newDecoder(st);
    st.configured = false;
    st.awaitingKey = true;
    st.framesWhileWaiting = 0;
  }

  private onMessage(st: PreviewState, msg: unknown): void {
    if (this.state !== st) return;
    const f = parsePreviewMessage(msg);
    if (!f || f.codec !== st.codec) return;
    if (st.decoder.state === 'closed') this.replaceDecoder(st);
    if (st.awaitingKey) {
      if (!f.key) {
        st.framesWhileWaiting++;
        if (st.framesWhileWaiting % 120 === 0) log.warn(`${st.framesWhileWaiting} frames received while waiting for a keyframe`);
        return;
      }
      log.info(`keyframe received — starting decode (after ${st.framesWhileWaiting} delta frames)`);
      st.awaitingKey = false;
    }
    if (!st.configured) {
      try {
        st.decoder.configure({ codec: st.codec === 'h264' ? 'avc1.640033' : `av01.0.04M.${f.tenBit ? '10' : '08'}`, optimizeForLatency: true });
        st.configured = true;
      } catch (err) {
        log.warn('configure failed:', err);
        return;
      }
    }
    try {
      st.decoder.decode(new EncodedVideoChunk({ type: f.key ? 'key' : 'delta', timestamp: f.timestampUs, data: f.data }));
    } catch (err) {
      log.warn('decode failed, waiting for a keyframe:', err);
      this.replaceDecoder(st);
    }
  }

  async disable(): Promise<void> {
    const st = this.state;
    this.state = null;
    if (!st) {
      this.report(false);
      return;
    }
    await this.invoke('disable_native_capture_preview').catch(() => undefined);
    st.sink.close();
    if (st.decoder.state !== 'closed') st.decoder.close();
    this.report(false);
  }
}
