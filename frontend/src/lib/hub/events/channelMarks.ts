// Channels the page saw created or removed, with the moment it learnt of it: a
// reload that was already under way must not bring a removed channel back or
// drop one created meanwhile. Moments are ticks of one counter (requests take
// one when sent), so their order is exact even within a millisecond.
const removed = new Map<string, number>();
// The call channel an accepted ring lands in, while the page has not heard of it yet.
let awaitedCall: string | null = null;
const created = new Map<string, number>();
let clock = 0;

/** The next moment. */
export const tick = (): number => ++clock;

export function markChannelRemoved(id: string, at = tick()): void {
  removed.set(id, at);
  created.delete(id);
}

export function markChannelCreated(id: string, at = tick()): void {
  created.set(id, at);
  removed.delete(id);
}

export const isChannelRemoved = (id: string): boolean => removed.has(id);
export const channelRemovedAt = (id: string): number | undefined => removed.get(id);
export const channelCreatedAt = (id: string): number | undefined => created.get(id);

export function clearRemovedMark(id: string): void {
  removed.delete(id);
}

export function resetChannelMarks(): void {
  removed.clear();
  created.clear();
  awaitedCall = null;
}

/** Remembers the call channel the page waits to show (null forgets it). */
export function awaitCallChannel(id: string | null): void {
  awaitedCall = id;
}

/** Whether the page was waiting for this call channel; it is forgotten once announced. */
export function takeAwaitedCall(id: string): boolean {
  if (awaitedCall !== id) return false;
  awaitedCall = null;
  return true;
}
