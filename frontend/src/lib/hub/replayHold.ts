// While a resumed connection replays what was missed, nothing may alert:
// notifications those events would raise are dropped and voice rings wait,
// one per channel, until the ready frame; then the rings still valid ring.

interface KeptRing {
  expiresAtMs: number;
  ring: () => void;
}

let held = false;
const rings = new Map<string, KeptRing>();

export const replayHold = {
  start(): void {
    held = true;
  },
  end(): void {
    held = false;
    const kept = [...rings.values()];
    rings.clear();
    const now = Date.now();
    for (const r of kept) if (r.expiresAtMs > now) r.ring();
  },
};

/** Whether events are being replayed (alerts are held). */
export function replayHeld(): boolean {
  return held;
}

/**
 * Rings now, or keeps the ring until the replay ends (a later ring of the
 * same channel replaces the kept one).
 */
export function ringOrHold(channel: string, expiresAtMs: number, ring: () => void): void {
  if (!held) {
    ring();
    return;
  }
  rings.set(channel, { expiresAtMs, ring });
}

/** An invitation went away: forget its kept ring. */
export function dropHeldRing(channel: string): void {
  rings.delete(channel);
}

/** Sign-out: no hold, no kept rings. */
export function clearReplayHold(): void {
  held = false;
  rings.clear();
}
