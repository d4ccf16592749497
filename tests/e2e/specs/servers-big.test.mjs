// A big server (1,000 channels, 20,000 members) in the built front end in
// Chromium against the service double: the channel and member lists draw only
// the rows near the view, a far channel is reached by scrolling and opens, and
// the member list stays small however far it is paged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite();

/** Elements under `selector`, and the rows among them matching `rows`. */
const drawn = (page, selector, rows) =>
  page.$eval(selector, (el, rowSel) => ({ nodes: el.querySelectorAll('*').length, rows: el.querySelectorAll(rowSel).length }), rows);

test('a server of 1,000 channels and 20,000 members draws a bounded list and opens a far channel', { timeout: 180000 }, async (t) => {
  const { server } = env.double.seed;
  env.double.control.addMembers({ count: 20000, onlineEvery: 10, prefix: 'm' });
  env.double.control.addChannels({ count: 1000, voiceEvery: 10, perSection: 20, messages: 1 });
  const far = env.double.world.channels.find((c) => c.name === 'channel-999');
  const { page, context, errors } = await openSignedIn(env, 'alice', `/servers/${server.id}`);
  try {
    await page.locator('[data-channel-row][data-channel-name="general"]').waitFor({ timeout: 30000 });
    const channels = await drawn(page, '[data-channel-list]', '[data-channel-row]');
    t.diagnostic(`channel list at the top: ${channels.rows} rows, ${channels.nodes} elements`);
    // 1,003 channels and 50 section headers: a window of them is drawn (the view holds about 25)
    assert.ok(channels.rows > 10 && channels.rows < 80, `channel rows drawn: ${channels.rows}`);
    assert.ok(channels.nodes < 800, `channel list elements: ${channels.nodes}`);
    assert.equal(await page.locator('[data-channel-row][data-channel-name="channel-999"]').count(), 0);

    // the keyboard walks past the drawn rows: Tab reaches a channel that was not drawn, Enter opens it
    const next = env.double.world.channels.find((c) => c.name === 'channel-045');
    assert.equal(await page.locator('[data-channel-row][data-channel-name="channel-045"]').count(), 0);
    await page.locator('[data-channel-row][data-channel-name="general"]').focus();
    let focused = null;
    for (let i = 0; i < 150 && focused !== 'channel-045'; i++) {
      await page.keyboard.press('Tab');
      focused = await page.evaluate(() => document.activeElement?.getAttribute('data-channel-name') ?? null);
    }
    assert.equal(focused, 'channel-045');
    await page.keyboard.press('Enter');
    await waitFor(() => page.evaluate((id) => location.pathname.endsWith(`/${id}`), next.id), { what: 'the channel reached by keyboard opened' });

    // scrolled to the end: the last channels are drawn, the first are gone, and the far one opens
    const scroller = page.locator('[data-channel-scroller]');
    await waitFor(async () => {
      await scroller.evaluate((el) => el.scrollTo(0, el.scrollHeight));
      return (await page.locator('[data-channel-row][data-channel-name="channel-999"]').count()) === 1;
    }, { what: 'the far channel drawn at the end of the list' });
    assert.equal(await page.locator('[data-channel-row][data-channel-name="general"]').count(), 0);
    const end = await drawn(page, '[data-channel-list]', '[data-channel-row]');
    assert.ok(end.rows < 80, `channel rows drawn at the end: ${end.rows}`);
    await page.locator('[data-channel-row][data-channel-name="channel-999"]').click();
    await waitFor(() => page.evaluate((id) => location.pathname.endsWith(`/${id}`), far.id), { what: 'the far channel opened' });
    await page.getByText('message 1 in channel-999').waitFor();
    assert.equal(await page.locator('[data-channel-row][data-channel-name="channel-999"]').getAttribute('aria-current'), 'true');

    // the member list: the overall count, a window of rows, still a window after paging on
    const list = page.locator('[data-member-list]');
    await waitFor(async () => (await list.locator('[data-member-total]').getAttribute('data-member-total')) === '20002', { what: 'the member total' });
    await list.locator('[data-member]').first().waitFor();
    const first = await drawn(page, '[data-member-list]', '[data-member]');
    t.diagnostic(`member list at the top: ${first.rows} rows, ${first.nodes} elements`);
    assert.ok(first.rows > 5 && first.rows < 80, `member rows drawn: ${first.rows}`);
    assert.ok(first.nodes < 800, `member list elements: ${first.nodes}`);
    for (let i = 0; i < 4; i++) {
      const before = await list.evaluate((el) => el.scrollHeight);
      await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await waitFor(() => list.evaluate((el, h) => el.scrollHeight > h, before), { what: `member page ${i + 2}` });
    }
    const members = await drawn(page, '[data-member-list]', '[data-member]');
    t.diagnostic(`member list after paging: ${members.rows} rows, ${members.nodes} elements`);
    assert.ok(members.rows > 5 && members.rows < 80, `member rows drawn: ${members.rows}`);
    // paged on, the elements stay as few as at the top, not one set per member loaded
    assert.ok(members.nodes < 800, `member list elements after paging: ${members.nodes}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
