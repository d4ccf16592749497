// The lurk's link losses and refusals on a fake node link and clock: the reopen
// schedule, giving up into "lost", and refusals that end only the sharer concerned.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppError } from '../../api/errors';

const passes = vi.fn();
vi.mock('../../api/endpoints', () => ({ getLurkPass: (...a: unknown[]) => passes(...a) }));

interface FakeLink {
  endpoint: string;
  onClosed: ((code: number, reason: string) => void) | null;
  closed: boolean;
}
const links: FakeLink[] = [];
const granted = (token: string, all: string[]) =>
  (token.startsWith('pass-') ? [token.slice(5)] : all).map((peerId) => ({ producerId: `v-${peerId}`, peerId, kind: 'video', appData: { type: 'screen' } }));
vi.mock('../room/roomLink', async (orig) => {
  const real = await orig<typeof import('../room/roomLink')>();
  class RoomLink {
    readonly endpoint: string;
    onClosed: ((code: number, reason: string) => void) | null = null;
    onNotification: unknown = null;
    closed = false;
    constructor(endpoint: string) {
      this.endpoint = endpoint;
      links.push(this);
    }
    get isOpen() {
      return !this.closed;
    }
    async connect() {}
    /** A pass "pass-<sharer>" grants that sharer's share only; the plain "pass" grants both. */
    async join(token: string) {
      return { producers: granted(token, ['alice', 'carol']), rtpCapabilities: {}, recvTransport: { id: 't1' }, resumed: false };
    }
    async lurk(token: string) {
      return { producers: granted(token, ['carol']) };
    }
    async consume(_t: string, producerId: string) {
      return { consumerId: `c-${producerId}`, producerId, kind: 'video', rtpParameters: {} };
    }
    async resumeConsumer() {}
    registerRtpCapabilities() {}
    registerHardwareDecode() {}
    closeConsumer() {}
    requestKeyFrame() {}
    leave() {}
    close() {
      this.closed = true;
    }
  }
  return { ...real, RoomLink };
});

vi.mock('../room/device', () => ({
  deviceVideoMimes: () => ['video/VP8'],
  hardwareDecodable: async () => null,
  loadDevice: async () => ({
    capsText: '{}',
    device: {
      rtpCapabilities: {},
      createRecvTransport: () => ({
        id: 't1',
        closed: false,
        on() {},
        close() {},
        consume: async () => ({ id: 'c', track: {}, close() {}, getStats: async () => new Map() }),
      }),
    },
  }),
}));

const { lurkStream, stopAllLurks, LURK_REOPEN_DELAYS_MS } = await import('./lurk');
const { useLurkStore } = await import('./lurkStore');

class FakeStream {
  constructor(readonly tracks: unknown[]) {}
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('MediaStream', FakeStream);
  links.length = 0;
  passes.mockReset();
  useLurkStore.setState({ lurks: [], liveSharerIds: [], diagnostics: {}, screenAudioVolumes: {}, notice: null });
});
afterEach(() => {
  stopAllLurks();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const target = (sharerId: string) => ({ sharerId, channelId: 'room', serverId: 's', sharerName: sharerId === 'alice' ? 'Alice' : 'Carol' });
const refused = (status: number, message: string) => new AppError({ kind: 'rule', message, status });

describe('a lurk link the node drops', () => {
  it('reopens on the schedule and, after five failed attempts, ends every lurk as lost', async () => {
    passes.mockResolvedValue({ endpoint: 'ws://node-a/', token: 'pass' });
    await lurkStream(target('alice'));
    expect(useLurkStore.getState().liveSharerIds).toEqual(['alice']);

    // from now on every pass request fails on the network (no status): each one schedules the next attempt
    const times: number[] = [];
    passes.mockImplementation(() => {
      times.push(Date.now());
      return Promise.reject(new AppError({ kind: 'offline', message: 'offline' }));
    });
    const cut = Date.now();
    links[0]!.onClosed?.(1006, '');
    await vi.advanceTimersByTimeAsync(60_000);
    // one attempt right away, then 1, 2, 4 and 8 s after each failure, and no more
    expect(times.map((t, i) => t - (i ? times[i - 1]! : cut))).toEqual([...LURK_REOPEN_DELAYS_MS]);
    expect(useLurkStore.getState()).toMatchObject({ lurks: [], liveSharerIds: [], notice: 'Connection lost. Reconnecting…' });
  });

  it('a refusal while reopening ends only that sharer; the next one reconnects the link', async () => {
    passes.mockResolvedValue({ endpoint: 'ws://node-a/', token: 'pass' });
    await lurkStream(target('alice'));
    await lurkStream(target('carol'));
    expect(useLurkStore.getState().lurks.map((l) => l.sharerId)).toEqual(['alice', 'carol']);

    passes.mockRejectedValueOnce(refused(404, 'That stream ended.')).mockResolvedValue({ endpoint: 'ws://node-a/', token: 'pass' });
    links.at(-1)!.onClosed?.(1006, '');
    await vi.advanceTimersByTimeAsync(100);
    const s = useLurkStore.getState();
    expect(s.lurks.map((l) => l.sharerId)).toEqual(['carol']);
    expect(s.notice).toBe('That stream ended.');
    // carol's grant made a new link to the node
    expect(links).toHaveLength(2);
    expect(links[1]!.closed).toBe(false);
    expect(s.liveSharerIds).toEqual(['carol']);
  });

  it('a seat taken in the lurked call (4003) ends the lurks as joined, with no reopen', async () => {
    passes.mockResolvedValue({ endpoint: 'ws://node-a/', token: 'pass' });
    await lurkStream(target('alice'));
    const asked = passes.mock.calls.length;
    links[0]!.onClosed?.(4003, 'replaced');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(useLurkStore.getState().lurks).toEqual([]);
    expect(passes.mock.calls.length).toBe(asked);
  });

  it('a reopen the node did not resume asks again for every lurked share: both sharers stay live', async () => {
    passes.mockImplementation(async (_channel: string, sharerId: string) => ({ endpoint: 'ws://node-a/', token: `pass-${sharerId}` }));
    await lurkStream(target('alice'));
    await lurkStream(target('carol'));
    expect(useLurkStore.getState().liveSharerIds).toEqual(['alice', 'carol']);

    links.at(-1)!.onClosed?.(1006, '');
    // past the time a share without its producer is taken as ended
    await vi.advanceTimersByTimeAsync(30_000);
    const s = useLurkStore.getState();
    expect(s.lurks.map((l) => l.sharerId)).toEqual(['alice', 'carol']);
    expect(s.liveSharerIds).toEqual(['alice', 'carol']);
    expect(s.notice).toBeNull();
  });
});
