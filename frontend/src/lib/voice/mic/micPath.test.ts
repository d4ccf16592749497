// The settings meter on its own graph shares the context's "voice-next" node
// with a call: closing it takes away only its own connections, and leaves a
// node the call holds unmuted.
import { afterEach, describe, expect, it, vi } from 'vitest';

class FakeNode {
  out = new Set<unknown>();
  gain = { value: 1 };
  frequency = { value: 0 };
  Q = { value: 0 };
  type = '';
  connect<T>(n: T): T {
    this.out.add(n);
    return n;
  }
  disconnect(n?: unknown): void {
    if (n === undefined) this.out.clear();
    else this.out.delete(n);
  }
}
class FakeWorklet extends FakeNode {
  sent: Array<Record<string, unknown>> = [];
  port = { postMessage: (m: Record<string, unknown>) => this.sent.push(m), addEventListener: () => undefined, removeEventListener: () => undefined, start: () => undefined };
}
const worklets: FakeWorklet[] = [];
class FakeContext {
  state = 'running';
  destination = new FakeNode();
  audioWorklet = { addModule: async () => undefined };
  createMediaStreamSource = () => new FakeNode();
  createBiquadFilter = () => new FakeNode();
  createGain = () => new FakeNode();
  resume = async () => undefined;
  suspend = async () => undefined;
}
Object.assign(globalThis, {
  AudioContext: FakeContext,
  AudioWorkletNode: class extends FakeWorklet {
    constructor() {
      super();
      worklets.push(this);
    }
  },
  fetch: async () => ({ ok: false, status: 404 }),
});
const stopped: number[] = [];
Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia: async () => ({ getTracks: () => [{ stop: () => stopped.push(1) }] }) }, configurable: true });

const { holdNextNode, meterMicAlone } = await import('./micPath');

afterEach(() => holdNextNode(null));

async function openMeter() {
  const stop = meterMicAlone(null, () => undefined, (err) => {
    throw err;
  });
  await vi.waitFor(() => expect(worklets[0]?.sent.some((m) => m.type === 'setMeter' && m.on === true)).toBe(true));
  return { stop, node: worklets[0]! };
}

describe('the settings meter on its own graph', () => {
  it('closing it mutes the shared node and takes it out of the graph when no call holds it', async () => {
    const { stop, node } = await openMeter();
    expect(node.out.size).toBe(1);
    stop();
    expect(node.sent.slice(-2)).toEqual([{ type: 'setMeter', on: false }, { type: 'setMuted', value: true }]);
    expect(node.out.size).toBe(0);
    expect(stopped).toHaveLength(1);
  });

  it('closing it leaves a node the call took on meanwhile unmuted and still sending to the call', async () => {
    const { stop, node } = await openMeter();
    const callOut = new FakeNode();
    holdNextNode(node as unknown as AudioWorkletNode);
    node.connect(callOut);
    node.sent.push({ type: 'setMuted', value: false });
    stop();
    expect(node.sent.at(-1)).toEqual({ type: 'setMuted', value: false });
    expect([...node.out]).toEqual([callOut]);
  });
});
