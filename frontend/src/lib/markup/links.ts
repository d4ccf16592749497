// What a link in a message previews as. Every embed address is rebuilt from
// the ids read here (fixed host, checked id), never taken from the message.
import { parseInviteLink, SITE_URL } from '../invites/invites';
import { webUrl } from '../desktop/opener';

export type LinkPreview =
  | { kind: 'youtube'; id: string; start: number | null }
  | { kind: 'spotify'; type: string; id: string }
  | { kind: 'streamable'; id: string }
  | { kind: 'medal'; id: string; token: string }
  | { kind: 'soundcloud'; path: string }
  | { kind: 'gyazo'; id: string }
  | { kind: 'invite'; code: string }
  | { kind: 'clip'; url: string; id: string | null }
  | { kind: 'image' | 'video' | 'audio'; url: string; width: number | null; height: number | null };

const host = (u: URL) => u.hostname.toLowerCase().replace(/^(www|m)\./, '');

const YT_ID = /^[A-Za-z0-9_-]{11}$/;

/** "90", "1h2m3s", "2m", "45s" as seconds, or null. */
export function startSeconds(v: string | null): number | null {
  if (!v) return null;
  if (/^\d+$/.test(v)) return Number(v);
  const m = /^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?$/.exec(v);
  if (!m || (!m[1] && !m[2] && !m[3])) return null;
  return Number(m[1] ?? 0) * 3600 + Number(m[2] ?? 0) * 60 + Number(m[3] ?? 0);
}

function youtube(u: URL): LinkPreview | null {
  const h = host(u);
  const start = startSeconds(u.searchParams.get('t') ?? u.searchParams.get('start'));
  let id: string | null = null;
  if (h === 'youtu.be') id = u.pathname.split('/')[1] ?? null;
  else if (h === 'youtube.com' || h === 'music.youtube.com' || h === 'youtube-nocookie.com') {
    const seg = u.pathname.split('/').filter(Boolean);
    if (seg[0] === 'watch') id = u.searchParams.get('v');
    else if (seg[0] === 'shorts' || seg[0] === 'embed' || seg[0] === 'live') id = seg[1] ?? null;
  } else return null;
  return id && YT_ID.test(id) ? { kind: 'youtube', id, start } : null;
}

function spotify(u: URL): LinkPreview | null {
  if (u.hostname.toLowerCase() !== 'open.spotify.com') return null;
  const m = /^\/(?:intl-[a-z]{2}(?:-[a-z]{2})?\/)?(track|album|playlist|artist|episode|show)\/([A-Za-z0-9]+)\/?$/i.exec(u.pathname);
  return m ? { kind: 'spotify', type: m[1]!.toLowerCase(), id: m[2]! } : null;
}

function streamable(u: URL): LinkPreview | null {
  if (host(u) !== 'streamable.com') return null;
  const m = /^\/(?:[eos]\/)?([A-Za-z0-9]+)\/?$/.exec(u.pathname);
  return m ? { kind: 'streamable', id: m[1]! } : null;
}

function medal(u: URL): LinkPreview | null {
  if (host(u) !== 'medal.tv') return null;
  const seg = u.pathname.split('/').filter(Boolean);
  const at = seg.indexOf('clips');
  const id = seg[at + 1];
  const token = seg[at + 2];
  return at >= 0 && id && token && /^[A-Za-z0-9_-]+$/.test(id) && /^[A-Za-z0-9_-]+$/.test(token) ? { kind: 'medal', id, token } : null;
}

function soundcloud(u: URL): LinkPreview | null {
  if (host(u) !== 'soundcloud.com') return null;
  const path = u.pathname.replace(/\/+$/, '');
  return path.length > 1 && /^\/[A-Za-z0-9_\-/]+$/.test(path) ? { kind: 'soundcloud', path } : null;
}

function gyazo(u: URL): LinkPreview | null {
  if (host(u) !== 'gyazo.com') return null;
  const m = /^\/([0-9a-f]{16,64})\/?$/i.exec(u.pathname);
  return m ? { kind: 'gyazo', id: m[1]!.toLowerCase() } : null;
}

function invite(u: URL): LinkPreview | null {
  let site: string;
  try {
    site = new URL(SITE_URL).hostname.toLowerCase().replace(/^www\./, '');
  } catch {
    return null;
  }
  if (u.hostname.toLowerCase().replace(/^www\./, '') !== site) return null;
  const code = parseInviteLink(u.href);
  return code ? { kind: 'invite', code } : null;
}

/** GIF links carry their size as "#w=<width>&h=<height>". */
export function gifSize(url: string): { url: string; width: number | null; height: number | null } {
  const m = /#w=(\d{1,5})&h=(\d{1,5})$/.exec(url);
  if (!m) return { url, width: null, height: null };
  return { url: url.slice(0, m.index), width: Number(m[1]), height: Number(m[2]) };
}

const IMAGE = /\.(jpe?g|png|gif|webp|bmp|svg|avif)$/i;
const VIDEO = /\.(mp4|webm|mov|m4v|mkv|avi)$/i;
const AUDIO = /\.(mp3|wav|ogg|m4a|flac|aac|weba)$/i;

function media(u: URL, text: string): LinkPreview | null {
  const kind = IMAGE.test(u.pathname) ? 'image' : VIDEO.test(u.pathname) ? 'video' : AUDIO.test(u.pathname) ? 'audio' : null;
  if (!kind) return null;
  const sized = gifSize(text);
  return { kind, url: sized.url, width: sized.width, height: sized.height };
}

/** Clip links are recognised by the clip library, which plugs its matcher in here. */
let clipMatcher: (u: URL) => { id: string | null } | null = () => null;
export function setClipLinkMatcher(fn: (u: URL) => { id: string | null } | null): void {
  clipMatcher = fn;
}

function clip(u: URL): LinkPreview | null {
  const hit = clipMatcher(u);
  return hit ? { kind: 'clip', url: u.href, id: hit.id } : null;
}

const MATCHERS: ((u: URL, text: string) => LinkPreview | null)[] = [youtube, spotify, streamable, medal, soundcloud, gyazo, invite, clip, media];

/** The preview of a link, first match wins; null for a plain link. */
export function previewOf(text: string): LinkPreview | null {
  const u = webUrl(text);
  if (!u) return null;
  for (const match of MATCHERS) {
    const p = match(u, text);
    if (p) return p;
  }
  return null;
}

/** The sandboxed frame address of an embeddable preview (null: not a frame). */
export function embedSrc(p: LinkPreview): string | null {
  switch (p.kind) {
    case 'youtube':
      return `https://www.youtube-nocookie.com/embed/${encodeURIComponent(p.id)}${p.start ? `?start=${p.start}` : ''}`;
    case 'spotify':
      return `https://open.spotify.com/embed/${encodeURIComponent(p.type)}/${encodeURIComponent(p.id)}`;
    case 'streamable':
      return `https://streamable.com/e/${encodeURIComponent(p.id)}`;
    case 'medal':
      return `https://medal.tv/clips/${encodeURIComponent(p.id)}/${encodeURIComponent(p.token)}?autoplay=0`;
    case 'soundcloud':
      return `https://w.soundcloud.com/player/?url=${encodeURIComponent(`https://soundcloud.com${p.path}`)}`;
    default:
      return null;
  }
}
