// What an address of the signed-in page names.

export type Place =
  | { kind: 'serverClips'; serverId: string; category: string | null }
  | { kind: 'serverLurk'; serverId: string }
  | { kind: 'server'; serverId: string; channelId: string | null }
  | { kind: 'dmPending' }
  | { kind: 'dm'; channelId: string }
  | { kind: 'home' }
  | { kind: 'lurking' }
  | { kind: 'clips'; category: string | null }
  | { kind: 'quorl'; quorlId: string }
  | { kind: 'admin' }
  | { kind: 'other'; first: string };

/** A bot approval address: "/quorl/" and 1 to 64 letters, digits and "-". */
export const QUORL_PATH = /^\/quorl\/([A-Za-z0-9-]{1,64})\/?$/;

export function quorlIdOf(path: string): string | null {
  return QUORL_PATH.exec(path)?.[1] ?? null;
}

const decode = (s: string): string => {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
};

export function parsePath(path: string): Place {
  const quorl = quorlIdOf(path);
  if (quorl) return { kind: 'quorl', quorlId: quorl };
  const clean = path.split(/[?#]/, 1)[0] ?? '';
  const seg = clean.split('/').filter((s) => s !== '');
  const [a, b, c, d] = seg;
  if (a === undefined) return { kind: 'home' };
  if (a === 'servers' && b !== undefined) {
    const serverId = decode(b);
    if (c === 'clips' && seg.length <= 4) return { kind: 'serverClips', serverId, category: d === undefined ? null : decode(d) };
    if (c === 'lurking' && seg.length === 3) return { kind: 'serverLurk', serverId };
    if (seg.length <= 3) return { kind: 'server', serverId, channelId: c === undefined ? null : decode(c) };
  }
  if (a === 'dm' && b !== undefined && seg.length === 2) return b === 'pending' ? { kind: 'dmPending' } : { kind: 'dm', channelId: decode(b) };
  if (a === 'lurking' && seg.length === 1) return { kind: 'lurking' };
  if (a === 'clips' && seg.length <= 2) return { kind: 'clips', category: b === undefined ? null : decode(b) };
  if (a === 'admin' && seg.length === 1) return { kind: 'admin' };
  return { kind: 'other', first: a };
}

/** The place a log line names ("server s1 channel c2", "dm d1", "home"...). */
export function placeText(path: string): string {
  const p = parsePath(path);
  switch (p.kind) {
    case 'serverClips':
      return `server ${p.serverId} clips`;
    case 'serverLurk':
      return `server ${p.serverId} lurking`;
    case 'server':
      return p.channelId ? `server ${p.serverId} channel ${p.channelId}` : `server ${p.serverId}`;
    case 'dm':
      return `dm ${p.channelId}`;
    case 'home':
      return 'home';
    case 'dmPending':
      return 'dm';
    case 'lurking':
      return 'lurking';
    case 'clips':
      return 'clips';
    case 'quorl':
      return 'quorl';
    case 'admin':
      return 'admin';
    case 'other':
      return p.first;
  }
}
