// Another camera while the camera is on: its track replaces the running one,
// and a replacement that fails leaves the running camera as it was.
import { describe, expect, it, vi } from 'vitest';
import type { Device, Transport } from 'mediasoup-client/types';
import { CameraSender } from './cameraSender';

const track = (id: string) => ({
  id,
  stopped: false,
  stop() {
    this.stopped = true;
  },
  addEventListener: () => undefined,
});
type FakeTrack = ReturnType<typeof track>;
let nextId = 0;
const asked: Array<string | null> = [];
Object.defineProperty(navigator, 'mediaDevices', {
  value: {
    getUserMedia: async (c: { video: { deviceId?: { ideal: string } } }) => {
      asked.push(c.video.deviceId?.ideal ?? null);
      const t = track(`t${++nextId}`);
      return { getVideoTracks: () => [t], getTracks: () => [t] };
    },
  },
  configurable: true,
});

describe('the camera sender', () => {
  it('replaces the running track with the chosen camera; a failed replacement stops only the new track', async () => {
    const replaceTrack = vi.fn(async (_: { track: FakeTrack }) => undefined);
    const producer = { replaceTrack, close: vi.fn(), rtpSender: undefined };
    const transport = { produce: vi.fn(async () => producer) } as unknown as Transport;
    const device = { rtpCapabilities: { codecs: [] } } as unknown as Device;
    const report = vi.fn();
    const sender = new CameraSender({ link: () => null, transport: () => transport, device: () => device, report });
    await sender.start();
    const first = sender.localStream!.getTracks()[0] as unknown as FakeTrack;

    await sender.setDevice('cam-2');
    expect(asked.at(-1)).toBe('cam-2');
    const second = sender.localStream!.getTracks()[0] as unknown as FakeTrack;
    expect(replaceTrack).toHaveBeenLastCalledWith({ track: second });
    expect(first.stopped).toBe(true);

    replaceTrack.mockRejectedValueOnce(new Error('replaceTrack failed'));
    await expect(sender.setDevice('cam-3')).rejects.toThrow('replaceTrack failed');
    const third = replaceTrack.mock.calls.at(-1)![0].track;
    expect(third.stopped).toBe(true);
    expect(second.stopped).toBe(false);
    expect(sender.localStream!.getTracks()[0]).toBe(second);
  });
});
