// Who is typing where, each entry expiring 8 s after its last notice. The
// sweep timer exists only while an entry exists.
import { create } from 'zustand';

export const TYPING_TTL_MS = 8_000;
export const TYPING_SWEEP_MS = 1_000;

export interface TypingState {
  typers: Record<string, Record<string, number>>;
  setTyping: (channelId: string, userId: string) => void;
  removeTyping: (channelId: string, userId: string) => void;
}

let sweep: ReturnType<typeof setInterval> | null = null;

function stopSweep(): void {
  if (sweep !== null) clearInterval(sweep);
  sweep = null;
}

export const useTypingStore = create<TypingState>()((set, get) => {
  const sweepOnce = () => {
    const now = Date.now();
    const typers = get().typers;
    let next: Record<string, Record<string, number>> | null = null;
    for (const [channel, users] of Object.entries(typers)) {
      const live = Object.entries(users).filter(([, exp]) => exp > now);
      if (live.length === Object.keys(users).length) continue;
      next ??= { ...typers };
      if (live.length) next[channel] = Object.fromEntries(live);
      else delete next[channel];
    }
    if (next) set({ typers: next });
    if (Object.keys(get().typers).length === 0) stopSweep();
  };
  return {
    typers: {},
    setTyping: (channelId, userId) => {
      const typers = get().typers;
      set({ typers: { ...typers, [channelId]: { ...(typers[channelId] ?? {}), [userId]: Date.now() + TYPING_TTL_MS } } });
      if (sweep === null) sweep = setInterval(sweepOnce, TYPING_SWEEP_MS);
    },
    removeTyping: (channelId, userId) => {
      const typers = get().typers;
      const users = typers[channelId];
      if (!users || !(userId in users)) return;
      const rest = { ...users };
      delete rest[userId];
      const next = { ...typers };
      if (Object.keys(rest).length) next[channelId] = rest;
      else delete next[channelId];
      set({ typers: next });
      if (Object.keys(next).length === 0) stopSweep();
    },
  };
});

/** Whether the sweep timer runs (for tests). */
export const typingSweepRunning = (): boolean => sweep !== null;
