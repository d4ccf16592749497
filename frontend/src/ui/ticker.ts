// Shared tickers: one interval per period, shared by all its subscribers and
// stopped when the last one leaves.
import { useEffect, useState } from 'react';

interface Ticker {
  timer: ReturnType<typeof setInterval>;
  subscribers: Set<(now: number) => void>;
  lastTick: number;
}

const tickers = new Map<number, Ticker>();

export function subscribe(periodMs: number, callback: (now: number) => void): () => void {
  let ticker = tickers.get(periodMs);
  if (!ticker) {
    const created: Ticker = {
      subscribers: new Set(),
      lastTick: Date.now(),
      timer: setInterval(() => {
        created.lastTick = Date.now();
        for (const fn of [...created.subscribers]) {
          try {
            fn(created.lastTick);
          } catch {
            // one failing subscriber does not stop the others
          }
        }
      }, periodMs),
    };
    tickers.set(periodMs, created);
    ticker = created;
  }
  const t = ticker;
  const entry = (now: number) => callback(now);
  t.subscribers.add(entry);
  return () => {
    if (!t.subscribers.delete(entry)) return;
    if (t.subscribers.size === 0) {
      clearInterval(t.timer);
      if (tickers.get(periodMs) === t) tickers.delete(periodMs);
    }
  };
}

/** The time of a period's last tick, or undefined when it is not running. */
export function lastTick(periodMs: number): number | undefined {
  return tickers.get(periodMs)?.lastTick;
}

/** How many subscribers a period has (0 when its ticker is stopped). */
export function subscriberCount(periodMs: number): number {
  return tickers.get(periodMs)?.subscribers.size ?? 0;
}

/** The current time, refreshed on the period's shared ticker. */
export function useNowTick(periodMs: number): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => subscribe(periodMs, setNow), [periodMs]);
  return now;
}

/**
 * The current time, refreshed every second while `active`, or while `until`
 * (ms since the epoch) lies ahead; it stops ticking once neither holds.
 */
export function useCountdownTick(active: boolean, until?: number | null): number {
  const [now, setNow] = useState(Date.now);
  const running = active || (until != null && now < until);
  useEffect(() => {
    if (!running) return undefined;
    setNow(Date.now());
    return subscribe(1000, setNow);
  }, [running]);
  return now;
}
