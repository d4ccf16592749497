// Telemetry in Chromium: the built page posts its log lines to the service in
// batches, sends 20 at once when they pile up, and flushes on page hide, also
// while the page goes away.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, sleep, waitFor } from '../lib/chromium.mjs';
import { useSite } from '../lib/fixtures.mjs';

const env = useSite();

/** The batches of one page session. */
const batchesOf = (sessionId) => env.site.logs.filter((b) => b.body.entries.some((e) => e.sessionId === sessionId));
const entries = (batches) => batches.flatMap((b) => b.body.entries);

const open = (opts) => openPage(env.browser, opts);

/** The page's own clock (ms since its start) next to the wall clock. */
const pageClock = async (page) => ({ wall: Date.now(), now: await page.evaluate(() => performance.now()) });
/** A batch's send time on the page's clock. */
const pageTimeOf = (batch, clock) => clock.now + (batch.at - clock.wall);


/** The telemetry session of the page opened at t0: the one whose first entry was made after t0. */
async function sessionFor(t0) {
  const first = await waitFor(() => env.site.logs.flatMap((b) => b.body.entries).find((e) => e.seq === 1 && e.clientTimeMs >= t0), {
    timeout: 9000,
    what: 'a batch from this page',
  });
  return first.sessionId;
}

test('boot lines go out in one batch after the 5 s send delay', async () => {
  const before = env.site.logs.length;
  const { context, page, t0 } = await open();
  const clock = await pageClock(page);
  await sleep(3000);
  assert.equal(env.site.logs.length, before, 'nothing before the delay');
  const sid = await sessionFor(t0);
  const [batch] = batchesOf(sid);
  assert.ok(pageTimeOf(batch, clock) >= 4900, `sent at ${Math.round(pageTimeOf(batch, clock))}ms`);
  assert.equal(typeof batch.body.sentAtMs, 'number');
  const [start] = batch.body.entries;
  const render = batch.body.entries.find((e) => e.message === '[Boot] render');
  assert.deepEqual(
    { level: start.level, event: start.event, message: start.message, seq: start.seq, platform: start.platform, appVersion: start.appVersion },
    { level: 'info', event: 'log.boot', message: '[Boot] start {"dev":false,"desktop":false}', seq: 1, platform: 'web', appVersion: '8.17.5' },
  );
  assert.match(start.sessionId, /^[0-9a-f-]{36}$/);
  assert.deepEqual(Object.keys(start), ['level', 'event', 'message', 'clientTimeMs', 'seq', 'sessionId', 'platform', 'appVersion']);
  assert.ok(render, 'the render line');
  await context.close();
});

test('twenty entries go at once; the rest waits for the next send', async () => {
  const { context, page, t0 } = await open();
  // send the boot lines first, so that no send is scheduled when the errors start
  await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
  const sid = await sessionFor(t0);
  const sentBefore = entries(batchesOf(sid)).length;
  const thrownAt = Date.now();
  await page.evaluate(() => {
    for (let i = 0; i < 25; i++) setTimeout(() => { throw new Error(`failure ${i}`); }, 0);
  });
  await waitFor(() => batchesOf(sid).length >= 2, { timeout: 6000, what: "the full batch" });
  const full = batchesOf(sid)[1];
  assert.ok(full.at - thrownAt < 4500, `the full batch waited ${full.at - thrownAt}ms`);
  assert.equal(full.body.entries.length, 20);
  // (the sign-in page's onboarding step may go out with them)
  const uncaught = full.body.entries.find((e) => e.message?.includes('uncaught'));
  assert.equal(uncaught.level, 'error');
  assert.match(uncaught.message, /^\[Boot\] uncaught \{"message":"Uncaught Error: failure \d+","source":".*","line":\d+\}$/);
  await waitFor(() => batchesOf(sid).length >= 3, { timeout: 9000, what: 'the rest' });
  const rest = batchesOf(sid)[2];
  // The next send is 5 s after the first entry not sent yet: the first error, or
  // a line the page logged after the page-hide flush, which armed the send earlier.
  const firstUnsent = Math.min(...entries([full, rest]).map((e) => e.clientTimeMs));
  assert.ok(rest.at - firstUnsent >= 4900, `the rest went ${rest.at - firstUnsent}ms after the first entry not sent`);
  assert.ok(rest.at - full.at >= 3000, `the rest went ${rest.at - full.at}ms after the full batch`);
  const all = entries(batchesOf(sid));
  assert.equal(all.filter((e) => e.message?.includes('uncaught')).length, 25);
  // every entry once; a keep-alive flush puts priority entries (the onboarding step) first
  assert.deepEqual(all.map((e) => e.seq).sort((a, b) => a - b), Array.from({ length: all.length }, (_, i) => i + 1));
  assert.ok(sentBefore >= 2);
  await context.close();
});

test('the sign-in page reports the form it shows, with where the user arrived from', async () => {
  const { context, page, t0 } = await open({ path: '/login?mode=register&utm_source=news&ref=forum.example.org' });
  await page.locator('[data-login="register"]').waitFor();
  const sid = await sessionFor(t0);
  await waitFor(() => entries(batchesOf(sid)).some((e) => e.event === 'onboard.step'), { timeout: 9000, what: 'the onboarding step' });
  const steps = entries(batchesOf(sid)).filter((e) => e.event === 'onboard.step');
  assert.deepEqual(steps.map((e) => e.context), [{ kind: 'form-shown', referrerHost: 'forum.example.org', utmSource: 'news', invite: false, form: 'register' }]);
  await context.close();
});

/** True once the page opened at t0 has sent anything. */
const hasSent = (t0) => env.site.logs.some((b) => b.body.entries.some((e) => e.seq === 1 && e.clientTimeMs >= t0));

/**
 * Opens a page and runs `leave` on it before its 5 s send timer fired (a page
 * whose timer beat us is tried again); resolves to the session's entries sent
 * after `leave`, which the timer can then no longer explain.
 */
async function sentOnLeaving(leave) {
  for (let tries = 0; tries < 3; tries++) {
    const { context, page, t0 } = await open();
    if (hasSent(t0)) {
      await context.close();
      continue;
    }
    const left = Date.now();
    await leave(page);
    const sid = await sessionFor(t0);
    const got = entries(batchesOf(sid));
    const first = batchesOf(sid)[0];
    await context.close();
    assert.ok(first.at - left < 3000, `sent ${first.at - left}ms after leaving`);
    return got;
  }
  throw new Error('the send timer always fired before the page could be left');
}

test('page hide flushes at once, also when the page goes away', async () => {
  const hidden = await sentOnLeaving((page) =>
    page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false }))),
  );
  const bootLines = (list) => list.map((e) => e.message).filter((m) => m?.startsWith('[Boot] '));
  assert.deepEqual(bootLines(hidden), ['[Boot] start {"dev":false,"desktop":false}', '[Boot] render']);
  const gone = await sentOnLeaving((page) => page.goto('about:blank'));
  assert.deepEqual(bootLines(gone), ['[Boot] start {"dev":false,"desktop":false}', '[Boot] render']);
});
