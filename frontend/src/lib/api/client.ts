// The request function every service call goes through: bearer token, UI
// language, a 15 s timeout, one token refresh on 401, retries of throttled
// reads, and one AppError for every failure.
import { API_BASE_URL } from '../config/settings';
import { catalog, currentLanguage } from '../i18n/locale';
import { createLogger } from '../log/logger';
import { AppError, errorFromStatus, offlineError, type ErrorTable } from './errors';

export const REQUEST_TIMEOUT_MS = 15_000;
export const MAX_READ_RETRIES = 3;
export const MAX_RETRY_WAIT_MS = 30_000;
export const SLOW_CALL_MS = 2_000;
export const REFRESH_FRESH_MS = 15_000;
export const REFRESH_LOCK = 'tolva-token-refresh';

const log = createLogger('API', { persistFrom: 'warn', remoteFrom: 'info' });

export interface ApiOptions {
  method?: string;
  /** Request body, normally JSON text. */
  body?: string;
  headers?: Record<string, string>;
  signal?: AbortSignal;
  /** Log success at debug level. */
  quiet?: boolean;
  /** The operation's texts by HTTP status. */
  errors?: ErrorTable;
}

export interface SessionAnswer {
  token: string;
  refreshToken?: string;
  userId?: string;
  [field: string]: unknown;
}

export type RefreshOutcome = { ok: true; data: SessionAnswer | null } | { ok: false; retriable: boolean };

// ---------------------------------------------------------------------------
// Storage and handlers

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function read(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // the session still works for this page
  }
}

let authFailureHandler: (() => void) | null = null;
let tokenRefreshedHandler: ((session: SessionAnswer) => void) | null = null;

export function registerAuthFailureHandler(fn: () => void): void {
  authFailureHandler = fn;
}

export function registerTokenRefreshedHandler(fn: (session: SessionAnswer) => void): void {
  tokenRefreshedHandler = fn;
}

function runAuthFailure(): void {
  try {
    authFailureHandler?.();
  } catch (err) {
    log.error('auth failure handler threw:', err);
  }
}

export function sessionEnded(): void {
  log.warn('session over, signing out');
  runAuthFailure();
}

// ---------------------------------------------------------------------------
// Helpers

function clock(): number {
  return typeof performance !== 'undefined' ? performance.now() : Date.now();
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** "Retry-After" as milliseconds (seconds or an HTTP date), or null when unusable. */
export function retryAfterMs(header: string | null, nowMs: number = Date.now()): number | null {
  if (header === null) return null;
  const text = header.trim();
  if (text === '') return null;
  const wait = /^[+-]?\d+(\.\d+)?$/.test(text) ? Number(text) * 1000 : Date.parse(text) - nowMs;
  if (!Number.isFinite(wait) || wait < 0 || wait > MAX_RETRY_WAIT_MS) return null;
  return wait;
}

interface Answer {
  status: number;
  ok: boolean;
  headers: Headers;
  text: string;
}

/**
 * One HTTP exchange under a timeout that also covers reading the body. Rejects
 * on network failure, timeout or the caller's abort.
 */
async function exchange(url: string, init: RequestInit, timeoutMs: number | null, signal?: AbortSignal): Promise<Answer> {
  const ctl = new AbortController();
  const onAbort = () => ctl.abort(signal?.reason);
  if (signal) {
    if (signal.aborted) ctl.abort(signal.reason);
    else signal.addEventListener('abort', onAbort, { once: true });
  }
  const timer = timeoutMs === null ? null : setTimeout(() => ctl.abort(new DOMException('timed out', 'TimeoutError')), timeoutMs);
  try {
    const res = await fetch(url, { ...init, signal: ctl.signal });
    const text = res.status === 204 ? '' : await res.text();
    return { status: res.status, ok: res.ok, headers: res.headers, text };
  } finally {
    if (timer !== null) clearTimeout(timer);
    signal?.removeEventListener('abort', onAbort);
  }
}

function parseJson(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

function reasonOf(body: unknown): string {
  const b = body as { error?: unknown; message?: unknown } | null;
  if (b && typeof b === 'object') {
    if (typeof b.error === 'string' && b.error !== '') return b.error;
    if (typeof b.message === 'string' && b.message !== '') return b.message;
  }
  return '';
}

// ---------------------------------------------------------------------------
// Token refresh

let refreshInFlight: Promise<RefreshOutcome> | null = null;

async function doRefresh(): Promise<RefreshOutcome> {
  const last = Number(read('tokenRefreshedAt'));
  if (Number.isFinite(last) && last > 0 && Date.now() - last < REFRESH_FRESH_MS) return { ok: true, data: null };
  const token = read('token');
  const refreshToken = read('refreshToken');
  if (token === null && refreshToken === null) return { ok: false, retriable: false };
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (refreshToken !== null) headers['X-Refresh-Token'] = refreshToken;
  if (token !== null) headers.Authorization = `Bearer ${token}`;
  let answer: Answer;
  try {
    answer = await exchange(`${API_BASE_URL}/api/auth/refresh`, { method: 'POST', headers }, REQUEST_TIMEOUT_MS);
  } catch {
    log.debug('POST /api/auth/refresh → network error');
    return { ok: false, retriable: true };
  }
  if (!answer.ok) {
    log.warn(`POST /api/auth/refresh → ${answer.status}`);
    return { ok: false, retriable: answer.status !== 401 && answer.status !== 403 };
  }
  const session = parseJson(answer.text) as SessionAnswer | null;
  if (!session || typeof session.token !== 'string' || session.token === '') {
    // A success without a usable token must not overwrite the stored one.
    log.warn(`POST /api/auth/refresh → ${answer.status} without a token`);
    return { ok: false, retriable: true };
  }
  write('token', session.token);
  if (typeof session.refreshToken === 'string' && session.refreshToken !== '') write('refreshToken', session.refreshToken);
  write('tokenRefreshedAt', String(Date.now()));
  try {
    tokenRefreshedHandler?.(session);
  } catch (err) {
    log.error('token refreshed handler threw:', err);
  }
  return { ok: true, data: session };
}

/** One refresh per page at a time, serialised across tabs by a Web Lock. */
export function refreshSession(): Promise<RefreshOutcome> {
  if (refreshInFlight) return refreshInFlight;
  const locks = typeof navigator !== 'undefined' ? (navigator as Navigator & { locks?: LockManager }).locks : undefined;
  const run: Promise<RefreshOutcome> = locks
    ? (locks.request(REFRESH_LOCK, { mode: 'exclusive' }, () => doRefresh()) as unknown as Promise<RefreshOutcome>)
    : doRefresh();
  const shared = run.finally(() => {
    if (refreshInFlight === shared) refreshInFlight = null;
  });
  refreshInFlight = shared;
  return shared;
}

// ---------------------------------------------------------------------------
// Proactive refresh

export const DEFAULT_REFRESH_DELAY_MS = 12 * 3600_000;
export const MAX_REFRESH_DELAY_MS = 24 * 3600_000;
export const REFRESH_LEAD_MS = 120_000;
export const MIN_REFRESH_DELAY_MS = 10_000;

let refreshTimer: ReturnType<typeof setTimeout> | null = null;

function base64UrlDecode(part: string): string {
  const b64 = part.replace(/-/g, '+').replace(/_/g, '/');
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
  const bin = atob(padded);
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

/** How long to wait before refreshing a token. */
export function refreshDelayFor(token: string, nowMs: number = Date.now()): number {
  let delay = DEFAULT_REFRESH_DELAY_MS;
  try {
    const payload = JSON.parse(base64UrlDecode(token.split('.')[1] ?? '')) as { exp?: unknown };
    const left = Number(payload.exp) * 1000 - nowMs;
    if (Number.isFinite(left)) delay = Math.max(left - REFRESH_LEAD_MS, MIN_REFRESH_DELAY_MS);
  } catch {
    // undecodable: keep the default
  }
  return Math.min(delay, MAX_REFRESH_DELAY_MS);
}

export function scheduleTokenRefresh(token: string, refresh: () => Promise<unknown>): number {
  if (refreshTimer !== null) clearTimeout(refreshTimer);
  const delay = refreshDelayFor(token);
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    refresh().catch(() => undefined);
  }, delay);
  return delay;
}

export function cancelTokenRefresh(): void {
  if (refreshTimer !== null) clearTimeout(refreshTimer);
  refreshTimer = null;
}

// ---------------------------------------------------------------------------
// The request function

export async function api<T = unknown>(path: string, options: ApiOptions = {}): Promise<T> {
  const method = (options.method ?? 'GET').toUpperCase();
  const started = clock();
  const elapsed = () => Math.round(clock() - started);
  let retries = 0;
  let resent = false;

  for (;;) {
    const token = read('token');
    const headers: Record<string, string> = {
      'Content-Type': 'application/json',
      'Accept-Language': currentLanguage(),
      ...(options.headers ?? {}),
    };
    if (token !== null) headers.Authorization = `Bearer ${token}`;
    const init: RequestInit = { method, headers };
    if (options.body !== undefined) init.body = options.body;

    let answer: Answer;
    try {
      answer = await exchange(`${API_BASE_URL}${path}`, init, REQUEST_TIMEOUT_MS, options.signal);
    } catch (err) {
      log.warn(`${method} ${path} → network error (${elapsed()}ms)`, err);
      throw offlineError(err, `${method} ${path} → network error`);
    }
    const status = answer.status;

    if (status === 401 && !resent && !path.startsWith('/api/auth/')) {
      const outcome = await refreshSession();
      if (outcome.ok) {
        log.info(`${method} ${path} → 401, retrying with refreshed token`);
        resent = true;
        continue;
      }
      if (outcome.retriable) {
        log.warn(`${method} ${path} → 401, token refresh unreachable (${elapsed()}ms)`);
        throw offlineError(undefined, `${method} ${path} → 401, refresh unreachable`);
      }
      log.warn(`${method} ${path} → 401 and token refresh failed, signing out`);
      runAuthFailure();
      throw new AppError({
        kind: 'signedOut',
        message: catalog().errors.kind.signedOut,
        detail: `${method} ${path} → 401`,
        status: 401,
      });
    }

    if (method === 'GET' && (status === 503 || status === 429) && retries < MAX_READ_RETRIES) {
      const wait = retryAfterMs(answer.headers.get('Retry-After'));
      if (wait !== null) {
        const ms = Math.round(wait * (1 + Math.random() * 0.2));
        log.info(`${method} ${path} → ${status}, asking again in ${ms}ms`);
        await sleep(ms);
        retries += 1;
        continue;
      }
    }

    if (!answer.ok) {
      const body = parseJson(answer.text);
      const line = `${method} ${path} → ${status}: ${reasonOf(body)} (${elapsed()}ms)`;
      if (status >= 500) log.error(line);
      else log.warn(line);
      throw errorFromStatus(status, body, `${method} ${path} → ${status}`, options.errors);
    }

    const data = status === 204 ? undefined : parseJson(answer.text);
    const ms = elapsed();
    const items = Array.isArray(data) ? `, ${data.length} items` : '';
    const line = `${method} ${path} → ${status}${items}${options.quiet ? ' (revalidate)' : ''} (${ms}ms)`;
    if (options.quiet || (method === 'GET' && path.startsWith('/api/admin/'))) log.debug(line);
    else if (ms >= SLOW_CALL_MS) log.warn(line);
    else log.info(line);
    return data as T;
  }
}

/** Multipart POST (the form data sets its own content type); no timeout, refresh or retry. */
export async function apiUpload<T = unknown>(
  path: string,
  form: FormData,
  errors?: ErrorTable,
  signal?: AbortSignal,
): Promise<T> {
  const started = clock();
  const init: RequestInit = {
    method: 'POST',
    headers: { Authorization: `Bearer ${read('token') ?? ''}` },
    body: form,
  };
  let answer: Answer;
  try {
    answer = await exchange(`${API_BASE_URL}${path}`, init, null, signal);
  } catch (err) {
    if (signal?.aborted) throw err;
    log.warn(`POST ${path} (upload) → network error`);
    throw offlineError(err, `POST ${path} (upload) → network error`);
  }
  if (!answer.ok) {
    const body = parseJson(answer.text);
    log.warn(`POST ${path} (upload) → ${answer.status}: ${reasonOf(body)}`);
    throw errorFromStatus(answer.status, body, `POST ${path} (upload) → ${answer.status}`, errors);
  }
  log.info(`POST ${path} (upload) → ${answer.status} (${Math.round(clock() - started)}ms)`);
  return parseJson(answer.text) as T;
}

/** Test seam. */
export function resetApiForTests(): void {
  refreshInFlight = null;
  authFailureHandler = null;
  tokenRefreshedHandler = null;
  cancelTokenRefresh();
}
