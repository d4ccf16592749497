// Browser storage for the stores: every read and write is guarded, so missing
// or refused storage and unreadable values never break a store.

function area(kind: 'local' | 'session'): Storage | null {
  try {
    return kind === 'local' ? globalThis.localStorage ?? null : globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

export function readKey(key: string, kind: 'local' | 'session' = 'local'): string | null {
  try {
    return area(kind)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes a value; null removes the key. */
export function writeKey(key: string, value: string | null, kind: 'local' | 'session' = 'local'): void {
  try {
    const s = area(kind);
    if (!s) return;
    if (value === null) s.removeItem(key);
    else s.setItem(key, value);
  } catch {
    // full or refused storage: the value lives in memory for this page
  }
}

export function removeKeys(keys: readonly string[]): void {
  for (const k of keys) writeKey(k, null);
}

/** A stored JSON value through its sanitiser; the default on anything unexpected. */
export function readJson<T>(key: string, sanitize: (v: unknown) => T, fallback: T): T {
  const text = readKey(key);
  if (text === null) return fallback;
  try {
    return sanitize(JSON.parse(text));
  } catch {
    return fallback;
  }
}

export function writeJson(key: string, value: unknown): void {
  writeKey(key, JSON.stringify(value));
}

/** "true" is true; anything else is false. */
export const readTrue = (key: string): boolean => readKey(key) === 'true';
/** Anything but "false" is true. */
export const readNotFalse = (key: string): boolean => readKey(key) !== 'false';

/** A finite decimal number, else the default. */
export function readNumber(key: string, fallback: number): number {
  const text = readKey(key);
  if (text === null || text.trim() === '') return fallback;
  const n = Number(text);
  return Number.isFinite(n) ? n : fallback;
}

export const writeBool = (key: string, v: boolean): void => writeKey(key, v ? 'true' : 'false');

export const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

/** Maps keyed by id: a new object with one key replaced (or removed with undefined). */
export function withKey<V>(map: Record<string, V>, key: string, value: V | undefined): Record<string, V> {
  const next = { ...map };
  if (value === undefined) delete next[key];
  else next[key] = value;
  return next;
}
