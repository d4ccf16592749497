// Page-side control of the boot loader that index.html paints before any script:
// the stall timer with its status-page check, the reconnect overlay, the locked
// "updating" state and the hide once the first screen is ready.
import { catalog } from '../i18n/locale';
import { createLogger } from '../log/logger';
import { openLink } from '../desktop/opener';
import { STATUS_PAGE_URL } from '../config/settings';

export const STALL_MS = 6_000;
export const STATUS_TIMEOUT_MS = 5_000;
export const RECONNECT_SHOW_MS = 2_500;
export const SIGN_IN_ROUTES = ['/login', '/register', '/forgot-password', '/invite', '/continue'];

const log = createLogger('BootLoader');

export type StartMark = (outcome: 'ok' | 'fail', ms: number, error?: string) => void;

interface Parts {
  root: HTMLElement;
  label: HTMLElement | null;
  message: HTMLElement | null;
  status: HTMLAnchorElement | null;
  retry: HTMLElement | null;
}

let parts: Parts | null = null;
let visible = false;
let locked = false;
/** A sign-in route was shown: it needs no bootstrap, so an unlocked loader goes at once. */
let signInShown = false;
let stalled = false;
let stallTimer: ReturnType<typeof setTimeout> | null = null;
let shownAt = 0;
let routeReady = false;
let bootstrapDone = false;
let startMarkPending = true;
let startMark: StartMark | null = null;
let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
let shownByReconnect = false;

function now(): number {
  return typeof performance !== 'undefined' ? performance.now() : Date.now();
}

function find(): Parts | null {
  const root = document.getElementById('boot-loader');
  if (!root) return null;
  return {
    root,
    label: root.querySelector<HTMLElement>('.boot-label'),
    message: document.getElementById('boot-stalled-msg'),
    status: root.querySelector<HTMLAnchorElement>('.boot-status'),
    retry: root.querySelector<HTMLElement>('.boot-retry'),
  };
}

function clearStallTimer(): void {
  if (stallTimer !== null) clearTimeout(stallTimer);
  stallTimer = null;
}

function armStallTimer(): void {
  clearStallTimer();
  const wait = Math.max(0, STALL_MS - (now() - shownAt));
  stallTimer = setTimeout(() => {
    stallTimer = null;
    void enterStall();
  }, wait);
}

/** True when a status summary reports an outage. */
export function summaryShowsOutage(summary: unknown): boolean {
  const state = (summary as { data?: { attributes?: { aggregate_state?: unknown } } } | null)?.data?.attributes
    ?.aggregate_state;
  return state === 'downtime' || state === 'degraded';
}

async function statusShowsOutage(): Promise<boolean> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), STATUS_TIMEOUT_MS);
  try {
    const res = await fetch(`${STATUS_PAGE_URL}/index.json`, { cache: 'no-store', signal: ctl.signal });
    if (!res.ok) return false;
    return summaryShowsOutage(await res.json());
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

async function enterStall(): Promise<void> {
  if (!parts || !visible || locked) return;
  const texts = catalog().boot.loader;
  const offline = typeof navigator !== 'undefined' && navigator.onLine === false;
  stalled = true;
  if (parts.message) parts.message.textContent = offline ? texts.offline : texts.stalled;
  if (parts.status) parts.status.textContent = texts.status;
  if (parts.retry) parts.retry.textContent = texts.reload;
  parts.root.classList.add('boot-loader--stalled');
  log.info('stalled', offline ? '(offline)' : '');
  if (offline) return;
  if ((await statusShowsOutage()) && stalled && parts.message) {
    parts.message.textContent = catalog().boot.loader.outage;
  }
}

/** Shows the loader again (reconnecting), optionally with a label. */
export function showBootLoader(label?: string): void {
  if (!parts || locked) return;
  visible = true;
  stalled = false;
  shownAt = now();
  parts.root.classList.remove('boot-loader--hidden', 'boot-loader--stalled');
  parts.root.removeAttribute('aria-hidden');
  if (label !== undefined && parts.label) parts.label.textContent = label;
  armStallTimer();
}

/** Shows the loader as updating and locks it until the page ends. */
export function showBootLoaderUpdating(): void {
  if (!parts) return;
  showBootLoader(catalog().boot.loader.updating);
  locked = true;
  clearStallTimer();
}

/**
 * Releases the updating lock after a failed update: the loader goes once the
 * first screen is ready (at once if it already is).
 */
export function unlockBootLoader(): void {
  if (!locked) return;
  locked = false;
  if (parts?.label) parts.label.textContent = '';
  if (signInShown) hideBootLoader();
  else maybeReady();
}

export function hideBootLoader(): void {
  if (!parts || locked) return;
  visible = false;
  stalled = false;
  clearStallTimer();
  parts.root.classList.add('boot-loader--hidden');
  parts.root.classList.remove('boot-loader--stalled');
  parts.root.setAttribute('aria-hidden', 'true');
}

function maybeReady(): void {
  if (!routeReady || !bootstrapDone) return;
  hideBootLoader();
  if (startMarkPending) {
    startMarkPending = false;
    startMark?.('ok', Math.round(now()));
  }
}

function isSignInRoute(pathname: string): boolean {
  return SIGN_IN_ROUTES.some((r) => pathname === r || pathname.startsWith(`${r}/`));
}

/** The router resolved its first route. */
export function noteRouteResolved(pathname: string): void {
  if (isSignInRoute(pathname)) {
    signInShown = true;
    startMarkPending = false;
    hideBootLoader();
    return;
  }
  routeReady = true;
  maybeReady();
}

/** The first bootstrap load finished (or failed). */
export function noteBootstrapFinished(ok: boolean, error?: string): void {
  if (!ok) {
    if (startMarkPending) {
      startMarkPending = false;
      startMark?.('fail', Math.round(now()), error);
    }
    return;
  }
  bootstrapDone = true;
  maybeReady();
}

/** Hub connection state changes: show the loader while a reconnect drags on. */
export function noteConnectionState(state: string): void {
  if (state === 'reconnecting') {
    if (reconnectTimer === null) {
      reconnectTimer = setTimeout(() => {
        reconnectTimer = null;
        if (!visible) {
          shownByReconnect = true;
          showBootLoader(catalog().boot.loader.reconnecting);
        }
      }, RECONNECT_SHOW_MS);
    }
    return;
  }
  if (reconnectTimer !== null) clearTimeout(reconnectTimer);
  reconnectTimer = null;
  if (shownByReconnect) {
    shownByReconnect = false;
    hideBootLoader();
  }
}

/**
 * Takes over the loader painted by index.html: arms the stall timer (counted
 * from page start) and the status link. `mark` receives the start outcome.
 */
export function armBootLoader(mark?: StartMark): void {
  startMark = mark ?? null;
  parts = find();
  if (!parts) return;
  visible = !parts.root.classList.contains('boot-loader--hidden');
  shownAt = 0;
  const status = parts.status;
  if (status) {
    status.addEventListener('click', (ev) => {
      ev.preventDefault();
      void openLink(status.href || STATUS_PAGE_URL);
    });
  }
  if (visible) armStallTimer();
}

/** Test seam. */
export function resetBootLoaderForTests(): void {
  clearStallTimer();
  if (reconnectTimer !== null) clearTimeout(reconnectTimer);
  parts = null;
  visible = locked = stalled = routeReady = bootstrapDone = shownByReconnect = signInShown = false;
  startMarkPending = true;
  startMark = null;
  reconnectTimer = null;
  shownAt = 0;
}
