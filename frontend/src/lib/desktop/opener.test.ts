import { afterEach, describe, expect, it, vi } from 'vitest';
import { openLink } from './opener';

describe('openLink', () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['https://example.com/a?b=1', {}, 'https://example.com/a?b=1'],
    ['http://example.com', {}, 'http://example.com/'],
    ['mailto:help@example.com', {}, null],
    ['mailto:help@example.com', { mail: true }, 'mailto:help@example.com'],
    ['tel:+4712345678', { mail: true }, 'tel:+4712345678'],
    ['javascript:alert(1)', { mail: true }, null],
    ['data:text/html,<script>alert(1)</script>', { mail: true }, null],
    ['file:///etc/passwd', {}, null],
    ['blob:https://example.com/1', {}, null],
    ['/relative', {}, null],
    ['not a url', {}, null],
  ])('%s (%o) opens %s', async (url, opts, opened) => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    expect(await openLink(url, opts)).toBe(opened !== null);
    expect(open.mock.calls.map((c) => c[0])).toEqual(opened === null ? [] : [opened]);
  });
});
