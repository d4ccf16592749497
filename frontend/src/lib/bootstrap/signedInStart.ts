// The signed-in start: the first bootstrap in parallel with the hub, the
// event handlers on the connection, the catch-up paths for reconnects, the
// send and reconnect telemetry and the own presence reporting.
import { connectLobby, disconnectLobbyHooks, type ConnectHooks } from '../hub/connectSequence';
import { configureEventHooks, lookingAt, registerHubHandlers, type PageNotification } from '../hub/events/handlers';
import { hubView, markRead, observeReconnects, observeSends, stopConnection } from '../hub/lobby';
import { startPresenceReporting, stopPresenceReporting } from '../hub/presence';
import { checkNotificationContext, clearChannelNotifications, postNotification } from '../desktop/notifications';
import { createLogger } from '../log/logger';
import { registerSignOutTeardown, useAuthStore } from '../stores/authStore';
import { useMessageStore } from '../stores/messageStore';
import { useServerStore } from '../stores/serverStore';
import { onAccountReset } from '../stores/signOut';
import { noteMessageSend, trackHubReconnect } from '../telemetry/telemetry';
import { noteBootstrapFinished } from '../boot/bootLoader';
import { startSettingsSignedIn } from '../settings/start';
import { configureCatchUp, fetchBootstrap, firstBootstrapApplied, gapCatchUp, onGap, pendingBootstrap, rehydrate } from './bootstrap';

const log = createLogger('Bootstrap', { persistFrom: 'warn', remoteFrom: 'info' });

// ---------------------------------------------------------------------------
// What the hub's events and the catch-up do to the open channel and the desktop

/** Reloads the open channel's newest page into its window (a window detached from the present pages on its own). */
export function healOpenChannel(): Promise<void> {
  const channelId = useServerStore.getState().activeChannelId;
  if (!channelId) return Promise.resolve();
  const m = useMessageStore.getState();
  if (m.messageHasNewer[channelId]) return Promise.resolve();
  return m.returnToTail(channelId);
}

function lookingAtOpenChannel(): boolean {
  const channelId = useServerStore.getState().activeChannelId;
  return channelId !== null && lookingAt(channelId);
}

async function markOpenChannelRead(): Promise<void> {
  const channelId = useServerStore.getState().activeChannelId;
  if (!channelId) return;
  useServerStore.setState((s) => {
    if (!(channelId in s.unreadCounts)) return s;
    const unreadCounts = { ...s.unreadCounts };
    delete unreadCounts[channelId];
    return { unreadCounts };
  });
  await markRead(channelId);
}

function notify(n: PageNotification): void {
  const ctx = checkNotificationContext(n.payload);
  if (!ctx) {
    log.debug('notification without a routable context dropped:', n.payload.type);
    return;
  }
  void postNotification(n.title, n.body, ctx, n.icon, n.options ?? {});
}

configureEventHooks({ notify, clearChannelNotification: clearChannelNotifications, hubView });
configureCatchUp({ healOpenChannel, lookingAtOpenChannel, markOpenChannelRead });
// The account reset (sign-out, update install) ends the own presence reporting.
onAccountReset(stopPresenceReporting);

// ---------------------------------------------------------------------------
// Start and stop

let running = false;
const added: Partial<ConnectHooks> = {};

/** Other domains' connect hooks (the voice seat check and rejoin), used by every later start. */
export function addSignedInHooks(h: Partial<ConnectHooks>): void {
  Object.assign(added, h);
}

/** Starts the signed-in work (once per sign-in); `extra` adds the other domains' hooks. */
export function startSignedIn(given: Partial<ConnectHooks> = {}): Promise<void> {
  if (running) return Promise.resolve();
  const extra = { ...added, ...given };
  running = true;
  // The boot loader waits for this first load (and sends the start mark).
  const first = fetchBootstrap(false).then(
    () => noteBootstrapFinished(true),
    (err) => {
      log.warn('first bootstrap failed:', err);
      noteBootstrapFinished(false, String((err as Error)?.message ?? err));
    },
  );
  startSettingsSignedIn();
  const hub = connectLobby({
    healOpenChannel: () => void healOpenChannel().catch((err) => log.debug('healing the open channel failed:', err)),
    ...extra,
    registerHandlers: (conn) => {
      registerHubHandlers(conn);
      extra.registerHandlers?.(conn);
    },
    pendingBootstrap,
    firstBootstrapApplied,
    rehydrate,
    catchUp: gapCatchUp,
    onGap,
  });
  observeSends((o) => noteMessageSend(o.ok, o.ok ? o.ms : 0));
  observeReconnects(trackHubReconnect);
  startPresenceReporting();
  return Promise.all([first, hub]).then(() => undefined);
}

/** Sign-out: the hub stops and the next sign-in starts afresh. */
export function installSignedInTeardown(): () => void {
  return registerSignOutTeardown(() => {
    running = false;
    disconnectLobbyHooks();
    stopConnection();
  });
}

/** Runs the signed-in start now when a user is signed in, and after every later sign-in. */
export function startWhenSignedIn(): () => void {
  const run = () => void startSignedIn().catch((err) => log.warn('signed-in start failed:', err));
  if (useAuthStore.getState().userId) run();
  return useAuthStore.subscribe((s, prev) => {
    if (s.userId && s.userId !== prev.userId) run();
  });
}
