import { beforeEach, describe, expect, it } from 'vitest';
import { ENGLISH_NOTES, TRANSLATED_NOTES } from './notes';
import { autoOpenDecision, compareVersions, LATEST_NOTE_VERSION, newestFirst, normaliseNote, notesToShow, SEEN_KEY } from './whatsNew';

beforeEach(() => localStorage.clear());

describe("what's new", () => {
  it.each([
    ['8.10.0', '8.9.9', 1],
    ['8.17', '8.17.0', 0],
    ['9', '8.99.99', 1],
    ['8.2.0', '8.10.0', -1],
  ])('%s against %s', (a, b, sign) => expect(Math.sign(compareVersions(a, b))).toBe(sign));

  const versions = ['0.0.0', '8.14.0', '8.15.0', '8.16.0', '8.17.0'];
  it.each([
    [{ seen: '8.14.0' }, ['8.17.0', '8.16.0', '8.15.0']],
    [{ pinned: '8.17.5' }, ['8.17.0']],
    [{ pinned: '8.15.0', seen: '8.0.0' }, ['8.15.0']],
    [{ seen: '8.17.0' }, []],
    [{}, ['8.17.0', '8.16.0', '8.15.0', '8.14.0', '0.0.0']],
  ])('%j shows %j', (opts, want) => expect(notesToShow(versions, opts)).toEqual(want));

  it('the latest version is the newest English note, and every translation has an English original', () => {
    expect(LATEST_NOTE_VERSION).toBe(newestFirst(Object.keys(ENGLISH_NOTES))[0]);
    for (const notes of Object.values(TRANSLATED_NOTES)) for (const v of Object.keys(notes)) expect(ENGLISH_NOTES[v]).toBeDefined();
  });

  it('a first installation records the latest version without opening; an older marker opens once it differs', () => {
    expect(autoOpenDecision('8.17.0', false)).toEqual({ open: false });
    expect(localStorage.getItem(SEEN_KEY)).toBe('8.17.0');
    expect(autoOpenDecision('8.17.0', false)).toEqual({ open: false });
    localStorage.setItem(SEEN_KEY, '8.14.0');
    expect(autoOpenDecision('8.17.0', true)).toEqual({ open: false });
    expect(autoOpenDecision('8.17.0', false)).toEqual({ open: true, seen: '8.14.0' });
  });

  it('a note is reduced to its body markup', () => {
    expect(normaliseNote('<!doctype html><html><body> <h2>Hi</h2> </body></html>')).toBe('<h2>Hi</h2>');
    expect(normaliseNote('')).toBe('');
  });
});
