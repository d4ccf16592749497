// Command runs the page started (from the composer, a card's action or a
// form) until the bot answers, and the presses in flight on each message.
// Answers may arrive before the "command" or "act" call returns: they wait
// as early answers until their run is known.
import { create } from 'zustand';

export const RUN_LIFETIME_MS = 15_000;
export const RUN_PRUNE_AFTER_MS = 8_000;
export const EARLY_KEEP_MS = 15_000;
const SWEEP_MS = 1_000;

export interface Run {
  id: string;
  channelId: string;
  quorlId: string;
  quorlName: string;
  command?: string;
  /** The message whose action (or form) started the run. */
  message?: string;
  action?: string;
  expiresAt: number;
  answered: boolean;
}
/** {} for a plain press; for a tally the mark it will have and whether a "card.counts" already counted it. */
export interface PressState {
  on?: boolean;
  recounted?: boolean;
}
export interface Line {
  pressing: Record<string, PressState>;
  runs: string[];
}
export interface CommandRunState {
  runs: Record<string, Run>;
  lines: Record<string, Line>;
  early: Record<string, number>;
  started: (run: Run) => void;
  answered: (runId: string) => void;
  pressed: (messageId: string, action: string, state: PressState) => void;
  pressSettled: (messageId: string, action: string, run?: Run) => void;
  recounted: (messageId: string) => void;
  pruned: (now: number) => void;
  reset: () => void;
}

const now = () => Date.now();

const lineOf = (lines: Record<string, Line>, id: string): Line => lines[id] ?? { pressing: {}, runs: [] };
const withLine = (lines: Record<string, Line>, id: string, line: Line): Record<string, Line> => {
  const out = { ...lines };
  if (line.runs.length === 0 && Object.keys(line.pressing).length === 0) delete out[id];
  else out[id] = line;
  return out;
};

export const useCommandRunStore = create<CommandRunState>()((set, get) => ({
  runs: {},
  lines: {},
  early: {},
  started: (run) =>
    set((s) => {
      const answered = run.answered || run.id in s.early;
      const early = { ...s.early };
      delete early[run.id];
      const runs = { ...s.runs, [run.id]: { ...run, answered } };
      let lines = s.lines;
      if (run.message && !answered) {
        const l = lineOf(lines, run.message);
        lines = withLine(lines, run.message, { ...l, runs: [...l.runs.filter((r) => r !== run.id), run.id] });
      }
      return { runs, lines, early };
    }),
  answered: (runId) =>
    set((s) => {
      const run = s.runs[runId];
      if (!run) return runId in s.early ? s : { early: { ...s.early, [runId]: now() } };
      if (run.answered) return s;
      let lines = s.lines;
      if (run.message) {
        const l = lineOf(lines, run.message);
        lines = withLine(lines, run.message, { ...l, runs: l.runs.filter((r) => r !== runId) });
      }
      return { runs: { ...s.runs, [runId]: { ...run, answered: true } }, lines };
    }),
  pressed: (messageId, action, state) =>
    set((s) => {
      const l = lineOf(s.lines, messageId);
      return { lines: withLine(s.lines, messageId, { ...l, pressing: { ...l.pressing, [action]: state } }) };
    }),
  pressSettled: (messageId, action, run) => {
    set((s) => {
      const l = lineOf(s.lines, messageId);
      const pressing = { ...l.pressing };
      delete pressing[action];
      return { lines: withLine(s.lines, messageId, { ...l, pressing }) };
    });
    if (run) get().started(run);
  },
  recounted: (messageId) =>
    set((s) => {
      const l = s.lines[messageId];
      if (!l) return s;
      const pressing: Record<string, PressState> = {};
      for (const [a, p] of Object.entries(l.pressing)) pressing[a] = 'on' in p && !p.recounted ? { ...p, recounted: true } : p;
      return { lines: { ...s.lines, [messageId]: { ...l, pressing } } };
    }),
  pruned: (at) =>
    set((s) => {
      const runs: Record<string, Run> = {};
      const dropped = new Set<string>();
      for (const r of Object.values(s.runs)) {
        if (r.expiresAt + RUN_PRUNE_AFTER_MS < at) dropped.add(r.id);
        else runs[r.id] = r;
      }
      const early: Record<string, number> = {};
      for (const [id, t] of Object.entries(s.early)) if (at - t <= EARLY_KEEP_MS) early[id] = t;
      let lines = s.lines;
      for (const [id, l] of Object.entries(s.lines)) lines = withLine(lines, id, { ...l, runs: l.runs.filter((r) => !dropped.has(r)) });
      return { runs, lines, early };
    }),
  reset: () => set({ runs: {}, lines: {}, early: {} }),
}));

const holding = () => {
  const s = useCommandRunStore.getState();
  return Object.keys(s.runs).length > 0 || Object.keys(s.lines).length > 0 || Object.keys(s.early).length > 0;
};

let sweep: ReturnType<typeof setInterval> | null = null;
/** Prunes every second while anything is held. */
export function startSweep(): void {
  if (sweep) return;
  sweep = setInterval(() => {
    useCommandRunStore.getState().pruned(now());
    if (!holding() && sweep) {
      clearInterval(sweep);
      sweep = null;
    }
  }, SWEEP_MS);
}

/** A new run that expires a run's lifetime from now. */
export const newRun = (fields: Omit<Run, 'expiresAt' | 'answered'>): Run => ({ ...fields, expiresAt: now() + RUN_LIFETIME_MS, answered: false });

/** Whether a run started from this message's action is still open. */
export function actionBusy(messageId: string, action: string): boolean {
  const s = useCommandRunStore.getState();
  const l = s.lines[messageId];
  if (!l) return false;
  if (action in l.pressing) return true;
  const t = now();
  return l.runs.some((id) => {
    const r = s.runs[id];
    return !!r && r.action === action && r.expiresAt > t;
  });
}
