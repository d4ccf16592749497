// Message times and order. Service times carry microseconds ("…:05.123456Z"),
// which engines' Date parsers read differently (some refuse more than three
// fraction digits), so the text is read here field by field.

const TIMESTAMP = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?\s*(Z|[+-]\d{2}(?::?\d{2})?)?$/i;

/**
 * Microseconds since the epoch of an ISO-8601 time: milliseconds × 1,000 plus
 * the fourth to sixth fraction digits (missing digits read as 0). A time
 * without a zone is read as UTC. Null when the text is not a time.
 */
export function timestampMicros(text: string | null | undefined): number | null {
  if (typeof text !== 'string') return null;
  const fast = canonicalMicros(text);
  if (fast !== null) return fast;
  const m = TIMESTAMP.exec(text.trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s = '0', frac = '', zone = 'Z'] = m;
  const month = Number(mo);
  const day = Number(d);
  const hour = Number(h);
  const minute = Number(mi);
  const second = Number(s);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return null;
  const digits = (frac + '000000').slice(0, 6);
  const ms = Date.UTC(Number(y), month - 1, day, hour, minute, second, Number(digits.slice(0, 3)));
  if (Number.isNaN(ms)) return null;
  let offsetMin = 0;
  if (zone.toUpperCase() !== 'Z') {
    const sign = zone[0] === '-' ? -1 : 1;
    const body = zone.slice(1).replace(':', '');
    offsetMin = sign * (Number(body.slice(0, 2)) * 60 + Number(body.slice(2, 4) || '0'));
  }
  return (ms - offsetMin * 60_000) * 1000 + Number(digits.slice(3));
}

const digitsAt = (s: string, from: number, n: number): number => {
  let v = 0;
  for (let i = from; i < from + n; i++) {
    const c = s.charCodeAt(i) - 48;
    if (c < 0 || c > 9) return -1;
    v = v * 10 + c;
  }
  return v;
};

/** The date part of the last time read in the service's form, and its midnight (UTC). */
let lastDate = { text: '', ms: 0 };

/**
 * The service's own form "YYYY-MM-DDTHH:MM:SS.ffffffZ" without the general
 * pattern: lists read thousands of times, most of them on the date just read.
 */
function canonicalMicros(s: string): number | null {
  if (s.length !== 27 || s[4] !== '-' || s[7] !== '-' || s[10] !== 'T' || s[13] !== ':' || s[16] !== ':' || s[19] !== '.' || s[26] !== 'Z') return null;
  const date = s.slice(0, 10);
  if (date !== lastDate.text) {
    const y = digitsAt(s, 0, 4);
    const mo = digitsAt(s, 5, 2);
    const d = digitsAt(s, 8, 2);
    if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31) return null;
    lastDate = { text: date, ms: Date.UTC(y, mo - 1, d) };
  }
  const h = digitsAt(s, 11, 2);
  const mi = digitsAt(s, 14, 2);
  const sec = digitsAt(s, 17, 2);
  const ms = digitsAt(s, 20, 3);
  const us = digitsAt(s, 23, 3);
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 60 || ms < 0 || us < 0) return null;
  return (lastDate.ms + ((h * 60 + mi) * 60 + sec) * 1000 + ms) * 1000 + us;
}

/** Milliseconds since the epoch of a message time (0 when unreadable). */
export function timestampMs(text: string | null | undefined): number {
  const us = timestampMicros(text);
  return us === null ? 0 : Math.floor(us / 1000);
}

/** Now as ISO-8601 text with six fraction digits. */
export function nowIso(ms: number = Date.now()): string {
  return new Date(ms).toISOString().replace('Z', '000Z');
}

interface Ordered {
  id: string;
  createdAt: string;
}

const keyCache = new WeakMap<object, number>();

function orderKey(m: Ordered): number {
  let k = keyCache.get(m);
  if (k === undefined) {
    k = timestampMicros(m.createdAt) ?? 0;
    keyCache.set(m, k);
  }
  return k;
}

/** Older first; equal times by id as text. */
export function compareMessages(a: Ordered, b: Ordered): number {
  const d = orderKey(a) - orderKey(b);
  if (d !== 0) return d;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}
