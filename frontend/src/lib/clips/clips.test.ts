// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../api/endpoints', async (orig) => ({ ...(await orig<typeof import('../api/endpoints')>()), deleteClip: vi.fn(async () => undefined), getClips: vi.fn(), getClipQuota: vi.fn() }));

import * as endpoints from '../api/endpoints';
import {
  afterShare,
  audioTrackCount,
  audioTrackNames,
  clipOf,
  dragEnd,
  dragStart,
  initialKeep,
  isWholeRange,
  makeUploadFile,
  needsMix,
  rangeLabel,
  uploadFileName,
  useClipLibraryStore,
  type ClipRecord,
} from './clips';
import { folderLabel, groupClips, meterOf } from './library';
import { parseClipLink } from './clipLinks';

beforeEach(() => {
  for (const m of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
  useClipLibraryStore.getState().reset();
  vi.mocked(endpoints.deleteClip).mockClear();
});

const rec = (id: string, extra: Partial<ClipRecord> = {}): ClipRecord => clipOf({ id, url: `https://f/${id}.mp4`, createdAt: '2026-01-01T00:00:00Z', ...extra })!;

describe('editor rules', () => {
  it('names the upload file from the title, the suggestion, the game or "clip"', () => {
    const at = new Date(Date.UTC(2026, 0, 2, 3, 4, 5));
    expect(uploadFileName('a/b:c', { suggestedName: null, game: null }, at)).toBe('clip-a b c-2026-01-02-03-04-05.mp4');
    expect(uploadFileName('', { suggestedName: 'Nice <one>', game: 'g' }, at)).toBe('clip-Nice  one-2026-01-02-03-04-05.mp4');
    expect(uploadFileName('', { suggestedName: null, game: 'Game.exe' }, at)).toBe('clip-Game.exe-2026-01-02-03-04-05.mp4');
    expect(uploadFileName('', { suggestedName: null, game: null }, at)).toBe('clip-clip-2026-01-02-03-04-05.mp4');
  });

  it.each([
    [0.4, 59.7, 60, true],
    [0.6, 60, 60, false],
    [0, 59.4, 60, false],
  ])('range %s–%s of %s is the whole clip: %s', (s, e, d, whole) => expect(isWholeRange(s, e, d)).toBe(whole));

  it('keeps a selection of at least one second while dragging', () => {
    expect(dragEnd(3, 5, 60)).toBe(6);
    expect(dragEnd(70, 5, 60)).toBe(60);
    expect(dragStart(9.5, 10)).toBe(9);
    expect(dragStart(-1, 10)).toBe(0);
    expect(rangeLabel(7, 65.2)).toBe('0:07–1:05 · 58s');
  });

  it('takes remembered flags for known tracks and mixes only when needed', () => {
    expect(initialKeep(['Game', 'mic', 'Tolva Audio'], { game: false, friends: true, mic: true })).toEqual([false, true, true]);
    expect(needsMix([true])).toBe(false);
    expect(needsMix([false])).toBe(true);
    expect(needsMix([true, true])).toBe(true);
  });
});

describe('making the upload file', () => {
  const preview = new Blob([new Uint8Array(10)], { type: 'video/mp4' });

  it('does not cut the whole clip and cuts a part', async () => {
    const trim = vi.fn(async () => new Blob([new Uint8Array(4)]));
    const whole = await makeUploadFile(preview, 0.4, 59.8, 60, 'a.mp4', trim);
    expect(trim).not.toHaveBeenCalled();
    expect([whole.size, whole.type, whole.name]).toEqual([10, 'video/mp4', 'a.mp4']);
    const part = await makeUploadFile(preview, 0.6, 10, 60, 'a.mp4', trim);
    expect(trim).toHaveBeenCalledWith(preview, 0.6, 10);
    expect(part.size).toBe(4);
  });

  it('a failed cut fails with its error instead of giving the uncut clip', async () => {
    const trim = vi.fn(async () => {
      throw new Error('nothing inside the range');
    });
    await expect(makeUploadFile(preview, 5, 10, 60, 'a.mp4', trim)).rejects.toThrow('nothing inside the range');
  });
});

describe('after a share', () => {
  it('a replaced clip is removed and deleted', async () => {
    useClipLibraryStore.setState({ uploaded: [rec('old'), rec('other')] });
    await afterShare(rec('new'), { replacesId: 'old', localPath: null });
    expect(useClipLibraryStore.getState().uploaded!.map((c) => c.id)).toEqual(['new', 'other']);
    expect(endpoints.deleteClip).toHaveBeenCalledWith('old');
  });

  it('an answer with the replaced id keeps that clip and deletes nothing', async () => {
    useClipLibraryStore.setState({ uploaded: [rec('same', { name: 'before' }), rec('other')] });
    await afterShare(rec('same', { name: 'after' }), { replacesId: 'same', localPath: null });
    expect(endpoints.deleteClip).not.toHaveBeenCalled();
    expect(useClipLibraryStore.getState().uploaded!.map((c) => [c.id, c.name])).toEqual([
      ['same', 'after'],
      ['other', null],
    ]);
  });

  it('a failed delete of the replaced clip keeps the new one', async () => {
    vi.mocked(endpoints.deleteClip).mockRejectedValueOnce(new Error('gone'));
    useClipLibraryStore.setState({ uploaded: [rec('old')] });
    await afterShare(rec('new'), { replacesId: 'old', localPath: null });
    expect(useClipLibraryStore.getState().uploaded!.map((c) => c.id)).toEqual(['new']);
  });
});

describe('library', () => {
  it('groups by game, newest group first', () => {
    const today = new Date().toISOString();
    const yesterday = new Date(Date.now() - 86_400_000).toISOString();
    const groups = groupClips([rec('a', { game: 'Game.exe', createdAt: yesterday }), rec('b', { createdAt: today }), rec('c', { game: 'Game.exe', createdAt: yesterday })]);
    expect(groups.map((g) => [g.key, g.clips.map((c) => c.id)])).toEqual([
      ['Other', ['b']],
      ['Game.exe', ['a', 'c']],
    ]);
    expect(folderLabel('Game.exe')).toEqual({ kind: 'name', name: 'Game' });
    expect(folderLabel('Other')).toEqual({ kind: 'other' });
    expect(folderLabel('Desktop')).toEqual({ kind: 'desktop' });
    expect(folderLabel('my_cool-game')).toEqual({ kind: 'name', name: 'my cool game' });
  });

  it('colours the quota meter', () => {
    expect(meterOf(25, 25)).toEqual({ fill: 1, tone: 'danger', full: true });
    expect(meterOf(9, 10).tone).toBe('warning');
    expect(meterOf(8, 10).tone).toBe('primary');
  });

  it('loads the list and keeps the old one when loading fails', async () => {
    vi.mocked(endpoints.getClips).mockResolvedValueOnce([{ id: 'x', url: 'https://f/x.mp4' }, { id: 'broken' }]);
    vi.mocked(endpoints.getClipQuota).mockResolvedValueOnce({ limit: 25 });
    await useClipLibraryStore.getState().refreshUploaded();
    expect(useClipLibraryStore.getState()).toMatchObject({ uploadedError: false, quota: { limit: 25 } });
    expect(useClipLibraryStore.getState().uploaded!.map((c) => c.id)).toEqual(['x']);
    vi.mocked(endpoints.getClips).mockRejectedValueOnce(new Error('503'));
    vi.mocked(endpoints.getClipQuota).mockRejectedValueOnce(new Error('503'));
    await useClipLibraryStore.getState().refreshUploaded();
    expect(useClipLibraryStore.getState()).toMatchObject({ uploadedError: true, quota: { limit: 25 } });
    expect(useClipLibraryStore.getState().uploaded!.map((c) => c.id)).toEqual(['x']);
  });
});

describe('clip share links', () => {
  const host = 'clips.tolva.app';
  it.each([
    ['https://clips.tolva.app/AbCdEfGh123456', { title: null, downloadName: 'tolva-clip-AbCdEfGh.mp4' }],
    ['https://clips.tolva.app/AbCdEfGh123456-great-shot', { title: 'great shot', downloadName: 'great-shot.mp4' }],
    ['https://clips.tolva.app/AbCdEfGh123456-0f8fad5b-d9cb-469f-a165-70867728950e', { title: null, downloadName: 'tolva-clip-0f8fad5b.mp4' }],
    ['https://clips.tolva.app/AbCdEfGh123456-', { title: null, downloadName: 'tolva-clip-AbCdEfGh.mp4' }],
  ])('%s', (url, want) => {
    const l = parseClipLink(url, host)!;
    expect(l).toMatchObject(want);
    expect(l.file).toBe(`https://clips.tolva.app/${l.segment}/v.mp4?app=1`);
    expect(l.like).toBe(`https://clips.tolva.app/${l.segment}/like`);
  });

  it.each([
    'https://clips.tolva.app/AbCdEfGh123456/more',
    'https://clips.tolva.app/short',
    'https://evil.test/AbCdEfGh123456',
    'https://clips.tolva.app/AbCdEfGh123456-bad%2Fslug',
    'javascript:alert(1)',
  ])('%s is not a clip link', (url) => expect(parseClipLink(url, host)).toBe(null));
});

describe('audio tracks of a clip', () => {
  const box = (type: string, ...body: Uint8Array[]) => {
    const len = 8 + body.reduce((n, b) => n + b.length, 0);
    const out = new Uint8Array(len);
    new DataView(out.buffer).setUint32(0, len);
    out.set([...type].map((c) => c.charCodeAt(0)), 4);
    let at = 8;
    for (const b of body) {
      out.set(b, at);
      at += b.length;
    }
    return out;
  };
  const hdlr = (kind: string) => box('hdlr', new Uint8Array(8), new Uint8Array([...kind].map((c) => c.charCodeAt(0))), new Uint8Array(13));
  const trak = (kind: string) => box('trak', box('tkhd', new Uint8Array(4)), box('mdia', box('mdhd', new Uint8Array(4)), hdlr(kind)));
  const file = (...parts: Uint8Array[]) => new Blob(parts as BlobPart[]);
  const ftyp = box('ftyp', new Uint8Array(8));

  it('counts the sound tracks of the movie box', async () => {
    expect(await audioTrackCount(file(ftyp, box('moov', box('mvhd', new Uint8Array(4)), trak('vide'), trak('soun'), trak('soun')), box('moof')))).toBe(2);
    expect(await audioTrackCount(file(ftyp, box('moov', trak('vide'))))).toBe(0);
    expect(await audioTrackCount(file(new Uint8Array(100)))).toBe(null);
    expect(await audioTrackCount(file(ftyp, box('moov', trak('soun')).subarray(0, 20)))).toBe(null);
    expect(audioTrackNames(2)).toEqual(['Tolva Audio 1', 'Tolva Audio 2']);
    expect(audioTrackNames(null)).toEqual(['Tolva Audio']);
  });
});
