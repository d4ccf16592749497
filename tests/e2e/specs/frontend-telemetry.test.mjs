// Telemetry in Chromium: the built page posts its log lines to the service in
// batches, sends 20 at once when they pile up, and flushes on page hide, also
// while the page goes away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, openPage, sleep, startSite, waitFor } from '../lib/chromium.mjs';

let browser;
let site;
before(async () => {
  site = await startSite();
  browser = await launchChromium(site);
});
after(async () => {
  await browser?.close();
  await site?.close();
});

/** The batches of one page session. */
const batchesOf = (sessionId) => site.logs.filter((b) => b.body.entries.some((e) => e.sessionId === sessionId));
const entries = (batches) => batches.flatMap((b) => b.body.entries);

const open = (opts) => openPage(browser, opts);

/** The session id of the first batch sent after t0 (tests in a file run one at a time). */
async function sessionFor(t0) {
  const b = await waitFor(() => site.logs.find((x) => x.at >= t0), { timeout: 9000, what: 'a batch' });
  return b.body.entries[0].sessionId;
}

test('boot lines go out in one batch after the 5 s send delay', async () => {
  const before = site.logs.length;
  const { context, t0 } = await open();
  await sleep(3500);
  assert.equal(site.logs.length, before, 'nothing before the delay');
  const sid = await sessionFor(t0);
  const [batch] = batchesOf(sid);
  assert.ok(batch.at - t0 >= 4900, `sent after ${batch.at - t0}ms`);
  assert.equal(typeof batch.body.sentAtMs, 'number');
  const [start, render] = batch.body.entries;
  assert.deepEqual(
    { level: start.level, event: start.event, message: start.message, seq: start.seq, platform: start.platform, appVersion: start.appVersion },
    { level: 'info', event: 'log.boot', message: '[Boot] start {"dev":false,"desktop":false}', seq: 1, platform: 'web', appVersion: '8.17.5' },
  );
  assert.match(start.sessionId, /^[0-9a-f-]{36}$/);
  assert.deepEqual(Object.keys(start), ['level', 'event', 'message', 'clientTimeMs', 'seq', 'sessionId', 'platform', 'appVersion']);
  assert.equal(render.message, '[Boot] render');
  await context.close();
});

test('twenty entries go at once; the rest waits for the next send', async () => {
  const { context, page, t0 } = await open();
  await page.evaluate(() => {
    for (let i = 0; i < 25; i++) setTimeout(() => { throw new Error(`failure ${i}`); }, 0);
  });
  const sid = await sessionFor(t0);
  const first = batchesOf(sid)[0];
  assert.ok(first.at - t0 < 4500, 'the full batch did not wait for the send delay');
  assert.equal(first.body.entries.length, 20);
  const uncaught = entries(batchesOf(sid)).find((e) => e.message.includes('uncaught'));
  assert.equal(uncaught.level, 'error');
  assert.match(uncaught.message, /^\[Boot\] uncaught \{"message":"Uncaught Error: failure \d+","source":".*","line":\d+\}$/);
  await waitFor(() => batchesOf(sid).length >= 2, { timeout: 8000, what: 'second batch' });
  const all = entries(batchesOf(sid));
  assert.equal(all.filter((e) => e.event === 'log.boot').length, 27);
  assert.deepEqual(all.map((e) => e.seq), Array.from({ length: all.length }, (_, i) => i + 1));
  await context.close();
});

test('page hide flushes at once, also when the page goes away', async () => {
  {
    const { context, page, t0 } = await open();
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
    const sid = await sessionFor(t0);
    assert.ok(batchesOf(sid)[0].at - t0 < 4500);
    assert.deepEqual(entries(batchesOf(sid)).map((e) => e.message), ['[Boot] start {"dev":false,"desktop":false}', '[Boot] render']);
    await context.close();
  }
  {
    const { context, page, t0 } = await open();
    await page.goto('about:blank');
    const sid = await sessionFor(t0);
    assert.ok(batchesOf(sid)[0].at - t0 < 4500, 'sent while leaving, not by the timer');
    assert.equal(entries(batchesOf(sid)).length, 2);
    await context.close();
  }
});
