// The audience of the own native share: the roster's count of watchers merged
// with the count the voice node reports. The native encoder idles while the
// count is 0, so only real changes are sent to it.

export const NODE_WATCHERS_FRESH_MS = 75_000;

export interface WatcherCount {
  count: number;
  midDemand: number | null;
  lowDemand: number | null;
}

/**
 * The audience a node advisory reports, or null: only an "audience" advisory
 * carries a count (the codec advisories say nothing about who watches).
 */
export function advisoryAudience(d: Record<string, unknown>): WatcherCount | null {
  if (d.kind !== 'audience') return null;
  const a = (d.detail && typeof d.detail === 'object' ? d.detail : {}) as Record<string, unknown>;
  if (typeof a.watchers !== 'number') return null;
  const n = (v: unknown) => (typeof v === 'number' ? v : null);
  return { count: a.watchers, midDemand: n(a.midDemand), lowDemand: n(a.lowDemand) };
}

export class WatcherMerge {
  rosterWatchers = -1;
  nodeWatchers: { count: number; atMs: number } | null = null;
  nodeMidDemand: number | null = null;
  nodeLowDemand: number | null = null;
  watcherSource: 'none' | 'node' | 'roster' = 'none';
  private lastReportedWatchers = -1;
  private lastMid: number | null = null;
  private lastLow: number | null = null;
  private readonly now: () => number;

  constructor(now: () => number = () => performance.now()) {
    this.now = now;
  }

  setRoster(count: number): void {
    this.rosterWatchers = count;
  }

  setNode(count: number, midDemand: number | null, lowDemand: number | null): void {
    this.nodeWatchers = { count, atMs: this.now() };
    this.nodeMidDemand = midDemand;
    this.nodeLowDemand = lowDemand;
  }

  /** The count to send, or null when there is nothing new to send. */
  resolve(): WatcherCount | null {
    const fresh = this.nodeWatchers !== null && this.now() - this.nodeWatchers.atMs < NODE_WATCHERS_FRESH_MS;
    const n = fresh ? this.nodeWatchers!.count : null;
    const r = this.rosterWatchers >= 0 ? this.rosterWatchers : null;
    if (n === null && r === null) return null;
    const count = n !== null && r !== null ? Math.max(n, r) : (n ?? r)!;
    this.watcherSource = n !== null && (r === null || n >= r) ? 'node' : 'roster';
    const midDemand = fresh ? this.nodeMidDemand : null;
    const lowDemand = fresh ? this.nodeLowDemand : null;
    if (count === this.lastReportedWatchers && midDemand === this.lastMid && lowDemand === this.lastLow) return null;
    this.lastReportedWatchers = count;
    this.lastMid = midDemand;
    this.lastLow = lowDemand;
    return { count, midDemand, lowDemand };
  }

  /** The last count sent (-1 before any). */
  get lastCount(): number {
    return this.lastReportedWatchers;
  }

  reset(): void {
    this.rosterWatchers = -1;
    this.nodeWatchers = null;
    this.nodeMidDemand = null;
    this.nodeLowDemand = null;
    this.watcherSource = 'none';
    this.lastReportedWatchers = -1;
    this.lastMid = null;
    this.lastLow = null;
  }
}
