import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppError } from '../../api/errors';
import { RoomLink, RoomLinkError, sameNode, type LinkSocket } from './roomLink';

class FakeSocket implements LinkSocket {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: { code: number; reason: string }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  sent: { id: number; method: string; data: Record<string, unknown> }[] = [];
  closedWith: [number | undefined, string | undefined] | null = null;
  constructor(readonly url: string) {}
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close(code?: number, reason?: string) {
    this.closedWith = [code, reason];
    this.readyState = 3;
  }
  // node side
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop(code: number, reason = '') {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
  frame(v: unknown) {
    this.onmessage?.({ data: typeof v === 'string' ? v : JSON.stringify(v) });
  }
}

let sockets: FakeSocket[] = [];
const factory = (url: string) => {
  const s = new FakeSocket(url);
  sockets.push(s);
  return s;
};

async function openLink() {
  const link = new RoomLink('ws://127.0.0.1:4443/room', factory);
  const p = link.connect();
  const socket = sockets.at(-1)!;
  socket.open();
  await p;
  return { link, socket };
}

/** The settled outcome of a promise, for table rows. */
async function outcome(p: Promise<unknown>) {
  try {
    return { ok: true as const, value: await p };
  } catch (err) {
    return { ok: false as const, err };
  }
}

function expectVoice(err: unknown, kind: string, detail: string) {
  expect(err).toBeInstanceOf(AppError);
  expect((err as AppError).kind).toBe(kind);
  expect((err as AppError).detail).toBe(detail);
}

beforeEach(() => {
  sockets = [];
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('RoomLink failures', () => {
  it('a socket that does not open within 8 s fails the connect as voiceFailed "socket timed out" and is closed', async () => {
    const link = new RoomLink('ws://127.0.0.1:1/room', factory);
    const onClosed = vi.fn();
    link.onClosed = onClosed;
    const p = outcome(link.connect());
    await vi.advanceTimersByTimeAsync(7_999);
    expect(sockets[0]!.closedWith).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    const r = await p;
    expect(r.ok).toBe(false);
    expectVoice(r.ok ? null : r.err, 'voiceFailed', 'socket timed out');
    expect(sockets[0]!.closedWith).toEqual([1000, 'client closed']);
    sockets[0]!.drop(1000, 'client closed');
    expect(onClosed).not.toHaveBeenCalled();
  });

  it.each([
    [1006, '', 'socket closed (1006)'],
    [4003, 'replaced', 'socket closed (4003 replaced)'],
  ])('a close (%i) before open fails the connect as voiceLost', async (code, reason, detail) => {
    const link = new RoomLink('ws://127.0.0.1:1/room', factory);
    const onClosed = vi.fn();
    link.onClosed = onClosed;
    const p = outcome(link.connect());
    sockets[0]!.drop(code, reason);
    const r = await p;
    expectVoice(r.ok ? null : r.err, 'voiceLost', detail);
    expect(onClosed).not.toHaveBeenCalled();
  });

  it('a close while requests wait rejects each with voiceLost and tells the owner', async () => {
    const { link, socket } = await openLink();
    const onClosed = vi.fn();
    link.onClosed = onClosed;
    const a = outcome(link.request('consume', { producerId: 'p' }));
    const b = outcome(link.restartIce('t1'));
    socket.drop(4000, 'gone');
    for (const r of [await a, await b]) expectVoice(r.ok ? null : r.err, 'voiceLost', 'socket closed (4000 gone)');
    expect(onClosed).toHaveBeenCalledWith(4000, 'gone');
    expect(link.isOpen).toBe(false);
  });

  it('a request while not open fails at once with voiceFailed "socket not open"', async () => {
    const fresh = new RoomLink('ws://127.0.0.1:1/room', factory);
    expectVoice((await outcome(fresh.request('join'))).err, 'voiceFailed', 'socket not open');
    const { link, socket } = await openLink();
    link.close();
    expectVoice((await outcome(link.request('join'))).err, 'voiceFailed', 'socket not open');
    expect(socket.sent).toHaveLength(0);
  });

  it('no answer within 10 s fails with "no answer to <method>"; a late answer is ignored', async () => {
    const { link, socket } = await openLink();
    const p = outcome(link.request('produce', { kind: 'audio' }));
    await vi.advanceTimersByTimeAsync(10_000);
    expectVoice((await p).err, 'voiceFailed', 'no answer to produce');
    // the late answer finds no pending entry; the next request still works
    socket.frame({ id: 1, ok: true, data: { producerId: 'late' } });
    const next = link.request('produce');
    socket.frame({ id: 2, ok: true, data: { producerId: 'p2' } });
    expect(await next).toEqual({ producerId: 'p2' });
  });

  it.each([
    ['no error at all', { id: 1, ok: false }, 500, 'Voice server request failed'],
    ['status and message', { id: 1, ok: false, error: { status: 409, message: 'switching codec' } }, 409, 'switching codec'],
    ['ok that is not exactly true', { id: 1, ok: 'yes', data: {} }, 500, 'Voice server request failed'],
    ['a status that is no number', { id: 1, error: { status: '404', message: 'gone' } }, 500, 'gone'],
  ])('a failed answer (%s) rejects with RoomLinkError', async (_name, frame, status, message) => {
    const { link, socket } = await openLink();
    const p = outcome(link.request('consume'));
    socket.frame(frame);
    const r = await p;
    expect(r.ok ? null : r.err).toBeInstanceOf(RoomLinkError);
    const err = r.err as RoomLinkError;
    expect([err.name, err.status, err.message]).toEqual(['RoomLinkError', status, message]);
  });
});

describe('RoomLink frames and lifecycle', () => {
  it('answers match by id in any order; request ids start at 1 on every link', async () => {
    const first = await openLink();
    const a = first.link.request('resumeConsumer', { consumerId: 'a' });
    const b = first.link.request('pauseConsumer', { consumerId: 'b' });
    expect(first.socket.sent.map((f) => f.id)).toEqual([1, 2]);
    first.socket.frame({ id: 2, ok: true, data: 'B' });
    first.socket.frame({ id: 1, ok: true, data: 'A' });
    expect([await a, await b]).toEqual(['A', 'B']);
    const second = await openLink();
    void second.link.request('leave').catch(() => undefined);
    expect(second.socket.sent[0]).toEqual({ id: 1, method: 'leave', data: {} });
  });

  it('drops binary, unparsable and malformed notifications; a throwing handler does not break the link', async () => {
    const { link, socket } = await openLink();
    const seen: string[] = [];
    link.onNotification = (n) => {
      if (n.event === 'boom') throw new Error('handler bug');
      seen.push(n.event);
    };
    socket.onmessage?.({ data: new ArrayBuffer(4) });
    socket.frame('{not json');
    socket.frame({ event: 'peerLeft', data: null });
    socket.frame({ event: 'peerLeft', data: 'x' });
    socket.frame({ event: 7, data: {} });
    socket.frame({ event: 'boom', data: {} });
    socket.frame({ event: 'peerJoined', data: { peerId: 'u2' } });
    expect(seen).toEqual(['peerJoined']);
  });

  it('close() rejects waiting requests, closes with 1000 and calls no on-closed callback', async () => {
    const { link, socket } = await openLink();
    const onClosed = vi.fn();
    link.onClosed = onClosed;
    const p = outcome(link.request('join', { token: 't' }));
    link.close();
    expectVoice((await p).err, 'voiceLost', 'socket closed');
    expect(socket.closedWith).toEqual([1000, 'client closed']);
    socket.drop(1000, 'client closed');
    expect(onClosed).not.toHaveBeenCalled();
  });

  it('connects once: a second connect throws', async () => {
    const { link } = await openLink();
    await expect(link.connect()).rejects.toThrow('RoomLink already connected');
  });

  it('reads a join answer: producer app data from JSON text, transports and peers', async () => {
    const { link, socket } = await openLink();
    const p = link.join('tok');
    expect(socket.sent[0]).toEqual({ id: 1, method: 'join', data: { token: 'tok', resume: false } });
    socket.frame({
      id: 1,
      ok: true,
      data: {
        peers: [{ peerId: 'u2', name: 'Bob', muted: true, deafened: false, watching: ['u3'] }, { bad: 1 }],
        producers: [
          { producerId: 'p1', peerId: 'u2', kind: 'audio', appData: '' },
          { producerId: 'p2', peerId: 'u2', kind: 'video', appData: '{"type":"screen","shareEpoch":3}' },
          { producerId: 'p3', peerId: 'u2', kind: 'video', appData: '{broken' },
        ],
        sendTransport: { id: 's', iceParameters: {}, iceCandidates: [], dtlsParameters: {} },
        recvTransport: { id: 'r', iceParameters: {}, iceCandidates: [], dtlsParameters: {} },
        resumed: true,
      },
    });
    const a = await p;
    expect(a.peers).toEqual([{ peerId: 'u2', name: 'Bob', muted: true, deafened: false, watching: ['u3'] }]);
    expect(a.producers.map((x) => x.appData)).toEqual([{}, { type: 'screen', shareEpoch: 3 }, {}]);
    expect([a.sendTransport?.id, a.recvTransport?.id, a.resumed]).toEqual(['s', 'r', true]);
  });
});

describe('sameNode', () => {
  it.each([
    ['wss://a.example:443/room', 'wss://a.example/room', true],
    ['ws://127.0.0.1:5000/voice?x=1', 'ws://127.0.0.1:5000/voice?x=2', true],
    ['ws://127.0.0.1:5000/voice', 'ws://127.0.0.1:5001/voice', false],
    ['ws://127.0.0.1:5000/a', 'ws://127.0.0.1:5000/b', false],
    ['not a url', 'not a url', true],
    ['not a url', 'ws://127.0.0.1:5000/a', false],
  ])('%s vs %s → %s', (a, b, same) => {
    expect(sameNode(a, b)).toBe(same);
  });
});
