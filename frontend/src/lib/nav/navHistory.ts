// Navigation history of the signed-in page: visited places, back and forward
// steps that skip places that no longer exist, and driving the stores from
// an address.
import { createLogger } from '../log/logger';
import { ChannelType, type DmConversation } from '../stores/types';
import { useServerStore } from '../stores/serverStore';
import { useProfileStore } from '../stores/profileStore';
import { navActions } from './navActions';
import { parsePath, placeText } from './paths';

const log = createLogger('Nav');

export const NAV_HISTORY_MAX = 100;
const NOT_RECORDED = new Set(['/login', '/register', '/forgot-password', '/invite', '/continue', '/dm/pending']);

let entries: string[] = [];
let position = -1;
let replaying = false;
let chain: Promise<void> = Promise.resolve();
let lastPlace: string | null = null;

/** Moves the address without a new history entry; set by the router module. */
let replaceAddress: (path: string) => unknown = () => undefined;
export function setAddressReplacer(fn: (path: string) => unknown): void {
  replaceAddress = fn;
}

/** The router's address: reading it and moving it (a new history entry when `push`); set by the router module. */
export interface AddressBar {
  current: () => string;
  go: (path: string, push: boolean) => unknown;
}
let addressBar: AddressBar | null = null;
export function setAddressBar(bar: AddressBar | null): void {
  addressBar = bar;
}

/** The address the router shows; null before the router exists. */
export function currentAddress(): string | null {
  return addressBar ? addressBar.current() : null;
}

/** Moves the address to what the stores show (a new history entry when `push`); nothing before the router exists. */
export function syncAddress(push = false): void {
  if (!addressBar) return;
  const path = canonicalPath();
  if (addressBar.current() !== path) void addressBar.go(path, push);
}

export function navHistory(): { entries: readonly string[]; position: number } {
  return { entries: [...entries], position };
}

export function recordNavigation(path: string): void {
  if (replaying || NOT_RECORDED.has(path)) return;
  if (position >= 0 && entries[position] === path) return;
  entries = entries.slice(0, position + 1);
  entries.push(path);
  if (entries.length > NAV_HISTORY_MAX) entries = entries.slice(entries.length - NAV_HISTORY_MAX);
  position = entries.length - 1;
}

export function notePlace(path: string): void {
  const place = placeText(path);
  if (place === lastPlace) return;
  lastPlace = place;
  log.info(`at ${place}`);
}

export function resetNavHistory(): void {
  entries = [];
  position = -1;
  replaying = false;
  chain = Promise.resolve();
}

const isMember = (serverId: string) => useServerStore.getState().servers.some((s) => s.id === serverId);
const knownDm = (channelId: string): DmConversation | undefined => useServerStore.getState().dmConversations.find((d) => d.channelId === channelId);

function channelsOf(serverId: string) {
  const s = useServerStore.getState();
  if (s.activeServerId === serverId && s.channels.length) return s.channels;
  return s.channelsCache[serverId];
}

function dmName(dm: DmConversation): string {
  if (dm.name) return dm.name;
  const other = dm.otherUserId ? useProfileStore.getState().profiles[dm.otherUserId] : undefined;
  return other?.nickname ?? '';
}

/** Whether a history entry can still be visited. */
export function isValidEntry(path: string): boolean {
  const p = parsePath(path);
  const a = navActions();
  switch (p.kind) {
    case 'serverClips':
      return isMember(p.serverId);
    case 'serverLurk':
      return isMember(p.serverId) && a.isLurking();
    case 'lurking':
      return a.isLurking();
    case 'server': {
      if (!isMember(p.serverId)) return false;
      if (!p.channelId) return true;
      const list = channelsOf(p.serverId);
      if (!list) return true;
      const ch = list.find((c) => c.id === p.channelId);
      if (!ch) return false;
      return ch.type !== ChannelType.Voice || ch.id === a.voiceChannelId();
    }
    case 'dm':
      return knownDm(p.channelId) !== undefined;
    case 'home':
    case 'admin':
    case 'clips':
      return true;
    default:
      return false;
  }
}

/** The address of what the stores show now. */
export function canonicalPath(): string {
  const s = useServerStore.getState();
  if (s.activeServerId) {
    const id = s.activeServerId;
    if (s.serverSection === 'clips') return s.clipCategory ? `/servers/${id}/clips/${encodeURIComponent(s.clipCategory)}` : `/servers/${id}/clips`;
    if (s.serverSection === 'lurking') return `/servers/${id}/lurking`;
    return s.activeChannelId ? `/servers/${id}/${s.activeChannelId}` : `/servers/${id}`;
  }
  if (s.pendingDm) return '/dm/pending';
  if (s.activeChannelId) return `/dm/${s.activeChannelId}`;
  if (s.homeSection === 'clips') return s.clipCategory ? `/clips/${encodeURIComponent(s.clipCategory)}` : '/clips';
  if (s.homeSection === 'lurking') return '/lurking';
  return '/';
}

/** Runs a store operation; false when it failed. */
async function attempt(fn: () => unknown): Promise<boolean> {
  try {
    await fn();
    return true;
  } catch (err) {
    log.debug('navigation step failed:', err);
    return false;
  }
}

/** Opens a server unless it is active; true when it ends up the active one. */
async function ensureServer(serverId: string): Promise<boolean> {
  if (useServerStore.getState().activeServerId === serverId) return true;
  if (!(await attempt(() => navActions().openServer(serverId)))) return false;
  return useServerStore.getState().activeServerId === serverId;
}

const atHome = () => {
  const s = useServerStore.getState();
  return !s.activeServerId && !s.activeChannelId && !s.pendingDm;
};

/** Drives the stores to an address. Failures of store operations are swallowed. */
export async function applyPath(path: string, { initial = false }: { initial?: boolean } = {}): Promise<void> {
  const p = parsePath(path);
  const a = navActions();
  const s = () => useServerStore.getState();
  switch (p.kind) {
    case 'serverClips': {
      if (!(await ensureServer(p.serverId))) return;
      if (s().serverSection !== 'clips') await attempt(() => a.setServerSection('clips'));
      if (s().clipCategory !== p.category) await attempt(() => a.setClipCategory(p.category));
      return;
    }
    case 'serverLurk': {
      if (!(await ensureServer(p.serverId))) return;
      if (a.isLurking()) await attempt(() => a.setServerSection('lurking'));
      return;
    }
    case 'server': {
      const st = s();
      if (st.activeServerId !== p.serverId) {
        await attempt(() => a.openServer(p.serverId, p.channelId));
      } else if (p.channelId) {
        if (p.channelId === st.activeChannelId && st.serverSection === 'channels') return;
        const ch = channelsOf(p.serverId)?.find((c) => c.id === p.channelId);
        if (ch?.type === ChannelType.Voice && ch.id !== a.voiceChannelId()) return;
        await attempt(() => a.openChannel(p.channelId as string));
      } else if (st.serverSection !== 'channels') {
        await attempt(() => a.setServerSection('channels'));
      }
      return;
    }
    case 'dm': {
      const dm = knownDm(p.channelId);
      if (s().activeChannelId === p.channelId || !dm) return;
      await attempt(() => a.openDm(p.channelId, dmName(dm)));
      return;
    }
    case 'home':
      if (initial) return;
      if (!(atHome() && s().homeSection === 'social')) await attempt(() => a.goHome('social'));
      return;
    case 'lurking': {
      const section = a.isLurking() ? 'lurking' : 'social';
      if (!(atHome() && s().homeSection === section)) await attempt(() => a.goHome(section));
      return;
    }
    case 'quorl':
      replaceAddress(canonicalPath());
      await attempt(() => a.openQuorlApproval(p.quorlId));
      return;
    case 'clips':
      if (!(atHome() && s().homeSection === 'clips' && s().clipCategory === p.category)) await attempt(() => a.goHome('clips', p.category));
      return;
    default:
      return;
  }
}

async function step(delta: -1 | 1): Promise<void> {
  let i = position + delta;
  while (i >= 0 && i < entries.length && !isValidEntry(entries[i] as string)) i += delta;
  if (i < 0 || i >= entries.length) return;
  position = i;
  const entry = entries[i] as string;
  replaying = true;
  try {
    await applyPath(entry);
  } finally {
    replaying = false;
  }
  let target = entry;
  if (parsePath(entry).kind !== 'admin') {
    const canonical = canonicalPath();
    if (canonical !== entry) {
      entries[position] = canonical;
      target = canonical;
      if (entries[position + 1] === canonical) entries.splice(position + 1, 1);
      if (position > 0 && entries[position - 1] === canonical) {
        entries.splice(position - 1, 1);
        position -= 1;
      }
    }
  }
  replaceAddress(target);
}

function queue(delta: -1 | 1): Promise<void> {
  chain = chain.then(() => step(delta)).catch((err) => log.warn('history step failed:', err));
  return chain;
}

export const navigateBack = (): Promise<void> => queue(-1);
export const navigateForward = (): Promise<void> => queue(1);
