// Reporting the user's own presence and activity over the hub while the line
// is up: on a 30 s beat, when the page becomes visible, and when the
// do-not-disturb or invisible settings change.
import { createLogger } from '../log/logger';
import { useAuthStore } from '../stores/authStore';
import { useProfileStore } from '../stores/profileStore';
import { useSettingsStore } from '../stores/settingsStore';
import type { Activity, Presence, Profile } from '../stores/types';
import { connectionState, hubCall } from './lobby';

const log = createLogger('Lobby', { persistFrom: 'warn', remoteFrom: 'info' });

export const PRESENCE_BEAT_MS = 30_000;

let lastPresence: Presence | null = null;
let lastActivity: Activity | null = null;
let lastGame: Activity | null = null;
let idle = false;
let beat: ReturnType<typeof setInterval> | null = null;
let hooked = false;
/** Where the platform can read the current activity (desktop builds that track it). */
let activitySource: (() => Promise<Activity | null>) | null = null;

export function setActivitySource(fn: (() => Promise<Activity | null>) | null): void {
  activitySource = fn;
}

export function setIdle(v: boolean): void {
  if (idle === v) return;
  idle = v;
  void reportPresence(false);
}

export function currentPresence(): Presence {
  const s = useSettingsStore.getState();
  if (s.invisible) return 'invisible';
  if (s.doNotDisturb) return 'dnd';
  return idle ? 'away' : 'online';
}

function writeOwn(change: (p: Profile) => Profile): void {
  const auth = useAuthStore.getState();
  if (!auth.userId) return;
  const store = useProfileStore.getState();
  const own: Profile = store.profiles[auth.userId] ?? {
    userId: auth.userId,
    nickname: auth.nickname,
    avatarUrl: auth.avatarUrl,
    bannerUrl: auth.bannerUrl,
    bannerColor: auth.bannerColor,
    avatarColor: auth.avatarColor,
    status: null,
    flags: auth.flags,
    activity: null,
  };
  const next = change(own);
  useProfileStore.setState({ profiles: { ...store.profiles, [auth.userId]: next } });
}

export async function reportPresence(force: boolean): Promise<void> {
  if (connectionState() !== 'Connected') return;
  const presence = currentPresence();
  writeOwn((p) => ({ ...p, presence }));
  if (!force && presence === lastPresence) return;
  lastPresence = presence;
  try {
    await hubCall('presence', { presence }, 'updatePresence');
  } catch (err) {
    log.debug('UpdatePresence failed:', err);
  }
}

export async function reportActivity(force: boolean): Promise<void> {
  if (connectionState() !== 'Connected') return;
  let activity: Activity | null = null;
  if (activitySource) {
    try {
      activity = await activitySource();
    } catch {
      activity = null;
    }
  }
  if (activity?.kind === 'game') lastGame = activity;
  if (!activity && useSettingsStore.getState().broadcastGame && lastGame) activity = lastGame;
  writeOwn((p) => ({ ...p, activity }));
  if (!force && !activity && !lastActivity) return;
  lastActivity = activity;
  try {
    await hubCall('activity', activity ? { activity: JSON.stringify(activity) } : {}, 'updateActivity');
  } catch (err) {
    log.debug('UpdateActivity failed:', err);
  }
}

function onVisible(): void {
  if (beat !== null && document.visibilityState === 'visible') void reportPresence(true);
}

/** Once per sign-in. */
export function startPresenceReporting(): void {
  if (beat !== null) return;
  beat = setInterval(() => {
    void reportPresence(true);
    void reportActivity(false);
  }, PRESENCE_BEAT_MS);
  if (!hooked) {
    // these stay for the page's life; they do nothing while the line is down
    hooked = true;
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', onVisible);
    // (sign-out resets the settings after reporting stopped: nothing goes out then)
    useSettingsStore.subscribe((s, prev) => {
      if (beat !== null && (s.doNotDisturb !== prev.doNotDisturb || s.invisible !== prev.invisible)) void reportPresence(false);
    });
  }
}

/** Sign-out. */
export function stopPresenceReporting(): void {
  if (beat !== null) clearInterval(beat);
  beat = null;
  lastPresence = null;
  lastActivity = null;
  lastGame = null;
  idle = false;
}

/** Forget what was sent, so the next report goes out (after a reconnect). */
export function forgetSentPresence(): void {
  lastPresence = null;
  lastActivity = null;
}
