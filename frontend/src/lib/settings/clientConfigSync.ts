// Roaming settings: the part of the settings that belongs to the account is
// kept on the service as one document and in step across the user's tabs and
// devices. Local changes are pushed (debounced, never overlapping); documents
// from other pages arrive through the hub's "config" event.
import { getClientConfig, putClientConfig } from '../api/endpoints';
import { createLogger } from '../log/logger';
import { useAuthStore } from '../stores/authStore';
import { useDmCategoryStore } from '../stores/dmCategoryStore';
import { onAccountReset } from '../stores/signOut';
import { CLIENT_CONFIG_DIRTY_KEY, ROAMING_FIELDS, useSettingsStore } from '../stores/settingsStore';
import { isRecord, readKey, writeKey } from '../stores/storage';
import { setDebugTelemetry } from '../telemetry/telemetry';

const log = createLogger('Settings');

export const PUSH_DELAY_MS = 1_500;
export const PUSH_RETRY_MS = 15_000;
/** Waits before the second and third fetch; after the third failure roaming is off for this page load. */
export const FETCH_RETRY_MS = [5_000, 15_000] as const;

/** A roaming member kept by another store (GIF favourites): how to read, apply and watch it. */
export interface RoamingMember {
  read: () => unknown;
  hydrate: (value: unknown) => void;
  subscribe: (onChange: () => void) => () => void;
}

const members = new Map<string, RoamingMember>();

let known: string | null = null;
let ready = false;
let timer: ReturnType<typeof setTimeout> | null = null;
let inFlight = false;
let watching = false;
let unwatch: (() => void)[] = [];
/** Bumped by every start and stop, so a fetch of an earlier sign-in cannot land. */
let generation = 0;
/** The last `debugTelemetry` the service sent; sent back as it came. */
let debugTelemetry: boolean | undefined;

/**
 * Adds a member to the roaming document (the GIF module registers
 * "gifFavourites"). Registered before or after the sync starts; a member
 * registered later is watched from then on.
 */
export function registerRoamingMember(name: string, member: RoamingMember): void {
  members.set(name, member);
  if (watching) unwatch.push(member.subscribe(onLocalChange));
}

registerRoamingMember('dmCategories', {
  read: () => {
    const s = useDmCategoryStore.getState();
    return { categories: s.categories, assignments: s.assignments, collapsed: s.collapsed };
  },
  hydrate: (v) => useDmCategoryStore.getState().hydrate(v),
  subscribe: (fn) =>
    useDmCategoryStore.subscribe((s, p) => {
      if (s.categories !== p.categories || s.assignments !== p.assignments || s.collapsed !== p.collapsed) fn();
    }),
});

/** JSON with every object's members sorted by key (arrays keep their order). */
export function canonicalText(value: unknown): string {
  const sort = (v: unknown): unknown => {
    if (Array.isArray(v)) return v.map(sort);
    if (!isRecord(v)) return v;
    const out: Record<string, unknown> = {};
    for (const k of Object.keys(v).sort()) if (v[k] !== undefined) out[k] = sort(v[k]);
    return out;
  };
  return JSON.stringify(sort(value)) ?? 'null';
}

function makeOrigin(): string {
  try {
    if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  } catch {
    // fall through
  }
  return `page-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

/** This page's origin id: the hub echoes our own pushes with it. */
export const pageOrigin: string = makeOrigin();


const signedIn = (): boolean => Boolean(useAuthStore.getState().userId);

/** The roaming document of the current values. */
export function buildClientConfig(): Record<string, unknown> {
  const s = useSettingsStore.getState();
  const doc: Record<string, unknown> = {
    serverOrder: s.serverOrder,
    serverGroups: s.serverGroups,
    favoriteServerId: s.favoriteServerId,
    doNotDisturb: s.doNotDisturb,
    invisible: s.invisible,
    askCallQuality: s.askCallQuality,
    feedbackPrompt: s.feedbackPromptHistory,
    serverNotificationPrefs: s.serverNotificationPrefs,
    channelNotificationPrefs: s.channelNotificationPrefs,
  };
  for (const [name, m] of members) doc[name] = m.read();
  if (debugTelemetry !== undefined) doc.debugTelemetry = debugTelemetry;
  return doc;
}

function applyDebugTelemetry(doc: Record<string, unknown>): void {
  if (!('debugTelemetry' in doc)) return;
  debugTelemetry = doc.debugTelemetry === true;
  setDebugTelemetry(debugTelemetry);
}

/** Applies the members present, with the same checks as reading them from storage. */
function applyDocument(doc: Record<string, unknown>): void {
  const s = useSettingsStore.getState();
  const has = (k: string) => Object.prototype.hasOwnProperty.call(doc, k);
  if (has('serverOrder')) s.setServerOrder(doc.serverOrder as string[]);
  if (has('serverGroups')) s.setServerGroups(doc.serverGroups as never);
  if (has('favoriteServerId')) s.setFavoriteServerId(typeof doc.favoriteServerId === 'string' ? doc.favoriteServerId : null);
  if (has('doNotDisturb')) s.setDoNotDisturb(doc.doNotDisturb === true);
  if (has('invisible')) s.setInvisible(doc.invisible === true);
  if (has('askCallQuality')) s.setAskCallQuality(doc.askCallQuality !== false);
  if (has('feedbackPrompt')) s.setFeedbackPromptHistory(doc.feedbackPrompt as never);
  if (has('serverNotificationPrefs')) s.setServerNotificationPrefs(doc.serverNotificationPrefs as never);
  if (has('channelNotificationPrefs')) s.setChannelNotificationPrefs(doc.channelNotificationPrefs as never);
  for (const [name, m] of members) if (has(name)) m.hydrate(doc[name]);
  applyDebugTelemetry(doc);
  known = canonicalText(doc);
}

function schedulePush(delay = PUSH_DELAY_MS): void {
  if (timer !== null) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    void push();
  }, delay);
}

async function push(): Promise<void> {
  if (inFlight) return schedulePush();
  if (!signedIn() || !ready) return;
  const doc = buildClientConfig();
  const text = canonicalText(doc);
  if (text === known) {
    writeKey(CLIENT_CONFIG_DIRTY_KEY, null);
    return;
  }
  inFlight = true;
  const gen = generation;
  try {
    await putClientConfig(doc, pageOrigin);
    if (gen !== generation) return;
    known = text;
    if (canonicalText(buildClientConfig()) === text) writeKey(CLIENT_CONFIG_DIRTY_KEY, null);
  } catch (err) {
    if (gen !== generation) return;
    log.warn('client config push failed:', err);
    schedulePush(PUSH_RETRY_MS);
  } finally {
    inFlight = false;
  }
}

function onLocalChange(): void {
  if (!ready || !signedIn()) return;
  writeKey(CLIENT_CONFIG_DIRTY_KEY, '1');
  schedulePush();
}

function watch(): void {
  if (watching) return;
  watching = true;
  unwatch.push(
    useSettingsStore.subscribe((s, p) => {
      if (ROAMING_FIELDS.some((f) => s[f] !== p[f])) onLocalChange();
    }),
  );
  for (const m of members.values()) unwatch.push(m.subscribe(onLocalChange));
}

const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** The signed-in start: fetch the document (retrying), settle who wins, then follow changes. */
export async function initClientConfigSync(): Promise<void> {
  const gen = ++generation;
  ready = false;
  let fetched: Record<string, unknown>;
  for (let attempt = 0; ; attempt++) {
    try {
      fetched = await getClientConfig();
      break;
    } catch (err) {
      if (gen !== generation) return;
      const delay = FETCH_RETRY_MS[attempt];
      if (delay === undefined) {
        log.warn('client config fetch failed three times, roaming is off for this page:', err);
        return;
      }
      log.warn('client config fetch failed, retrying:', err);
      await wait(delay);
      if (gen !== generation) return;
    }
  }
  if (gen !== generation) return;
  const doc = fetched;
  applyDebugTelemetry(doc);
  if (readKey(CLIENT_CONFIG_DIRTY_KEY) === '1') known = null;
  else applyDocument(doc);
  ready = true;
  watch();
  schedulePush(0);
}

/** The hub's "config" event: a document another page of this account stored. */
export function applyRemoteClientConfig(origin: unknown, config: unknown): void {
  if (origin === pageOrigin) return;
  let doc: unknown = config;
  if (typeof config === 'string') {
    try {
      doc = JSON.parse(config);
    } catch {
      return;
    }
  }
  if (!isRecord(doc)) return;
  applyDocument(doc);
}

/** Sign-out (and the update teardown): the sync stops until the next signed-in start. */
export function stopClientConfigSync(): void {
  generation++;
  ready = false;
  known = null;
  debugTelemetry = undefined;
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

onAccountReset(stopClientConfigSync);

/** Test seam: forget the watchers and state. */
export function resetClientConfigSyncForTests(): void {
  stopClientConfigSync();
  for (const u of unwatch) u();
  unwatch = [];
  watching = false;
  inFlight = false;
}
