// Native notifications: posting with banner suppression per channel, clearing,
// and the route a notification's context leads to when it is clicked.
import { catalog } from '../i18n/locale';
import { createLogger } from '../log/logger';
import { canNotifyFromPage, canNotifyNatively } from '../platform/capabilities';
import { useSettingsStore } from '../stores/settingsStore';
import { tryInvoke } from './bridge';
import { parseNotificationLink } from './deepLinks';
import { desktopNavigator } from './navigation';
import { playSound } from '../sounds/sounds';

const log = createLogger('Notifications');

export type NotificationContext =
  | { type: 'dm'; channelId: string; recipientUsername: string }
  | { type: 'server_message'; serverId: string; channelId: string }
  | { type: 'mention'; serverId: string; channelId: string; authorNickname: string }
  | { type: 'friend_request' }
  | { type: 'incoming_call'; channelId: string };

// Channel and user ids are UUIDs; server ids are opaque tokens of the service.
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const SERVER_ID = /^[A-Za-z0-9_-]{1,64}$/;
// eslint-disable-next-line no-control-regex
const PLAIN_TEXT = /^[^\u0000-\u001f\u007f]{0,100}$/;

const isChannelId = (v: unknown): v is string => typeof v === 'string' && UUID.test(v);
const isServerId = (v: unknown): v is string => typeof v === 'string' && SERVER_ID.test(v);
const isText = (v: unknown): v is string => typeof v === 'string' && PLAIN_TEXT.test(v);

/**
 * A context from outside (a clicked URL, an inbox row) in checked form: the
 * known types with ids of the service's form; anything else is null.
 */
export function checkNotificationContext(v: unknown): NotificationContext | null {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const c = v as Record<string, unknown>;
  switch (c.type) {
    case 'dm':
      return isChannelId(c.channelId) && isText(c.recipientUsername)
        ? { type: 'dm', channelId: c.channelId, recipientUsername: c.recipientUsername }
        : null;
    case 'server_message':
      return isServerId(c.serverId) && isChannelId(c.channelId) ? { type: 'server_message', serverId: c.serverId, channelId: c.channelId } : null;
    case 'mention':
      return isServerId(c.serverId) && isChannelId(c.channelId)
        ? { type: 'mention', serverId: c.serverId, channelId: c.channelId, authorNickname: isText(c.authorNickname) ? c.authorNickname : '' }
        : null;
    case 'friend_request':
      return { type: 'friend_request' };
    case 'incoming_call':
      return isChannelId(c.channelId) ? { type: 'incoming_call', channelId: c.channelId } : null;
    default:
      return null;
  }
}

/** The suppression key of a context: its channel for messages and mentions. */
export function channelKey(ctx: NotificationContext): string | null {
  return ctx.type === 'dm' || ctx.type === 'server_message' || ctx.type === 'mention' ? ctx.channelId : null;
}

/** Opens what a notification context points at; errors are swallowed. */
export function routeNotificationContext(ctx: NotificationContext): void {
  try {
    const nav = desktopNavigator();
    switch (ctx.type) {
      case 'dm':
        nav.openDm(ctx.channelId, ctx.recipientUsername);
        break;
      case 'server_message':
      case 'mention':
        nav.openServerChannel(ctx.serverId, ctx.channelId);
        break;
      case 'friend_request':
        nav.openFriendsPending();
        break;
      case 'incoming_call':
        break;
    }
  } catch {
    // a failed navigation leaves the user where they were
  }
}

/** Deep-link subscriber for native notification clicks. */
export async function handleNotificationClick(url: string): Promise<void> {
  const link = parseNotificationLink(url);
  if (!link) return;
  if (link.kind === 'missing') {
    log.info('toast click received without context — no navigation');
    return;
  }
  if (link.kind === 'unparsable') {
    log.warn('toast click received with unparsable context:', url);
    return;
  }
  const ctx = checkNotificationContext(link.context);
  if (!ctx) {
    log.warn('toast click received with a context that is not ours:', url);
    return;
  }
  const arrived = performance.now();
  log.info(`toast click received (${ctx.type})`);
  try {
    await desktopNavigator().settled();
  } catch {
    // route loads that fail do not stop the click
  }
  log.info(`toast click navigating after ${Math.round(performance.now() - arrived)}ms`);
  routeNotificationContext(ctx);
}

// ---------------------------------------------------------------------------
// Posting and clearing

export const BANNER_INTERVAL_MS = 90_000;

interface Suppression {
  count: number;
  lastBannerAt: number;
}

const suppression = new Map<string, Suppression>();
const clearedOnce = new Set<string>();
const icons = new Map<string, { data: string; version: string | null }>();

export interface PostOptions {
  forceBanner?: boolean;
  messages?: number;
}

function iconParts(url: string): { key: string; version: string | null } {
  const q = url.indexOf('?');
  const key = q < 0 ? url : url.slice(0, q);
  let version: string | null;
  try {
    version = new URL(url, window.location.href).searchParams.get('v');
  } catch {
    version = null;
  }
  return { key, version };
}

async function toDataUrl(res: Response): Promise<string> {
  const type = (res.headers.get('Content-Type') ?? 'application/octet-stream').split(';')[0]!.trim();
  const bytes = new Uint8Array(await res.arrayBuffer());
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:${type};base64,${btoa(bin)}`;
}

async function iconData(url: string): Promise<string | null> {
  const { key, version } = iconParts(url);
  const cached = icons.get(key);
  if (cached && cached.version === version) return cached.data;
  try {
    const res = await fetch(url);
    if (!res.ok) return null;
    const data = await toDataUrl(res);
    icons.set(key, { data, version });
    return data;
  } catch {
    return null;
  }
}

/** Posts a notification for a hub event. */
export async function postNotification(
  title: string,
  body: string,
  ctx: NotificationContext,
  iconUrl: string | null,
  opts: PostOptions = {},
): Promise<void> {
  if (useSettingsStore.getState().doNotDisturb) return;
  void playSound('notification', 'notifications');
  const key = channelKey(ctx);
  let count = 1;
  let banner = true;
  if (key !== null) {
    const force = opts.forceBanner === true || ctx.type === 'mention';
    const entry = suppression.get(key);
    const now = Date.now();
    count = (entry?.count ?? 0) + (opts.messages ?? 1);
    banner = force || !entry || now - entry.lastBannerAt >= BANNER_INTERVAL_MS;
    suppression.set(key, { count, lastBannerAt: banner ? now : entry!.lastBannerAt });
  }
  const shownTitle = count > 1 ? catalog().platform.notifications.titleWithCount(title, count) : title;

  if (canNotifyNatively) {
    const icon = iconUrl ? await iconData(iconUrl) : null;
    // a clear while the icon loaded cancels the post
    if (key !== null && !suppression.has(key)) return;
    await tryInvoke(
      'show_notification',
      {
        title: shownTitle,
        body,
        context: JSON.stringify(ctx),
        iconData: icon,
        iconKey: iconUrl ? iconParts(iconUrl).key : null,
        tag: key,
        suppressPopup: !banner,
        count,
      },
      (err) => log.error('show_notification command failed:', err),
    );
    return;
  }

  if (!canNotifyFromPage || typeof Notification === 'undefined') return;
  if (document.visibilityState !== 'hidden' || Notification.permission !== 'granted') return;
  try {
    const opts: NotificationOptions = { body, icon: iconUrl ?? '/tolva-icon.svg', badge: '/tolva-icon.svg' };
    if (key !== null) opts.tag = key;
    const n = new Notification(shownTitle, opts);
    n.onclick = () => {
      window.focus();
      routeNotificationContext(ctx);
      n.close();
    };
  } catch (err) {
    log.warn('page notification failed:', err);
  }
}

/** The channel was read: forget its suppression entry and clear its native notifications. */
export function clearChannelNotifications(key: string): void {
  const removed = suppression.delete(key);
  if (canNotifyNatively && (removed || !clearedOnce.has(key))) void tryInvoke('clear_notification', { tag: key });
  clearedOnce.add(key);
}

/** Test seam. */
export function resetNotificationsForTests(): void {
  suppression.clear();
  clearedOnce.clear();
  icons.clear();
}
