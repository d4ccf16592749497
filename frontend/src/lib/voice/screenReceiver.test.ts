import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RoomLinkError, type RoomLink } from './roomLink';
import { NO_TILE_GRACE_MS, ScreenReceiver } from './screenReceiver';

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

function setup(o: { consumeFails?: Error } = {}) {
  const calls: string[] = [];
  let n = 0;
  const link = {
    isOpen: true,
    async consume(_t: string, producerId: string) {
      if (o.consumeFails) throw o.consumeFails;
      return { consumerId: `c${++n}`, producerId, kind: producerId.startsWith('a') ? 'audio' : 'video', rtpParameters: {} };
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
    consume: async ({ id }: { id: string }) => ({ id, track: { id: `track-${id}` }, rtpReceiver: {}, pause() {}, resume() {}, close() {}, getStats: async () => new Map() }),
    on() {},
    off() {},
  };
  const events: string[] = [];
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
  });
  r.registerVideoProducer('ann', 'v1', 1);
  return { r, calls, events };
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
});
