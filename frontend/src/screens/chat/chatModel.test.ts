import { describe, expect, it, vi } from 'vitest';
import { dayOf, estimateRow, rowLook } from './listModel';
import { ATTACHMENTS_MAX, TypingTimer, draftOf, prepareSend, storeDraft, takeFiles, uploadAll } from './composerModel';
import { MENTION_TRIGGER, EMOJI_TRIGGER, completeEmoji } from './Composer';
import { embedsOf, threadRuns } from './MessageRow';
import { measureRow } from './MessageList';
import { MessageType, type Message } from '../../lib/stores/types';

const at = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo, d, h, mi).toISOString().replace('Z', '000Z');
const msg = (id: string, createdAt: string, extra: Partial<Message> = {}): Message => ({
  id, channelId: 'c', authorId: 'a', authorNickname: 'A', authorAvatarUrl: null, content: id, createdAt, isEdited: false,
  attachments: [], embeds: [], reactions: [], replyToMessageId: null, replyTo: null, threadReplies: [], type: MessageType.Default, ...extra,
});

describe('grouping', () => {
  const first = msg('1', at(2026, 0, 5, 23, 50));
  it.each([
    ['6 minutes later, same author', msg('2', at(2026, 0, 5, 23, 56)), true],
    ['8 minutes later', msg('2', at(2026, 0, 5, 23, 58)), false],
    ['across midnight', msg('2', at(2026, 0, 6, 0, 1)), false],
    ['a reply', msg('2', at(2026, 0, 5, 23, 51), { replyToMessageId: '1' }), false],
    ['another author', msg('2', at(2026, 0, 5, 23, 51), { authorId: 'b' }), false],
    ['a member-joined message', msg('2', at(2026, 0, 5, 23, 51), { type: MessageType.MemberJoined }), false],
  ])('%s', (_, m, grouped) => expect(rowLook([first, m], 1).grouped).toBe(grouped));

  it('a new day starts with a separator; the estimate before drawing follows the author', () => {
    const list = [first, msg('2', at(2026, 0, 5, 23, 52)), msg('3', at(2026, 0, 6, 0, 1)), msg('4', at(2026, 0, 6, 0, 2), { authorId: 'b' })];
    const looks = list.map((m, i) => {
      const look = rowLook(list, i);
      return `${look.newDay ? 'day ' : ''}${m.id}${look.grouped ? 'g' : ''}`;
    });
    expect(looks).toEqual(['day 1', '2g', 'day 3', '4']);
    expect(list.map((_, i) => estimateRow(list, i))).toEqual([64, 28, 28, 64]);
  });

  it('the local day of a time is the calendar day in any order of asking, across summer-time changes', () => {
    const zone = process.env.TZ;
    process.env.TZ = 'Europe/Berlin';
    try {
      // the spring and autumn changes of 2026 (23- and 25-hour days), midnights, and times asked out of order
      const times = [
        Date.UTC(2026, 2, 28, 22, 59), Date.UTC(2026, 2, 28, 23, 0), Date.UTC(2026, 2, 29, 21, 59), Date.UTC(2026, 2, 29, 22, 0),
        Date.UTC(2026, 9, 24, 21, 59), Date.UTC(2026, 9, 24, 22, 0), Date.UTC(2026, 9, 25, 22, 59), Date.UTC(2026, 9, 25, 23, 0),
        Date.UTC(2026, 2, 29, 12, 0), Date.UTC(2026, 0, 1, 0, 0), Date.UTC(2026, 9, 25, 0, 30),
      ];
      for (let h = 0; h < 24 * 60; h += 7) times.push(Date.UTC(2026, 2, 27) + h * 3_600_000);
      const calendar = (ms: number) => {
        const d = new Date(ms);
        return d.getFullYear() * 10_000 + d.getMonth() * 100 + d.getDate();
      };
      expect(times.map(dayOf)).toEqual(times.map(calendar));
    } finally {
      process.env.TZ = zone;
    }
  });
});

const file = (name: string, size: number) => {
  const f = new File(['x'], name);
  Object.defineProperty(f, 'size', { value: size });
  return f;
};

describe('composer rules', () => {
  it('eleven files stage ten and report one over the cap; huge files are refused, big ones need confirmation', () => {
    const eleven = Array.from({ length: 11 }, (_, i) => file(`f${i}`, 10));
    expect(takeFiles(eleven, 0)).toMatchObject({ overCap: 1, tooBig: [] });
    expect(takeFiles(eleven, 0).staged).toHaveLength(10);
    const r = takeFiles([file('huge', 5 * 1024 ** 3 + 1), file('big', 200 * 1024 ** 2 + 1), file('ok', 1)], 9);
    expect([r.tooBig.map((f) => f.name), r.temporary.map((f) => f.name), r.staged.map((f) => f.name), r.overCap]).toEqual([['huge'], ['big'], [], 1]);
  });

  it('a 4,001-character text is sent as an empty message with one message.txt', async () => {
    expect(prepareSend('x'.repeat(4000), [])).toEqual({ ok: true, text: 'x'.repeat(4000), files: [] });
    const long = prepareSend('y'.repeat(4001), []);
    expect(long.ok && long.text).toBe('');
    const f = long.ok ? long.files[0]! : null;
    expect([f?.name, f?.type, f?.size]).toEqual(['message.txt', 'text/plain', 4001]);
    const full = Array.from({ length: ATTACHMENTS_MAX }, (_, i) => file(`f${i}`, 1));
    expect(prepareSend('y'.repeat(4001), full)).toEqual({ ok: false, problem: 'tooLong' });
    expect(prepareSend('', [...full, file('x', 1)])).toEqual({ ok: false, problem: 'overCap' });
  });

  it('drafts are kept only when not blank and the channel exists', () => {
    storeDraft('c1', 'hello', true);
    storeDraft('c2', '   ', true);
    storeDraft('c3', 'gone', false);
    expect([draftOf('c1'), draftOf('c2'), draftOf('c3')]).toEqual(['hello', '', '']);
  });

  it('typing goes out on becoming non-blank, then at most every 5 s', () => {
    let now = 0;
    const send = vi.fn();
    const timer = new TypingTimer(send, () => now);
    timer.changed(true, 'h');
    now = 1000;
    timer.changed(false, 'he');
    now = 5000;
    timer.changed(false, 'hel');
    now = 6000;
    timer.changed(false, '   ');
    timer.reset();
    timer.changed(false, 'x');
    expect(send).toHaveBeenCalledTimes(3);
  });

  it('uploads three at a time and stop at the first failure', async () => {
    let running = 0;
    let peak = 0;
    const started: string[] = [];
    const upload = async (_: string, f: File) => {
      started.push(f.name);
      running++;
      peak = Math.max(peak, running);
      await new Promise((r) => setTimeout(r, 5));
      running--;
      if (f.name === 'f2') throw new Error('no');
      return { url: `https://u/${f.name}`, fileName: f.name, contentType: null, sizeMb: 0, width: null, height: null };
    };
    const files = Array.from({ length: 8 }, (_, i) => file(`f${i}`, 1));
    await expect(uploadAll('c', files, upload)).rejects.toThrow('no');
    expect(peak).toBe(3);
    expect(started.length).toBeLessThan(8);
    const ok = await uploadAll('c', files.slice(3, 5), upload);
    expect(ok.map((a) => a.url)).toEqual(['https://u/f3', 'https://u/f4']);
  });

  it.each([
    ['hi @bo', 'bo'],
    ['@', ''],
    ['x @bob#12', 'bob#12'],
    ['mail a@bo', null],
    ['@@bo', null],
  ])('mention trigger %j', (text, typed) => expect(MENTION_TRIGGER.exec(text)?.[1] ?? null).toBe(typed));

  it.each([
    ['so :jo', 'jo'],
    [':j', null],
    ['a:jo', null],
  ])('emoji trigger %j', (text, typed) => expect(EMOJI_TRIGGER.exec(text)?.[1] ?? null).toBe(typed));
});

describe('service embeds', () => {
  it('are shown for web addresses in the text only, each once', () => {
    const m = msg('1', at(2026, 0, 5, 12, 0), {
      content: 'see https://a.test/x and javascript:alert(1)',
      embeds: [
        { url: 'https://a.test/x', title: 'A', image: 'javascript:alert(2)' },
        { url: 'https://a.test/x', title: 'again' },
        { url: 'javascript:alert(1)', title: 'bad' },
        { url: 'https://elsewhere.test/', title: 'not in the text' },
        'junk',
      ],
    });
    expect(embedsOf(m)).toEqual([{ url: 'https://a.test/x', title: 'A', description: null, siteName: null, image: null }]);
  });
});

describe('emoji completion', () => {
  it.each([
    ['so :joy:', 8, { text: 'so 😂', caret: 5 }],
    ['so :JOY: x', 8, { text: 'so 😂 x', caret: 5 }],
    ['so :nope:', 9, null],
    ['so :joy', 7, null],
  ])('%j', (text, caret, want) => expect(completeEmoji(text, caret)).toEqual(want));
});

describe('thread summary', () => {
  it('shows the last three replies with runs of one author together', () => {
    const r = (id: string, authorId: string) => msg(id, at(2026, 0, 5, 12, 0), { authorId, authorNickname: authorId.toUpperCase() });
    expect(threadRuns([r('1', 'a'), r('2', 'b'), r('3', 'b'), r('4', 'a')])).toEqual([
      { authorId: 'b', name: 'B', texts: ['2', '3'] },
      { authorId: 'a', name: 'A', texts: ['4'] },
    ]);
  });
});

describe('row heights for the virtualiser', () => {
  // a virtualiser holding a measured height for row 0 only; the estimate is 60 for every row
  const v = { indexFromElement: (el: Element) => Number(el.getAttribute('data-index')), itemSizeCache: new Map([['k0', 140]]), options: { getItemKey: (i: number) => `k${i}`, estimateSize: () => 60 } };
  const row = (index: number, offsetHeight: number) => {
    const el = document.createElement('div');
    el.setAttribute('data-index', String(index));
    const read = vi.fn(() => offsetHeight);
    Object.defineProperty(el, 'offsetHeight', { get: read });
    return { el, read };
  };
  const entry = (box: boolean) => ({ borderBoxSize: box ? [{ blockSize: 87.6, inlineSize: 500 }] : undefined }) as unknown as ResizeObserverEntry;
  it.each([
    ["the observer's border box", 1, entry(true), 88, false],
    ['an observer entry without a border box: the element read after layout', 1, entry(false), 93, true],
    ['a row just mounted: the height held for its key', 0, undefined, 140, false],
    ['a row just mounted, never measured: the estimate', 1, undefined, 60, false],
  ])('%s', (_, index, e, height, reads) => {
    const { el, read } = row(index, 93);
    expect(measureRow(el, e, v as unknown as Parameters<typeof measureRow>[2])).toBe(height);
    // a mounted row is never read in the middle of a commit (that forces a layout per new message)
    expect(read).toHaveBeenCalledTimes(reads ? 1 : 0);
  });
});
