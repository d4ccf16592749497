// GIF search (the outside GIF service) and the user's favourite GIFs, kept in
// browser storage and roamed with the client configuration.
import { create } from 'zustand';
import { GIF_API_KEY, GIF_API_URL, GIF_MEDIA_HOST } from '../config/settings';
import { seg } from '../api/endpoints';
import { createLogger } from '../log/logger';
import { readKey, writeKey } from '../stores/storage';
import { GIF_FAVOURITES_KEY } from '../stores/signOut';

const log = createLogger('Gifs');

export const FAVOURITES_MAX = 150;
export const PER_PAGE = 24;
export const DEFAULT_GIF_TITLE = 'Klipy GIF';

export interface GifRendition {
  url: string;
  width: number;
  height: number;
  size: number;
}
export type GifFormats = Partial<Record<'webp' | 'gif', GifRendition>>;
export interface GifItem {
  slug: string;
  title: string;
  blur_preview?: string;
  file: Partial<Record<'hd' | 'sd', GifFormats>>;
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function rendition(v: unknown): GifRendition | undefined {
  if (!isObj(v) || typeof v.url !== 'string') return undefined;
  return { url: v.url, width: num(v.width), height: num(v.height), size: 0 };
}
const formatOf = (item: GifItem, r: 'hd' | 'sd', f: 'webp' | 'gif'): GifRendition | undefined => rendition((item.file as Record<string, unknown>)[r] && (item.file[r] as Record<string, unknown>)[f]);

/** The small picture of a tile: sd.webp, hd.webp, sd.gif, hd.gif. */
export const tileUrl = (item: GifItem): string | null =>
  (formatOf(item, 'sd', 'webp') ?? formatOf(item, 'hd', 'webp') ?? formatOf(item, 'sd', 'gif') ?? formatOf(item, 'hd', 'gif'))?.url ?? null;

/** The rendition that is sent: hd.webp, hd.gif, sd.gif. */
export function mainRendition(item: GifItem): GifRendition | null {
  return formatOf(item, 'hd', 'webp') ?? formatOf(item, 'hd', 'gif') ?? formatOf(item, 'sd', 'gif') ?? null;
}
export const mainUrl = (item: GifItem): string | null => mainRendition(item)?.url ?? null;

/** The message text of a GIF: its main URL with "#w=…&h=…" when the size is known. */
export function gifMessage(item: GifItem): string | null {
  const r = mainRendition(item);
  if (!r) return null;
  return r.width > 0 && r.height > 0 ? `${r.url}#w=${r.width}&h=${r.height}` : r.url;
}

export function sameGif(a: GifItem, b: GifItem): boolean {
  if (a.slug === b.slug) return true;
  const ua = mainUrl(a);
  return ua !== null && ua === mainUrl(b);
}

/** What a favourite keeps: hd.webp, hd.gif (else sd.gif), sd.webp (else hd.webp). */
export function normalise(item: GifItem): GifItem {
  const hdWebp = formatOf(item, 'hd', 'webp');
  const hdGif = formatOf(item, 'hd', 'gif') ?? formatOf(item, 'sd', 'gif');
  const sdWebp = formatOf(item, 'sd', 'webp') ?? hdWebp;
  const file: GifItem['file'] = {};
  if (hdWebp || hdGif) file.hd = { ...(hdWebp ? { webp: hdWebp } : {}), ...(hdGif ? { gif: hdGif } : {}) };
  if (sdWebp) file.sd = { webp: sdWebp };
  return { slug: item.slug, title: typeof item.title === 'string' ? item.title : '', file };
}

export function sanitiseFavourites(v: unknown): GifItem[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((x): x is GifItem => isObj(x) && typeof x.slug === 'string' && isObj(x.file))
    .slice(0, FAVOURITES_MAX)
    .map(normalise);
}

function readStored(): GifItem[] {
  const raw = readKey(GIF_FAVOURITES_KEY);
  if (raw === null) return [];
  try {
    return sanitiseFavourites(JSON.parse(raw));
  } catch (err) {
    log.warn('favourites unreadable — showing none:', err);
    return [];
  }
}

export interface GifFavouritesState {
  favourites: GifItem[];
  toggleGif: (item: GifItem) => void;
  toggleUrl: (url: string, title?: string) => void;
  /** Replaces the list with the roamed one (no merging). */
  hydrate: (list: unknown) => void;
}

function store(list: GifItem[]): boolean {
  try {
    globalThis.localStorage?.setItem(GIF_FAVOURITES_KEY, JSON.stringify(list));
    return true;
  } catch (err) {
    log.warn('favourites not saved:', err);
    return false;
  }
}

export const useGifFavouritesStore = create<GifFavouritesState>()((set, get) => ({
  favourites: readStored(),
  toggleGif: (item) => {
    const list = get().favourites;
    const next = list.some((f) => sameGif(f, item)) ? list.filter((f) => !sameGif(f, item)) : [normalise(item), ...list].slice(0, FAVOURITES_MAX);
    if (store(next)) set({ favourites: next });
  },
  toggleUrl: (url, title = DEFAULT_GIF_TITLE) => get().toggleGif({ slug: url, title, file: { hd: { gif: { url, width: 0, height: 0, size: 0 } } } }),
  hydrate: (v) => {
    const list = sanitiseFavourites(v);
    writeKey(GIF_FAVOURITES_KEY, JSON.stringify(list));
    set({ favourites: list });
  },
}));

/** A favourite whose slug or main URL is this URL. */
export const isFavouriteUrl = (list: GifItem[], url: string): boolean => list.some((f) => f.slug === url || mainUrl(f) === url);

/** A URL on the GIF service's media host (messages show a favourite button there). */
export function isGifServiceUrl(url: string): boolean {
  try {
    return new URL(url).hostname.toLowerCase() === GIF_MEDIA_HOST.toLowerCase();
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Service

const base = () => `${GIF_API_URL}/api/v1/${encodeURIComponent(GIF_API_KEY)}`;

/** The list of a trending or search answer: `data`, `data.data` or `items`. */
export function resultsOf(body: unknown): GifItem[] {
  const r = isObj(body) ? body : {};
  const list = Array.isArray(r.data) ? r.data : isObj(r.data) && Array.isArray(r.data.data) ? r.data.data : Array.isArray(r.items) ? r.items : [];
  return list.filter((x): x is GifItem => isObj(x) && typeof x.slug === 'string' && isObj(x.file));
}

async function fetchList(path: string, params: Record<string, string>, what: string, page: number): Promise<GifItem[]> {
  const q = new URLSearchParams({ ...params, page: String(page), per_page: String(PER_PAGE), type_filter: 'gif' });
  const res = await fetch(`${base()}${path}?${q.toString()}`);
  if (!res.ok) log.warn(`${what} fetch failed:`, res.status, page);
  return resultsOf(await res.json());
}

export const trendingGifs = (page: number) => fetchList('/gifs/trending', {}, 'trending', page);
export const searchGifs = (q: string, page: number) => fetchList('/gifs/search', { q }, 'search', page);

/** Tells the service a GIF was shared; the slug is one encoded path segment. */
export function reportShare(slug: string): void {
  let path: string;
  try {
    path = `/gifs/share/${seg(slug)}`;
  } catch (err) {
    log.warn('share tracking failed:', err);
    return;
  }
  void fetch(`${base()}${path}`, { method: 'POST' }).then(
    (r) => (r.ok ? undefined : log.warn('share tracking failed:', r.status)),
    (err) => log.warn('share tracking failed:', err),
  );
}
