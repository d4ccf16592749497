// Media-query hooks shared by the layout and the components.
import { useSyncExternalStore } from 'react';

/**
 * Wide: at least 48rem across, and a fine pointer or at least 30rem tall.
 * Written as a query list: Chromium 102 (the desktop web view) does not parse
 * "or" inside a media query, which made the window always narrow.
 */
export const WIDE_QUERY = '(min-width: 48rem) and (pointer: fine), (min-width: 48rem) and (min-height: 30rem)';
export const COARSE_QUERY = '(pointer: coarse)';

function matches(query: string): boolean {
  try {
    return globalThis.matchMedia(query).matches;
  } catch {
    return false;
  }
}

export function useMediaQuery(query: string, fallback = false): boolean {
  return useSyncExternalStore(
    (notify) => {
      if (typeof globalThis.matchMedia !== 'function') return () => {};
      const mql = globalThis.matchMedia(query);
      mql.addEventListener('change', notify);
      return () => mql.removeEventListener('change', notify);
    },
    () => (typeof globalThis.matchMedia === 'function' ? matches(query) : fallback),
    () => fallback,
  );
}

/** True for the wide layout; without media queries (tests) the layout is wide. */
export const useWideLayout = () => useMediaQuery(WIDE_QUERY, true);
export const useCoarsePointer = () => useMediaQuery(COARSE_QUERY, false);
