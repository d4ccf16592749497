// The built front end loaded a second time in the same program window (a
// reload, or leaving the page and coming back): the page must load and answer
// again, and a signed-in start must too.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Desktop, sleep, waitFor } from '../lib/window.mjs';

let desk;
before(async () => {
  desk = await new Desktop().start();
});
after(async () => desk && (await desk.close()));

// null when the renderer does not answer within a few seconds; "old" while the page before the navigation is still there
const answer = (page) =>
  Promise.race([
    page.evaluate(() => (window.__left ? 'old' : `${document.readyState} ${location.pathname} ${document.getElementById('root').childElementCount}`)),
    sleep(5000).then(() => null),
  ]);
const settled = (page, expected, what) => waitFor(async () => ((await answer(page)) ?? '').match(expected), { timeout: 20000, what });

test('the page answers after a reload, after leaving and coming back, and on a signed-in start', async () => {
  const { page } = await desk.launch([]);
  await waitFor(() => page.evaluate(() => document.getElementById('root').childElementCount === 1), { what: 'the app mounted' });

  await page.evaluate(() => ((window.__left = true), setTimeout(() => location.reload(), 10)));
  await settled(page, /^complete \/login 1$/, 'an answer after a reload');

  await page.evaluate(() => ((window.__left = true), setTimeout(() => (location.href = '/register'), 10)));
  await settled(page, /^complete \/\w+ 1$/, 'an answer after leaving for another route');

  await page.evaluate(() => {
    window.__left = true;
    localStorage.setItem('token', 'header.payload.signature');
    localStorage.setItem('userId', 'u1');
    setTimeout(() => location.reload(), 10);
  });
  await settled(page, /^complete /, 'an answer on a signed-in start');
});
