// What's new: which release notes to show, and when the dialog opens by itself.
import { readKey, writeKey } from '../stores/storage';
import { ENGLISH_NOTES } from './notes';

export const SEEN_KEY = 'whatsNewSeenVersion';

/** Numeric major, minor and patch order; a missing part counts as 0. */
export function compareVersions(a: string, b: string): number {
  const pa = a.split('.');
  const pb = b.split('.');
  for (let i = 0; i < 3; i++) {
    const x = Number.parseInt(pa[i] ?? '0', 10) || 0;
    const y = Number.parseInt(pb[i] ?? '0', 10) || 0;
    if (x !== y) return x - y;
  }
  return 0;
}

/** Versions newest first. */
export const newestFirst = (versions: Iterable<string>): string[] => [...versions].sort((a, b) => compareVersions(b, a));

/** Notes to show: a pinned version's note (else the newest only); else those newer than the seen one; else all. */
export function notesToShow(versions: readonly string[], opts: { pinned?: string | null; seen?: string | null }): string[] {
  const sorted = newestFirst(versions);
  if (opts.pinned) return sorted.includes(opts.pinned) ? [opts.pinned] : sorted.slice(0, 1);
  const seen = opts.seen;
  if (seen) return sorted.filter((v) => compareVersions(v, seen) > 0);
  return sorted;
}

export type AutoOpen = { open: false } | { open: true; seen: string };

/** The automatic opening: never with pop-ups off; a first installation only records the latest version. */
export function autoOpenDecision(latest: string | null, disablePopups: boolean): AutoOpen {
  const marker = readKey(SEEN_KEY);
  if (disablePopups || !latest) return { open: false };
  if (marker === null) {
    writeKey(SEEN_KEY, latest);
    return { open: false };
  }
  return marker !== latest ? { open: true, seen: marker } : { open: false };
}

export function markSeen(latest: string): void {
  writeKey(SEEN_KEY, latest);
}

/** A note's body markup: parsed as a document and the body's inner HTML taken, else the raw text. */
export function normaliseNote(html: string): string {
  if (typeof DOMParser === 'undefined') return html;
  try {
    const body = new DOMParser().parseFromString(html, 'text/html').body.innerHTML.trim();
    return body || html;
  } catch {
    return html;
  }
}

/** The newest English note's version. */
export const LATEST_NOTE_VERSION: string | null = newestFirst(Object.keys(ENGLISH_NOTES))[0] ?? null;

/** Marks the current release notes as seen (a new account has nothing to catch up on). */
export function markLatestSeen(): void {
  if (LATEST_NOTE_VERSION) markSeen(LATEST_NOTE_VERSION);
}
