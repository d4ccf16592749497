// Placement of the window buttons in the title bar and the bar's leading padding.
import { useEffect, useState } from 'react';
import { tryInvoke } from './bridge';

export const BAR_HEIGHT = 52;
export const BUTTONS_X = 12;
export const BUTTONS_GAP = 12;
export const DEFAULT_INSET = 72;

export const centerYFor = (zoom: number): number => (BAR_HEIGHT * zoom) / 2;

/** Leading padding in CSS pixels: none in full screen, else (inset + gap) / zoom. */
export function leadingPadding(inset: number, zoom: number, fullScreen: boolean): number {
  return fullScreen ? 0 : (inset + BUTTONS_GAP) / zoom;
}

/**
 * Asks the shell to place the buttons for this zoom; an answer that arrives
 * after the inputs changed is dropped. Answers the current inset.
 */
export function useTrafficLightInset(zoom: number, fullScreen: boolean, enabled: boolean): number {
  const [inset, setInset] = useState(DEFAULT_INSET);
  useEffect(() => {
    if (!enabled || fullScreen) return;
    let current = true;
    void tryInvoke<unknown>('place_traffic_lights', { x: BUTTONS_X, centerY: centerYFor(zoom) }).then((v) => {
      if (current && typeof v === 'number' && Number.isFinite(v)) setInset(v);
    });
    return () => {
      current = false;
    };
  }, [zoom, fullScreen, enabled]);
  return inset;
}

/** Whether the window is full screen, read now and again on every resize. */
export function useWindowFullScreen(enabled: boolean): boolean {
  const [full, setFull] = useState(false);
  useEffect(() => {
    if (!enabled) return;
    let seq = 0;
    let alive = true;
    const read = () => {
      const mine = ++seq;
      void tryInvoke<unknown>('plugin:window|is_fullscreen').then((v) => {
        if (alive && mine === seq && typeof v === 'boolean') setFull(v);
      });
    };
    read();
    window.addEventListener('resize', read);
    return () => {
      alive = false;
      window.removeEventListener('resize', read);
    };
  }, [enabled]);
  return full;
}

/** Stops drags that start on a non-draggable part of the bar, so the window drag stays the shell's. */
export function preventBarDrag(e: { target: EventTarget | null; preventDefault(): void }): void {
  const el = e.target as HTMLElement | null;
  if (el && el.draggable !== true) e.preventDefault();
}

