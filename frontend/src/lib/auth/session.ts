// The sign-in flows: each successful one stores the session and arms the
// token refresh; sign-out drops the session on the service and here.
import * as endpoints from '../api/endpoints';
import { cancelTokenRefresh, refreshSession, registerAuthFailureHandler, registerTokenRefreshedHandler, scheduleTokenRefresh, type SessionAnswer as RefreshedSession } from '../api/client';
import { createLogger } from '../log/logger';
import { surface } from '../platform/platform';
import type { Surface } from '../platform/detect';
import { useAuthStore, type SessionAnswer } from '../stores/authStore';
import { readKey } from '../stores/storage';
import { SITE_DOMAIN } from './config';

const log = createLogger('Auth', { persistFrom: 'warn', remoteFrom: 'info' });

const DEVICE_NAMES: Record<Surface, string> = {
  'windows-desktop': 'Windows desktop',
  'macos-desktop': 'Mac desktop',
  'linux-desktop': 'Linux desktop',
  browser: 'Web browser',
};

export const deviceName = (s: Surface = surface): string => DEVICE_NAMES[s];

// ---------------------------------------------------------------------------
// Arrival record

export interface Arrival {
  referrerHost?: string;
  utmSource?: string;
  utmMedium?: string;
  utmCampaign?: string;
  landing?: string;
  invite: boolean;
}

const cut = (v: string) => v.slice(0, 80);

/** The referring host, or undefined when it is the product's own site or cannot be read. */
export function referrerHostOf(value: string | null | undefined, ownDomain: string = SITE_DOMAIN): string | undefined {
  const v = value?.trim();
  if (!v) return undefined;
  let host: string;
  try {
    host = new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(v) ? v : `https://${v}`).hostname.toLowerCase();
  } catch {
    return undefined;
  }
  if (host === '' || host === ownDomain || host.endsWith(`.${ownDomain}`)) return undefined;
  return cut(host);
}

/** The arrival record without `invite` (computed from the page's address once). */
export function arrivalFrom(href: string, referrer: string, ownDomain: string = SITE_DOMAIN): Omit<Arrival, 'invite'> {
  const url = new URL(href);
  const q = url.searchParams;
  const out: Omit<Arrival, 'invite'> = {};
  const host = referrerHostOf(q.get('ref') ?? referrer, ownDomain);
  if (host) out.referrerHost = host;
  for (const [key, field] of [['utm_source', 'utmSource'], ['utm_medium', 'utmMedium'], ['utm_campaign', 'utmCampaign']] as const) {
    const v = q.get(key)?.trim();
    if (v) out[field] = cut(v);
  }
  const lp = q.get('lp');
  if (lp && /^[a-z0-9-]{1,32}$/.test(lp)) out.landing = lp;
  return out;
}

const arrivalAtLoad = typeof window === 'undefined' ? {} : arrivalFrom(window.location.href, document.referrer);

export function arrival(): Arrival {
  return { ...arrivalAtLoad, invite: window.location.pathname.startsWith('/invite') || !!readKey('pendingInvite') };
}

// ---------------------------------------------------------------------------
// Flows

function signedIn(answer: SessionAnswer): void {
  useAuthStore.getState().applySession(answer);
  scheduleTokenRefresh(answer.token, refresh);
  askNotificationPermission();
}

function askNotificationPermission(): void {
  try {
    if (typeof Notification !== 'undefined' && Notification.permission === 'default' && surface === 'browser') {
      void Notification.requestPermission().catch(() => undefined);
    }
  } catch {
    // no page notifications here
  }
}

export async function login(username: string, password: string): Promise<void> {
  signedIn((await endpoints.login(username, password, deviceName())) as SessionAnswer);
}

export async function register(username: string, email: string, password: string): Promise<void> {
  signedIn((await endpoints.register({ username, email, password, deviceName: deviceName(), arrival: arrival() })) as SessionAnswer);
}

export async function createGuestAccount(nickname: string): Promise<void> {
  signedIn((await endpoints.createGuestAccount(nickname, deviceName(), arrival())) as SessionAnswer);
}

export async function enroll(email: string, password: string, username: string): Promise<void> {
  signedIn((await endpoints.enroll(email, password, username)) as SessionAnswer);
}

export async function resetPassword(email: string, code: string, newPassword: string): Promise<void> {
  signedIn((await endpoints.resetPassword(email, code, newPassword)) as SessionAnswer);
}

export async function signInFromHandoff(code: string, verifier: string): Promise<void> {
  signedIn((await endpoints.redeemHandoff(code, verifier, deviceName())) as SessionAnswer);
}

/** Refreshes the session; a refusal signs out, a network failure keeps it. */
export async function refresh(): Promise<void> {
  const outcome = await refreshSession();
  if (outcome.ok) {
    if (outcome.data) return;
    const token = readKey('token');
    if (token) {
      useAuthStore.setState({ token });
      scheduleTokenRefresh(token, refresh);
    }
    return;
  }
  if (outcome.retriable) {
    log.debug('token refresh skipped (network error), staying logged in');
    return;
  }
  log.warn('token refresh rejected — logging out');
  logout();
}

export function logout(): void {
  cancelTokenRefresh();
  const token = useAuthStore.getState().token;
  if (token) void endpoints.logout(token).catch(() => undefined);
  useAuthStore.getState().logout();
}

let installed = false;

/** At page load: refresh handlers, other tabs' tokens, and a refresh of a stored session. */
export function installAuth(): void {
  if (installed) return;
  installed = true;
  registerTokenRefreshedHandler((s: RefreshedSession) => {
    if (!s.userId) return;
    useAuthStore.getState().applySession(s as SessionAnswer, true);
    scheduleTokenRefresh(s.token, refresh);
  });
  registerAuthFailureHandler(logout);
  window.addEventListener('storage', (e) => {
    if (e.key !== 'token' || !e.newValue || e.newValue === useAuthStore.getState().token) return;
    useAuthStore.setState({ token: e.newValue });
    scheduleTokenRefresh(e.newValue, refresh);
  });
  if (useAuthStore.getState().token) void refresh();
}
