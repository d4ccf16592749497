import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const api = vi.hoisted(() => ({
  getMessages: vi.fn(),
  getMessagesAround: vi.fn(),
  editMessage: vi.fn(),
  deleteMessage: vi.fn(),
}));
vi.mock('../api/endpoints', async (orig) => ({ ...(await orig<typeof import('../api/endpoints')>()), ...api }));

import {
  configureReadMarksForTests,
  flushReadMarks,
  markReadWhileLooking,
  configureMessageDepsForTests,
  makeSendId,
  mergeFirstPage,
  useMessageStore,
  MESSAGES_PER_CHANNEL_MAX,
  type MessageDeps,
} from './messageStore';
import { compareMessages, timestampMicros } from './messageOrder';
import { useAuthStore } from './authStore';
import { CallError } from '../hub/protocol';
import { MessageType, type Message } from './types';

const T0 = Date.UTC(2026, 0, 5, 12, 0, 0);
const iso = (ms: number, micro = 0) => new Date(ms).toISOString().replace('Z', `${String(micro).padStart(3, '0')}Z`);

function msg(id: string, atMs: number, extra: Partial<Message> = {}): Message {
  return {
    id, channelId: 'c1', authorId: 'bob', authorNickname: 'Bob', authorAvatarUrl: null, content: `text ${id}`,
    createdAt: iso(atMs), isEdited: false, attachments: [], embeds: [], reactions: [], replyToMessageId: null,
    replyTo: null, threadReplies: [], type: MessageType.Default, ...extra,
  };
}
const ids = (ch = 'c1') => (useMessageStore.getState().messageCache[ch] ?? []).map((m) => m.id);
const wire = (m: Message) => ({ ...m });

beforeEach(() => {
  useMessageStore.getState().resetMessages();
  useAuthStore.setState({ userId: 'me', nickname: 'Me', avatarUrl: null });
  for (const f of Object.values(api)) f.mockReset();
});
afterEach(() => configureMessageDepsForTests(null));

describe('timestamps', () => {
  it.each([
    ['2026-01-05T12:00:00.123456Z', T0 * 1000 + 123_456],
    ['2026-01-05T12:00:00.1Z', T0 * 1000 + 100_000],
    ['2026-01-05T12:00:00Z', T0 * 1000],
    ['2026-01-05T12:00:00.123456789Z', T0 * 1000 + 123_456],
    ['2026-01-05T13:30:00.000001+01:30', T0 * 1000 + 1],
    ['2026-01-05T12:00:00.5', T0 * 1000 + 500_000],
  ])('%s', (text, us) => expect(timestampMicros(text)).toBe(us));

  it.each(['', 'yesterday', '2026-13-01T00:00:00Z', '2026-01-05', '12:00', '2026-13-05T12:00:00.000000Z', '2026-01-05T24:00:00.000000Z'])('%j is not a time', (text) =>
    expect(timestampMicros(text)).toBeNull(),
  );

  it('times in the service form read right in any order, however many share a date', () => {
    let seed = 7;
    const next = () => (seed = (seed * 1_103_515_245 + 12_345) % 2 ** 31);
    const base = Date.UTC(2025, 11, 30);
    for (let i = 0; i < 2_000; i++) {
      // runs on one date, jumps between dates, and the odd step back
      const ms = base + (next() % (5 * 86_400_000));
      const us = next() % 1000;
      const text = new Date(ms).toISOString().replace('Z', `${String(us).padStart(3, '0')}Z`);
      expect(timestampMicros(text), text).toBe(ms * 1000 + us);
      expect(timestampMicros(text.replace(/\d\d\.(\d+)Z$/, '99.$1Z')), 'a bad second after a good date').toBeNull();
    }
  });

  it('orders by microseconds, then by id as text', () => {
    const a = msg('b', 0, { createdAt: '2026-01-05T12:00:00.000002Z' });
    const b = msg('a', 0, { createdAt: '2026-01-05T12:00:00.000001Z' });
    const c = msg('c', 0, { createdAt: '2026-01-05T12:00:00.000002Z' });
    expect([c, a, b].sort(compareMessages).map((m) => m.id)).toEqual(['a', 'b', 'c']);
  });
});

describe('send ids', () => {
  it('are version 7 UUIDs with the time first', () => {
    const id = makeSendId(0x0123456789ab, new Uint8Array([0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5]));
    expect(id).toBe('01234567-89ab-7dea-9bee-000102030405');
    for (let i = 0; i < 50; i++) expect(makeSendId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

describe('first-page merge', () => {
  const page = [msg('p1', T0 + 10_000), msg('p2', T0 + 20_000)];

  it('keeps older messages only when the page overlaps, and live ones that are newer', () => {
    const cache = [msg('old', T0), msg('p1', T0 + 10_000), msg('live', T0 + 30_000)];
    expect(mergeFirstPage(cache, page, false).list.map((m) => m.id)).toEqual(['old', 'p1', 'p2', 'live']);
    const gap = [msg('old', T0), msg('live', T0 + 30_000)];
    const merged = mergeFirstPage(gap, page, false);
    expect(merged.list.map((m) => m.id)).toEqual(['p1', 'p2', 'live']);
    expect(merged.hasMore).toBe(false);
  });

  it('keeps a pending local message at the end unless the page holds it', () => {
    const local = msg('local-1', T0 + 15_000, { authorId: 'me', content: 'hi', pending: true });
    expect(mergeFirstPage([local], page, undefined).list.map((m) => m.id)).toEqual(['p1', 'p2', 'local-1']);
    const stored = msg('s1', T0 + 16_000, { authorId: 'me', content: 'hi' });
    expect(mergeFirstPage([local], [...page, stored], undefined).list.map((m) => m.id)).toEqual(['p1', 'p2', 's1']);
  });

  it('re-inserts aside messages in their place', () => {
    const aside = msg('aside', T0 + 15_000, { aside: true });
    expect(mergeFirstPage([aside], page, undefined).list.map((m) => m.id)).toEqual(['p1', 'aside', 'p2']);
  });
});

function fakeHub(over: Partial<MessageDeps> = {}): { calls: unknown[] } & Partial<MessageDeps> {
  const calls: unknown[] = [];
  let now = T0;
  const d: Partial<MessageDeps> = {
    hubState: () => 'Connected',
    now: () => now,
    random: () => 0.5,
    sleep: async (ms) => {
      now += ms;
    },
    ...over,
  };
  configureMessageDepsForTests(d);
  return { calls, ...d };
}

describe('sending', () => {
  beforeEach(() => useMessageStore.getState().primeChannel('c1'));

  it('an echo that arrives before the call returns leaves one copy', async () => {
    fakeHub({
      send: async (p) => {
        useMessageStore.getState().addMessage(msg('stored', T0 + 1, { authorId: 'me', content: p.text ?? '' }));
        return 'stored';
      },
    });
    await useMessageStore.getState().sendMessage({ channelId: 'c1', content: 'hello' });
    const list = useMessageStore.getState().messageCache.c1!;
    expect(list.map((m) => [m.id, m.pending ?? false])).toEqual([['stored', false]]);
  });

  it('a "failed" call is tried again with the same send id and the entry takes the stored id', async () => {
    const seen: string[] = [];
    fakeHub({
      send: async (p) => {
        seen.push(p.sendId);
        if (seen.length < 3) throw new CallError({ message: 'busy', code: 'failed' });
        return 'stored-9';
      },
    });
    await useMessageStore.getState().sendMessage({ channelId: 'c1', content: 'hello' });
    expect(new Set(seen).size).toBe(1);
    expect(seen).toHaveLength(3);
    expect(useMessageStore.getState().messageCache.c1!.map((m) => [m.id, m.pending, m.failed])).toEqual([['stored-9', undefined, undefined]]);
  });

  it('a refused send fails at once; retry resends the same send id and confirms', async () => {
    const seen: string[] = [];
    let refuse = true;
    fakeHub({
      send: async (p) => {
        seen.push(p.sendId);
        if (refuse) throw new CallError({ message: 'no', code: 'refused' });
        return 'ok-1';
      },
    });
    await useMessageStore.getState().sendMessage({ channelId: 'c1', content: 'hello' });
    const failed = useMessageStore.getState().messageCache.c1![0]!;
    expect(failed).toMatchObject({ failed: true, pending: false });
    refuse = false;
    await useMessageStore.getState().retryMessage('c1', failed.id);
    expect(seen).toEqual([seen[0], seen[0]]);
    expect(ids()).toEqual(['ok-1']);
  });

  it('gives up after 30 s of "failed" answers, and a blocked send marks the conversation', async () => {
    let n = 0;
    fakeHub({
      send: async () => {
        n++;
        throw new CallError({ message: 'busy', code: 'failed' });
      },
    });
    await useMessageStore.getState().sendMessage({ channelId: 'c1', content: 'x' });
    expect(n).toBeGreaterThan(3);
    expect(useMessageStore.getState().messageCache.c1![0]!.failed).toBe(true);
    fakeHub({ send: async () => Promise.reject(new CallError({ message: 'blocked', code: 'blocked' })) });
    await useMessageStore.getState().sendMessage({ channelId: 'c1', content: 'y' });
    expect(useMessageStore.getState().dmSendUnavailable.c1).toBe(true);
  });

  it('waits for a reconnect, then sends', async () => {
    let state: 'Reconnecting' | 'Connected' = 'Reconnecting';
    let n = 0;
    let sleeps = 0;
    fakeHub({
      hubState: () => state,
      sleep: async () => {
        if (++sleeps === 3) state = 'Connected';
      },
      send: async () => {
        if (++n === 1) throw new Error('socket gone');
        return 'after-reconnect';
      },
    });
    await useMessageStore.getState().sendMessage({ channelId: 'c1', content: 'x' });
    expect(ids()).toEqual(['after-reconnect']);
  });

  it('sending while detached first returns to the newest page, then appends', async () => {
    useMessageStore.setState({ messageCache: { c1: [msg('old', T0 - 999_000)] }, messageHasNewer: { c1: true } });
    api.getMessages.mockResolvedValue([wire(msg('n2', T0 - 1000)), wire(msg('n1', T0 - 2000))]);
    fakeHub({ send: async () => new Promise<string>(() => undefined) });
    void useMessageStore.getState().sendMessage({ channelId: 'c1', content: 'x' });
    await vi.waitFor(() => expect(ids()).toHaveLength(3));
    expect(ids().slice(0, 2)).toEqual(['n1', 'n2']);
    expect(useMessageStore.getState().messageCache.c1![2]).toMatchObject({ content: 'x', pending: true });
    expect(useMessageStore.getState().messageHasNewer.c1).toBeUndefined();
  });
});

describe('paging and bounds', () => {
  const full = () => Array.from({ length: MESSAGES_PER_CHANNEL_MAX }, (_, i) => msg(`m${String(i).padStart(3, '0')}`, T0 + i * 1000));

  it('loading older messages on a full window cuts it to 450, marks it detached and prepends the page', async () => {
    useMessageStore.setState({ messageCache: { c1: full() } });
    const older = Array.from({ length: 50 }, (_, i) => wire(msg(`o${i}`, T0 - (i + 1) * 1000)));
    api.getMessages.mockResolvedValue(older);
    await useMessageStore.getState().loadMoreMessages('c1');
    expect(api.getMessages).toHaveBeenCalledWith('c1', { limit: 50, before: iso(T0) });
    const list = ids();
    expect(list).toHaveLength(500);
    expect(list[0]).toBe('o49');
    expect(list.at(-1)).toBe('m449');
    const s = useMessageStore.getState();
    expect([s.messageHasNewer.c1, s.messageHasMore.c1]).toEqual([true, true]);
  });

  it('an empty older page ends the history; a failed one leaves the window as it was', async () => {
    useMessageStore.setState({ messageCache: { c1: [msg('a', T0)] } });
    api.getMessages.mockRejectedValueOnce(new Error('down'));
    await useMessageStore.getState().loadMoreMessages('c1');
    expect(ids()).toEqual(['a']);
    expect(useMessageStore.getState().messagesLoading).toBe(false);
    api.getMessages.mockResolvedValueOnce([]);
    await useMessageStore.getState().loadMoreMessages('c1');
    expect(useMessageStore.getState().messageHasMore.c1).toBe(false);
  });

  it('incoming messages are bounded to 500 and go in order; local ones stay last', () => {
    useMessageStore.setState({ messageCache: { c1: [...full(), msg('local-x', T0, { pending: true })] } });
    useMessageStore.getState().addMessage(msg('late', T0 + 600_000));
    const list = ids();
    expect(list).toHaveLength(500);
    expect(list.slice(-2)).toEqual(['late', 'local-x']);
    expect(list[0]).toBe('m002');
    expect(useMessageStore.getState().messageHasMore.c1).toBe(true);
  });

  it('holds at most 30 channels, dropping the least recently stored', () => {
    for (let i = 0; i < 31; i++) useMessageStore.getState().primeChannel(`ch${i}`);
    const keys = Object.keys(useMessageStore.getState().messageCache);
    expect(keys).toHaveLength(30);
    expect(keys).not.toContain('ch0');
  });

  it('a jump outside the window replaces it with the window around the message', async () => {
    useMessageStore.setState({ messageCache: { c1: [msg('a', T0)] } });
    api.getMessagesAround.mockResolvedValue({ messages: [wire(msg('y', T0 - 5000)), wire(msg('x', T0 - 6000))], hasOlder: true, hasNewer: true });
    await useMessageStore.getState().jumpToMessage('c1', 'x');
    const s = useMessageStore.getState();
    expect(ids()).toEqual(['x', 'y']);
    expect([s.flashMessageId, s.messageHasMore.c1, s.messageHasNewer.c1]).toEqual(['x', true, true]);
    useMessageStore.getState().addMessage(msg('live', T0 + 1));
    expect(ids()).toEqual(['x', 'y']);
  });
});

describe('reactions and edits', () => {
  it('toggling a held reaction removes it with the stored text; the chip moves only with the event', async () => {
    const react = vi.fn(async () => null);
    fakeHub({ react });
    useMessageStore.setState({ messageCache: { c1: [msg('a', T0, { reactions: [{ userId: 'me', emoji: ':joy:' }] })] } });
    await useMessageStore.getState().toggleReaction('a', ':joy:', 'me');
    expect(react).toHaveBeenLastCalledWith({ message: 'a', emoji: ':joy:' });
    expect(useMessageStore.getState().messageCache.c1![0]!.reactions).toHaveLength(1);
    await useMessageStore.getState().toggleReaction('a', ':fire:', 'me');
    expect(react).toHaveBeenLastCalledWith({ message: 'a', emoji: ':fire:', on: true });
    useMessageStore.getState().applyReactionAdded('a', null, { userId: 'me', emoji: ':fire:' });
    useMessageStore.getState().applyReactionRemoved('a', null, ':joy:', 'me');
    expect(useMessageStore.getState().messageCache.c1![0]!.reactions).toEqual([{ userId: 'me', emoji: ':fire:' }]);
  });

  it('an edit takes the answer; a failed delete keeps the message', async () => {
    useMessageStore.setState({ messageCache: { c1: [msg('a', T0), msg('b', T0 + 1, { replyToMessageId: 'a', replyTo: { id: 'a' } })] } });
    api.editMessage.mockResolvedValue({ content: 'new' });
    await useMessageStore.getState().editMessage('c1', 'a', 'new');
    expect(useMessageStore.getState().messageCache.c1![0]).toMatchObject({ content: 'new', isEdited: true });
    // a text-only edit says nothing about attachments, so the service keeps them
    expect(api.editMessage).toHaveBeenLastCalledWith('c1', 'a', { content: 'new' });
    await useMessageStore.getState().editMessage('c1', 'a', 'new', ['f2']);
    expect(api.editMessage).toHaveBeenLastCalledWith('c1', 'a', { content: 'new', keepAttachmentIds: ['f2'] });
    api.deleteMessage.mockRejectedValueOnce(new Error('no'));
    await expect(useMessageStore.getState().deleteMessage('c1', 'a')).rejects.toThrow();
    expect(ids()).toEqual(['a', 'b']);
    api.deleteMessage.mockResolvedValueOnce(undefined);
    await useMessageStore.getState().deleteMessage('c1', 'a');
    expect(useMessageStore.getState().messageCache.c1!.map((m) => [m.id, m.replyTo])).toEqual([['b', null]]);
  });
});

describe('read marks while looking', () => {
  it('go out at most once every 10 s per channel; the held one when the interval ends or on a flush', async () => {
    vi.useFakeTimers();
    try {
      const sent: string[] = [];
      configureReadMarksForTests(async (c, u) => void sent.push(`${c}:${u}`));
      markReadWhileLooking('c1', 'm1');
      markReadWhileLooking('c1', 'm2');
      markReadWhileLooking('c1', 'm3');
      markReadWhileLooking('c2', 'x1');
      expect(sent).toEqual(['c1:m1', 'c2:x1']);
      vi.advanceTimersByTime(10_000);
      expect(sent).toEqual(['c1:m1', 'c2:x1', 'c1:m3']);
      markReadWhileLooking('c1', 'm4');
      flushReadMarks();
      expect(sent.at(-1)).toBe('c1:m4');
      vi.advanceTimersByTime(20_000);
      expect(sent).toHaveLength(4);
    } finally {
      configureReadMarksForTests(null);
      vi.useRealTimers();
    }
  });
});
