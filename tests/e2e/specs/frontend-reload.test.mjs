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

// null when the renderer does not answer within a few seconds
const answer = (page) =>
  Promise.race([page.evaluate(() => `${document.readyState} ${location.pathname} ${document.getElementById('root').childElementCount}`), sleep(5000).then(() => null)]);

test('the page answers after a reload, after leaving and coming back, and on a signed-in start', async () => {
  const { page } = await desk.launch([]);
  await waitFor(() => page.evaluate(() => document.getElementById('root').childElementCount === 1), { what: 'the app mounted' });

  await page.evaluate(() => setTimeout(() => location.reload(), 10));
  await sleep(3000);
  assert.equal(await answer(page), 'complete /login 1', 'after a reload');

  await page.evaluate(() => setTimeout(() => (location.href = '/register'), 10));
  await sleep(3000);
  assert.match((await answer(page)) ?? 'no answer', /^complete \/\w+ 1$/, 'after leaving for another route');

  await page.evaluate(() => {
    localStorage.setItem('token', 'header.payload.signature');
    localStorage.setItem('userId', 'u1');
    setTimeout(() => location.reload(), 10);
  });
  await sleep(4000);
  assert.notEqual(await answer(page), null, 'on a signed-in start');
});
