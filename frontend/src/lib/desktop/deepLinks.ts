// Launch and deep links: the one listener on "deep-link-url", the launch URL
// taken once, and the subscribers that each pick the URLs they accept.
import { createLogger } from '../log/logger';
import { hasShellBridge, tryInvoke, tryListen } from './bridge';

const log = createLogger('DeepLink');

export type DeepLinkHandler = (url: string) => void;

const subscribers: DeepLinkHandler[] = [];
let launchUrl: string | null = null;
let started = false;

function deliver(fn: DeepLinkHandler, url: string): void {
  try {
    fn(url);
  } catch (err) {
    log.warn('deep link handler failed:', err);
  }
}

function dispatch(url: string): void {
  for (const fn of subscribers.slice()) deliver(fn, url);
}

async function startListener(): Promise<void> {
  await tryListen('deep-link-url', (payload) => dispatch(typeof payload === 'string' ? payload : ''), (err) =>
    log.warn('deep-link-url listener failed:', err),
  );
  const url = await tryInvoke<unknown>('take_launch_url', undefined, (err) =>
    log.warn('take_launch_url failed, the launch link is dropped:', err),
  );
  if (typeof url === 'string' && url !== '') {
    launchUrl = url;
    dispatch(url);
  }
}

/**
 * Adds a deep-link subscriber. A launch URL already taken is handed over at
 * once; the first subscription inside the shell starts the listener.
 */
export function subscribeDeepLinks(fn: DeepLinkHandler): () => void {
  subscribers.push(fn);
  if (launchUrl !== null) deliver(fn, launchUrl);
  if (!started && hasShellBridge()) {
    started = true;
    void startListener();
  }
  return () => {
    const i = subscribers.indexOf(fn);
    if (i >= 0) subscribers.splice(i, 1);
  };
}

/** Test seam: forget subscribers, the taken URL and the listener. */
export function resetDeepLinksForTests(): void {
  subscribers.length = 0;
  launchUrl = null;
  started = false;
}

// ---------------------------------------------------------------------------
// The accepted forms

export const NOTIFICATION_PREFIX = 'tolva://notification';

export type NotificationLink =
  | { kind: 'missing' }
  | { kind: 'unparsable' }
  | { kind: 'context'; context: unknown };

/** A notification click URL: its `context` parameter, parsed; null for any other URL. */
export function parseNotificationLink(url: string): NotificationLink | null {
  if (!url.startsWith(NOTIFICATION_PREFIX)) return null;
  const q = url.indexOf('?');
  const raw = q < 0 ? null : new URLSearchParams(url.slice(q + 1)).get('context');
  if (raw === null) return { kind: 'missing' };
  try {
    return { kind: 'context', context: JSON.parse(raw) as unknown };
  } catch {
    return { kind: 'unparsable' };
  }
}

const HAND_OFF_VALUE = /^[A-Za-z0-9_-]{43}$/;

/** A hand-off link "tolva://continue[/]?code=…&state=…" with both values well formed. */
export function parseContinueLink(url: string): { code: string; state: string } | null {
  const m = /^tolva:\/\/continue\/?\?(.*)$/s.exec(url);
  if (!m) return null;
  const q = new URLSearchParams(m[1]);
  const code = q.get('code');
  const state = q.get('state');
  if (code === null || state === null || !HAND_OFF_VALUE.test(code) || !HAND_OFF_VALUE.test(state)) return null;
  return { code, state };
}

/** "tolva://invite/<letters and digits>", nothing after. */
export function parseInviteDeepLink(url: string): string | null {
  const m = /^tolva:\/\/invite\/([A-Za-z0-9]+)$/.exec(url);
  return m ? m[1]! : null;
}

/** "tolva://quorl/<1-64 of letters, digits, '-'>" with an optional trailing "/". */
export function parseQuorlLink(url: string): string | null {
  const m = /^tolva:\/\/quorl\/([0-9a-zA-Z-]{1,64})\/?$/.exec(url);
  return m ? m[1]! : null;
}
