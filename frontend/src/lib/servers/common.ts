// What the server actions share: reading the service's loose records, the
// server store, the hooks other modules fill (message windows, address) and
// the error the server screens show.
import { errorText } from '../api/errors';
import { createLogger } from '../log/logger';
import { useAuthStore } from '../stores/authStore';
import { useServerStore } from '../stores/serverStore';
import type { Channel } from '../stores/types';
import { create } from 'zustand';

export const log = createLogger('Servers');

export type Rec = Record<string, unknown>;
export const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
export const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
export const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
export const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export const store = () => useServerStore.getState();
export const selfId = () => useAuthStore.getState().userId;

// ---------------------------------------------------------------------------
// Hooks of other modules (message windows)

export interface ServerScreenHooks {
  /** Loads (or re-validates) the message window of a text channel that just opened. */
  openWindow: (channelId: string) => Promise<unknown> | void;
}

export const hooks: ServerScreenHooks = {
  openWindow: () => undefined,
};

export function configureServerScreens(h: Partial<ServerScreenHooks>): void {
  Object.assign(hooks, h);
}

// ---------------------------------------------------------------------------
// Errors that the server screens show

interface ServerErrorState {
  error: string | null;
  show: (err: unknown) => void;
  clear: () => void;
}
export const useServerErrorStore = create<ServerErrorState>()((set) => ({
  error: null,
  show: (err) => set({ error: errorText(err) }),
  clear: () => set({ error: null }),
}));

export const channelsOf = (serverId: string): Channel[] | undefined => {
  const s = store();
  return s.activeServerId === serverId && s.channels.length ? s.channels : s.channelsCache[serverId];
};

export async function quietly(what: string, f: () => Promise<unknown>): Promise<void> {
  try {
    await f();
  } catch (err) {
    log.debug(`${what} failed:`, err);
  }
}
