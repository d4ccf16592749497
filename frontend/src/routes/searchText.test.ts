import { describe, expect, it } from 'vitest';
import { highlightParts, searchSnippet } from './searchText';

const words = (n: number, w = 'word') => Array.from({ length: n }, (_, i) => `${w}${i}`).join(' ');

describe('search snippet', () => {
  it('collapses white space and keeps short texts whole', () => {
    expect(searchSnippet('  hello \n\n  there\tfriend ', 'there')).toBe('hello there friend');
    expect(searchSnippet('x'.repeat(180), 'x')).toBe('x'.repeat(180));
  });

  it('a match within the first 60 characters keeps the start', () => {
    const text = `${'a'.repeat(59)}NEEDLE${'b'.repeat(200)}`;
    expect(searchSnippet(text, 'needle')).toBe(`${text.slice(0, 180)}…`);
  });

  it('a later match gets a window starting 40 characters before it', () => {
    const text = `${'a'.repeat(60)}NEEDLE${'b'.repeat(300)}`;
    const out = searchSnippet(text, 'needle');
    expect(out).toBe(`…${text.slice(20, 200)}…`);
    expect(out.length).toBe(182);
  });

  it('no match keeps the start', () => {
    const text = words(60);
    expect(searchSnippet(text, 'zzz')).toBe(`${text.slice(0, 180)}…`);
  });
});

describe('highlight', () => {
  it.each([
    ['Gen and gen and GEN', 'gen', ['Gen', ' and ', 'gen', ' and ', 'GEN']],
    ['nothing here', 'zz', ['nothing here']],
    ['aaaa', 'aa', ['aa', 'aa']],
    ['text', '  ', ['text']],
  ])('%s / %s', (text, q, parts) => {
    expect(highlightParts(text, q).map((p) => p.text)).toEqual(parts);
    expect(highlightParts(text, q).filter((p) => p.match).every((p) => p.text.toLowerCase() === q.trim().toLowerCase())).toBe(true);
  });
});
