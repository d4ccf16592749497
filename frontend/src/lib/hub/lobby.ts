// The page's one hub connection per sign-in, the call wrapper that turns hub
// refusals into AppErrors, and the small calls other modules make.
import { API_BASE_URL } from '../config/settings';
import { setting } from '../config/defaults.js';
import { catalog } from '../i18n/locale';
import { createLogger } from '../log/logger';
import { AppError } from '../api/errors';
import { markChannelRead, refreshSession, sessionEnded } from '../api/endpoints';
import { LobbyConnection, VersionRefused, type ConnectionState, type Turned } from './connection';
import { CallError, gatewayAllowed, hubUrl, reconnectDelayMs } from './protocol';
import { replayHold } from './replayHold';
import { ViewTracker, type ViewCount } from './viewTracking';

export { reconnectDelayMs };

const log = createLogger('Lobby', { persistFrom: 'warn', remoteFrom: 'info' });

/**
 * The service's own domain: a gateway the hub hands over is taken only when it
 * is the API host or a host under this domain. Defaults to the API host.
 */
export const SERVICE_DOMAIN: string = setting(
  import.meta.env.VITE_SERVICE_DOMAIN as string | undefined,
  new URL(API_BASE_URL).hostname,
);

export const GATEWAY_KEY = 'gateway';

function storageGet(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function storageSet(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // storage unavailable: the next connection uses the API host
  }
}

/** Stores the ready frame's gateway when it is allowed, otherwise drops the stored one. */
export function storeGateway(gateway: unknown): void {
  storageSet(GATEWAY_KEY, gatewayAllowed(gateway, API_BASE_URL, SERVICE_DOMAIN) ? gateway : null);
}

/** The URL of the next hub socket. */
export function lobbyUrl(): string {
  const stored = storageGet(GATEWAY_KEY);
  const gateway = stored && gatewayAllowed(stored, API_BASE_URL, SERVICE_DOMAIN) ? stored : null;
  return hubUrl(API_BASE_URL, gateway, storageGet('invisible') === 'true');
}

// ---------------------------------------------------------------------------
// The connection

let connection: LobbyConnection | null = null;
let upSince: number | null = null;
let reconnectObserver: ((ms: number) => void) | null = null;
let versionRefusedObserver: (() => void) | null = null;
let mediaBase: string | null = null;
/** The view named in the last hello. */
let helloView: string | null = null;

const viewTracker = new ViewTracker({ connection: () => connection, wake: () => tryLobbyNow() });

/** The channel the user is looking at (null: none). */
export function setViewedChannel(channel: string | null): void {
  viewTracker.setViewedChannel(channel);
}
export function setAppVisible(visible: boolean): void {
  viewTracker.setAppVisible(visible);
}
export function viewStartedAt(channel: string): number | null {
  return viewTracker.viewStartedAt(channel);
}
export function viewCountCheck(channel: string, validatedAt: number | null | undefined): ViewCount {
  return viewTracker.viewCountCheck(channel, validatedAt);
}
/** The channel the hub currently treats as viewed by this page. */
export function hubView(): string | null {
  return viewTracker.viewing();
}
export function viewSettled(): Promise<void> {
  return viewTracker.viewSettled();
}
/** After each (re)connect: the view named in hello is the hub's from now on. */
export function applyViewAfterConnect(): void {
  viewTracker.afterConnect(helloView);
}

/** The media base of hub avatars, from the last ready frame. */
export function hubMediaBase(): string | null {
  return mediaBase;
}

export async function refreshForHub(): Promise<boolean> {
  const outcome = await refreshSession();
  if (outcome.ok || outcome.retriable) return true;
  sessionEnded();
  return false;
}

export function getConnection(): LobbyConnection {
  if (connection) return connection;
  const conn = new LobbyConnection({
    url: lobbyUrl,
    token: () => storageGet('token') ?? '',
    pointed: storeGateway,
    unreached: () => storageSet(GATEWAY_KEY, null),
    retryDelayMs: (attempt, ceiling) => reconnectDelayMs(attempt, ceiling),
    view: () => (helloView = viewTracker.wanted()),
    tokenRefused: refreshForHub,
    sessionOver: () => sessionEnded(),
    replayHold,
    media: (base) => {
      mediaBase = base;
    },
  });
  let downAt: number | null = null;
  conn.onreconnecting((err) => {
    downAt = Date.now();
    upSince = null;
    log.warn('reconnecting…', err);
  });
  conn.onreconnected(() => {
    upSince = Date.now();
    if (downAt === null) {
      log.info('moved to another gateway');
      return;
    }
    const ms = Date.now() - downAt;
    downAt = null;
    log.info(`reconnected in ${ms}ms`);
    try {
      reconnectObserver?.(ms);
    } catch (err) {
      log.error('reconnect observer threw:', err);
    }
  });
  conn.onclose((err) => {
    upSince = null;
    if (err instanceof VersionRefused) versionRefusedObserver?.();
  });
  conn.ongap(() => viewTracker.afterGap());
  connection = conn;
  return conn;
}

export async function startConnection(): Promise<void> {
  const conn = getConnection();
  log.info(`connecting ${API_BASE_URL} on /ws`);
  const t0 = Date.now();
  await conn.start();
  upSince = Date.now();
  log.info(`connected in ${upSince - t0}ms`);
}

export function stopConnection(): void {
  const conn = connection;
  connection = null;
  upSince = null;
  conn?.stop();
}

export function connectionState(): ConnectionState {
  return connection?.state ?? 'Disconnected';
}

/** Waits for the line, at most `ms`. */
export async function lobbyConnected(ms = 30_000): Promise<LobbyConnection> {
  const conn = getConnection();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`Lobby not Connected within ${ms}ms (stuck in ${conn.state})`)), ms);
  });
  try {
    await Promise.race([conn.whenUp(), timeout]);
    return conn;
  } finally {
    clearTimeout(timer);
  }
}

export function lobbyUpSince(): number | null {
  return connection?.state === 'Connected' ? upSince : null;
}

/** Runs when the hub closes because the server refused this client's version. */
export function observeVersionRefused(fn: () => void): void {
  versionRefusedObserver = fn;
}

export function observeReconnects(fn: (ms: number) => void): void {
  reconnectObserver = fn;
}

export function tryLobbyNow(): void {
  connection?.tryNow();
}

// ---------------------------------------------------------------------------
// Calls

export type RefusedTextKey = keyof ReturnType<typeof catalog>['net']['refused'];

const QUIET_CALLS = new Set(['presence', 'activity']);

/** Invokes a hub call; a failure becomes an AppError (the hub's verdict stays in `cause`). */
export async function hubCall<T = unknown>(type: string, payload: unknown, textKey: RefusedTextKey, turned?: (t: Turned) => void): Promise<T> {
  const conn = getConnection();
  try {
    return (await conn.invoke(type, payload, turned)) as T;
  } catch (err) {
    const connected = conn.state === 'Connected';
    const reason = err instanceof CallError ? `${err.code}: ${err.message}` : err instanceof Error ? err.message : String(err);
    const line = connected ? `${type} refused: ${reason}` : `${type} failed, socket gone: ${reason}`;
    if (QUIET_CALLS.has(type)) log.debug(line);
    else log.warn(line);
    const cat = catalog();
    throw new AppError({
      kind: connected ? 'rule' : 'offline',
      message: connected ? cat.net.refused[textKey] : cat.errors.unreachable,
      detail: `${type} → ${reason}`,
      cause: err,
    });
  }
}

let sendObserver: ((outcome: { ok: false } | { ok: true; ms: number }) => void) | null = null;

export function observeSends(fn: (outcome: { ok: false } | { ok: true; ms: number }) => void): void {
  sendObserver = fn;
}

export interface SendPayload {
  channel: string;
  text?: string;
  files?: unknown[];
  replyTo?: string;
  parent?: string;
  sendId: string;
}

/** The message "send" call; answers the stored message's id. */
export async function sendMessageCall(payload: SendPayload): Promise<string> {
  const t0 = Date.now();
  try {
    const id = await hubCall<string>('send', payload, 'sendMessage');
    sendObserver?.({ ok: true, ms: Date.now() - t0 });
    return id;
  } catch (err) {
    sendObserver?.({ ok: false });
    throw err;
  }
}

/** Follows a server's live events after joining or creating it. */
export async function followServer(server: string): Promise<void> {
  try {
    const conn = await lobbyConnected();
    await conn.invoke('follow', { server });
  } catch (err) {
    log.warn('follow failed, no live events until reconnect:', err);
  }
}

export function sendTyping(channel: string): void {
  try {
    getConnection().send('typing', { channel });
  } catch {
    // typing notices are best effort
  }
}

/** Marks a channel read over the hub, or over REST when the hub cannot. */
export async function markRead(channel: string, upTo?: string): Promise<void> {
  const conn = getConnection();
  if (conn.state === 'Connected') {
    try {
      await conn.invoke('read', upTo === undefined ? { channel } : { channel, upTo });
      return;
    } catch {
      // fall back to REST
    }
  }
  await markChannelRead(channel, upTo);
}

export async function findMembers(server: string, q: string, limit?: number): Promise<unknown[]> {
  try {
    const v = await getConnection().invoke('members.find', limit === undefined ? { server, q } : { server, q, limit });
    return Array.isArray(v) ? v : [];
  } catch (err) {
    log.debug(`members.find failed: ${err instanceof Error ? err.message : String(err)}`);
    return [];
  }
}

export async function showMembers(server: string, users: string[]): Promise<Record<string, unknown> | null> {
  try {
    const v = await getConnection().invoke('members.show', { server, users });
    return v && typeof v === 'object' ? (v as Record<string, unknown>) : null;
  } catch (err) {
    log.debug(`members.show failed: ${err instanceof Error ? err.message : String(err)}`);
    return null;
  }
}

export async function inviteCall(type: 'invite.decline' | 'invite.missed' | 'invite.cancel', payload: { channel: string; user?: string }): Promise<void> {
  try {
    await getConnection().invoke(type, payload);
  } catch (err) {
    log.error(`${type} failed:`, err);
  }
}

/** Test seam. */
export function resetLobbyForTests(): void {
  connection?.stop();
  connection = null;
  upSince = null;
  reconnectObserver = null;
  sendObserver = null;
  mediaBase = null;
  helloView = null;
}
