// The page's side of the silent-frame filter: the "mic-silence" worker as an
// encoded-frame transform on the microphone producer's sender, the gate port
// handed to the worklet, and the safety check that takes the filter away when
// nothing goes out while the gate is open.
import { createLogger } from '../../log/logger';

const log = createLogger('Voice');

/** How long after an opening edge the sent packet count must have grown (ms). */
export const SAFETY_CHECK_MS = 1_200;

type ScriptTransformCtor = typeof RTCRtpScriptTransform;
type SenderWithTransform = RTCRtpSender;

function scriptTransform(): ScriptTransformCtor | null {
  const ctor = (globalThis as { RTCRtpScriptTransform?: ScriptTransformCtor }).RTCRtpScriptTransform;
  return typeof ctor === 'function' ? ctor : null;
}

/** Whether this browser runs encoded-frame transforms in a worker. */
export function silentFilterSupported(): boolean {
  return scriptTransform() !== null && typeof Worker === 'function';
}

/** Outbound audio packets sent, from a stats report; null when it has none. */
export function packetsSent(report: Iterable<[string, unknown]> | Map<string, unknown>): number | null {
  let total: number | null = null;
  for (const [, s] of report as Iterable<[string, { type?: string; kind?: string; packetsSent?: number }]>) {
    if (s?.type === 'outbound-rtp' && (s.kind ?? 'audio') === 'audio' && typeof s.packetsSent === 'number') total = (total ?? 0) + s.packetsSent;
  }
  return total;
}

export interface SilentFilterOptions {
  /** Reads the producer's stats (its outbound "packetsSent"). */
  stats: () => Promise<RTCStatsReport>;
  /** Called once when the safety check takes the filter away. */
  onRemoved: () => void;
  debug?: boolean;
}

export class SilentFrameFilter {
  private readonly worker: Worker;
  private open = true;
  private openSeq = 0;
  private checkTimer: ReturnType<typeof setTimeout> | null = null;
  private ended = false;

  private constructor(
    private readonly sender: SenderWithTransform,
    private readonly o: SilentFilterOptions,
  ) {
    this.worker = new Worker(new URL('./silentFrames.worker.ts', import.meta.url), { type: 'module', name: 'mic-silence' });
    const Ctor = scriptTransform() as ScriptTransformCtor;
    sender.transform = new Ctor(this.worker, { name: 'mic-silence', debug: o.debug === true });
  }

  /** The filter on a producer's sender; null when the browser has no script transforms. */
  static attach(sender: RTCRtpSender | undefined, o: SilentFilterOptions): SilentFrameFilter | null {
    if (!sender || !silentFilterSupported()) return null;
    try {
      return new SilentFrameFilter(sender as SenderWithTransform, o);
    } catch (err) {
      log.warn('silent-frame filter not attached:', err);
      return null;
    }
  }

  get active(): boolean {
    return !this.ended;
  }

  /** A port for the worklet's gate edges (the other end goes to the worker). */
  gatePort(): MessagePort | null {
    if (this.ended) return null;
    const ch = new MessageChannel();
    this.worker.postMessage({ type: 'gatePort', port: ch.port2 }, [ch.port2]);
    return ch.port1;
  }

  /** The page's copy of a gate edge; an opening edge starts the safety check. */
  gate(open: boolean): void {
    if (this.ended) return;
    this.worker.postMessage({ type: 'gate', open });
    if (open === this.open) return;
    this.open = open;
    const seq = ++this.openSeq;
    if (open) void this.safetyCheck(seq);
  }

  private async safetyCheck(seq: number): Promise<void> {
    const before = await this.sent();
    if (before === null || seq !== this.openSeq || this.ended) return;
    await new Promise<void>((r) => (this.checkTimer = setTimeout(r, SAFETY_CHECK_MS)));
    this.checkTimer = null;
    if (seq !== this.openSeq || !this.open || this.ended) return;
    const after = await this.sent();
    if (after === null || seq !== this.openSeq || !this.open || this.ended) return;
    if (after > before) return;
    log.warn('silent-frame filter passed no packets while the gate was open; removed for this session');
    this.dispose();
    this.o.onRemoved();
  }

  private async sent(): Promise<number | null> {
    try {
      return packetsSent(await this.o.stats());
    } catch {
      return null;
    }
  }

  /** Clears the transform and ends the worker. */
  dispose(): void {
    if (this.ended) return;
    this.ended = true;
    if (this.checkTimer) clearTimeout(this.checkTimer);
    this.checkTimer = null;
    try {
      this.sender.transform = null;
    } catch {
      /* the sender is gone */
    }
    this.worker.postMessage({ type: 'end' });
    this.worker.terminate();
  }
}
