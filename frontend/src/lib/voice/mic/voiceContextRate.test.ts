// The shared voice context's rate: RNNoise in "voice-next" takes 480-sample
// frames as 10 ms, so the context is asked for 48 kHz wherever the engine
// can be asked, the desktop window included.
import { afterEach, describe, expect, it, vi } from 'vitest';

const asked: Array<AudioContextOptions | undefined> = [];
class FakeContext {
  state = 'running';
  constructor(o?: AudioContextOptions) {
    asked.push(o);
  }
  resume = async () => undefined;
  suspend = async () => undefined;
}

afterEach(() => {
  asked.length = 0;
  delete window.__TOLVA_IPC__;
  delete (navigator as { userAgentData?: unknown }).userAgentData;
  vi.resetModules();
});

describe('the voice audio context rate', () => {
  it.each([
    { where: 'the desktop window (no user-agent data)', shell: true, uaData: false, next: true, rate: 48_000 },
    { where: 'a browser with user-agent data', shell: false, uaData: true, next: true, rate: 48_000 },
    { where: 'a browser without user-agent data', shell: false, uaData: false, next: true, rate: undefined },
    { where: 'the desktop window on the classic chain', shell: true, uaData: false, next: false, rate: undefined },
  ])('$where: $rate', async ({ shell, uaData, next, rate }) => {
    vi.stubGlobal('AudioContext', FakeContext);
    if (shell) window.__TOLVA_IPC__ = { invoke: async () => undefined } as unknown as NonNullable<typeof window.__TOLVA_IPC__>;
    if (uaData) Object.defineProperty(navigator, 'userAgentData', { value: {}, configurable: true });
    const { acquireVoiceContext, setMicChain } = await import('./micPath');
    setMicChain(next);
    acquireVoiceContext();
    expect(asked).toHaveLength(1);
    expect(asked[0]?.sampleRate).toBe(rate);
  });
});
