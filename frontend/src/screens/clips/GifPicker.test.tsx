import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/react';

// Each GIF request waits until the test answers it.
const calls = vi.hoisted(() => [] as { q: string; page: number; answer: (items: unknown[]) => void }[]);
vi.mock('../../lib/clips/gifs', async (orig) => {
  const ask = (q: string, page: number) => new Promise<unknown[]>((answer) => calls.push({ q, page, answer }));
  return { ...(await orig<typeof import('../../lib/clips/gifs')>()), trendingGifs: (page: number) => ask('', page), searchGifs: ask };
});
import { GifPicker } from './GifPicker';

const gif = (slug: string) => ({ slug, title: slug, file: { sd: { gif: { url: `https://g.test/${slug}.gif`, width: 10, height: 10 } } } });
const tiles = (root: HTMLElement) => [...root.querySelectorAll('[data-gif-tile]')].map((el) => el.getAttribute('data-gif-tile'));

afterEach(() => {
  cleanup();
  calls.length = 0;
});

describe('GIF picker', () => {
  it('a search typed while another load runs is loaded, and only the newest answer shows', async () => {
    const { container } = render(<GifPicker onSelect={() => undefined} />);
    await waitFor(() => expect(calls.map((c) => c.q)).toEqual(['']));
    const field = container.querySelector('[data-gif-search]')!;
    fireEvent.change(field, { target: { value: 'cat' } });
    await waitFor(() => expect(calls.map((c) => c.q)).toEqual(['', 'cat']));
    // "dog" while the "cat" search (and trending) still run
    fireEvent.change(field, { target: { value: 'dog' } });
    await waitFor(() => expect(calls.map((c) => c.q)).toEqual(['', 'cat', 'dog']));
    await act(async () => calls[2]!.answer([gif('dog1')]));
    await act(async () => calls[1]!.answer([gif('cat1')]));
    await act(async () => calls[0]!.answer([gif('trend1')]));
    expect(tiles(container)).toEqual(['dog1']);
    expect(container.querySelector('.animate-spin')).toBeNull();
  });
});
