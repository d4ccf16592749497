// Theme tokens and the shared animations, in Chromium and in the program's
// window (Chromium 102, one launch): the stored presets land on the root
// element, the stylesheet derives the card colour (the background where
// color-mix() is unknown, as in the window), and an unfocused window
// pauses every animation but the entrances and flashes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, waitFor } from '../lib/chromium.mjs';
import { useSite } from '../lib/fixtures.mjs';
import { Desktop } from '../lib/window.mjs';

const env = useSite();

const tokens = (page) =>
  page.evaluate(() => {
    const css = getComputedStyle(document.documentElement);
    const probe = document.createElement('div');
    probe.style.background = 'var(--tolva-card)';
    document.body.appendChild(probe);
    const card = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return {
      primary: css.getPropertyValue('--tolva-primary').trim(),
      bg: css.getPropertyValue('--tolva-bg').trim(),
      card,
      body: getComputedStyle(document.body).backgroundColor,
    };
  });

const PRESET_CASES = [
  [{}, { primary: '#d89ad6', bg: '#1e1623', body: 'rgb(30, 22, 35)' }],
  [{ 'tolva-surface-preset': 'white', 'tolva-theme-preset': 'blue' }, { primary: '#2b7fff', bg: '#eee9f3', body: 'rgb(238, 233, 243)' }],
  [{ 'tolva-surface-preset': 'neon', 'tolva-theme-preset': 'teal' }, { primary: '#d89ad6', bg: '#1e1623', body: 'rgb(30, 22, 35)' }],
];

async function checkTokens(page, storage, want, { colorMix = true } = {}) {
  await waitFor(() => page.evaluate(() => document.documentElement.style.getPropertyValue('--tolva-primary') !== ''), { what: 'tokens' });
  const got = await tokens(page);
  assert.deepEqual({ primary: got.primary, bg: got.bg, body: got.body }, want, JSON.stringify(storage));
  // The card colour is mixed from the background and the control colour, so it differs from both;
  // an engine without color-mix() gets the background itself.
  if (colorMix) assert.notEqual(got.card, got.body);
  else assert.equal(got.card, got.body);
}

const PROBES = ['typing-dot', 'tolva-bounce', 'msg-flash', 'tolva-pop-up', 'ctx-sheet-in'];
const animationStates = (page) =>
  page.evaluate((classes) => {
    if (!document.getElementById('probes')) {
      const box = document.createElement('div');
      box.id = 'probes';
      for (const c of classes) {
        const el = document.createElement('div');
        el.className = c;
        box.appendChild(el);
      }
      document.body.appendChild(box);
    }
    return Object.fromEntries([...document.getElementById('probes').children].map((el) => [el.className, getComputedStyle(el).animationPlayState]));
  }, PROBES);

async function checkBlurPause(page) {
  assert.deepEqual(await animationStates(page), { 'typing-dot': 'running', 'tolva-bounce': 'running', 'msg-flash': 'running', 'tolva-pop-up': 'running', 'ctx-sheet-in': 'running' });
  await page.evaluate(() => document.documentElement.setAttribute('data-app-blurred', 'true'));
  assert.deepEqual(await animationStates(page), { 'typing-dot': 'paused', 'tolva-bounce': 'paused', 'msg-flash': 'running', 'tolva-pop-up': 'running', 'ctx-sheet-in': 'running' });
}

test('stored presets set the tokens; unknown names fall back to the defaults', async () => {
  for (const [storage, want] of PRESET_CASES) {
    const { context, page } = await openPage(env.browser, { storage, path: '/login' });
    await checkTokens(page, storage, want);
    await context.close();
  }
});

test('an unfocused window pauses the typing dots but not the pop-up or the message flash', async () => {
  const { context, page } = await openPage(env.browser, { path: '/login' });
  await checkBlurPause(page);
  await context.close();
});

// The same in the program's window.
let desk;
let app;
before(async () => {
  desk = await new Desktop().start();
  // (a failed start here fails the file's browser cases too: a loaded machine gets time)
  app = await desk.launch([], { startTimeout: 60000 });
});
after(async () => {
  await app?.browser.close();
  await desk?.close();
});

/** The window's page at the sign-in screen with only `storage` stored. */
async function windowAt(storage) {
  const { page } = app;
  await page.evaluate((kv) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
  }, storage);
  // (a mark on the old document tells it from the new one)
  await page.evaluate(() => {
    window.__left = true;
    location.assign('/login');
  });
  await waitFor(() => page.evaluate(() => !window.__left && location.pathname === '/login'), { what: 'the sign-in page in the window' });
  return page;
}

test("the program's window: stored presets set the tokens, unknown names fall back; unfocused, it pauses the typing dots only", async () => {
  const page = await windowAt({});
  const colorMix = await page.evaluate(() => CSS.supports('color', 'color-mix(in oklab, red 50%, blue)'));
  for (const [storage, want] of PRESET_CASES) await checkTokens(await windowAt(storage), storage, want, { colorMix });
  await checkBlurPause(await windowAt({}));
});
