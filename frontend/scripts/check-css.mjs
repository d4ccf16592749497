// Refuses CSS the desktop window's engine (Chromium 102) cannot apply.
//  - The built stylesheets go through
//    stylelint's browser-features rule, plus stylelint's own lists for what
//    that rule's data does not cover. Rules inside a positive @supports block
//    are left out: only an engine that has the feature applies them. A
//    property that has a `@supports not (property: …)` fallback somewhere in
//    the stylesheets is allowed. A colour at an opacity that such a block
//    gives as a color-mix() of a variable needs a declaration outside it
//    with an alpha too: the utility framework's own fallback is opaque.
//  - Inline styles in the page's code (style={{…}}, el.style…) never reach a
//    stylesheet: their literals are refused when they use such a feature.
//   node scripts/check-css.mjs                  (dist/assets/*.css, src/**/*.ts[x])
//   node scripts/check-css.mjs FILE...          (only these)
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import postcss from 'postcss';
import stylelint from 'stylelint';

export const BROWSERS = ['chrome 102'];

/** Colour functions newer than the engine (the browser data above has no entry for them). */
const NEWER_FUNCTIONS = ['color-mix', 'oklch', 'oklab', 'lab', 'lch', 'light-dark'];
/** Properties newer than the engine that the browser data does not cover. */
const NEWER_PROPERTIES = ['translate', 'rotate', 'scale', 'text-wrap', 'text-wrap-mode', 'text-wrap-style'];

function config(fallbacks) {
  return {
    plugins: ['stylelint-no-unsupported-browser-features'],
    rules: {
      'plugin/no-unsupported-browser-features': [
        true,
        {
          browsers: BROWSERS,
          severity: 'error',
          // Partly supported features (prefixed, or missing corners nobody here uses) are not refused.
          ignorePartialSupport: true,
          // ui-monospace and friends only ever appear first in a font list that goes on to ones the engine has.
          ignore: ['extended-system-fonts'],
        },
      ],
      'function-disallowed-list': [NEWER_FUNCTIONS, { severity: 'error' }],
      'property-disallowed-list': [NEWER_PROPERTIES.filter((p) => !fallbacks.has(p)), { severity: 'error' }],
    },
  };
}

/** The stylesheet without its positive @supports blocks, and the properties it gives fallbacks for. */
export function withoutGuarded(css, from) {
  const root = postcss.parse(css, { from });
  const fallbacks = new Set();
  root.walkAtRules('supports', (rule) => {
    const not = /^\s*not\s*\(\s*([-a-z]+)\s*:/i.exec(rule.params);
    if (not) fallbacks.add(not[1].toLowerCase());
    // Blanked in place (spaces, same lines), so that positions still point into the file.
    else rule.replaceWith(postcss.comment({ text: rule.toString().replace(/[^\n]/g, ' ') }));
  });
  return { code: root.toString(), fallbacks };
}

const positiveSupports = (node) => node.type === 'atrule' && node.name === 'supports' && !/^\s*not\s*\(/i.test(node.params);
const ALPHA_ON_VARIABLE = /color-mix\([^;]*var\(--[^;]*\btransparent\b/i;
const HAS_ALPHA = /\b(?:rgb|hsl)a?\(.*\/|\b(?:rgba|hsla)\(|#(?:[0-9a-f]{4}|[0-9a-f]{8})\b|\btransparent\b/i;

/**
 * Colours at an opacity that only a positive @supports block gives: a
 * color-mix() of a variable colour with transparent there, while the same
 * selector's declaration outside such blocks (the one the window's engine,
 * without color-mix(), applies) is missing or opaque.
 */
export function opaqueFallbacks(css, from) {
  const root = postcss.parse(css, { from });
  const contextOf = (decl) => {
    const chain = [];
    let guarded = false;
    for (let n = decl.parent?.parent; n && n.type !== 'root'; n = n.parent) {
      if (positiveSupports(n)) guarded = true;
      else if (n.type === 'atrule') chain.unshift(`@${n.name} ${n.params}`);
    }
    return { guarded, chain: chain.join(' ') };
  };
  const applied = new Map();
  const alphas = [];
  root.walkDecls((decl) => {
    if (decl.parent?.type !== 'rule') return;
    const { guarded, chain } = contextOf(decl);
    for (const selector of decl.parent.selectors) {
      const key = `${chain} ${selector} ${decl.prop}`;
      if (!guarded) applied.set(key, decl.value);
      else if (ALPHA_ON_VARIABLE.test(decl.value)) alphas.push({ key, decl, selector });
    }
  });
  return alphas
    .filter(({ key }) => !HAS_ALPHA.test(applied.get(key) ?? ''))
    .map(({ key, decl, selector }) => {
      const shown = applied.get(key);
      return `${from}:${decl.source.start.line}:${decl.source.start.column} ${selector} { ${decl.prop} }: a colour at an opacity only where color-mix() is known; the window's engine applies ${shown ? `"${shown}"` : 'nothing'} there: give the colour's channels an alpha instead (rgb(var(--x-rgb) / a))`;
    });
}

// A CSS value in a string of the page's code: a dynamic/small/large viewport
// unit, a newer colour function, or a selector the engine lacks.
const INLINE = new RegExp(String.raw`(?:\d|\b)(?:[dsl]v(?:h|w|i|b|min|max))\b|\b(?:${NEWER_FUNCTIONS.join('|')})\(|:has\(|@container\b`);
const STRING = /'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`(?:[^`\\]|\\.)*`/g;

/** Literals in code that carry CSS the engine cannot apply. */
export function inlineProblems(source, file) {
  const problems = [];
  for (const m of source.matchAll(STRING)) {
    if (!INLINE.test(m[0])) continue;
    const line = source.slice(0, m.index).split('\n').length;
    problems.push(`${file}:${line} inline CSS the window's engine lacks: ${m[0].slice(0, 120)}`);
  }
  return problems;
}

export async function checkCss(files) {
  const sheets = files.filter((f) => f.endsWith('.css')).map((file) => {
    const css = readFileSync(file, 'utf8');
    return { file, css, ...withoutGuarded(css, file) };
  });
  const fallbacks = new Set(sheets.flatMap((s) => [...s.fallbacks]));
  const problems = [];
  for (const { file, css, code } of sheets) {
    const { results } = await stylelint.lint({ code, codeFilename: file, config: config(fallbacks) });
    for (const r of results) for (const w of r.warnings) problems.push(`${file}:${w.line}:${w.column} ${w.text}`);
    problems.push(...opaqueFallbacks(css, file));
  }
  for (const file of files.filter((f) => /\.tsx?$/.test(f))) problems.push(...inlineProblems(readFileSync(file, 'utf8'), file));
  return problems;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const under = (dir, re) => readdirSync(dir, { recursive: true }).filter((f) => re.test(f) && !/\.test\.tsx?$/.test(f)).map((f) => join(dir, f));
  // Stylesheets are checked as built: the sources' colour mixes and the like are lowered by Lightning CSS on the way.
  const files = process.argv.length > 2 ? process.argv.slice(2) : [...under('dist/assets', /\.css$/), ...under('src', /\.tsx?$/)];
  const problems = await checkCss(files);
  for (const p of problems) console.log(p);
  console.log(`${files.length} files checked against ${BROWSERS.join(', ')}: ${problems.length} problems`);
  process.exit(problems.length ? 1 : 0);
}
