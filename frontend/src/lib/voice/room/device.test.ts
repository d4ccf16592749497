// The warm device: a join takes the one loaded with the stored router
// capabilities, and the next one is loaded only after the join, not while its
// transports come up.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const loads: unknown[] = [];
vi.mock('mediasoup-client', () => ({
  detectDevice: () => 'Chrome111',
  Device: class {
    rtpCapabilities = { codecs: [] };
    async load({ routerRtpCapabilities }: { routerRtpCapabilities: unknown }) {
      loads.push(routerRtpCapabilities);
    }
  },
}));

const CAPS = { codecs: [{ kind: 'audio', mimeType: 'audio/opus' }] };

describe('loadDevice', () => {
  beforeEach(() => {
    vi.resetModules();
    vi.useFakeTimers();
    loads.length = 0;
    localStorage.clear();
  });
  afterEach(() => vi.useRealTimers());

  it('takes the warm device and loads the next one only after the join', async () => {
    const { ROUTER_CAPS_KEY, WARM_UP_AFTER_JOIN_MS, loadDevice, warmVoiceDevice } = await import('./device');
    localStorage.setItem(ROUTER_CAPS_KEY, JSON.stringify(CAPS));
    await warmVoiceDevice();
    expect(loads).toHaveLength(1);

    const first = await loadDevice(CAPS);
    expect(loads).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(WARM_UP_AFTER_JOIN_MS - 1);
    expect(loads).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(loads).toHaveLength(2);

    // the next join gets the device warmed meanwhile, not the one the first join holds
    const second = await loadDevice(CAPS);
    expect(second.device).not.toBe(first.device);
    expect(loads).toHaveLength(2);
  });

  it('loads at once for a join whose capabilities differ, and warms the new ones after it', async () => {
    const { ROUTER_CAPS_KEY, WARM_UP_AFTER_JOIN_MS, loadDevice } = await import('./device');
    const other = { codecs: [] };
    await loadDevice(other);
    expect(loads).toEqual([other]);
    expect(localStorage.getItem(ROUTER_CAPS_KEY)).toBe(JSON.stringify(other));
    await vi.advanceTimersByTimeAsync(WARM_UP_AFTER_JOIN_MS);
    expect(loads).toEqual([other, other]);
    // the next join takes the device warmed with them
    const again = await loadDevice(other);
    expect(again.capsText).toBe(JSON.stringify(other));
    expect(loads).toHaveLength(2);
  });
});
