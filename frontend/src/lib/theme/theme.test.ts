import { readFileSync } from 'node:fs';
import { beforeEach, describe, expect, it } from 'vitest';
import { PALETTE, SURFACE_PRESETS, THEME_PRESETS, tokensFor, withAlpha } from './presets';
import { groupColour, SURFACE_PRESET_KEY, THEME_PRESET_KEY, useThemeStore } from './themeStore';

const root = () => document.documentElement;
const prop = (name: string) => root().style.getPropertyValue(name);

beforeEach(() => {
  localStorage.clear();
  root().removeAttribute('style');
});

describe('tokens', () => {
  it.each([
    ['blue', 'white', PALETTE['blue-500'], PALETTE['blue-600']],
    ['blue', 'dark', PALETTE['blue-400'], PALETTE['blue-500']],
    ['pink', 'original', '#d89ad6', '#c880c8'],
    ['pink', 'white', '#c45cc2', '#b347b1'],
    ['green', 'void', PALETTE['emerald-400'], PALETTE['emerald-500']],
    ['neon', 'mist', '#d89ad6', '#c880c8'],
  ])('%s on %s', (accent, surface, primary, strong) => {
    const tokens = tokensFor(accent, surface);
    expect(tokens['--tolva-primary']).toBe(primary);
    expect(tokens['--tolva-primary-strong']).toBe(strong);
    expect(tokens['--tolva-primary-grad-from']).toBe(primary);
    expect(tokens['--tolva-primary-grad-to']).toBe(strong);
  });

  it('sets 24 colours for every pair, never the derived card colour, and the channels of each opaque one', () => {
    for (const a of Object.keys(THEME_PRESETS))
      for (const s of Object.keys(SURFACE_PRESETS)) {
        const tokens = tokensFor(a, s);
        const colours = Object.entries(tokens).filter(([name]) => !name.endsWith('-rgb'));
        expect(colours).toHaveLength(24);
        expect(tokens).not.toHaveProperty('--tolva-card');
        expect(colours.every(([, v]) => /^#[0-9a-f]{6}([0-9a-f]{2})?$/.test(v))).toBe(true);
        for (const [name, v] of colours) {
          if (v.length === 9) expect(tokens).not.toHaveProperty(`${name}-rgb`);
          else expect(tokens[`${name}-rgb`]).toBe([1, 3, 5].map((i) => Number(`0x${v.slice(i, i + 2)}`)).join(' '));
        }
      }
    expect(tokensFor('pink', 'original')['--tolva-danger-rgb']).toBe('255 100 103');
  });

  it("the stylesheet's defaults before any script runs are the default pair's tokens", () => {
    const sheet = readFileSync(`${import.meta.dirname}/theme.css`, 'utf8');
    const defaults = Object.fromEntries([...sheet.split('}')[0]!.matchAll(/(--tolva-[a-z-]+): ([^;]+);/g)].map((m) => [m[1], m[2]]));
    expect(defaults).toMatchObject(tokensFor('pink', 'original'));
  });

  it('text, edges and states follow the surface', () => {
    const dark = tokensFor('pink', 'slate');
    const white = tokensFor('pink', 'white');
    expect([dark['--tolva-text-on'], white['--tolva-text-on']]).toEqual([PALETTE['zinc-50'], '#231d2e']);
    expect([dark['--tolva-idle'], white['--tolva-idle']]).toEqual([PALETTE['amber-400'], PALETTE['amber-500']]);
    expect([dark['--tolva-danger'], white['--tolva-danger']]).toEqual([PALETTE['red-400'], PALETTE['red-700']]);
    expect(dark['--tolva-edge']).toBe('#fafafa17');
    expect(white['--tolva-edge-soft']).toBe('#0c0a092e');
    expect(withAlpha('#000000', 0.5)).toBe('#00000080');
  });
});

describe('theme store', () => {
  it('with nothing stored, init gives the pink accent on the original surface', () => {
    useThemeStore.getState().init();
    expect(useThemeStore.getState()).toMatchObject({ preset: 'pink', surfacePreset: 'original' });
    expect(prop('--tolva-bg')).toBe('#1e1623');
    expect(prop('--tolva-primary')).toBe('#d89ad6');
  });

  it('stored names that are not presets fall back to the defaults instead of breaking start-up', () => {
    localStorage.setItem(THEME_PRESET_KEY, 'sky');
    localStorage.setItem(SURFACE_PRESET_KEY, '{"x":1}');
    expect(() => useThemeStore.getState().init()).not.toThrow();
    expect(useThemeStore.getState()).toMatchObject({ preset: 'pink', surfacePreset: 'original' });
    expect(prop('--tolva-panel')).toBe('#140d19');
  });

  it('setters store, apply both presets and ignore unknown names', () => {
    const s = useThemeStore.getState();
    s.setPreset('blue');
    s.setSurfacePreset('white');
    expect(localStorage.getItem(THEME_PRESET_KEY)).toBe('blue');
    expect(localStorage.getItem(SURFACE_PRESET_KEY)).toBe('white');
    expect(prop('--tolva-primary')).toBe(PALETTE['blue-500']);
    expect(prop('--tolva-bg')).toBe('#eee9f3');
    s.setPreset('toString');
    expect(useThemeStore.getState().preset).toBe('blue');
    expect(localStorage.getItem(THEME_PRESET_KEY)).toBe('blue');
    // init re-reads storage
    localStorage.setItem(SURFACE_PRESET_KEY, 'warm');
    useThemeStore.getState().init();
    expect(prop('--tolva-bg')).toBe(PALETTE['stone-900']);
    expect(prop('--tolva-primary')).toBe(PALETTE['blue-400']);
  });

  it('group colours follow the surface', () => {
    expect(groupColour('sky', 'dark')).toBe('#38bdf8');
    expect(groupColour('sky', 'white')).toBe('#0284c7');
    expect(groupColour('sky', 'original')).toBe('#38bdf8');
    expect(groupColour('teal', 'dark')).toBeNull();
    useThemeStore.getState().setSurfacePreset('white');
    expect(groupColour('violet')).toBe('#7c3aed');
  });
});
