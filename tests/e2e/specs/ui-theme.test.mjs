// Theme tokens and the shared animations in Chromium: the stored presets
// land on the root element, the stylesheet derives the card colour, and an
// unfocused window pauses every animation but the entrances and flashes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, waitFor } from '../lib/chromium.mjs';
import { useSite } from '../lib/fixtures.mjs';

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

test('stored presets set the tokens; unknown names fall back to the defaults', async () => {
  const cases = [
    [{}, { primary: '#d89ad6', bg: '#1e1623', body: 'rgb(30, 22, 35)' }],
    [{ 'tolva-surface-preset': 'white', 'tolva-theme-preset': 'blue' }, { primary: '#2b7fff', bg: '#eee9f3', body: 'rgb(238, 233, 243)' }],
    [{ 'tolva-surface-preset': 'neon', 'tolva-theme-preset': 'teal' }, { primary: '#d89ad6', bg: '#1e1623', body: 'rgb(30, 22, 35)' }],
  ];
  for (const [storage, want] of cases) {
    const { context, page } = await openPage(env.browser, { storage, path: '/login' });
    await waitFor(() => page.evaluate(() => document.documentElement.style.getPropertyValue('--tolva-primary') !== ''), { what: 'tokens' });
    const got = await tokens(page);
    assert.deepEqual({ primary: got.primary, bg: got.bg, body: got.body }, want, JSON.stringify(storage));
    // The card colour is mixed from the background and the control colour, so it differs from both.
    assert.notEqual(got.card, got.body);
    await context.close();
  }
});

test('an unfocused window pauses the typing dots but not the pop-up or the message flash', async () => {
  const { context, page } = await openPage(env.browser, { path: '/login' });
  const states = () =>
    page.evaluate(() => {
      if (!document.getElementById('probes')) {
        const box = document.createElement('div');
        box.id = 'probes';
        for (const c of ['typing-dot', 'tolva-bounce', 'msg-flash', 'tolva-pop-up', 'ctx-sheet-in']) {
          const el = document.createElement('div');
          el.className = c;
          box.appendChild(el);
        }
        document.body.appendChild(box);
      }
      return Object.fromEntries([...document.getElementById('probes').children].map((el) => [el.className, getComputedStyle(el).animationPlayState]));
    });
  assert.deepEqual(await states(), { 'typing-dot': 'running', 'tolva-bounce': 'running', 'msg-flash': 'running', 'tolva-pop-up': 'running', 'ctx-sheet-in': 'running' });
  await page.evaluate(() => document.documentElement.setAttribute('data-app-blurred', 'true'));
  assert.deepEqual(await states(), { 'typing-dot': 'paused', 'tolva-bounce': 'paused', 'msg-flash': 'running', 'tolva-pop-up': 'running', 'ctx-sheet-in': 'running' });
  await context.close();
});
