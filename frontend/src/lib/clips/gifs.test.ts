// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage, startServer, type TestServer } from '../../test/httpServer';

type Gifs = typeof import('./gifs');
let g: Gifs;
let server: TestServer;
const storage = memoryStorage();

const item = (slug: string, file: Record<string, unknown> = { hd: { gif: { url: `https://m/${slug}.gif`, width: 480, height: 270 } } }) => ({ slug, title: slug, file });

beforeAll(async () => {
  server = await startServer(() => ({ status: 200, body: { data: { data: [item('x')] } } }));
  vi.stubGlobal('localStorage', storage);
  vi.stubEnv('VITE_GIF_API_URL', server.url);
  vi.stubEnv('VITE_GIF_API_KEY', 'k'.repeat(64));
  vi.resetModules();
  g = await import('./gifs');
}, 30_000);
afterAll(() => server.close());
beforeEach(() => {
  vi.stubGlobal('localStorage', storage);
  storage.clear();
  server.requests.length = 0;
  g.useGifFavouritesStore.setState({ favourites: [] });
  for (const m of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

describe('GIF items', () => {
  it('an item with only sd.gif is kept as hd.gif and sent without a size', () => {
    const only = item('a', { sd: { gif: { url: 'https://m/a.gif' } } });
    expect(g.normalise(only)).toEqual({ slug: 'a', title: 'a', file: { hd: { gif: { url: 'https://m/a.gif', width: 0, height: 0, size: 0 } } } });
    expect(g.gifMessage(only)).toBe('https://m/a.gif');
    expect(g.gifMessage(item('b'))).toBe('https://m/b.gif#w=480&h=270');
  });

  it('prefers webp for tiles and for sending', () => {
    const both = item('c', { hd: { webp: { url: 'https://m/hd.webp' }, gif: { url: 'https://m/hd.gif' } }, sd: { gif: { url: 'https://m/sd.gif' } } });
    expect(g.tileUrl(both)).toBe('https://m/hd.webp');
    expect(g.mainUrl(both)).toBe('https://m/hd.webp');
  });

  it.each([
    [{ data: [item('a')] }, ['a']],
    [{ data: { data: [item('b')] } }, ['b']],
    [{ items: [item('c')] }, ['c']],
    [{ data: {} }, []],
    [null, []],
  ])('reads the results of %j', (body, slugs) => expect(g.resultsOf(body).map((x) => x.slug)).toEqual(slugs));
});

describe('favourites', () => {
  it('toggles, keeps 150 newest first, and treats the same main URL as the same GIF', () => {
    const s = g.useGifFavouritesStore.getState();
    for (let i = 0; i < 151; i++) s.toggleGif(item(`g${i}`));
    const list = g.useGifFavouritesStore.getState().favourites;
    expect(list.length).toBe(150);
    expect([list[0]!.slug, list.at(-1)!.slug]).toEqual(['g150', 'g1']);
    g.useGifFavouritesStore.getState().toggleGif({ ...item('other-slug'), file: { hd: { gif: { url: 'https://m/g150.gif', width: 1, height: 1, size: 0 } } } });
    expect(g.useGifFavouritesStore.getState().favourites[0]!.slug).toBe('g149');
    expect(JSON.parse(storage.getItem('tolva_gif_favourites')!).length).toBe(149);
  });

  it('toggles a URL and hydrates without merging, dropping malformed entries', () => {
    const s = g.useGifFavouritesStore.getState();
    s.toggleUrl('https://m/u.gif');
    expect(g.isFavouriteUrl(g.useGifFavouritesStore.getState().favourites, 'https://m/u.gif')).toBe(true);
    expect(g.useGifFavouritesStore.getState().favourites[0]!.title).toBe('Klipy GIF');
    s.hydrate([item('r'), { slug: 1, file: {} }, { slug: 'nofile' }, 'x']);
    expect(g.useGifFavouritesStore.getState().favourites.map((f) => f.slug)).toEqual(['r']);
    s.hydrate({ not: 'a list' });
    expect(g.useGifFavouritesStore.getState().favourites).toEqual([]);
  });
});

describe('GIF service', () => {
  it('searches with the query, page and filter under the key', async () => {
    const list = await g.searchGifs('cats & dogs', 2);
    expect(list.map((x) => x.slug)).toEqual(['x']);
    const u = new URL(server.requests[0]!.url, 'http://x');
    expect(u.pathname).toBe(`/api/v1/${'k'.repeat(64)}/gifs/search`);
    expect(Object.fromEntries(u.searchParams)).toEqual({ q: 'cats & dogs', page: '2', per_page: '24', type_filter: 'gif' });
  });

  it('puts a slug into the share path as one encoded segment', async () => {
    for (const slug of ['a/b', '../../admin', '?x=1#y']) g.reportShare(slug);
    await vi.waitFor(() => expect(server.requests.length).toBe(3));
    expect(server.requests.map((r) => r.url.split('/gifs/share/')[1]).sort()).toEqual(['%3Fx%3D1%23y', '..%2F..%2Fadmin', 'a%2Fb'].sort());
    expect(server.requests.every((r) => r.method === 'POST' && r.url.startsWith(`/api/v1/${'k'.repeat(64)}/gifs/share/`))).toBe(true);
  });
});
