// The clip library's grouping by game and the quota meter's reading.
import type { ClipRecord } from './clips';

export interface ClipGroup {
  key: string;
  clips: ClipRecord[];
  newest: number;
}

const timeOf = (iso: string): number => {
  const n = Date.parse(iso);
  return Number.isFinite(n) ? n : 0;
};

/** Clips grouped by game ("Other" without one), newest group first; clips keep list order. */
export function groupClips(list: ClipRecord[]): ClipGroup[] {
  const groups = new Map<string, ClipGroup>();
  for (const c of list) {
    const key = c.game ?? 'Other';
    const g = groups.get(key) ?? { key, clips: [], newest: 0 };
    g.clips.push(c);
    g.newest = Math.max(g.newest, timeOf(c.createdAt));
    groups.set(key, g);
  }
  return [...groups.values()].sort((a, b) => b.newest - a.newest);
}

/** A game's name made from its key: no ".exe", runs of "_" and "-" as spaces. */
export function gameNameOf(key: string): string {
  const name = key.replace(/\.exe$/i, '').replace(/[_-]+/g, ' ').trim();
  return name === '' ? key : name;
}

export type FolderLabel = { kind: 'desktop' | 'other' } | { kind: 'name'; name: string };
export function folderLabel(key: string): FolderLabel {
  const name = gameNameOf(key);
  if (name !== key) return { kind: 'name', name };
  if (key === 'Desktop') return { kind: 'desktop' };
  if (key === 'Other') return { kind: 'other' };
  return { kind: 'name', name: key.replace(/\.exe$/i, '') };
}

export type MeterTone = 'danger' | 'warning' | 'primary';
export function meterOf(count: number, limit: number): { fill: number; tone: MeterTone; full: boolean } {
  const ratio = limit > 0 ? count / limit : 1;
  const full = count >= limit;
  return { fill: Math.min(1, ratio), tone: full ? 'danger' : ratio >= 0.9 ? 'warning' : 'primary', full };
}
