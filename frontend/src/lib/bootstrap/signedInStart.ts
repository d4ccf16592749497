// The signed-in start: the first bootstrap in parallel with the hub, the
// event handlers on the connection, and the catch-up paths for reconnects.
import { connectLobby, disconnectLobbyHooks, type ConnectHooks } from '../hub/connectSequence';
import { registerHubHandlers } from '../hub/events/handlers';
import { stopConnection } from '../hub/lobby';
import { createLogger } from '../log/logger';
import { registerSignOutTeardown, useAuthStore } from '../stores/authStore';
import { noteBootstrapFinished } from '../boot/bootLoader';
import { startSettingsSignedIn } from '../settings/start';
import { fetchBootstrap, firstBootstrapApplied, gapCatchUp, onGap, pendingBootstrap, rehydrate } from './bootstrap';

const log = createLogger('Bootstrap', { persistFrom: 'warn', remoteFrom: 'info' });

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
