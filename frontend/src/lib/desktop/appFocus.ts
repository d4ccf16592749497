// Application focus: the page counts as focused while its document is visible
// and has focus. While it is not, the root carries data-app-blurred="true",
// which pauses the page's animations.
let started = false;
let focused: boolean | null = null;

function evaluate(): void {
  const now = document.visibilityState === 'visible' && document.hasFocus();
  if (now === focused) return;
  focused = now;
  if (now) document.documentElement.removeAttribute('data-app-blurred');
  else document.documentElement.setAttribute('data-app-blurred', 'true');
}

/** Starts the tracking (once): window focus, blur (a tick later, when focus has settled) and visibility changes. */
export function startAppFocusTracking(): void {
  if (started) return;
  started = true;
  window.addEventListener('focus', evaluate);
  window.addEventListener('blur', () => setTimeout(evaluate, 0));
  document.addEventListener('visibilitychange', evaluate);
  evaluate();
}
