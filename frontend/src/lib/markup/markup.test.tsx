import { describe, expect, it, vi } from 'vitest';
import { render } from '@testing-library/react';
import { isOnlyEmoji, tokenize, trimLink } from './parse';
import { embedSrc, gifSize, previewOf, startSeconds } from './links';
import { MessageText } from './MessageText';
import { emojiCharsToNames, normaliseEmoji } from './emoji';

const UUID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const who = (name: string) => (name.toLowerCase() === 'bob' ? { userId: 'u-bob', nickname: 'Bob' } : null);

function shown(text: string) {
  const { container, unmount } = render(<MessageText text={text} ctx={{ resolveMention: who, customEmojiUrl: (id) => `https://cdn.test/e/${id}.png` }} />);
  const out = {
    text: container.textContent,
    html: container.innerHTML,
    links: [...container.querySelectorAll('a')].map((a) => a.getAttribute('href')),
    frames: [...container.querySelectorAll('iframe')].map((f) => ({ src: f.getAttribute('src'), sandbox: f.getAttribute('sandbox') })),
    imgs: [...container.querySelectorAll('img')].map((i) => i.getAttribute('src')),
    mentions: [...container.querySelectorAll('[data-mention]')].map((m) => m.getAttribute('data-mention')),
    scripts: container.querySelectorAll('script, style, [onerror], [onclick], [onload]').length,
    large: container.querySelector('[data-large-emoji]') !== null,
  };
  unmount();
  return out;
}

describe('rendered message text', () => {
  it.each([
    // [input, shown text, link hrefs]
    ['plain words', 'plain words', []],
    ['see https://example.com/a.', 'see https://example.com/a.', ['https://example.com/a']],
    ['(https://en.example.org/wiki/Foo_(bar))', '(https://en.example.org/wiki/Foo_(bar))', ['https://en.example.org/wiki/Foo_(bar)']],
    ['"https://x.test/q?a=1&b=2", ok', '"https://x.test/q?a=1&b=2", ok', ['https://x.test/q?a=1&b=2']],
    ['«https://x.test/»', '«https://x.test/»', ['https://x.test/']],
    ['javascript:alert(1)', 'javascript:alert(1)', []],
    ['[x](javascript:alert(1))', '[x](javascript:alert(1))', []],
    ['data:text/html,<script>alert(1)</script>', 'data:text/html,<script>alert(1)</script>', []],
    ['ftp://files.test/a', 'ftp://files.test/a', []],
    ['<script>alert(1)</script>', '<script>alert(1)</script>', []],
    ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>', []],
    ['https://x.test/"><script>alert(1)</script>', 'https://x.test/"><script>alert(1)</script>', ['https://x.test/']],
    ['<a href="https://evil.test">hi</a>', '<a href="https://evil.test">hi</a>', ['https://evil.test']],
    ['&lt;b&gt; &amp;', '&lt;b&gt; &amp;', []],
  ])('%j', (input, text, links) => {
    const r = shown(input);
    expect(r.text).toBe(text);
    expect(r.links).toEqual(links);
    expect(r.scripts).toBe(0);
  });

  it('mentions become chips only for known people', () => {
    const r = shown('hi @bob and @carol, mail a@bob.test');
    expect(r.mentions).toEqual(['u-bob']);
    expect(r.text).toBe('hi @Bob and @carol, mail a@bob.test');
  });

  it('emoji: names become characters, unknown names stay text, custom emoji become images', () => {
    const r = shown(`:joy: :nope: :fire::fire: <:party:${UUID}> <:bad:123>`);
    expect(r.text).toBe(`😂 :nope: 🔥🔥  <:bad:123>`);
    expect(r.imgs).toEqual([`https://cdn.test/e/${UUID}.png`]);
  });

  it('a message of only 1 to 27 emoji shows them large; 28 do not', () => {
    expect(shown(':joy: 🔥 😀').large).toBe(true);
    expect(isOnlyEmoji(tokenize(Array(27).fill(':fire:').join(' ')))).toBe(true);
    expect(isOnlyEmoji(tokenize(Array(28).fill(':fire:').join(' ')))).toBe(false);
    expect(isOnlyEmoji(tokenize(':joy: ha'))).toBe(false);
    expect(isOnlyEmoji(tokenize('   '))).toBe(false);
  });

  it('huge and pathological inputs render as text in linear time', () => {
    const huge = '<script>'.repeat(50_000) + 'https://'.repeat(20_000) + ':'.repeat(100_000) + '@'.repeat(50_000);
    const t0 = performance.now();
    const tokens = tokenize(huge);
    expect(performance.now() - t0).toBeLessThan(2_000);
    expect(tokens.map((t) => t.text).join('')).toBe(huge);
    expect(tokens.every((t) => t.kind === 'text' || t.kind === 'link')).toBe(true);
    const r = shown(huge.slice(0, 200_000));
    expect(r.scripts).toBe(0);
    expect(r.text).toBe(huge.slice(0, 200_000));
  });

  it('tokens always give back the text they came from', () => {
    const alphabet = ['h', 't', 'p', 's', ':', '/', '.', '@', '#', '1', '(', ')', '<', '>', 'a', ' ', '\n', 'j', 'o', 'y', '"', '»', '🔥', '-'];
    let seed = 7;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    for (let i = 0; i < 2_000; i++) {
      let s = '';
      const n = Math.floor(rnd() * 40);
      for (let k = 0; k < n; k++) s += rnd() < 0.1 ? 'https://x.test/' : alphabet[Math.floor(rnd() * alphabet.length)];
      const tokens = tokenize(s);
      expect(tokens.map((t) => t.text).join('')).toBe(s);
      for (const t of tokens) if (t.kind === 'link') expect(t.url).toMatch(/^https?:\/\//);
    }
  });

  it('links open outside the page once, also when the shell\'s link script took the click first', () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    const { container } = render(<MessageText text="go https://example.com/x" />);
    const a = container.querySelector('a')!;
    expect(a.getAttribute('rel')).toContain('noopener');
    a.click();
    expect(open).toHaveBeenCalledTimes(1);
    expect(open.mock.calls[0]![0]).toBe('https://example.com/x');
    // the desktop shell's capture listener opened it and prevented the default
    const shell = (e: Event) => e.preventDefault();
    document.addEventListener('click', shell, true);
    a.click();
    document.removeEventListener('click', shell, true);
    expect(open).toHaveBeenCalledTimes(1);
    open.mockRestore();
  });
});

describe('link previews', () => {
  it.each([
    ['https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=1h2m3s', { kind: 'youtube', id: 'dQw4w9WgXcQ', start: 3723 }],
    ['https://youtu.be/dQw4w9WgXcQ?t=42', { kind: 'youtube', id: 'dQw4w9WgXcQ', start: 42 }],
    ['https://youtube.com/shorts/dQw4w9WgXcQ', { kind: 'youtube', id: 'dQw4w9WgXcQ', start: null }],
    ['https://www.youtube.com/watch?v=bad"><x', null],
    ['https://open.spotify.com/intl-de/track/4uLU6hMCjMI75M1A2tKUQC', { kind: 'spotify', type: 'track', id: '4uLU6hMCjMI75M1A2tKUQC' }],
    ['https://open.spotify.com/user/abc', null],
    ['https://streamable.com/e/abc123', { kind: 'streamable', id: 'abc123' }],
    ['https://medal.tv/games/x/clips/abc/tok1', { kind: 'medal', id: 'abc', token: 'tok1' }],
    ['https://soundcloud.com/artist/track', { kind: 'soundcloud', path: '/artist/track' }],
    ['https://gyazo.com/0123456789abcdef0123456789abcdef', { kind: 'gyazo', id: '0123456789abcdef0123456789abcdef' }],
    ['https://cdn.test/a/cat.PNG', { kind: 'image', url: 'https://cdn.test/a/cat.PNG', width: null, height: null }],
    ['https://media.gif.test/x.gif#w=320&h=240', { kind: 'image', url: 'https://media.gif.test/x.gif', width: 320, height: 240 }],
    ['https://cdn.test/v.webm', { kind: 'video', url: 'https://cdn.test/v.webm', width: null, height: null }],
    ['https://cdn.test/a.flac', { kind: 'audio', url: 'https://cdn.test/a.flac', width: null, height: null }],
    ['https://example.com/page', null],
    ['javascript:alert(1)//x.png', null],
  ])('%s', (url, want) => expect(previewOf(url)).toEqual(want));

  it('frames are sandboxed and addressed from the parsed id only', () => {
    const r = shown('look https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=5 and https://open.spotify.com/album/abc123');
    expect(r.frames).toEqual([
      { src: 'https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?start=5', sandbox: 'allow-scripts allow-same-origin allow-presentation allow-popups' },
      { src: 'https://open.spotify.com/embed/album/abc123', sandbox: 'allow-scripts allow-same-origin allow-presentation allow-popups' },
    ]);
    expect(r.text).toBe('look  and ');
    expect(embedSrc({ kind: 'soundcloud', path: '/a/b' })).toBe('https://w.soundcloud.com/player/?url=https%3A%2F%2Fsoundcloud.com%2Fa%2Fb');
  });

  it('helpers', () => {
    expect([startSeconds('90'), startSeconds('2m'), startSeconds('1h'), startSeconds('x'), startSeconds('')]).toEqual([90, 120, 3600, null, null]);
    expect(gifSize('https://g.test/a.gif#w=1&h=2')).toEqual({ url: 'https://g.test/a.gif', width: 1, height: 2 });
    expect(trimLink('https://x.test/a)]}.,!?;:\'"')).toBe('https://x.test/a');
    expect(normaliseEmoji('😂')).toBe(':joy:');
    expect(normaliseEmoji('❤')).toBe(':heart:');
    expect(normaliseEmoji(':JOY:')).toBe(':joy:');
    expect(normaliseEmoji(`<:party:${UUID}>`)).toBe(`<:party:${UUID}>`);
    expect(emojiCharsToNames('so 😂 much ❤️ :FIRE: :Nope:')).toBe('so :joy: much :heart: :fire: :Nope:');
  });
});
