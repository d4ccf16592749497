import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { checkCss } from '../scripts/check-css.mjs';

const dir = mkdtempSync(join(tmpdir(), 'check-css-'));
async function problems(name: string, text: string): Promise<string[]> {
  const file = join(dir, name);
  writeFileSync(file, text);
  return checkCss([file]);
}

// The first lint loads stylelint, its plugin and the browser data: seconds on a loaded machine.
describe('the CSS check against the window engine', { timeout: 60_000 }, () => {
  it.each([
    ['a dynamic viewport height', '.a { height: 100dvh; }'],
    ['a small viewport height', '.a { min-height: 100svh; }'],
    ['a colour mix', '.a { background: color-mix(in srgb, red 30%, transparent); }'],
    ['a colour mix behind a plain declaration in keyframes', '@keyframes f { 0% { background: red; background: color-mix(in srgb, var(--x) 30%, transparent); } }'],
    ['an OKLCH colour', '.a { color: oklch(0.5 0.1 20); }'],
    ['a :has() selector', '.a:has(> img) { color: red; }'],
    ['a container query', '@container (min-width: 10px) { .a { color: red; } }'],
    ['nesting', '.a { & .b { color: red; } }'],
    ['the rotate property', '.a { rotate: 90deg; }'],
    ['text-wrap', '.a { text-wrap: balance; }'],
    // the utility framework's output for bg-danger/15 with a variable colour
    [
      'a colour at an opacity whose fallback outside @supports is opaque',
      '.a\\/15 { background-color: var(--x); } @supports (color: color-mix(in lab, red, red)) { .a\\/15 { background-color: color-mix(in oklab, var(--x) 15%, transparent); } }',
    ],
    ['such a colour in a media query with no fallback', '@media (hover: hover) { @supports (color: color-mix(in lab, red, red)) { .a:hover { color: color-mix(in oklab, var(--x) 40%, transparent); } } .a:hover { color: red; } }'],
  ])('refuses %s', async (_, css) => {
    expect(await problems('refused.css', css)).not.toEqual([]);
  });

  it('accepts what only an engine with the feature applies, a property with its own fallback, and what the engine has', async () => {
    const css = [
      '@supports (height: 100dvh) { .a { height: 100dvh; } }',
      '@supports (color: color-mix(in lab, red, red)) { .b, .b2 { background: color-mix(in oklab, var(--x) 20%, transparent); } } .b { background: rgb(var(--x-rgb) / 20%); } .b2 { background: #0003; }',
      '@supports (color: color-mix(in lab, red, red)) { .b3 { background: color-mix(in oklab, var(--x) 90%, white); } }',
      '.c { translate: var(--tw-translate-x) 0; }',
      '@supports not (translate: 0) { [class*="translate-"] { transform: translate(var(--tw-translate-x, 0), 0); } }',
      '@layer base { .d { inset: 0; height: 100vh; aspect-ratio: 1; gap: 4px; } }',
      '.e { font-family: ui-monospace, monospace; }',
    ].join('\n');
    expect(await problems('accepted.css', css)).toEqual([]);
  });

  it('refuses inline styles in code that use such features, with their line', async () => {
    const code = [
      "const a = { height: 'var(--app-height, 100dvh)' };",
      "const b = { background: 'rgb(0 0 0 / 0.7)', height: '100vh' };",
      'const c = `color-mix(in srgb, ${x} 30%, transparent)`;',
      "const d = 'max-h-[92vh] sm:w-[calc(100vw-2rem)]';",
    ].join('\n');
    const found = await problems('inline.tsx', code);
    expect(found.map((p) => p.split(' ')[0]!.split(':').pop())).toEqual(['1', '3']);
  });
});
