// Back handlers for the touch browsers' back gesture: the most recently
// registered one is asked first; it returns false to decline.
export type BackHandler = () => boolean;

const handlers: BackHandler[] = [];

export function registerBackHandler(fn: BackHandler): () => void {
  handlers.push(fn);
  return () => {
    const i = handlers.lastIndexOf(fn);
    if (i >= 0) handlers.splice(i, 1);
  };
}

/** Runs the newest handler; false when none is registered or it declines. */
export function runBackHandler(): boolean {
  const fn = handlers[handlers.length - 1];
  if (!fn) return false;
  try {
    return fn();
  } catch {
    return false;
  }
}

// Touch browsers' back gesture. After each pointer release the history is
// topped up with up to three spare entries for the current address (marked
// `tolvaSpare` 1..3 in their state). Going back onto a lower spare asks the
// newest back handler; with none, or when it declines, the page goes back
// past all spares to the real previous entry.
export const MAX_SPARES = 3;
let spares = 0;

function topUp(): void {
  while (spares < MAX_SPARES) {
    spares += 1;
    history.pushState({ ...(history.state as object | null), tolvaSpare: spares }, '', location.href);
  }
}

function onPop(e: PopStateEvent): void {
  const raw = (e.state as { tolvaSpare?: unknown } | null)?.tolvaSpare;
  const marker = typeof raw === 'number' && raw >= 0 && raw <= MAX_SPARES ? raw : 0;
  const before = spares;
  spares = marker;
  if (marker >= before) return;
  if (runBackHandler()) return;
  history.go(-(marker + 1));
  spares = 0;
}

/** Arms the gesture handling; returns a function that disarms it. */
export function installBackGesture(): () => void {
  spares = typeof (history.state as { tolvaSpare?: unknown } | null)?.tolvaSpare === 'number' ? ((history.state as { tolvaSpare: number }).tolvaSpare) : 0;
  window.addEventListener('pointerup', topUp);
  window.addEventListener('popstate', onPop);
  return () => {
    window.removeEventListener('pointerup', topUp);
    window.removeEventListener('popstate', onPop);
  };
}
