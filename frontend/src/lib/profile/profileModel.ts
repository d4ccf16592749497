// Rules of the profile screens that do not touch the service: the name
// without its four-digit ending, the custom status's normal form and length,
// colour texts and the banner colour taken from an avatar picture.
import { emojiByName } from '../markup/emoji';

export const STATUS_MAX = 256;
export const STATUS_COUNTER_FROM = STATUS_MAX - 40;
export const DEFAULT_PICKER_COLOUR = '#be185d';
export const FALLBACK_BANNER_COLOUR = '#ef476f';
export const NICKNAME_MAX = 32;

/** The nickname without a trailing "#" and exactly four digits. */
export const nameWithoutTag = (nickname: string | null | undefined): string => {
  const n = nickname ?? '';
  const m = /^(.*)#\d{4}$/.exec(n);
  return m ? m[1]! : n;
};

// U+202A to U+202E, U+2066 to U+2069 and the control characters
// eslint-disable-next-line no-control-regex -- control characters are what this strips
const STRIPPED = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F\u202A-\u202E\u2066-\u2069]/g;

/** One line: runs of white space become one blank, control and direction characters go, trimmed. */
export function normaliseStatus(text: string): string {
  return text.replace(/\s+/g, ' ').replace(STRIPPED, '').trim();
}

/** Length as the limit counts it: a custom emoji form or a built-in ":name:" is one character. */
export function statusLength(normalised: string): number {
  let n = 0;
  const re = /<a?:[A-Za-z0-9_]+:[^>\s]+>|:([A-Za-z0-9_+-]+):/g;
  let last = 0;
  for (let m = re.exec(normalised); m; m = re.exec(normalised)) {
    if (m[1] !== undefined && !emojiByName(m[1])) {
      // not an emoji: count its text, but let the closing colon start the next match
      re.lastIndex = m.index + 1;
      continue;
    }
    n += [...normalised.slice(last, m.index)].length + 1;
    last = m.index + m[0].length;
  }
  return n + [...normalised.slice(last)].length;
}

/** "#" and six hexadecimal digits (a "#" is put in front when missing), or null. */
export function colourFromInput(raw: string): string | null {
  const v = raw.trim();
  const withHash = v.startsWith('#') ? v : `#${v}`;
  return /^#[0-9a-fA-F]{6}$/.test(withHash) ? withHash.toLowerCase() : null;
}

function hsl(r: number, g: number, b: number): { s: number; l: number } {
  const R = r / 255;
  const G = g / 255;
  const B = b / 255;
  const max = Math.max(R, G, B);
  const min = Math.min(R, G, B);
  const l = (max + min) / 2;
  if (max === min) return { s: 0, l };
  const d = max - min;
  return { s: l > 0.5 ? d / (2 - max - min) : d / (max + min), l };
}

/**
 * The banner colour a picture suggests, from its RGBA pixels (scaled to 64 × 64 by the caller):
 * opaque, coloured, mid-light pixels averaged by their saturation; else the fallback.
 */
export function bannerColourFromPixels(rgba: ArrayLike<number>): string {
  let r = 0;
  let g = 0;
  let b = 0;
  let weight = 0;
  for (let i = 0; i + 3 < rgba.length; i += 4) {
    if ((rgba[i + 3] ?? 0) < 128) continue;
    const R = rgba[i] ?? 0;
    const G = rgba[i + 1] ?? 0;
    const B = rgba[i + 2] ?? 0;
    const { s, l } = hsl(R, G, B);
    if (s < 0.25 || l < 0.12 || l > 0.88) continue;
    r += R * s;
    g += G * s;
    b += B * s;
    weight += s;
  }
  if (weight === 0) return FALLBACK_BANNER_COLOUR;
  const hex = (v: number) => Math.round(v / weight).toString(16).padStart(2, '0');
  return `#${hex(r)}${hex(g)}${hex(b)}`;
}

/** Reads a picture at 64 × 64 and answers its banner colour (the fallback when it cannot be read). */
export async function bannerColourOf(picture: Blob): Promise<string> {
  try {
    const url = URL.createObjectURL(picture);
    try {
      const img = await new Promise<HTMLImageElement>((resolve, reject) => {
        const i = new Image();
        i.onload = () => resolve(i);
        i.onerror = () => reject(new Error('unreadable'));
        i.src = url;
      });
      const canvas = document.createElement('canvas');
      canvas.width = 64;
      canvas.height = 64;
      const ctx = canvas.getContext('2d');
      if (!ctx) return FALLBACK_BANNER_COLOUR;
      ctx.drawImage(img, 0, 0, 64, 64);
      return bannerColourFromPixels(ctx.getImageData(0, 0, 64, 64).data);
    } finally {
      URL.revokeObjectURL(url);
    }
  } catch {
    return FALLBACK_BANNER_COLOUR;
  }
}
