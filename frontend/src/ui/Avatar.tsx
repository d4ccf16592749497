// Avatars with an optional presence mark, and display names.
import { useEffect, useState } from 'react';
import type { Presence as StorePresence } from '../lib/stores/types';

export type AvatarSize = 'xs' | 'sm' | 'md' | 'lg' | 'xl';
export type Presence = 'online' | 'idle' | 'dnd' | 'offline' | 'mobile';

/** The dot a person's stored presence shows on their avatar. */
export const avatarPresence = (p: StorePresence | undefined): Presence =>
  p === 'away' ? 'idle' : p === 'invisible' || p === undefined ? 'offline' : p;

const PX: Record<AvatarSize, number> = { xs: 22, sm: 32, md: 40, lg: 52, xl: 72 };
const DOT: Record<AvatarSize, number> = { xs: 7, sm: 9, md: 11, lg: 13, xl: 16 };
const PRESENCE_COLOUR: Record<Presence, string> = {
  online: 'var(--tolva-online)',
  mobile: 'var(--tolva-online)',
  idle: 'var(--tolva-idle)',
  dnd: 'var(--tolva-dnd)',
  offline: 'var(--tolva-offline)',
};

/** The letter shown without an image: the trimmed name's first, in upper case. */
export function avatarLetter(name: string | null | undefined): string {
  const first = [...(name ?? '').trim()][0];
  return first ? first.toUpperCase() : '?';
}

export interface AvatarProps {
  name: string | null | undefined;
  src?: string | null;
  size?: AvatarSize;
  presence?: Presence | null;
  /** Fallback background behind the letter. */
  colour?: string;
  className?: string;
}

export function Avatar({ name, src, size = 'sm', presence = null, colour, className }: AvatarProps) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  const px = PX[size];
  const dot = DOT[size];
  const gap = Math.max(2, Math.round(dot / 4));
  const mobile = presence === 'mobile';
  const markW = mobile ? Math.round(dot * 0.75) : dot;
  const markH = mobile ? Math.round(dot * 1.2) : dot;
  // The mark is cut out of the bottom-right corner with a gap ring around it.
  const r = Math.max(markW, markH) / 2;
  const cx0 = px - markW / 2;
  const cy0 = px - markH / 2;
  const cut = presence ? `radial-gradient(circle at ${cx0}px ${cy0}px, transparent ${r + gap}px, #000 ${r + gap + 0.5}px)` : undefined;
  return (
    <span className={`relative inline-block shrink-0 ${className ?? ''}`} style={{ width: px, height: px }} data-avatar={name ?? ''}>
      <span
        className="flex h-full w-full items-center justify-center overflow-hidden rounded-full font-semibold text-white select-none"
        style={{
          background: colour ?? 'var(--tolva-primary-strong)',
          fontSize: Math.round(px * 0.42),
          maskImage: cut,
          WebkitMaskImage: cut,
        }}
      >
        {src && !failed ? (
          <img src={src} alt="" className="h-full w-full object-cover" draggable={false} onError={() => setFailed(true)} />
        ) : (
          avatarLetter(name)
        )}
      </span>
      {presence && (
        <span
          data-presence={presence}
          className="absolute"
          style={{
            right: 0,
            bottom: 0,
            width: markW,
            height: markH,
            borderRadius: mobile ? Math.max(1, markW / 4) : '50%',
            background: PRESENCE_COLOUR[presence],
          }}
        />
      )}
    </span>
  );
}

const TAG = /^(.*)#(\d{4})$/su;

/** A name: a trailing "#" and four digits shows the digits dimmed after a small gap. */
export function DisplayName({ name, className }: { name: string; className?: string }) {
  const m = TAG.exec(name);
  if (!m) return <span className={className}>{name}</span>;
  return (
    <span className={className}>
      {m[1]}
      <span className="ml-0.5 text-hint" data-tag>
        #{m[2]}
      </span>
    </span>
  );
}
