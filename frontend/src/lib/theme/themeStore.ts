// The user's accent and surface choice: stored on this device (not roamed,
// kept across sign-out) and written onto the root element as the tokens.
import { create } from 'zustand';
import { readKey, writeKey } from '../stores/storage';
import {
  DEFAULT_SURFACE_PRESET,
  DEFAULT_THEME_PRESET,
  GROUP_COLOUR_VALUES,
  SURFACE_PRESETS,
  THEME_PRESETS,
  isSurfacePreset,
  isThemePreset,
  tokensFor,
  type GroupColourName,
  type SurfacePreset,
  type ThemePreset,
} from './presets';

export { SURFACE_PRESETS, THEME_PRESETS };
export type { SurfacePreset, ThemePreset };

export const THEME_PRESET_KEY = 'tolva-theme-preset';
export const SURFACE_PRESET_KEY = 'tolva-surface-preset';

/** A stored name that is not a preset reads as the default. */
const storedPreset = (): ThemePreset => {
  const v = readKey(THEME_PRESET_KEY);
  return isThemePreset(v) ? v : DEFAULT_THEME_PRESET;
};
const storedSurface = (): SurfacePreset => {
  const v = readKey(SURFACE_PRESET_KEY);
  return isSurfacePreset(v) ? v : DEFAULT_SURFACE_PRESET;
};

export function applyTheme(preset: ThemePreset, surface: SurfacePreset, root: HTMLElement | undefined = globalThis.document?.documentElement): void {
  if (!root) return;
  for (const [name, value] of Object.entries(tokensFor(preset, surface))) root.style.setProperty(name, value);
  root.dataset.surface = surface;
}

export interface ThemeState {
  preset: ThemePreset;
  surfacePreset: SurfacePreset;
  setPreset: (name: string) => void;
  setSurfacePreset: (name: string) => void;
  init: () => void;
}

export const useThemeStore = create<ThemeState>()((set, get) => ({
  preset: storedPreset(),
  surfacePreset: storedSurface(),
  setPreset: (name) => {
    if (!isThemePreset(name)) return;
    writeKey(THEME_PRESET_KEY, name);
    applyTheme(name, get().surfacePreset);
    set({ preset: name });
  },
  setSurfacePreset: (name) => {
    if (!isSurfacePreset(name)) return;
    writeKey(SURFACE_PRESET_KEY, name);
    applyTheme(get().preset, name);
    set({ surfacePreset: name });
  },
  init: () => {
    const preset = storedPreset();
    const surfacePreset = storedSurface();
    applyTheme(preset, surfacePreset);
    set({ preset, surfacePreset });
  },
}));

/** A server group's colour on the current surface; unknown names give null. */
export function groupColour(name: string, surface: SurfacePreset = useThemeStore.getState().surfacePreset): string | null {
  if (!Object.hasOwn(GROUP_COLOUR_VALUES, name)) return null;
  const [dark, white] = GROUP_COLOUR_VALUES[name as GroupColourName];
  return surface === 'white' ? white : dark;
}
