// A signal that aborts after `ms` with a "TimeoutError", as `AbortSignal.timeout`
// does. The desktop window's engine predates `AbortSignal.timeout`, so there
// a timer aborts a controller of our own.
export function timeoutSignal(ms: number): AbortSignal {
  if (typeof AbortSignal.timeout === 'function') return AbortSignal.timeout(ms);
  const ctl = new AbortController();
  setTimeout(() => ctl.abort(new DOMException('signal timed out', 'TimeoutError')), ms);
  return ctl.signal;
}
