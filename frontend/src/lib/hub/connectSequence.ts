// The steps that run once the user is signed in (bringing the hub up) and
// every time it comes back. The work of other domains (event handlers,
// sounds, bootstrap and catch-up, the voice seat) comes in as hooks.
import { createLogger } from '../log/logger';
import { useAppStore } from '../stores/appStore';
import { useProfileStore } from '../stores/profileStore';
import { useServerStore } from '../stores/serverStore';
import { normalisePresence, parseActivity } from '../stores/types';
import { readKey, writeKey } from '../stores/storage';
import type { LobbyConnection } from './connection';
import {
  applyViewAfterConnect,
  getConnection,
  setAppVisible,
  setViewedChannel,
  showMembers,
  startConnection,
  tryLobbyNow,
} from './lobby';
import { forgetSentPresence, reportActivity, reportPresence } from './presence';

const log = createLogger('Lobby', { persistFrom: 'warn', remoteFrom: 'info' });

export const VOICE_REJOIN_KEY = 'tolva_vc_reconnect';
export const PRESENCE_BATCH = 100;

export interface ConnectHooks {
  /** Holds sounds with a reason; answers the release. */
  holdSounds?: (reason: string) => () => void;
  /** Registers every event handler on the connection. */
  registerHandlers?: (conn: LobbyConnection) => void;
  /** The pending bootstrap (settled either way). */
  pendingBootstrap?: () => Promise<unknown>;
  firstBootstrapApplied?: () => boolean;
  /** Reloads everything ("first connect", "past-window"). */
  rehydrate?: (reason: string) => Promise<unknown>;
  /** Reloads what the incomplete groups held. */
  catchUp?: () => Promise<unknown>;
  /** Runs for each gap in a group's numbering. */
  onGap?: (group: string, held: number, n: number) => void;
  checkVoiceSeat?: () => void;
  rejoinVoice?: (channelId: string) => void;
  /** Heals the open channel when the app becomes visible. */
  healOpenChannel?: () => void;
}

const noHold = () => () => {};

// ---------------------------------------------------------------------------
// Presence batch for the active server's members

const askedByServer = new Map<string, Set<string>>();
let batchOff: (() => void) | null = null;

async function askPresence(): Promise<void> {
  const { activeServerId, members } = useServerStore.getState();
  if (!activeServerId || getConnection().state !== 'Connected') return;
  const asked = askedByServer.get(activeServerId) ?? new Set<string>();
  askedByServer.set(activeServerId, asked);
  const ids = members.map((m) => m.userId).filter((id) => !asked.has(id));
  for (const id of ids) asked.add(id);
  for (let i = 0; i < ids.length; i += PRESENCE_BATCH) {
    const chunk = ids.slice(i, i + PRESENCE_BATCH);
    const answer = await showMembers(activeServerId, chunk);
    if (!answer) continue;
    useProfileStore.getState().applyPresence(
      chunk.map((userId) => {
        const e = answer[userId] as { presence?: unknown; activity?: unknown } | undefined;
        return { userId, presence: e ? normalisePresence(e.presence) : 'offline', activity: e ? parseActivity(e.activity) : null };
      }),
    );
  }
}

function startPresenceBatch(): void {
  askedByServer.clear();
  batchOff?.();
  batchOff = useServerStore.subscribe((s, prev) => {
    if (s.members !== prev.members || s.activeServerId !== prev.activeServerId) void askPresence();
  });
  void askPresence();
}

// ---------------------------------------------------------------------------
// View following

let viewOff: (() => void) | null = null;

function startViewTracking(hooks: ConnectHooks): void {
  if (viewOff) return;
  setViewedChannel(useServerStore.getState().activeChannelId);
  const unsub = useServerStore.subscribe((s, prev) => {
    if (s.activeChannelId !== prev.activeChannelId) setViewedChannel(s.activeChannelId);
  });
  const onVisibility = () => {
    const visible = document.visibilityState === 'visible';
    setAppVisible(visible);
    if (visible) hooks.healOpenChannel?.();
  };
  document.addEventListener('visibilitychange', onVisibility);
  viewOff = () => {
    unsub();
    document.removeEventListener('visibilitychange', onVisibility);
  };
}

// ---------------------------------------------------------------------------
// The sequences

const onOnline = () => tryLobbyNow();

/** After sign-in: brings the hub up and wires what follows it. */
export async function connectLobby(hooks: ConnectHooks = {}): Promise<void> {
  window.addEventListener('online', onOnline);
  const release = (hooks.holdSounds ?? noHold)('connect catch-up');
  let released = false;
  const done = () => {
    if (released) return;
    released = true;
    release();
  };
  try {
    const conn = getConnection();
    hooks.registerHandlers?.(conn);
    try {
      await startConnection();
    } catch (err) {
      log.warn('the line did not come up:', err);
      return;
    }
    forgetSentPresence();
    useAppStore.getState().setChatConnectionState('connected');
    void reportPresence(true);
    void reportActivity(true);
    startViewTracking(hooks);
    startPresenceBatch();
    applyViewAfterConnect();

    const rejoin = readKey(VOICE_REJOIN_KEY);
    if (rejoin) {
      writeKey(VOICE_REJOIN_KEY, null);
      void Promise.resolve(hooks.pendingBootstrap?.()).finally(() => hooks.rejoinVoice?.(rejoin));
    }

    conn.onreconnecting(() => useAppStore.getState().setChatConnectionState('reconnecting'));
    conn.onreconnected(() => void afterReconnect(conn, hooks));
    if (hooks.onGap) conn.ongap(hooks.onGap);

    await Promise.resolve(hooks.pendingBootstrap?.()).catch(() => undefined);
    if (hooks.firstBootstrapApplied && !hooks.firstBootstrapApplied()) await hooks.rehydrate?.('first connect');
  } finally {
    done();
  }
}

async function afterReconnect(conn: LobbyConnection, hooks: ConnectHooks): Promise<void> {
  const release = (hooks.holdSounds ?? noHold)('reconnect catch-up');
  try {
    forgetSentPresence();
    useAppStore.getState().setChatConnectionState('connected');
    await reportPresence(true);
    void reportActivity(true);
    hooks.checkVoiceSeat?.();
    applyViewAfterConnect();
    startPresenceBatch();
    if (conn.cameBack === 'fresh') await hooks.rehydrate?.('past-window');
    else if (conn.cameBack === 'gap') await hooks.catchUp?.();
  } catch (err) {
    log.warn('reconnect catch-up failed:', err);
  } finally {
    release();
  }
}

/** Sign-out: the listeners of this sequence go. */
export function disconnectLobbyHooks(): void {
  window.removeEventListener('online', onOnline);
  batchOff?.();
  batchOff = null;
  viewOff?.();
  viewOff = null;
  askedByServer.clear();
}
