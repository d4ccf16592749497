// Accent and surface presets and the colour tokens they produce.
//
// Palette entries are given as sRGB hex: the desktop web view is Chromium 102,
// which knows neither oklch() nor color-mix(), so the palette's OKLCH colours
// and the surfaces' OKLab mixes are converted ahead of time.

export const PALETTE = {
  'zinc-50': '#fafafa',
  'zinc-200': '#e4e4e7',
  'zinc-300': '#d4d4d8',
  'zinc-400': '#9f9fa9',
  'zinc-500': '#71717b',
  'zinc-600': '#52525c',
  'zinc-700': '#3f3f46',
  'zinc-800': '#27272a',
  'zinc-900': '#18181b',
  'zinc-950': '#09090b',
  'slate-700': '#314158',
  'slate-800': '#1d293d',
  'slate-900': '#0f172b',
  'stone-700': '#44403b',
  'stone-900': '#1c1917',
  'emerald-400': '#00d492',
  'emerald-500': '#00bc7d',
  'emerald-600': '#009966',
  'red-400': '#ff6467',
  'red-500': '#fb2c36',
  'red-700': '#c10007',
  'amber-400': '#ffb900',
  'amber-500': '#fe9a00',
  'amber-600': '#e17100',
  'blue-400': '#51a2ff',
  'blue-500': '#2b7fff',
  'blue-600': '#155dfc',
  'violet-400': '#a684ff',
  'violet-500': '#8e51ff',
  'violet-600': '#7f22fe',
  'orange-400': '#ff8904',
  'orange-500': '#ff6900',
  'orange-600': '#f54900',
} as const;

const Z = PALETTE;

export interface SurfaceValues {
  bg: string;
  panel: string;
  float: string;
  control: string;
  controlHi: string;
  /** Two colours of the settings' preview swatch: background and panel. */
  preview: readonly [string, string];
}

/** Surface presets; mixes are OKLab unless a comment says otherwise. */
export const SURFACE_PRESETS = {
  original: { bg: '#1e1623', panel: '#140d19', float: '#29202f', control: '#2f2535', controlHi: '#392d40', preview: ['#1e1623', '#140d19'] },
  // panel black 40% + zinc-950; control zinc-800 70% + zinc-900; control-hi zinc-700 70% + zinc-800
  void: { bg: Z['zinc-950'], panel: '#020202', float: Z['zinc-900'], control: '#222226', controlHi: '#38383e', preview: ['#09090b', '#050506'] },
  // panel zinc-950 30% + zinc-900; float zinc-800 70% + zinc-900; control zinc-700 84% + zinc-600
  dark: { bg: Z['zinc-900'], panel: '#131316', float: '#222226', control: '#42424a', controlHi: Z['zinc-600'], preview: ['#18181b', '#141417'] },
  // panel zinc-900 60% + zinc-800; float zinc-700 55% + zinc-800; control zinc-600 45% + zinc-700
  charcoal: { bg: Z['zinc-800'], panel: '#1e1e21', float: '#34343a', control: '#474750', controlHi: Z['zinc-600'], preview: ['#27272a', '#1e1e21'] },
  // panel slate-950 65% + slate-900; float slate-800 60% + slate-900; control slate-700 50% + slate-800
  slate: { bg: Z['slate-900'], panel: '#050b1e', float: '#172236', control: '#27354a', controlHi: Z['slate-700'], preview: ['#0f172a', '#081021'] },
  // panel stone-950 65% + stone-900; float stone-800 60% + stone-900; control stone-700 50% + stone-800
  warm: { bg: Z['stone-900'], panel: '#110f0e', float: '#24201f', control: '#37322f', controlHi: Z['stone-700'], preview: ['#1c1917', '#121010'] },
  white: { bg: '#eee9f3', panel: '#d4cbe1', float: '#f7f4fa', control: '#e3dbed', controlHi: '#d6cce2', preview: ['#eee9f3', '#d4cbe1'] },
} as const satisfies Record<string, SurfaceValues>;

export type SurfacePreset = keyof typeof SURFACE_PRESETS;

export interface AccentValues {
  dark: readonly [primary: string, strong: string];
  white: readonly [primary: string, strong: string];
  swatch: readonly [from: string, to: string];
}

export const THEME_PRESETS = {
  pink: { dark: ['#d89ad6', '#c880c8'], white: ['#c45cc2', '#b347b1'], swatch: ['#d89ad6', '#c880c8'] },
  blue: { dark: [Z['blue-400'], Z['blue-500']], white: [Z['blue-500'], Z['blue-600']], swatch: ['#60a5fa', '#4f46e5'] },
  green: { dark: [Z['emerald-400'], Z['emerald-500']], white: [Z['emerald-500'], Z['emerald-600']], swatch: ['#34d399', '#0d9488'] },
  purple: { dark: [Z['violet-400'], Z['violet-500']], white: [Z['violet-500'], Z['violet-600']], swatch: ['#a78bfa', '#9333ea'] },
  orange: { dark: [Z['orange-400'], Z['orange-500']], white: [Z['orange-500'], Z['orange-600']], swatch: ['#fb923c', '#ef4444'] },
} as const satisfies Record<string, AccentValues>;

export type ThemePreset = keyof typeof THEME_PRESETS;

export const DEFAULT_THEME_PRESET: ThemePreset = 'pink';
export const DEFAULT_SURFACE_PRESET: SurfacePreset = 'original';

export const isThemePreset = (v: unknown): v is ThemePreset => typeof v === 'string' && Object.hasOwn(THEME_PRESETS, v);
export const isSurfacePreset = (v: unknown): v is SurfacePreset => typeof v === 'string' && Object.hasOwn(SURFACE_PRESETS, v);

/** A colour at an opacity: the hex colour followed by alpha × 255 as two hex digits. */
export function withAlpha(hex: string, alpha: number): string {
  return hex + Math.round(alpha * 255).toString(16).padStart(2, '0');
}

const DARK_TEXT: Record<string, string> = {
  '--tolva-text-on': Z['zinc-50'],
  '--tolva-text-soft': Z['zinc-200'],
  '--tolva-text-muted': Z['zinc-300'],
  '--tolva-text-subtle': Z['zinc-400'],
  '--tolva-text-hint': Z['zinc-500'],
  '--tolva-offline': Z['zinc-600'],
  '--tolva-edge': withAlpha(Z['zinc-50'], 0.09),
  '--tolva-edge-soft': withAlpha(Z['zinc-50'], 0.16),
  '--tolva-edge-deep': withAlpha(Z['zinc-50'], 0.06),
  '--tolva-online': Z['emerald-500'],
  '--tolva-dnd': Z['red-500'],
  '--tolva-idle': Z['amber-400'],
  '--tolva-warning': Z['amber-400'],
  '--tolva-danger': Z['red-400'],
  '--tolva-danger-strong': Z['red-500'],
};

const WHITE_TEXT: Record<string, string> = {
  '--tolva-text-on': '#231d2e',
  '--tolva-text-soft': '#392f4b',
  '--tolva-text-muted': '#50455f',
  '--tolva-text-subtle': '#615674',
  '--tolva-text-hint': '#776c8c',
  '--tolva-offline': '#938aa6',
  '--tolva-edge': withAlpha('#0c0a09', 0.12),
  '--tolva-edge-soft': withAlpha('#0c0a09', 0.18),
  '--tolva-edge-deep': withAlpha('#0c0a09', 0.08),
  '--tolva-online': Z['emerald-500'],
  '--tolva-dnd': Z['red-500'],
  '--tolva-idle': Z['amber-500'],
  '--tolva-warning': Z['amber-600'],
  '--tolva-danger': Z['red-700'],
  '--tolva-danger-strong': Z['red-500'],
};

/** The channels of a #rrggbb colour as "r g b", for `rgb(var(--x-rgb) / alpha)`. */
export function channels(hex: string): string {
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(' ');
}

/**
 * The 24 colours a preset pair sets on the root element (`--tolva-card` is
 * derived by the stylesheet), and beside each opaque one `<name>-rgb`, its
 * channels: the window's engine (Chromium 102) has no color-mix(), so a colour
 * at an opacity is written from those. Unknown names use the defaults.
 */
export function tokensFor(preset: string, surface: string): Record<string, string> {
  const s = isSurfacePreset(surface) ? surface : DEFAULT_SURFACE_PRESET;
  const accent = THEME_PRESETS[isThemePreset(preset) ? preset : DEFAULT_THEME_PRESET];
  const [primary, strong] = s === 'white' ? accent.white : accent.dark;
  const v = SURFACE_PRESETS[s];
  const colours: Record<string, string> = {
    '--tolva-primary': primary,
    '--tolva-primary-strong': strong,
    '--tolva-primary-grad-from': primary,
    '--tolva-primary-grad-to': strong,
    '--tolva-bg': v.bg,
    '--tolva-panel': v.panel,
    '--tolva-float': v.float,
    '--tolva-control': v.control,
    '--tolva-control-hi': v.controlHi,
    ...(s === 'white' ? WHITE_TEXT : DARK_TEXT),
  };
  const opaque = Object.entries(colours).filter(([, value]) => /^#[0-9a-f]{6}$/i.test(value));
  return { ...colours, ...Object.fromEntries(opaque.map(([name, value]) => [`${name}-rgb`, channels(value)])) };
}

/** Server-rail group colours: [dark surfaces, "white" surface]. */
export const GROUP_COLOUR_VALUES = {
  rose: ['#fb7185', '#e11d48'],
  orange: ['#fb923c', '#ea580c'],
  amber: ['#fbbf24', '#d97706'],
  lime: ['#a3e635', '#65a30d'],
  emerald: ['#34d399', '#059669'],
  sky: ['#38bdf8', '#0284c7'],
  indigo: ['#818cf8', '#4f46e5'],
  violet: ['#a78bfa', '#7c3aed'],
} as const;

export type GroupColourName = keyof typeof GROUP_COLOUR_VALUES;
