// The page's shell glue at start-up, inside the desktop shell only: deep-link
// subscribers, the exit and menu events, and the close-to-tray setting.
import { createLogger } from '../log/logger';
import { canNotifyNatively } from '../platform/capabilities';
import { inDesktopShell, isMacDesktop } from '../platform/platform';
import { useAppStore } from '../stores/appStore';
import { useAuthStore } from '../stores/authStore';
import { writeKey } from '../stores/storage';
import { handleInviteDeepLink } from '../invites/inviteLinks';
import { tryListen } from './bridge';
import { syncCloseToTray } from './closeToTray';
import { parseContinueLink, parseQuorlLink, subscribeDeepLinks } from './deepLinks';
import { handleNotificationClick } from './notifications';
import { teardownForQuit } from './quit';

const log = createLogger('Shell');

export interface HandOffHandlers {
  /** The sign-in hand-off (a well-formed "tolva://continue" link). */
  continueSignIn?: (code: string, state: string) => void;
  /** Opens the bot approval dialog for a signed-in user. */
  approveBot?: (id: string) => void;
}

let handlers: HandOffHandlers = {};

/** The sign-in and bot modules hand in what their links do. */
export function setHandOffHandlers(h: HandOffHandlers): void {
  handlers = { ...handlers, ...h };
}

function handleContinue(url: string): void {
  const p = parseContinueLink(url);
  if (p) handlers.continueSignIn?.(p.code, p.state);
}

function handleQuorl(url: string): void {
  const id = parseQuorlLink(url);
  if (id === null) return;
  if (useAuthStore.getState().token === null || !handlers.approveBot) writeKey('pendingQuorl', id, 'session');
  else handlers.approveBot(id);
}

let started = false;

export function startDesktopBridge(): void {
  if (started || !inDesktopShell) return;
  started = true;
  if (canNotifyNatively) subscribeDeepLinks((url) => void handleNotificationClick(url));
  subscribeDeepLinks(handleContinue);
  subscribeDeepLinks(handleInviteDeepLink);
  subscribeDeepLinks(handleQuorl);
  if (isMacDesktop) {
    void tryListen('app-will-quit', () => void teardownForQuit(), (err) => log.warn('app-will-quit listener failed:', err));
  }
  // This shell draws its application menu (with the Settings item and Ctrl+,) on every desktop.
  void tryListen('menu-open-settings', () => useAppStore.getState().openSelfSettings(), (err) =>
    log.warn('menu-open-settings listener failed:', err),
  );
  syncCloseToTray();
}
