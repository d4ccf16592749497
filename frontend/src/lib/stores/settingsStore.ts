// Local settings, each mirrored under its own browser-storage key and read
// back through a sanitiser at start-up. The roaming ones belong to the
// account and are reset at sign-out.
import { create } from 'zustand';
import { createLogger } from '../log/logger';
import { inDesktopShell } from '../platform/platform';
import { invoke } from '../desktop/bridge';
import { catalog } from '../i18n/locale';
import { GROUP_COLOUR_VALUES, type GroupColourName } from '../theme/presets';
import { isRecord, readJson, readKey, readNotFalse, readNumber, readTrue, removeKeys, writeBool, writeJson, writeKey } from './storage';

export const ALLOWED_CLIP_LENGTHS = [30, 60, 90] as const;
export type ClipLength = (typeof ALLOWED_CLIP_LENGTHS)[number];
export const SCREEN_BITRATES = [5, 8] as const;
export type NotificationPref = 'all' | 'mentions' | 'muted';
export type GroupColour = GroupColourName;
/** Group colour names in their order (the first is the fallback). */
export const GROUP_COLOURS = Object.keys(GROUP_COLOUR_VALUES) as GroupColour[];
export const GROUP_NAME_MAX = 32;
export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 2;

export interface ClipTracks {
  game: boolean;
  friends: boolean;
  mic: boolean;
}
export interface FeedbackPromptHistory {
  prompted: number[];
  ignoreRun: number;
}
export interface ServerGroup {
  id: string;
  name: string;
  color: GroupColour;
}
export interface ServerGroups {
  groups: ServerGroup[];
  assignments: Record<string, string>;
}

// ---------------------------------------------------------------------------
// Sanitisers

const PREFS: readonly string[] = ['all', 'mentions', 'muted'];

export function sanitizeNotificationPrefs(v: unknown): Record<string, NotificationPref> {
  if (!isRecord(v)) return {};
  const out: Record<string, NotificationPref> = {};
  for (const [k, p] of Object.entries(v)) if (typeof p === 'string' && PREFS.includes(p)) out[k] = p as NotificationPref;
  return out;
}

/** Keeps only entries whose value is true (collapsed sections, open groups). */
export function sanitizeCollapsedSections(v: unknown): Record<string, true> {
  if (!isRecord(v)) return {};
  const out: Record<string, true> = {};
  for (const [k, on] of Object.entries(v)) if (on === true) out[k] = true;
  return out;
}

export function sanitizeKeybinds(v: unknown): Record<string, string | null> {
  if (!isRecord(v)) return {};
  const out: Record<string, string | null> = {};
  for (const [k, combo] of Object.entries(v)) if (typeof combo === 'string' || combo === null) out[k] = combo;
  return out;
}

export function sanitizeServerOrder(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

export function sanitizeFeedbackPromptHistory(v: unknown): FeedbackPromptHistory {
  if (!isRecord(v)) return { prompted: [], ignoreRun: 0 };
  const prompted = Array.isArray(v.prompted) ? v.prompted.filter((x): x is number => typeof x === 'number' && Number.isFinite(x)).slice(-10) : [];
  const run = typeof v.ignoreRun === 'number' && Number.isFinite(v.ignoreRun) ? Math.floor(v.ignoreRun) : 0;
  return { prompted, ignoreRun: Math.max(0, run) };
}

export function sanitizeServerGroups(v: unknown): ServerGroups {
  if (!isRecord(v)) return { groups: [], assignments: {} };
  const groups: ServerGroup[] = [];
  const ids = new Set<string>();
  for (const g of Array.isArray(v.groups) ? v.groups : []) {
    if (!isRecord(g) || typeof g.id !== 'string' || g.id === '' || ids.has(g.id)) continue;
    ids.add(g.id);
    const color = (GROUP_COLOURS as readonly unknown[]).includes(g.color) ? (g.color as GroupColour) : (GROUP_COLOURS[0] as GroupColour);
    groups.push({ id: g.id, name: typeof g.name === 'string' ? g.name.slice(0, GROUP_NAME_MAX) : '', color });
  }
  const assignments: Record<string, string> = {};
  if (isRecord(v.assignments)) for (const [server, group] of Object.entries(v.assignments)) if (typeof group === 'string' && ids.has(group)) assignments[server] = group;
  return { groups, assignments };
}

export function sanitizeClipTracks(v: unknown): ClipTracks {
  const out: ClipTracks = { game: true, friends: true, mic: true };
  if (!isRecord(v)) return out;
  for (const k of ['game', 'friends', 'mic'] as const) if (typeof v[k] === 'boolean') out[k] = v[k];
  return out;
}

export function clampZoom(v: number): number {
  return Number.isFinite(v) ? Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, v)) : 1;
}

export function loadMicGateDb(): number {
  return readNumber('micGateDb', -55);
}

/** A muted server mutes all its channels; otherwise a channel's own preference wins, then its server's, then "all". */
export function resolveNotificationPref(serverPref: NotificationPref | null | undefined, channelPref: NotificationPref | null | undefined): NotificationPref {
  // a muted server silences every channel, whatever the channel asks for
  if (serverPref === 'muted') return 'muted';
  return channelPref ?? serverPref ?? 'all';
}

const deviceId = (key: string): string | null => {
  const v = readKey(key);
  return v === null || v === '' ? null : v;
};

function readRnnoise(): boolean {
  const v = readKey('rnnoiseEnabled');
  if (v === 'true') return true;
  if (v === 'false') return false;
  const mode = readKey('noiseSuppressionMode');
  if (mode !== null) return mode === 'rnnoise';
  return readKey('noiseSuppressionEnabled') !== 'false';
}

const readBroadcast = (key: string): boolean => {
  const v = readKey(key);
  return v === null ? readKey('broadcastActivity') === 'true' : v === 'true';
};

function readOneOf<T extends number>(key: string, allowed: readonly T[], fallback: T): T {
  const n = readNumber(key, fallback);
  return (allowed as readonly number[]).includes(n) ? (n as T) : fallback;
}

// ---------------------------------------------------------------------------
// The store

export interface SettingsFields {
  selectedMicId: string | null;
  selectedSpeakerId: string | null;
  selectedCameraId: string | null;
  micSensitivity: number;
  micGateDb: number;
  micVolume: number;
  appVolume: number;
  rnnoiseEnabled: boolean;
  echoCancellation: boolean;
  screenBitrate: 5 | 8;
  clipsCategorized: boolean;
  clipSeconds: ClipLength;
  instantReplay: boolean;
  replayGameOnly: boolean;
  clipTracks: ClipTracks;
  serverNotificationPrefs: Record<string, NotificationPref>;
  channelNotificationPrefs: Record<string, NotificationPref>;
  disablePopups: boolean;
  askCallQuality: boolean;
  feedbackPromptHistory: FeedbackPromptHistory;
  doNotDisturb: boolean;
  invisible: boolean;
  broadcastMusic: boolean;
  broadcastGame: boolean;
  serverOrder: string[];
  favoriteServerId: string | null;
  serverGroups: ServerGroups;
  openServerGroups: Record<string, true>;
  collapsedSections: Record<string, true>;
  uiZoom: number;
  launchOnStartup: boolean;
  closeToTray: boolean;
  keybinds: Record<string, string | null>;
}

/** Every setting as stored now (defaults where storage holds nothing usable). */
export function readSettings(): SettingsFields {
  return {
    selectedMicId: deviceId('selectedMicId'),
    selectedSpeakerId: deviceId('selectedSpeakerId'),
    selectedCameraId: deviceId('selectedCameraId'),
    micSensitivity: readNumber('micSensitivity', 0.02),
    micGateDb: loadMicGateDb(),
    micVolume: readNumber('micVolume', 1),
    appVolume: readNumber('appVolume', 1),
    rnnoiseEnabled: readRnnoise(),
    echoCancellation: readNotFalse('echoCancellation'),
    screenBitrate: readOneOf('screenBitrate', SCREEN_BITRATES, 8),
    clipsCategorized: readTrue('clipsCategorized'),
    clipSeconds: readOneOf('clipSeconds', ALLOWED_CLIP_LENGTHS, 30),
    instantReplay: readTrue('instantReplay'),
    replayGameOnly: readNotFalse('replayGameOnly'),
    clipTracks: readJson('clipTracks', sanitizeClipTracks, sanitizeClipTracks(null)),
    serverNotificationPrefs: readJson('serverNotificationPrefs', sanitizeNotificationPrefs, {}),
    channelNotificationPrefs: readJson('channelNotificationPrefs', sanitizeNotificationPrefs, {}),
    disablePopups: readTrue('disablePopups'),
    askCallQuality: readNotFalse('askCallQuality'),
    feedbackPromptHistory: readJson('feedbackPromptHistory', sanitizeFeedbackPromptHistory, { prompted: [], ignoreRun: 0 }),
    doNotDisturb: readTrue('doNotDisturb'),
    invisible: readTrue('invisible'),
    broadcastMusic: readBroadcast('broadcastMusic'),
    broadcastGame: readBroadcast('broadcastGame'),
    serverOrder: readJson('serverOrder', sanitizeServerOrder, []),
    favoriteServerId: deviceId('favoriteServerId'),
    serverGroups: readJson('serverGroups', sanitizeServerGroups, { groups: [], assignments: {} }),
    openServerGroups: readJson('openServerGroups', sanitizeCollapsedSections, {}),
    collapsedSections: readJson('collapsedSections', sanitizeCollapsedSections, {}),
    uiZoom: clampZoom(readNumber('uiZoom', 1)),
    launchOnStartup: readNotFalse('launchOnStartup'),
    closeToTray: readNotFalse('closeToTray'),
    keybinds: readJson('keybinds', sanitizeKeybinds, {}),
  };
}

/** The settings stored on the service for the account (and their storage keys). */
export const ROAMING_FIELDS = [
  'serverOrder', 'serverGroups', 'favoriteServerId', 'doNotDisturb', 'invisible', 'askCallQuality',
  'feedbackPromptHistory', 'serverNotificationPrefs', 'channelNotificationPrefs',
] as const satisfies readonly (keyof SettingsFields)[];

export const CLIENT_CONFIG_DIRTY_KEY = 'clientConfigDirty';

type Hook = (value: unknown) => void;
const hooks: Partial<Record<keyof SettingsFields, Hook>> = {};

/**
 * Work a setter does besides storing (zoom, close-to-tray, instant replay...):
 * the modules that own it register here.
 */
export function onSettingChange<K extends keyof SettingsFields>(field: K, fn: (value: SettingsFields[K]) => void): void {
  hooks[field] = fn as Hook;
}

export interface SettingsState extends SettingsFields {
  setMicDevice: (id: string | null) => void;
  setSpeakerDevice: (id: string | null) => void;
  setCameraDevice: (id: string | null) => void;
  setMicSensitivity: (v: number) => void;
  setMicGateDb: (v: number) => void;
  setMicVolume: (v: number) => void;
  setAppVolume: (v: number) => void;
  setRnnoiseEnabled: (v: boolean) => void;
  setEchoCancellation: (v: boolean) => void;
  setScreenBitrate: (v: 5 | 8) => void;
  setClipsCategorized: (v: boolean) => void;
  setClipSeconds: (v: ClipLength) => void;
  setInstantReplay: (v: boolean) => void;
  setReplayGameOnly: (v: boolean) => void;
  setClipTrack: (track: keyof ClipTracks, on: boolean) => void;
  setServerNotificationPref: (serverId: string, pref: NotificationPref | null) => void;
  setChannelNotificationPref: (channelId: string, pref: NotificationPref | null) => void;
  setServerNotificationPrefs: (prefs: Record<string, NotificationPref>) => void;
  setChannelNotificationPrefs: (prefs: Record<string, NotificationPref>) => void;
  setDisablePopups: (v: boolean) => void;
  setAskCallQuality: (v: boolean) => void;
  setFeedbackPromptHistory: (v: FeedbackPromptHistory) => void;
  setDoNotDisturb: (v: boolean) => void;
  setInvisible: (v: boolean) => void;
  setBroadcastMusic: (v: boolean) => void;
  setBroadcastGame: (v: boolean) => void;
  setServerOrder: (order: string[]) => void;
  setFavoriteServerId: (id: string | null) => void;
  setServerGroups: (groups: ServerGroups) => void;
  setServerLayout: (order: string[], groups: ServerGroups) => void;
  toggleServerGroupOpen: (groupId: string) => void;
  toggleSectionCollapsed: (sectionId: string) => void;
  pruneCollapsedSections: (keep: Iterable<string>) => void;
  setUiZoom: (v: number) => void;
  setCloseToTray: (v: boolean) => void;
  /** Desktop only: stores the choice and switches launch at login; a failure restores the old value and rejects. */
  setLaunchOnStartup: (enabled: boolean) => Promise<void>;
  /** Start-up reconcile between the setting and the system's launch-at-login state (desktop only). */
  syncLaunchOnStartup: () => Promise<void>;
  setKeybind: (action: string, combo: string | null) => void;
  resetKeybind: (action: string) => void;
  getServerNotificationPref: (serverId: string) => NotificationPref;
  getChannelNotificationPref: (channelId: string) => NotificationPref | null;
}

type Stored = 'text' | 'bool' | 'number' | 'json';

export const useSettingsStore = create<SettingsState>()((set, get) => {
  /** Stores the value, then sets it, then runs the field's hook. */
  const put = <K extends keyof SettingsFields>(field: K, value: SettingsFields[K], how: Stored): void => {
    if (how === 'bool') writeBool(field, value as boolean);
    else if (how === 'number') writeKey(field, String(value));
    else if (how === 'json') writeJson(field, value);
    else writeKey(field, (value as string | null) ?? null);
    set({ [field]: value } as Pick<SettingsFields, K>);
    hooks[field]?.(value);
  };
  const toggled = (map: Record<string, true>, id: string): Record<string, true> => {
    const next = { ...map };
    if (next[id]) delete next[id];
    else next[id] = true;
    return next;
  };
  const pref = (map: Record<string, NotificationPref>, id: string, p: NotificationPref | null) => {
    const next = { ...map };
    if (p === null) delete next[id];
    else next[id] = p;
    return next;
  };
  return {
    ...readSettings(),
    setMicDevice: (id) => put('selectedMicId', id || null, 'text'),
    setSpeakerDevice: (id) => put('selectedSpeakerId', id || null, 'text'),
    setCameraDevice: (id) => put('selectedCameraId', id || null, 'text'),
    setMicSensitivity: (v) => put('micSensitivity', v, 'number'),
    setMicGateDb: (v) => put('micGateDb', Number.isFinite(v) ? v : -55, 'number'),
    setMicVolume: (v) => put('micVolume', v, 'number'),
    setAppVolume: (v) => put('appVolume', v, 'number'),
    setRnnoiseEnabled: (v) => put('rnnoiseEnabled', v, 'bool'),
    setEchoCancellation: (v) => put('echoCancellation', v, 'bool'),
    setScreenBitrate: (v) => put('screenBitrate', v === 5 ? 5 : 8, 'number'),
    setClipsCategorized: (v) => put('clipsCategorized', v, 'bool'),
    setClipSeconds: (v) => put('clipSeconds', ALLOWED_CLIP_LENGTHS.includes(v) ? v : 30, 'number'),
    setInstantReplay: (v) => put('instantReplay', v, 'bool'),
    setReplayGameOnly: (v) => put('replayGameOnly', v, 'bool'),
    setClipTrack: (track, on) => put('clipTracks', { ...get().clipTracks, [track]: on }, 'json'),
    setServerNotificationPref: (id, p) => put('serverNotificationPrefs', pref(get().serverNotificationPrefs, id, p), 'json'),
    setChannelNotificationPref: (id, p) => put('channelNotificationPrefs', pref(get().channelNotificationPrefs, id, p), 'json'),
    setServerNotificationPrefs: (prefs) => put('serverNotificationPrefs', sanitizeNotificationPrefs(prefs), 'json'),
    setChannelNotificationPrefs: (prefs) => put('channelNotificationPrefs', sanitizeNotificationPrefs(prefs), 'json'),
    setDisablePopups: (v) => put('disablePopups', v, 'bool'),
    setAskCallQuality: (v) => put('askCallQuality', v, 'bool'),
    setFeedbackPromptHistory: (v) => put('feedbackPromptHistory', sanitizeFeedbackPromptHistory(v), 'json'),
    setDoNotDisturb: (v) => put('doNotDisturb', v, 'bool'),
    setInvisible: (v) => put('invisible', v, 'bool'),
    setBroadcastMusic: (v) => put('broadcastMusic', v, 'bool'),
    setBroadcastGame: (v) => put('broadcastGame', v, 'bool'),
    setServerOrder: (order) => put('serverOrder', sanitizeServerOrder(order), 'json'),
    setFavoriteServerId: (id) => put('favoriteServerId', typeof id === 'string' && id !== '' ? id : null, 'text'),
    setServerGroups: (groups) => put('serverGroups', sanitizeServerGroups(groups), 'json'),
    setServerLayout: (order, groups) => {
      put('serverOrder', sanitizeServerOrder(order), 'json');
      put('serverGroups', sanitizeServerGroups(groups), 'json');
    },
    toggleServerGroupOpen: (id) => put('openServerGroups', toggled(get().openServerGroups, id), 'json'),
    toggleSectionCollapsed: (id) => put('collapsedSections', toggled(get().collapsedSections, id), 'json'),
    pruneCollapsedSections: (keep) => {
      const wanted = new Set(keep);
      const current = get().collapsedSections;
      const next = Object.fromEntries(Object.entries(current).filter(([id]) => wanted.has(id))) as Record<string, true>;
      if (Object.keys(next).length !== Object.keys(current).length) put('collapsedSections', next, 'json');
    },
    setUiZoom: (v) => put('uiZoom', clampZoom(v), 'number'),
    setCloseToTray: (v) => put('closeToTray', v, 'bool'),
    setLaunchOnStartup: async (enabled) => {
      if (!inDesktopShell) throw new Error(catalog().settings.general.startupDesktopOnly);
      const previous = get().launchOnStartup;
      put('launchOnStartup', enabled, 'bool');
      try {
        await invoke(enabled ? 'plugin:autostart|enable' : 'plugin:autostart|disable');
      } catch (err) {
        put('launchOnStartup', previous, 'bool');
        throw err;
      }
    },
    syncLaunchOnStartup: async () => {
      if (!inDesktopShell) return;
      try {
        const system = (await invoke<boolean>('plugin:autostart|is_enabled')) === true;
        if (readKey('launchOnStartup') === null && !system) {
          // On by default for an installed program; a build run from its source
          // tree leaves the user's login alone (and the key unset for an install).
          if ((await invoke<string | null>('plugin:app|bundle_type')) == null) {
            set({ launchOnStartup: false });
            return;
          }
          await invoke('plugin:autostart|enable');
          put('launchOnStartup', true, 'bool');
        } else if (system !== get().launchOnStartup) put('launchOnStartup', system, 'bool');
      } catch (err) {
        createLogger('Settings').warn('launch-on-startup reconcile failed:', err);
      }
    },
    setKeybind: (action, combo) => put('keybinds', { ...get().keybinds, [action]: combo }, 'json'),
    resetKeybind: (action) => {
      const next = { ...get().keybinds };
      if (!(action in next)) return;
      delete next[action];
      put('keybinds', next, 'json');
    },
    getServerNotificationPref: (id) => get().serverNotificationPrefs[id] ?? 'all',
    getChannelNotificationPref: (id) => get().channelNotificationPrefs[id] ?? null,
  };
});

/**
 * Sign-out: the account's roaming settings go back to their defaults and
 * leave storage, with the flag that says they were never stored on the
 * service, so the next account neither sees nor uploads them.
 */
export function resetRoamingSettings(): void {
  removeKeys([...ROAMING_FIELDS, CLIENT_CONFIG_DIRTY_KEY]);
  const fresh = readSettings();
  const patch: Partial<SettingsFields> = {};
  for (const f of ROAMING_FIELDS) (patch as Record<string, unknown>)[f] = fresh[f];
  useSettingsStore.setState(patch);
}
