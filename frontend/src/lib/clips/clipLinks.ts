// Clip share links: one path segment on the clip page host, a 14-character id
// optionally followed by "-" and a slug. Every address derived from a link is
// rebuilt from its origin and that checked segment.
import { CLIP_PAGE_URL } from '../config/settings';
import { readKey, writeKey } from '../stores/storage';

const SEGMENT = /^([A-Za-z0-9]{14})(?:-([A-Za-z0-9._-]*))?$/;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export interface ClipLink {
  origin: string;
  segment: string;
  id: string;
  slug: string | null;
  title: string | null;
  file: string;
  poster: string;
  stats: string;
  view: string;
  like: string;
  downloadName: string;
}

function clipHost(): string | null {
  try {
    return new URL(CLIP_PAGE_URL).host.toLowerCase();
  } catch {
    return null;
  }
}

/** The parts of a clip share link, or null when it is none. */
export function parseClipLink(href: string | URL, host: string | null = clipHost()): ClipLink | null {
  let u: URL;
  try {
    u = typeof href === 'string' ? new URL(href) : href;
  } catch {
    return null;
  }
  if (!host || (u.protocol !== 'https:' && u.protocol !== 'http:') || u.host.toLowerCase() !== host) return null;
  const parts = u.pathname.split('/').filter(Boolean);
  if (parts.length !== 1) return null;
  const m = SEGMENT.exec(parts[0]!);
  if (!m) return null;
  const segment = parts[0]!;
  const id = m[1]!;
  const slug = m[2] ?? null;
  const spaced = slug ? slug.replace(/-/g, ' ').trim() : '';
  const title = slug && spaced !== '' && !UUID.test(slug) ? spaced : null;
  const base = `${u.origin}/${segment}`;
  return {
    origin: u.origin,
    segment,
    id,
    slug,
    title,
    file: `${base}/v.mp4?app=1`,
    poster: `${base}/t.jpg`,
    stats: `${base}/stats.json`,
    view: `${base}/view`,
    like: `${base}/like`,
    downloadName: title ? `${slug}.mp4` : `tolva-clip-${(slug || id).slice(0, 8)}.mp4`,
  };
}

// ---------------------------------------------------------------------------
// Statistics (one request per clip per page lifetime) and the local like flag

export interface ClipStats {
  views: number;
  likes: number;
}

export function statsOf(v: unknown): ClipStats | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) && x > 0 ? Math.floor(x) : 0);
  return { views: n(r.views), likes: n(r.likes) };
}

const statsCache = new Map<string, Promise<ClipStats | null>>();

export function clipStats(link: ClipLink): Promise<ClipStats | null> {
  let p = statsCache.get(link.id);
  if (!p) {
    p = fetch(link.stats)
      .then((r) => (r.ok ? r.json() : null))
      .then(statsOf, () => null);
    statsCache.set(link.id, p);
  }
  return p;
}

export function rememberStats(link: ClipLink, stats: ClipStats): void {
  statsCache.set(link.id, Promise.resolve(stats));
}

const likeKey = (id: string) => `tolva-clip-liked:${id}`;
export const readLiked = (id: string): boolean => readKey(likeKey(id)) === '1';
export const writeLiked = (id: string, on: boolean): void => writeKey(likeKey(id), on ? '1' : null);
