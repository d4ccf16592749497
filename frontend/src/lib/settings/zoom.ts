// UI zoom steps, shared by the zoom setting and the zoom keys.
import { clampZoom } from '../stores/settingsStore';

export const ZOOM_STEPS = [0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2] as const;

/** The first step above the value (by more than 0.001), else 2. */
export function zoomStepIn(v: number): number {
  return ZOOM_STEPS.find((s) => s > v + 0.001) ?? 2;
}

/** The last step below the value (by more than 0.001), else 0.5. */
export function zoomStepOut(v: number): number {
  return [...ZOOM_STEPS].reverse().find((s) => s < v - 0.001) ?? 0.5;
}

export const zoomPercent = (v: number): number => Math.round(clampZoom(v) * 100);
