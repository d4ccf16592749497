// Resizable side panels: the width is kept in storage and clamped to the range.
import { useCallback, useRef, useState, type PointerEvent } from 'react';
import { readKey, writeKey } from '../../lib/stores/storage';

export interface PanelSpec {
  key: string;
  initial: number;
  min: number;
  max: number;
  /** The handle sits on the panel's left edge (moving right narrows it). */
  leftEdge?: boolean;
}

export const CHANNEL_PANEL: PanelSpec = { key: 'panel-channel-list', initial: 248, min: 228, max: 396 };
export const MEMBER_PANEL: PanelSpec = { key: 'panel-member-list', initial: 228, min: 154, max: 352, leftEdge: true };

const clamp = (n: number, spec: PanelSpec) => Math.min(spec.max, Math.max(spec.min, n));

/** The stored width read as an integer and clamped; the default when unreadable. */
export function storedPanelWidth(spec: PanelSpec): number {
  const text = readKey(spec.key);
  const n = text === null ? Number.NaN : Number.parseInt(text, 10);
  return Number.isFinite(n) ? clamp(n, spec) : spec.initial;
}

/** The width while dragging: the start width plus (or, for a left edge, minus) the movement. */
export function draggedWidth(spec: PanelSpec, startWidth: number, dx: number): number {
  return clamp(startWidth + (spec.leftEdge ? -dx : dx), spec);
}

export function usePanelWidth(spec: PanelSpec) {
  const [width, setWidth] = useState(() => storedPanelWidth(spec));
  const drag = useRef<{ x: number; w: number } | null>(null);
  const onPointerDown = useCallback(
    (e: PointerEvent<HTMLElement>) => {
      e.preventDefault();
      e.currentTarget.setPointerCapture?.(e.pointerId);
      drag.current = { x: e.clientX, w: width };
    },
    [width],
  );
  const onPointerMove = useCallback(
    (e: PointerEvent<HTMLElement>) => {
      const d = drag.current;
      if (!d) return;
      const w = draggedWidth(spec, d.w, e.clientX - d.x);
      setWidth(w);
      writeKey(spec.key, String(w));
    },
    [spec],
  );
  const onPointerUp = useCallback((e: PointerEvent<HTMLElement>) => {
    drag.current = null;
    e.currentTarget.releasePointerCapture?.(e.pointerId);
  }, []);
  return { width, handle: { onPointerDown, onPointerMove, onPointerUp, onPointerCancel: onPointerUp } };
}
