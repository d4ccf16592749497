// The browser share's send controller: every two seconds the sender's
// statistics are judged "bad", "calm" or "hold", and the share moves down the
// rung table after two bad ticks or probes one rung up after enough calm ones.
// Pure: the browser share feeds it the interval figures and applies the rung.

export interface Rung {
  scale: number;
  fps: number;
  capBps: number;
}

export const RUNGS: readonly Rung[] = [
  { scale: 1, fps: 60, capBps: 8_000_000 },
  { scale: 1.5, fps: 60, capBps: 5_000_000 },
  { scale: 2, fps: 60, capBps: 3_500_000 },
  { scale: 2, fps: 30, capBps: 2_500_000 },
];
export const LAST_RUNG = RUNGS.length - 1;
export const TICK_MS = 2_000;
export const BAD_TICKS = 2;
export const CALM_NEED_START = 10;
export const CALM_NEED_MAX = 300;
export const PROBATION_TICKS = 90;
export const LOSS_BAD = 0.05;
export const LOSS_CALM = 0.01;
export const REPAIRED_BAD = 0.05;
export const REPAIRED_CALM = 0.01;
export const REPAIRED_MIN_NACKS = 3;
export const STARVED_FPS = 5;
export const STARVED_KBPS = 50;
export const STALL_FPS = 3;
export const STALL_MIN_TARGET_BPS = 1_500_000;
export const STALL_MIN_CAPTURE_FPS = 15;
export const CPU_RUNGS_BELOW = 3;
export const STRIKES_BAR = 2;
export const FRAME_BUDGET_BITS = 300_000;
export const EASE_CAP_BPS = 2_500_000;
export const EASE_MS = 6_000;
export const HEARTBEAT_TICKS = 15;
export const SOFTWARE_TOP_RUNG = 1;
export const SOFTWARE_FPS = 30;

/** The rung to enter at from the available outgoing bitrate (0 when unknown). */
export function entryRung(availableBps: number | null): number {
  if (availableBps === null || !(availableBps > 0)) return 0;
  for (let i = 0; i < LAST_RUNG; i++) if (RUNGS[i]!.capBps <= 1.5 * availableBps) return i;
  return LAST_RUNG;
}

/** One interval of the sender's statistics. */
export interface SendInterval {
  encodeFps: number;
  encodeMsPerFrame: number | null;
  sentKbps: number;
  nacks: number;
  packets: number;
  /** Fraction lost as the receiver reports it, or null when unknown. */
  loss: number | null;
  limitation: string | null;
  targetBps: number;
  captureFps: number | null;
}

export type Verdict = 'bad' | 'calm' | 'hold';
export type Trigger = 'cpu' | 'stall' | 'loss' | 'repaired' | 'probe' | 'software';

export interface Classified {
  verdict: Verdict;
  starved: boolean;
  cpuLimited: boolean;
  stall: boolean;
  lossBad: boolean;
  repairedBad: boolean;
  repaired: number;
}

export interface ControllerState {
  rung: number;
  badRun: number;
  calmRun: number;
  calmNeed: number;
  probationLeft: number;
  strikes: number[];
  ceilingRung: number;
  encoderTopRung: number;
  ticks: number;
}

export function newControllerState(rung = 0): ControllerState {
  return { rung, badRun: 0, calmRun: 0, calmNeed: CALM_NEED_START, probationLeft: 0, strikes: RUNGS.map(() => 0), ceilingRung: 0, encoderTopRung: 0, ticks: 0 };
}

export function classify(s: ControllerState, i: SendInterval): Classified {
  const maxFps = topFps(s);
  const starved = i.encodeFps < STARVED_FPS && i.sentKbps < STARVED_KBPS;
  const noReason = !i.limitation || i.limitation === 'none';
  const cpuLimited = !starved && (i.limitation === 'cpu' || (noReason && i.encodeFps > 0 && (i.encodeMsPerFrame ?? 0) > 1000 / maxFps));
  const stall =
    i.encodeFps <= STALL_FPS && i.targetBps >= STALL_MIN_TARGET_BPS && i.sentKbps * 1000 >= 0.5 * i.targetBps && (i.captureFps === null || i.captureFps >= STALL_MIN_CAPTURE_FPS);
  const lossBad = i.loss !== null && i.loss >= LOSS_BAD;
  const lossCalm = i.loss === null || i.loss < LOSS_CALM;
  const repaired = i.nacks >= REPAIRED_MIN_NACKS && i.packets > 0 ? i.nacks / i.packets : 0;
  const repairedBad = repaired >= REPAIRED_BAD;
  const bad = (cpuLimited && s.rung < CPU_RUNGS_BELOW) || stall || lossBad || repairedBad;
  const calm = !cpuLimited && i.limitation !== 'other' && lossCalm && repaired < REPAIRED_CALM;
  const atCeiling = s.ceilingRung > 0 && s.rung <= s.ceilingRung;
  return { verdict: bad ? 'bad' : calm && !atCeiling ? 'calm' : 'hold', starved, cpuLimited, stall, lossBad, repairedBad, repaired };
}

export interface Step {
  direction: 'down' | 'up';
  from: number;
  to: number;
  trigger: Trigger;
}

/** Runs the step machine on a classified interval. Mutates the state. */
export function step(s: ControllerState, c: Classified): Step | null {
  s.ticks++;
  if (s.probationLeft > 0 && --s.probationLeft === 0) s.calmNeed = CALM_NEED_START;
  if (c.verdict === 'bad') {
    s.badRun++;
    s.calmRun = 0;
  } else {
    s.badRun = 0;
    if (c.verdict === 'calm') s.calmRun++;
  }
  if (s.badRun >= BAD_TICKS && s.rung < LAST_RUNG) {
    const from = s.rung;
    s.rung++;
    s.badRun = s.calmRun = 0;
    if (s.probationLeft > 0) {
      s.calmNeed = Math.min(CALM_NEED_MAX, s.calmNeed * 2);
      s.probationLeft = 0;
    }
    if (++s.strikes[from]! >= STRIKES_BAR) s.ceilingRung = Math.max(s.ceilingRung, from + 1);
    const trigger: Trigger = c.cpuLimited && from < CPU_RUNGS_BELOW ? 'cpu' : c.stall ? 'stall' : c.lossBad ? 'loss' : 'repaired';
    return { direction: 'down', from, to: s.rung, trigger };
  }
  const best = Math.max(s.ceilingRung, s.encoderTopRung);
  if (s.calmRun >= s.calmNeed && s.rung > best) {
    const from = s.rung;
    s.rung--;
    s.calmRun = 0;
    if (s.probationLeft === 0) s.probationLeft = PROBATION_TICKS;
    return { direction: 'up', from, to: s.rung, trigger: 'probe' };
  }
  return null;
}

/** A software encoder: the controller's top rung becomes 1; answers the step when it had to move. */
export function applySoftwareCeiling(s: ControllerState, software: boolean): Step | null {
  s.encoderTopRung = software ? SOFTWARE_TOP_RUNG : 0;
  if (software && s.rung < SOFTWARE_TOP_RUNG) {
    const from = s.rung;
    s.rung = SOFTWARE_TOP_RUNG;
    s.badRun = s.calmRun = 0;
    return { direction: 'down', from, to: s.rung, trigger: 'software' };
  }
  return null;
}

export function topFps(s: ControllerState): number {
  const fps = RUNGS[s.rung]!.fps;
  return s.encoderTopRung > 0 ? Math.min(fps, SOFTWARE_FPS) : fps;
}

/**
 * The bitrate to apply: the rung's cap under the user's, lowered to what the
 * frame rate needs at 300,000 bits a frame (never under half the cap), and
 * eased while a viewer has just joined.
 */
export function capFor(rung: number, userCapBps: number, encodeRates: readonly number[], easing: boolean): number {
  let cap = Math.min(RUNGS[rung]!.capBps, userCapBps);
  if (encodeRates.length >= 2) {
    const rate = Math.max(...encodeRates);
    if (rate >= STARVED_FPS) {
      const a = Math.ceil((rate * FRAME_BUDGET_BITS) / 500_000) * 500_000;
      cap = Math.max(Math.min(a, cap), 0.5 * cap);
    }
  }
  return easing ? Math.min(cap, EASE_CAP_BPS) : cap;
}
