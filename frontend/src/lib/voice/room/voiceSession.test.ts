// The session against a scripted node (a fake socket behind the real room
// link) and fake transports: when a failed transport is repaired in place,
// and what every new link learns about the device.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LinkSocket } from './roomLink';
import type { Seat } from './seat';

class FakeTransport {
  connectionState = 'new';
  closed = false;
  private readonly handlers = new Map<string, Array<(...a: unknown[]) => void>>();
  constructor(readonly id: string) {}
  on(event: string, fn: (...a: unknown[]) => void) {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), fn]);
  }
  state(s: string) {
    this.connectionState = s;
    for (const fn of this.handlers.get('connectionstatechange') ?? []) fn(s);
  }
  async restartIce() {}
  close() {
    this.closed = true;
  }
}

const transports: FakeTransport[] = [];
vi.mock('./device', async (actual) => ({
  ...(await actual<typeof import('./device')>()),
  loadDevice: async (caps: unknown) => ({
    device: {
      rtpCapabilities: caps,
      createSendTransport: ({ id }: { id: string }) => (transports.push(new FakeTransport(id)), transports.at(-1)),
      createRecvTransport: ({ id }: { id: string }) => (transports.push(new FakeTransport(id)), transports.at(-1)),
    },
    capsText: JSON.stringify(caps),
  }),
  deviceVideoMimes: () => ['video/h264', 'video/vp8'],
  hardwareDecodable: async (mimes: string[]) => mimes.filter((m) => m === 'video/h264'),
}));

/** A stand-in for anything the test does not look at: every unknown member is a do-nothing function. */
const inert = <T extends object>(fields: T): T =>
  new Proxy(fields, { get: (t, k) => (k in t ? t[k as keyof T] : () => undefined) });

vi.mock('../mic/micSender', () => ({
  MicSender: class {
    constructor() {
      return inert({ available: true, hasProducer: false, gateOpenTotalMs: 0, track: null, start: async () => undefined });
    }
  },
}));

let seatEndpoint = 'wss://node-a.test/room';
vi.mock('./seat', async (actual) => ({
  ...(await actual<typeof import('./seat')>()),
  takeSeat: async (channelId: string): Promise<Seat> => seat(channelId, seatEndpoint),
}));

import { JoinStopwatch } from './callRecord';
import { VoiceSession } from './voiceSession';

const seat = (channelId: string, endpoint: string): Seat => ({ channelId, peers: [], region: null, endpoint, token: 't', cause: 'joined', movedBy: null });

/** What each node was asked, by endpoint. */
const asked = new Map<string, Array<{ method: string; data: Record<string, unknown> }>>();
let transportIds = 0;

function nodeSocket(url: string): LinkSocket {
  const log = asked.get(url) ?? [];
  asked.set(url, log);
  const socket: LinkSocket & { readyState: number } = {
    readyState: 0,
    onopen: null,
    onclose: null,
    onerror: null,
    onmessage: null,
    send(text: string) {
      const { id, method, data } = JSON.parse(text) as { id: number; method: string; data: Record<string, unknown> };
      log.push({ method, data });
      const t = (role: string) => ({ id: `${role}-${++transportIds}`, iceParameters: {}, iceCandidates: [], dtlsParameters: {} });
      const answer = method === 'join' || method === 'move' ? { peers: [], producers: [], rtpCapabilities: { codecs: [] }, sendTransport: t('send'), recvTransport: t('recv') } : method === 'restartIce' ? { iceParameters: {} } : {};
      queueMicrotask(() => socket.onmessage?.({ data: JSON.stringify({ id, ok: true, data: answer }) }));
    },
    close() {
      socket.readyState = 3;
    },
  };
  queueMicrotask(() => {
    socket.readyState = 1;
    socket.onopen?.({});
  });
  return socket;
}

function newSession() {
  const lost = vi.fn();
  const session = new VoiceSession({
    channelId: 'lounge',
    userId: 'me',
    muted: false,
    deafened: false,
    socketFactory: nodeSocket,
    mixer: inert({}) as never,
    handlers: { report: () => undefined, peerEvent: () => undefined, sessionLost: lost, seatMoved: () => undefined, unload: () => undefined },
  });
  return { session, lost };
}

const methods = (endpoint: string) => (asked.get(endpoint) ?? []).map((r) => r.method);
const [send, recv] = [() => transports.at(-2)!, () => transports.at(-1)!];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  transports.length = 0;
  asked.clear();
  seatEndpoint = 'wss://node-a.test/room';
});
afterEach(() => vi.useRealTimers());

describe('voice session', () => {
  it('repairs in place only a transport that had itself connected; one that never did loses the session', async () => {
    const a = newSession();
    await a.session.start(null, new JoinStopwatch());
    recv().state('connected');
    send().state('failed');
    await vi.advanceTimersByTimeAsync(0);
    expect(methods(seatEndpoint)).not.toContain('restartIce');
    expect(a.lost).toHaveBeenCalledTimes(1);
    a.session.dispose('test');

    asked.clear();
    const b = newSession();
    await b.session.start(null, new JoinStopwatch());
    send().state('connected');
    recv().state('connected');
    send().state('failed');
    await vi.advanceTimersByTimeAsync(0);
    expect(asked.get(seatEndpoint)!.filter((r) => r.method === 'restartIce').map((r) => r.data.transportId)).toEqual([send().id]);
    expect(b.lost).not.toHaveBeenCalled();
    b.session.dispose('test');
  });

  it('tells every new link the device and its hardware decoders, also on a node with the same capabilities', async () => {
    const { session } = newSession();
    await session.start(null, new JoinStopwatch());
    await vi.advanceTimersByTimeAsync(0);
    await session.applySeat(seat('lounge', 'wss://node-b.test/room'));
    await vi.advanceTimersByTimeAsync(0);
    for (const node of ['wss://node-a.test/room', 'wss://node-b.test/room']) {
      const told = asked.get(node)!;
      expect(told.find((r) => r.method === 'registerRtpCapabilities')?.data).toEqual({ rtpCapabilities: { codecs: [] } });
      expect(told.find((r) => r.method === 'registerHardwareDecode')?.data).toMatchObject({ mimes: ['video/h264'] });
    }
    session.dispose('test');
  });
});
