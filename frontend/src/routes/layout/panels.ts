// Resizable side panels: the width is kept in storage and clamped to the range.
import { useCallback, useRef, useState, type PointerEvent } from 'react';
import { readKey, writeKey } from '../../lib/stores/storage';

export interface PanelRange {
  key: string;
  initial: number;
  min: number;
  max: number;
  /** The handle sits on the panel's left edge (moving right narrows it). */
  leftEdge?: boolean;
}

export const CHANNEL_PANEL: PanelRange = { key: 'panel-channel-list', initial: 248, min: 228, max: 396 };
export const MEMBER_PANEL: PanelRange = { key: 'panel-member-list', initial: 228, min: 154, max: 352, leftEdge: true };

const clamp = (n: number, panel: PanelRange) => Math.min(panel.max, Math.max(panel.min, n));

/** The stored width read as an integer and clamped; the default when unreadable. */
export function storedPanelWidth(panel: PanelRange): number {
  const text = readKey(panel.key);
  const n = text === null ? Number.NaN : Number.parseInt(text, 10);
  return Number.isFinite(n) ? clamp(n, panel) : panel.initial;
}

/** The width while dragging: the start width plus (or, for a left edge, minus) the movement. */
export function draggedWidth(panel: PanelRange, startWidth: number, dx: number): number {
  return clamp(startWidth + (panel.leftEdge ? -dx : dx), panel);
}

export function usePanelWidth(panel: PanelRange) {
  const [width, setWidth] = useState(() => storedPanelWidth(panel));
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
      const w = draggedWidth(panel, d.w, e.clientX - d.x);
      setWidth(w);
      writeKey(panel.key, String(w));
    },
    [panel],
  );
  const onPointerUp = useCallback((e: PointerEvent<HTMLElement>) => {
    drag.current = null;
    e.currentTarget.releasePointerCapture?.(e.pointerId);
  }, []);
  return { width, handle: { onPointerDown, onPointerMove, onPointerUp, onPointerCancel: onPointerUp } };
}
