// The "mic-silence" worker: the encoded-frame transform on the microphone
// producer's sender. It hears the gate twice — straight from the worklet over
// a message port (so a busy page never delays the frame that opens the
// microphone) and from the page — and drops small frames once the gate has
// been shut long enough (see silentFrames.ts).
import { SKIPPED_BATCH, SilenceCheck, gateMessage } from './silentFrames';

interface EncodedFrame {
  data: ArrayBuffer;
}
interface Transformer {
  readable: ReadableStream<EncodedFrame>;
  writable: WritableStream<EncodedFrame>;
  options?: { debug?: boolean };
}
interface WorkerScope {
  onmessage: ((e: MessageEvent) => void) | null;
  onrtctransform: ((e: { transformer: Transformer }) => void) | null;
  postMessage(m: unknown): void;
}

const scope = self as unknown as WorkerScope;
const check = new SilenceCheck();
let gatePort: MessagePort | null = null;
let debug = false;
let batch: [number, number][] = [];

function onGate(data: unknown): void {
  const open = gateMessage(data);
  if (open !== null) check.gate(open, performance.now());
}

scope.onmessage = (e: MessageEvent) => {
  const m = (e.data ?? {}) as { type?: string; port?: MessagePort };
  if (m.type === 'gatePort') {
    gatePort?.close();
    gatePort = m.port ?? e.ports[0] ?? null;
    if (gatePort) gatePort.onmessage = (g) => onGate(g.data);
  } else if (m.type === 'gate') onGate(m);
  else if (m.type === 'stats') scope.postMessage({ type: 'stats', ...check.stats });
  else if (m.type === 'end') {
    gatePort?.close();
    gatePort = null;
    close();
  }
};

scope.onrtctransform = ({ transformer }) => {
  debug = transformer.options?.debug === true;
  void transformer.readable
    .pipeThrough(
      new TransformStream<EncodedFrame, EncodedFrame>({
        transform(frame, out) {
          const now = performance.now();
          const bytes = frame.data.byteLength;
          if (check.passes(bytes, now)) {
            out.enqueue(frame);
            return;
          }
          if (!debug) return;
          batch.push([now, bytes]);
          if (batch.length >= SKIPPED_BATCH) {
            scope.postMessage({ type: 'skipped', batch });
            batch = [];
          }
        },
      }),
    )
    .pipeTo(transformer.writable)
    .catch(() => undefined);
};
