// The packet check of the silent-frame filter: after the microphone gate has
// been shut for a while, Opus's small comfort frames carry nothing the other
// side needs, so they are not sent. Runs inside the "mic-silence" worker;
// kept apart so the rule can be tested without a worker.

/** How long the gate must have been shut before frames are dropped (ms). */
export const SHUT_MS = 400;
/** Frames larger than this always pass (bytes). */
export const SILENT_MAX_BYTES = 160;
/** Skipped frames reported per debug batch. */
export const SKIPPED_BATCH = 25;

export interface SilenceStats {
  skipped: number;
  passed: number;
  maxSkippedBytes: number;
}

export class SilenceCheck {
  private open = true;
  private closedAt = 0;
  readonly stats: SilenceStats = { skipped: 0, passed: 0, maxSkippedBytes: 0 };

  /** A gate edge; a shut edge counts only while open (a repeated one keeps the first time). */
  gate(open: boolean, now: number): void {
    if (open) this.open = true;
    else if (this.open) {
      this.open = false;
      this.closedAt = now;
    }
  }

  /** Whether an encoded frame of `bytes` goes out at `now`; counts it either way. */
  passes(bytes: number, now: number): boolean {
    const drop = !this.open && now - this.closedAt >= SHUT_MS && bytes <= SILENT_MAX_BYTES;
    if (drop) {
      this.stats.skipped++;
      if (bytes > this.stats.maxSkippedBytes) this.stats.maxSkippedBytes = bytes;
    } else this.stats.passed++;
    return !drop;
  }
}

/** A gate message from the worklet's port or the page: {type: "gate", open}. */
export function gateMessage(data: unknown): boolean | null {
  const m = data as { type?: unknown; open?: unknown } | null;
  return m && m.type === 'gate' && typeof m.open === 'boolean' ? m.open : null;
}
