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
