import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SendSummary } from '../../calls/feedback';
import { BrowserShare } from './browserShare';
import { TICK_MS } from './sendController';

function fakeTrack(kind: string) {
  return { kind, readyState: 'live', contentHint: '', addEventListener() {}, getSettings: () => ({ width: 1920, height: 1080, frameRate: 60 }), applyConstraints: async () => undefined, stop() {} };
}

/** A share over a sender whose statistics say the encoder is starved of CPU every tick. */
function setup() {
  const ended: SendSummary[] = [];
  let frames = 0;
  const sender = { getParameters: () => ({ encodings: [{}] }), setParameters: async () => undefined };
  const producer = {
    id: 'p1',
    rtpSender: sender,
    close() {},
    getStats: async () => {
      frames += 2 * 40;
      return new Map([['out', { type: 'outbound-rtp', kind: 'video', framesEncoded: frames, totalEncodeTime: frames * 0.05, bytesSent: frames * 10_000, packetsSent: frames * 10, qualityLimitationReason: 'cpu', targetBitrate: 8_000_000 }]]);
    },
  };
  const link = { isOpen: true, getDecodableVideo: async () => null, closeProducers: async () => undefined };
  const share = new BrowserShare({
    link: () => link as never,
    transport: () => ({ produce: async () => producer }) as never,
    device: () => ({ rtpCapabilities: { codecs: [{ kind: 'video', mimeType: 'video/VP8', clockRate: 90000 }] } }) as never,
    report: () => undefined,
    ended: (s) => ended.push(s),
  });
  const stream = { getVideoTracks: () => [fakeTrack('video')], getAudioTracks: () => [], getTracks: () => [] };
  return { share, stream, ended };
}

beforeEach(() => {
  vi.useFakeTimers();
  (globalThis as { RTCRtpSender?: unknown }).RTCRtpSender = { getCapabilities: () => null };
});
afterEach(() => vi.useRealTimers());

describe('browser share', () => {
  it('hands where its send controller finished when the share ends', async () => {
    const { share, stream, ended } = setup();
    await share.start(stream as never);
    // the entry tick, then CPU-bound ticks walk the share down the rungs
    await vi.advanceTimersByTimeAsync(TICK_MS * 8);
    expect(ended).toEqual([]);
    const rung = share.rung;
    expect(rung).toBeGreaterThan(0);
    await share.stop();
    expect(ended).toEqual([{ endRung: rung, escalated: false }]);
    // a second stop is no second end
    await share.stop();
    expect(ended).toHaveLength(1);
  });
});
