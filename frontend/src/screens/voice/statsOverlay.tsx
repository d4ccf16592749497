// A statistics overlay over a stream tile: reads a snapshot once a second and
// shows rows made from the last two readings.
import { useEffect, useState } from 'react';

export interface StatsRow {
  label: string;
  value: string;
}

/** `read` and `rows` should keep their identity across renders: a new one starts the readings again. */
export function StatsOverlay<T>({ read, rows, marker }: { read: () => Promise<T | null>; rows: (prev: T, cur: T) => StatsRow[]; marker: `data-${string}` }) {
  const [shown, setShown] = useState<StatsRow[]>([]);
  useEffect(() => {
    let prev: T | null = null;
    let live = true;
    const tick = async () => {
      const cur = await read().catch(() => null);
      if (!live || !cur) return;
      if (prev) setShown(rows(prev, cur));
      prev = cur;
    };
    void tick();
    const id = setInterval(() => void tick(), 1_000);
    return () => {
      live = false;
      clearInterval(id);
    };
  }, [read, rows]);
  return (
    <div className="pointer-events-none absolute top-9 right-2 rounded-sm bg-black/75 px-2 py-1 font-mono text-caption text-white" {...{ [marker]: true }}>
      {shown.map((r) => (
        <div key={r.label} className="flex justify-between gap-3">
          <span className="text-white/70">{r.label}</span>
          <span>{r.value}</span>
        </div>
      ))}
    </div>
  );
}
