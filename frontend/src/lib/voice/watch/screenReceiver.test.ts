import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const sent = vi.hoisted(() => [] as [string, Record<string, unknown>][]);
vi.mock('../../telemetry/telemetry', async (actual) => ({
  ...(await actual<typeof import('../../telemetry/telemetry')>()),
  track: (_level: string, event: string, _m: unknown, ctx: Record<string, unknown>) => void sent.push([event, ctx]),
  isTelemetrySampled: () => false,
}));
import { RoomLinkError, type RoomLink } from '../room/roomLink';
import type { WatchSummary } from '../../calls/feedback';
import { NO_TILE_GRACE_MS, POLL_MS, ScreenReceiver } from './screenReceiver';

class FakeStream {
  tracks: unknown[] = [];
  addTrack(t: unknown) {
    this.tracks.push(t);
  }
  removeTrack(t: unknown) {
    this.tracks = this.tracks.filter((x) => x !== t);
  }
  getTracks() {
    return this.tracks;
  }
  getVideoTracks() {
    return this.tracks;
  }
}

function setup(o: { consumeFails?: Error; inbound?: () => Record<string, unknown>; stats?: Record<string, unknown>[]; scalabilityMode?: string } = {}) {
  const calls: string[] = [];
  let n = 0;
  const link = {
    isOpen: true,
    async consume(_t: string, producerId: string) {
      if (o.consumeFails) throw o.consumeFails;
      return { consumerId: `c${++n}`, producerId, kind: producerId.startsWith('a') ? 'audio' : 'video', rtpParameters: { encodings: [{ scalabilityMode: o.scalabilityMode }] } };
    },
    async resumeConsumer(id: string) {
      calls.push(`resume ${id}`);
    },
    async pauseConsumer(id: string) {
      calls.push(`pause ${id}`);
    },
    requestKeyFrame(id: string) {
      calls.push(`keyframe ${id}`);
    },
    closeConsumer(id: string) {
      calls.push(`close ${id}`);
    },
  } as unknown as RoomLink;
  const transport = {
    id: 't',
    connectionState: 'connected',
    consume: async ({ id, rtpParameters }: { id: string; rtpParameters: unknown }) => ({
      id,
      rtpParameters,
      track: { id: `track-${id}` },
      rtpReceiver: {},
      pause() {},
      resume() {},
      close() {},
      getStats: async () => new Map(o.inbound ? [['in', { id: 'in', type: 'inbound-rtp', kind: 'video', ...o.inbound() }], ...(o.stats ?? []).map((r) => [r.id, r] as const)] : []),
    }),
    on() {},
    off() {},
  };
  const events: string[] = [];
  const ended: WatchSummary[] = [];
  const mixer = { addScreenAudio: (u: string) => events.push(`audio+ ${u}`), removeScreenAudio: () => undefined };
  const r = new ScreenReceiver({
    link: () => link,
    transport: () => transport as never,
    device: () => ({ rtpCapabilities: {} }) as never,
    mixer: mixer as never,
    watchStarted: (s, audio) => events.push(`started ${s} ${audio}`),
    watchDiagnostic: () => undefined,
    watchAudioChanged: (s, has) => events.push(`audio ${s} ${has}`),
    watchedPeerRemoved: (s) => events.push(`removed ${s}`),
    watchEnded: (w) => ended.push(w),
  });
  r.registerVideoProducer('ann', 'v1', 1);
  return { r, calls, events, ended };
}

beforeEach(() => {
  vi.useFakeTimers();
  (globalThis as { MediaStream?: unknown }).MediaStream = FakeStream;
});
afterEach(() => vi.useRealTimers());

const pauses = (calls: string[]) => calls.filter((c) => c.startsWith('pause'));

describe('screen receiver', () => {
  it('opens the share and its audio resumed, asks for a key frame, and reports the watch', async () => {
    const { r, calls, events } = setup();
    r.registerAudioProducer('ann', 'a1');
    const tile = r.bindTile('ann');
    await r.watch('ann');
    expect(calls).toEqual(['resume c1', 'keyframe c1', 'resume c2']);
    expect(events).toEqual(['audio+ ann', 'started ann true']);
    expect(r.getStream('ann')?.getTracks()).toHaveLength(1);
    r.unbindTile('ann', tile);
    r.dispose();
  });

  it('pauses on the node 5 s after the last tile goes, not when another tile binds within that time', async () => {
    const { r, calls } = setup();
    const first = r.bindTile('ann');
    await r.watch('ann');
    r.unbindTile('ann', first);
    await vi.advanceTimersByTimeAsync(NO_TILE_GRACE_MS - 1000);
    const second = r.bindTile('ann');
    await vi.advanceTimersByTimeAsync(NO_TILE_GRACE_MS * 2);
    expect(pauses(calls)).toEqual([]);
    r.unbindTile('ann', second);
    await vi.advanceTimersByTimeAsync(NO_TILE_GRACE_MS);
    expect(pauses(calls)).toEqual(['pause c1']);
    // a tile again: resumed with a fresh key frame
    r.bindTile('ann');
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.slice(-2)).toEqual(['resume c1', 'keyframe c1']);
    r.dispose();
  });

  it('pauses every watch while the page is hidden and keeps a tile bound across a re-watch', async () => {
    const { r, calls } = setup();
    r.bindTile('ann');
    await r.watch('ann');
    r.setAppHidden(true);
    expect(pauses(calls)).toEqual(['pause c1']);
    r.setAppHidden(false);
    r.stopWatching('ann');
    await r.watch('ann');
    await vi.advanceTimersByTimeAsync(NO_TILE_GRACE_MS * 2);
    expect(pauses(calls)).toEqual(['pause c1']);
    r.dispose();
  });

  it('ends the watch when the producer closes, and passes a 409 on after cleaning up', async () => {
    const { r, events } = setup();
    await r.watch('ann');
    expect(r.noteProducerClosed('v1')).toBe(true);
    expect(r.isWatching('ann')).toBe(false);
    expect(events.at(-1)).toBe('removed ann');

    const refused = setup({ consumeFails: new RoomLinkError('cannot consume: the share restarts on a codec this device decodes', 409) });
    await expect(refused.r.watch('ann')).rejects.toMatchObject({ status: 409 });
    expect(refused.r.isWatching('ann')).toBe(false);
  });

  it("sums up a watch as it ends: time seen, first frame, freezes, undecoded time, stalls, network episodes and height changes", async () => {
    // one reading a poll: frames decode at 30 fps, the height flaps once, one freeze, then the picture stops
    // while bytes keep coming (a stall), then nothing comes at all and the picture freezes (the network)
    const script: Array<Record<string, number>> = [
      { framesDecoded: 30, framesReceived: 30, bytesReceived: 100_000, frameHeight: 720 },
      { framesDecoded: 60, framesReceived: 60, bytesReceived: 200_000, frameHeight: 1080 },
      { framesDecoded: 90, framesReceived: 90, bytesReceived: 300_000, frameHeight: 1080, freezeCount: 1 },
      ...[1, 2, 3, 4, 5, 6].map((i) => ({ framesDecoded: 90, framesReceived: 90 + 30 * i, bytesReceived: 300_000 + 100_000 * i, frameHeight: 1080, freezeCount: 1 })),
      ...[2, 3, 4].map((freezeCount) => ({ framesDecoded: 90, framesReceived: 270, bytesReceived: 900_000, frameHeight: 1080, freezeCount })),
    ];
    let at = 0;
    const path = [
      { id: 'tr', type: 'transport', selectedCandidatePairId: 'cp' },
      { id: 'cp', type: 'candidate-pair', nominated: true, currentRoundTripTime: 0.031, localCandidateId: 'lc' },
      { id: 'lc', type: 'local-candidate', candidateType: 'host', protocol: 'udp' },
    ];
    const { r, ended } = setup({
      inbound: () => ({ ...script[Math.min(at, script.length - 1)]!, decoderImplementation: 'FFmpeg', powerEfficientDecoder: false }),
      stats: path,
      scalabilityMode: 'L1T3',
    });
    sent.length = 0;
    r.bindTile('ann');
    await r.watch('ann');
    for (let i = 0; i < script.length; i++) {
      at = i;
      await vi.advanceTimersByTimeAsync(POLL_MS);
    }
    expect(ended).toEqual([]);
    r.stopWatching('ann');
    expect(ended).toHaveLength(1);
    const w = ended[0]!;
    expect(w).toMatchObject({ firstFrame: true, heightChanges: 1, stalls: 1, networkEpisodes: 1 });
    expect(w.visibleMs).toBeGreaterThanOrEqual(script.length * POLL_MS - 100);
    expect(w.freezeMs).toBeGreaterThanOrEqual(4 * POLL_MS - 100);
    // the picture stopped for six readings with bytes coming; the two right after the height change are let off
    expect(w.undecodedMs).toBe(4_000);
    // the row sent: how the stream came and what the picture was like
    const row = sent.find(([e]) => e === 'stream.watch.summary')![1];
    expect(row).toMatchObject({ peerId: 'ann', endReason: 'user-stop', outcome: 'picture', decoder: 'FFmpeg', hardware: false, lane: 'svc', lurk: false });
    expect(row.summary).toMatchObject({ proto: 'udp', rttMedianMs: 31, broke: false, stalls: 1, networkEpisodes: 1, heightChanges: 1, consumerIds: ['c1'] });
    const summary = row.summary as { qualityMs: Record<string, number>; fpsWeightedMean: number; avgKbps: number };
    // frames decoded for two polls, both at 1080 lines
    expect(summary.qualityMs['1080']).toBeGreaterThanOrEqual(1_900);
    expect(summary.qualityMs['720']).toBe(0);
    expect(summary.fpsWeightedMean).toBeGreaterThan(0);
    expect(summary.avgKbps).toBeGreaterThan(0);
    r.dispose();
  });

  it('hands no summary for a watch too short to judge', async () => {
    const { r, ended } = setup();
    await r.watch('ann');
    r.stopWatching('ann');
    expect(ended).toEqual([]);
  });

  it('sends a heartbeat with the figures every 30 s, and the last polls as the viewer trail when a watch never starts', async () => {
    sent.length = 0;
    let decoded = 0;
    const { r } = setup({ inbound: () => ({ framesDecoded: (decoded += 30), framesReceived: decoded, bytesReceived: decoded * 3_000, frameHeight: 720, frameWidth: 1280, jitterBufferDelay: decoded * 0.05, jitterBufferEmittedCount: decoded }) });
    r.bindTile('ann');
    await r.watch('ann');
    await vi.advanceTimersByTimeAsync(61 * POLL_MS);
    const beats = sent.filter(([e]) => e === 'stream.watch.heartbeat');
    expect(beats).toHaveLength(2);
    expect(beats[0]![1]).toMatchObject({ peerId: 'ann', consumerId: 'c1', shareEpoch: 1, width: 1280, height: 720, decodedFps: 30, bufferMs: 50 });
    expect(sent.some(([e]) => e === 'stream.trail')).toBe(false);
    r.dispose();

    // bytes come, nothing ever decodes: after 8 s the no-start row, then the trail of the last ten polls
    sent.length = 0;
    let received = 0;
    const stuck = setup({ inbound: () => ({ framesDecoded: 0, framesReceived: (received += 30), bytesReceived: received * 3_000 }) });
    stuck.r.bindTile('ann');
    await stuck.r.watch('ann');
    await vi.advanceTimersByTimeAsync(12 * POLL_MS);
    const events = sent.map(([e]) => e);
    expect(events).toContain('stream.watch.no_start');
    const trail = sent.filter(([e]) => e === 'stream.trail');
    expect(trail.length).toBeGreaterThan(0);
    expect(trail.length).toBeLessThanOrEqual(10);
    expect(trail[0]![1]).toMatchObject({ role: 'viewer', trigger: 'no-start', peerId: 'ann', stats: expect.objectContaining({ consumerId: 'c1', decodedFps: 0 }) });
    stuck.r.dispose();
  });
});
