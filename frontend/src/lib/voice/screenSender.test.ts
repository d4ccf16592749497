import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DecodableVideo, RoomLink } from './roomLink';
import { ScreenSender, buildRtpParameters, chooseCodec, classifyStopReason, clearDetectedCodec, h264ProfileName, newSrtpKey, type NativeShell } from './screenSender';

const KEY = 'A'.repeat(40);

function fakeLink(o: { failSecondTransport?: boolean; noKey?: 'video' | 'audio' } = {}) {
  const calls: Array<[string, unknown]> = [];
  let n = 0;
  const link = {
    isOpen: true,
    async getDecodableVideo(): Promise<DecodableVideo> {
      return { viewers: 1, unknownViewers: 0, decodableByAll: ['video/h264'], h264ProfilesByAll: ['constrained-baseline'] };
    },
    async createPlainTransport() {
      const i = ++n;
      calls.push(['createPlainTransport', i]);
      if (i === 2 && o.failSecondTransport) throw new Error('no ports');
      const keyless = (i === 1 && o.noKey === 'video') || (i === 2 && o.noKey === 'audio');
      return { id: `t${i}`, ip: '127.0.0.1', port: 40000 + i, ...(keyless ? {} : { srtpParameters: { cryptoSuite: 'AES_CM_128_HMAC_SHA1_80', keyBase64: KEY } }) };
    },
    async connectPlainTransport(id: string, key: string) {
      calls.push(['connectPlainTransport', { id, key }]);
    },
    async produce(id: string, kind: string, rtpParameters: unknown, appData: unknown) {
      calls.push(['produce', { id, kind, rtpParameters, appData }]);
      return `p-${kind}`;
    },
    async closeTransport(id: string) {
      calls.push(['closeTransport', id]);
    },
    async closeProducers(sources: string[]) {
      calls.push(['closeProducers', sources]);
    },
  };
  return { link: link as unknown as RoomLink, calls };
}

function fakeNative() {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const native: NativeShell = {
    async invoke(cmd, args) {
      calls.push([cmd, args]);
      if (cmd === 'detect_hw_video_codec') return 'h264';
      if (cmd === 'encoder_simulcast_enabled' || cmd === 'encoder_temporal_svc_enabled') return false;
      return null;
    },
    async listen() {
      return () => undefined;
    },
  };
  return { native, calls, names: () => calls.map(([c]) => c) };
}

function sender(link: RoomLink, native: NativeShell) {
  const reports: unknown[] = [];
  const s = new ScreenSender({ link: () => link, report: (p) => reports.push(p), phase: () => undefined, isDisposed: () => false, native, canCapture: true });
  return { s, reports };
}

afterEach(() => {
  clearDetectedCodec();
  vi.useRealTimers();
});

describe('codec choice against the room', () => {
  const room = (over: Partial<DecodableVideo>): DecodableVideo => ({ viewers: 3, unknownViewers: 0, decodableByAll: ['video/h264'], ...over });
  it.each([
    ['AV1 to a room without AV1 goes H.264 baseline', 'av1', room({ h264ProfilesByAll: ['constrained-baseline'] }), 'h264', true, ['decode', 'h264-profile']],
    ['empty profile list: baseline, unserviceable', 'h264', room({ h264ProfilesByAll: [] }), 'h264', true, ['h264-profile']],
    ['missing profile list: high', 'h264', room({}), 'h264', false, []],
    ['no room information: high', 'h264', null, 'h264', false, []],
    ['AV1 with an empty room stays AV1', 'av1', room({ viewers: 0, decodableByAll: [] }), 'av1', false, []],
  ] as const)('%s', (_, preferred, info, codec, baseline, reasons) => {
    const c = chooseCodec(preferred, null, info);
    expect([c.codec, c.h264Baseline, c.gates.map((g) => g.reason)]).toEqual([codec, baseline, reasons]);
    if (reasons.includes('h264-profile' as never)) expect(c.gates.at(-1)!.unserviceable).toBe(info!.h264ProfilesByAll!.length === 0);
  });

  it('names H.264 profiles from profile-level-id', () => {
    expect(['42e01f', '42001f', '4d001f', '640028', '640c28', '6e0028', 'zz0028', '42e0'].map(h264ProfileName)).toEqual([
      'constrained-baseline', 'baseline', 'main', 'high', 'constrained-high', 'high-10', null, null,
    ]);
  });

  it('declares the baseline profile at the 1080p level and single encodings', () => {
    const p = buildRtpParameters({ codec: 'h264', h264Baseline: true, svcActive: false, simulcastActive: false }, 8);
    const v = p.video as { codecs: Array<{ parameters?: Record<string, unknown> }>; encodings: unknown[] };
    expect(v.codecs[0]!.parameters!['profile-level-id']).toBe('42e028');
    expect(v.encodings).toEqual([{ ssrc: p.ssrc, rtx: { ssrc: p.rtxSsrc } }]);
    expect([p.maxWidth, p.maxHeight, p.bitrateBps]).toEqual([1920, 1080, 8_000_000]);
    const high = buildRtpParameters({ codec: 'h264', h264Baseline: false, svcActive: false, simulcastActive: false }, 5).video as typeof v;
    expect(high.codecs[0]!.parameters!['profile-level-id']).toBe('640028');
  });

  it('makes 30-byte keys as padded base64, fresh each time', () => {
    const a = newSrtpKey();
    expect(a).toHaveLength(40);
    expect(atob(a)).toHaveLength(30);
    expect(newSrtpKey()).not.toBe(a);
  });

  it('classifies native stop reasons', () => {
    expect(['Encoder failed', 'x; rebind: gone', 'capture broke'].map(classifyStopReason)).toEqual(['encoder-error', 'source-lost', 'capture-error']);
  });
});

describe('native start', () => {
  it('negotiates keyed transports, declares baseline producers and starts video then audio with fresh keys', async () => {
    const { link, calls } = fakeLink();
    const n = fakeNative();
    const { s, reports } = sender(link, n.native);
    await s.startNative('display:1', 30);
    const connects = calls.filter(([c]) => c === 'connectPlainTransport').map(([, a]) => a as { id: string; key: string });
    expect(connects.map((c) => c.id).sort()).toEqual(['t1', 't2']);
    expect(connects.every((c) => c.key !== KEY && c.key.length === 40)).toBe(true);
    const video = calls.find(([c, a]) => c === 'produce' && (a as { kind: string }).kind === 'video')![1] as { rtpParameters: { codecs: Array<{ parameters: Record<string, unknown> }> }; appData: Record<string, unknown> };
    expect(video.rtpParameters.codecs[0]!.parameters['profile-level-id']).toBe('42e028');
    expect(video.appData.type).toBe('screen');
    expect(n.names().filter((c) => c.startsWith('start_'))).toEqual(['start_native_capture', 'start_native_audio']);
    const start = n.calls.find(([c]) => c === 'start_native_capture')![1]!;
    const videoKey = connects.find((c) => c.id === 't1')!.key;
    expect(start).toMatchObject({ targetId: 'display:1', ip: '127.0.0.1', port: 40001, payloadType: 96, rtxPt: 97, codec: 'h264', h264Baseline: true, fps: 30, srtpSendKey: videoKey, srtpRecvKey: KEY });
    expect(start).not.toHaveProperty('ssrcLo');
    expect(n.calls.find(([c]) => c === 'start_native_audio')![1]).toMatchObject({ port: 40002, payloadType: 100, srtpKey: connects.find((c) => c.id === 't2')!.key });
    expect(reports).toContainEqual({ isScreenSharing: true, isNativeCapture: true, screenShareHasAudio: true });
    expect(s.isNativeSharing).toBe(true);

    await s.stop('user');
    expect(n.names()).toContain('stop_native_capture');
    expect(calls.filter(([c]) => c === 'closeTransport').map(([, id]) => id)).toEqual(['t1', 't2']);
    expect(calls.at(-1)).toEqual(['closeProducers', ['screen', 'screenAudio']]);
    expect(reports.at(-1)).toEqual({ isScreenSharing: false });
  });

  it.each([
    ['the second transport fails', { failSecondTransport: true }, 'no ports', ['t1']],
    ['the node gives no video key', { noKey: 'video' as const }, 'no SRTP key for the share video', ['t1', 't2']],
    ['the node gives no audio key', { noKey: 'audio' as const }, 'no SRTP key for the share audio', ['t1', 't2']],
  ])('rolls back when %s: no capture, every transport closed', async (_, o, message, closed) => {
    const { link, calls } = fakeLink(o);
    const n = fakeNative();
    const { s } = sender(link, n.native);
    await expect(s.startNative('display:1')).rejects.toThrow(message);
    expect(n.names().filter((c) => c.startsWith('start_'))).toEqual([]);
    expect(calls.filter(([c]) => c === 'closeTransport').map(([, id]) => id)).toEqual(closed);
    expect(calls.filter(([c]) => c === 'produce' || c === 'connectPlainTransport')).toEqual([]);
    expect(s.isNativeSharing).toBe(false);
    expect(s.nativePlainTransportId).toBeNull();
  });

  it('rolls back a refused native start: the producers and transports go', async () => {
    const { link, calls } = fakeLink();
    const n = fakeNative();
    const invoke = n.native.invoke;
    n.native.invoke = async (cmd, args) => {
      if (cmd === 'start_native_capture') throw 'SRTP needs both srtpSendKey and srtpRecvKey';
      return invoke(cmd, args);
    };
    const { s } = sender(link, n.native);
    await expect(s.startNative('display:1')).rejects.toThrow('SRTP needs both');
    expect(n.names()).not.toContain('start_native_audio');
    expect(calls.filter(([c]) => c === 'closeTransport').length).toBe(2);
    expect(calls.at(-1)).toEqual(['closeProducers', ['screen', 'screenAudio']]);
  });
});

describe('preview messages', () => {
  it('reads the header and the frame, and refuses short or foreign messages', async () => {
    const { parsePreviewMessage } = await import('./nativePreview');
    const msg = new Uint8Array([0, 1, 0, 0, 0x40, 0x42, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x67]);
    expect(parsePreviewMessage(msg)).toEqual({ codec: 'h264', key: true, tenBit: false, timestampUs: 1_000_000, data: msg.subarray(12) });
    expect(parsePreviewMessage(Array.from(msg))).toMatchObject({ key: true, timestampUs: 1_000_000 });
    expect(parsePreviewMessage([1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9])).toMatchObject({ codec: 'av1', key: false, tenBit: true });
    expect(parsePreviewMessage(msg.subarray(0, 12))).toBeNull();
    expect(parsePreviewMessage('text')).toBeNull();
  });
});
