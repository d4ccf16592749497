import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../telemetry/telemetry', async (actual) => ({
  ...(await actual<typeof import('../../telemetry/telemetry')>()),
  track: vi.fn(),
  flushTelemetryNow: vi.fn(async () => undefined),
  isTelemetrySampled: () => false,
}));
import type { DecodableVideo, RoomLink } from '../room/roomLink';
import { track } from '../../telemetry/telemetry';
import { ScreenSender, buildRtpParameters, chooseCodec, classifyStopReason, clearDetectedCodec, h264ProfileName, newSrtpKey, type NativeShell } from './screenSender';

const KEY = 'A'.repeat(40);

const BASELINE_ROOM: DecodableVideo = { viewers: 1, unknownViewers: 0, decodableByAll: ['video/h264'], h264ProfilesByAll: ['constrained-baseline'] };
const HIGH_ROOM: DecodableVideo = { viewers: 1, unknownViewers: 0, decodableByAll: ['video/h264'], h264ProfilesByAll: ['high', 'constrained-baseline'] };

function fakeLink(o: { failSecondTransport?: boolean; noKey?: 'video' | 'audio'; room?: DecodableVideo; prefix?: string; decodeGate?: Promise<void> } = {}) {
  const calls: Array<[string, unknown]> = [];
  let n = 0;
  const state = { room: o.room ?? BASELINE_ROOM, decodeGate: o.decodeGate ?? null as Promise<void> | null };
  const link = {
    isOpen: true,
    async getDecodableVideo(): Promise<DecodableVideo> {
      calls.push(['getDecodableVideo', null]);
      if (state.decodeGate) await state.decodeGate;
      return state.room;
    },
    async createPlainTransport() {
      const i = ++n;
      calls.push(['createPlainTransport', i]);
      if (i === 2 && o.failSecondTransport) throw new Error('no ports');
      const keyless = (i === 1 && o.noKey === 'video') || (i === 2 && o.noKey === 'audio');
      return { id: `${o.prefix ?? 't'}${i}`, ip: '127.0.0.1', port: (o.prefix ? 50000 : 40000) + i, ...(keyless ? {} : { srtpParameters: { cryptoSuite: 'AES_CM_128_HMAC_SHA1_80', keyBase64: KEY } }) };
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
  return { link: link as unknown as RoomLink, calls, state };
}

function fakeNative(o: { detect?: string; hold?: Record<string, Promise<void>> } = {}) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const native: NativeShell = {
    async invoke(cmd, args) {
      calls.push([cmd, args]);
      if (o.hold?.[cmd]) await o.hold[cmd];
      if (cmd === 'detect_hw_video_codec') return o.detect ?? 'h264';
      if (cmd === 'encoder_simulcast_enabled' || cmd === 'encoder_temporal_svc_enabled') return false;
      return null;
    },
    async listen(event, handler) {
      handlers.set(event, handler);
      return () => {
        if (handlers.get(event) === handler) handlers.delete(event);
      };
    },
  };
  const starts = () => calls.filter(([c]) => c === 'start_native_capture').map(([, a]) => a!);
  return { native, calls, names: () => calls.map(([c]) => c), starts, emit: (event: string, payload: unknown) => handlers.get(event)?.(payload) };
}

function sender(link: RoomLink | (() => RoomLink), native: NativeShell) {
  const reports: Array<Record<string, unknown>> = [];
  const get = typeof link === 'function' ? link : () => link;
  const s = new ScreenSender({ link: get, report: (p) => reports.push(p as Record<string, unknown>), phase: () => undefined, isDisposed: () => false, native, canCapture: true });
  return { s, reports };
}

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

afterEach(() => {
  clearDetectedCodec();
  vi.useRealTimers();
  vi.mocked(track).mockClear();
});

const events = (name: string) => vi.mocked(track).mock.calls.filter((c) => c[1] === name).map(([level, event, message, context]) => ({ level, event, message, context }));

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

describe('room codec moves', () => {
  const profileOf = (start: Record<string, unknown>) => (start.h264Baseline ? 'baseline' : 'high');

  it('a "down" move restarts the share on the profile the room decodes; the store keeps it sharing', async () => {
    const { link, calls, state } = fakeLink({ room: { viewers: 1, unknownViewers: 0, decodableByAll: ['video/h264'] } });
    const n = fakeNative();
    const { s, reports } = sender(link, n.native);
    await s.startNative('window:7', 30);
    const firstEpoch = s.shareEpoch;
    expect(n.starts().map(profileOf)).toEqual(['high']);
    state.room = BASELINE_ROOM;
    await s.onRoomCodecRejected();
    expect(n.starts().map(profileOf)).toEqual(['high', 'baseline']);
    expect(n.starts()[1]).toMatchObject({ targetId: 'window:7', fps: 30, port: 40003 });
    expect(n.names()).toContain('stop_native_capture_sync');
    expect(calls.filter(([c]) => c === 'closeTransport').map(([, id]) => id)).toEqual(['t1', 't2']);
    expect(reports.some((r) => r.isScreenSharing === false || r.isNativeCapture === false)).toBe(false);
    expect(reports.some((r) => typeof r.screenShareFormatSwitchedAt === 'number')).toBe(true);
    expect(events('stream.codec.room_fallback')[0]!.context).toMatchObject({ from: 'h264-high', to: 'h264-baseline', shareEpoch: firstEpoch });
    expect(events('stream.share.summary')[0]!.context).toMatchObject({ shareEpoch: firstEpoch, stopReason: 'room-codec-fallback' });
    expect(s.currentSummary!.prevEpoch).toBe(firstEpoch);
    await s.stop('user');
  });

  it('a "down" move that changes nothing holds further "down" moves for 10 s; "up" moves still run', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const { link, state } = fakeLink();
    const n = fakeNative();
    const { s } = sender(link, n.native);
    await s.startNative('display:1');
    await s.onRoomCodecRejected();
    expect(n.starts().length).toBe(1);
    expect(events('stream.codec.room_fallback_noop')).toHaveLength(1);
    state.room = { ...BASELINE_ROOM, h264ProfilesByAll: [] };
    await s.onRoomCodecRejected();
    expect(events('stream.codec.room_fallback_noop')).toHaveLength(1);
    state.room = HIGH_ROOM;
    await s.onRoomCodecUnconstrained();
    expect(n.starts().map(profileOf)).toEqual(['baseline', 'high']);
    // an "up" with nothing better is a no-op
    await s.onRoomCodecUnconstrained();
    expect(n.starts().length).toBe(2);
    expect(events('stream.codec.room_upgrade').map((e) => e.context!.outcome)).toEqual(['restart', 'noop']);
    vi.setSystemTime(Date.now() + 10_001);
    state.room = BASELINE_ROOM;
    await s.onRoomCodecRejected();
    expect(n.starts().map(profileOf)).toEqual(['baseline', 'high', 'baseline']);
    await s.stop('user');
  });

  it('queues one move while another runs: "down" replaces a queued "up", a later "up" does not replace a queued "down"', async () => {
    const gate = deferred();
    const { link, state } = fakeLink({ room: HIGH_ROOM });
    const n = fakeNative();
    const { s } = sender(link, n.native);
    await s.startNative('display:1');
    state.decodeGate = gate.promise;
    state.room = BASELINE_ROOM;
    const first = s.onRoomCodecRejected();
    await s.onRoomCodecUnconstrained();
    expect(s.queuedCodecMove).toBe('up');
    await s.onRoomCodecRejected();
    await s.onRoomCodecUnconstrained();
    expect(s.queuedCodecMove).toBe('down');
    gate.resolve();
    state.decodeGate = null;
    await first;
    await vi.waitFor(() => expect(s.codecMoveInFlight).toBe(false));
    // the queued "down" found the share already on baseline: a no-op
    expect(n.starts().map(profileOf)).toEqual(['high', 'baseline']);
    expect(events('stream.codec.room_fallback_noop')).toHaveLength(1);
    await s.stop('user');
  });

  it('a user stop while the move waits for the capture to release cancels the restart', async () => {
    const release = deferred();
    const { link, state } = fakeLink({ room: HIGH_ROOM });
    const n = fakeNative({ hold: { stop_native_capture_sync: release.promise } });
    const { s, reports } = sender(link, n.native);
    await s.startNative('display:1');
    state.room = BASELINE_ROOM;
    const move = s.onRoomCodecRejected();
    await vi.waitFor(() => expect(n.names()).toContain('stop_native_capture_sync'));
    const stop = s.stop('user');
    release.resolve();
    await Promise.all([move, stop]);
    expect(n.starts().length).toBe(1);
    expect(reports.at(-1)).toEqual({ isScreenSharing: false });
    expect(s.isNativeSharing).toBe(false);
  });

  it('an AV1 encoder failure retries once on H.264; a second encoder failure stops the share', async () => {
    const { link } = fakeLink({ room: { viewers: 0, unknownViewers: 0, decodableByAll: [] } });
    const n = fakeNative({ detect: 'av1' });
    const { s, reports } = sender(link, n.native);
    await s.startNative('display:1');
    expect(n.starts().map((a) => a.codec)).toEqual(['av1']);
    n.emit('native-capture-stopped', { reason: 'Encoder init failed (AV1)' });
    await vi.waitFor(() => expect(n.starts().map((a) => a.codec)).toEqual(['av1', 'h264']));
    await vi.waitFor(() => expect(s.isNativeSharing).toBe(true));
    expect(reports.some((r) => r.isScreenSharing === false)).toBe(false);
    expect(events('stream.native.codec_fallback')).toHaveLength(1);
    await vi.waitFor(() => expect(n.calls.filter(([c]) => c === 'detect_hw_video_codec').length).toBe(2));
    n.emit('native-capture-stopped', { reason: 'Encoder lost' });
    await vi.waitFor(() => expect(reports.at(-1)).toEqual({ isScreenSharing: false }));
    expect(n.starts().length).toBe(2);
    expect(events('stream.share.stopped').at(-1)!.context).toMatchObject({ reason: 'encoder-error', stopDetail: 'Encoder lost' });
  });
});

describe('hand-off to a new seat', () => {
  it('starts the handed-off share on fresh transports of the new link, as one continued share', async () => {
    const first = fakeLink();
    const second = fakeLink({ prefix: 'n' });
    let current = first.link;
    const n = fakeNative();
    const { s, reports } = sender(() => current, n.native);
    await s.startNative('window:3', 30);
    const epoch = s.shareEpoch;
    const h = s.extractHandoff();
    expect(h).toEqual({ kind: 'native', targetId: 'window:3', fps: 30 });
    current = second.link;
    await s.resumeHandoff(h!);
    expect(n.names()).toContain('stop_native_capture_sync');
    expect(n.starts().at(-1)).toMatchObject({ targetId: 'window:3', fps: 30, port: 50001 });
    expect(s.nativePlainTransportId).toBe('n1');
    // the old seat's transports went with the old seat; nothing is closed on either node
    expect([...first.calls, ...second.calls].filter(([c]) => c === 'closeTransport')).toEqual([]);
    expect(reports.some((r) => r.isScreenSharing === false)).toBe(false);
    expect(s.currentSummary!.prevEpoch).toBe(epoch);
    expect(events('stream.share.stopped')[0]!.context).toMatchObject({ reason: 'seat-moved', shareEpoch: epoch });
    await s.stop('user');
  });
});

describe('audience', () => {
  it('sends the merged count of roster and node only when it changes', async () => {
    const { link } = fakeLink();
    const n = fakeNative();
    const { s } = sender(link, n.native);
    await s.startNative('display:1');
    const sent = () => n.calls.filter(([c]) => c === 'set_stream_watchers').map(([, a]) => a);
    s.reportWatcherCount(1);
    s.reportWatcherCount(1);
    s.noteNodeAudience(0, 0, 0);
    s.noteNodeAudience(2, 1, 0);
    await vi.waitFor(() => expect(sent()).toEqual([
      { count: 1, midDemand: null, lowDemand: null },
      { count: 1, midDemand: 0, lowDemand: 0 },
      { count: 2, midDemand: 1, lowDemand: 0 },
    ]));
    expect(s.watchers.watcherSource).toBe('node');
    await s.stop('user');
    expect(s.currentSummary).toBeNull();
    expect(events('stream.share.summary')[0]!.context).toMatchObject({ peakWatchers: 2 });
  });
});
