// The chat area in Chromium against the service double, with the built front
// end served as the service's own origin: two signed-in people see each
// other's messages live, edits and deletes reach the other side, a refused
// send offers its retry and goes through on it, and scrolling up loads older
// pages without moving what is on screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, sleep } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite();

/** A signed-in page of `user` opened on a channel (default general). */
async function openAs(user, { height = 800, channel } = {}) {
  const { server, general } = env.double.seed;
  const { page, context, logs } = await openSignedIn(env, user, `/servers/${server.id}/${channel ?? general.id}`, { viewport: { width: 1200, height } });
  await page.locator('[data-chat-area] [data-composer-field]').waitFor({ timeout: 20_000 });
  return { page, context, logs };
}

const rowTexts = (page) => page.locator('[data-message-row] [data-message-text]').allInnerTexts();

test('two people: live messages, edits and deletes', async () => {
  const a = await openAs('alice');
  const b = await openAs('bob');
  try {
    await waitFor(async () => (await rowTexts(a.page)).includes('welcome'), { what: 'history on open' });
    await a.page.locator('[data-composer-field]').fill('hello from alice <script>window.__x=1</script>');
    await a.page.keyboard.press('Enter');
    await waitFor(async () => (await rowTexts(b.page)).includes('hello from alice <script>window.__x=1</script>'), { what: 'live message at bob' });
    assert.equal(await b.page.evaluate(() => window.__x), undefined, 'text stays text');
    // one copy at the sender, confirmed (not pending)
    await waitFor(async () => (await a.page.locator('[data-message-row][data-pending]').count()) === 0, { what: 'confirmed' });
    assert.equal((await rowTexts(a.page)).filter((x) => x.startsWith('hello from alice')).length, 1);

    // edit: Arrow Up in the empty field edits the last own message
    await a.page.locator('[data-composer-field]').click();
    await a.page.keyboard.press('ArrowUp');
    const box = a.page.locator('[data-edit-box] textarea');
    await box.waitFor();
    await box.fill('edited by alice');
    await box.press('Enter');
    await waitFor(async () => (await rowTexts(b.page)).includes('edited by alice'), { what: 'edit at bob' });
    assert.ok((await b.page.locator('[data-message-row]', { hasText: 'edited by alice' }).innerText()).includes('(edited)'));

    // delete from the menu
    const row = a.page.locator('[data-message-row]', { hasText: 'edited by alice' });
    await row.click({ button: 'right' });
    await a.page.getByRole('menuitem', { name: 'Delete' }).click();
    await a.page.locator('[role="dialog"]').getByRole('button', { name: 'Delete' }).click();
    await waitFor(async () => !(await rowTexts(b.page)).includes('edited by alice'), { what: 'delete at bob' });
    assert.ok(!(await rowTexts(a.page)).includes('edited by alice'));
    assert.deepEqual(env.double.control.messages().map((m) => m.content), ['welcome']);

    // typing reaches the other side
    await b.page.locator('[data-composer-field]').pressSequentially('hi', { delay: 20 });
    await waitFor(async () => (await a.page.locator('[data-typing]').innerText()).includes('Bob is typing'), { what: 'typing line' });
    assert.deepEqual([...a.logs, ...b.logs].filter((l) => l.startsWith('page error')), []);
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('reactions: a chip counts both people and a second click takes the own one back', async () => {
  const a = await openAs('alice');
  const b = await openAs('bob');
  try {
    const chip = (page) => page.locator('[data-message-row]', { hasText: 'welcome' }).locator('[data-reaction=":thumbsup:"]');
    const row = a.page.locator('[data-message-row]', { hasText: 'welcome' });
    await row.hover();
    await row.locator('[data-toolbar]').getByRole('button', { name: ':thumbsup:' }).click();
    await waitFor(async () => (await chip(b.page).count()) === 1 && (await chip(b.page).innerText()).includes('1'), { what: 'reaction at bob' });
    assert.equal(await chip(b.page).getAttribute('aria-pressed'), 'false');
    await chip(b.page).click();
    await waitFor(async () => (await chip(a.page).innerText()).includes('2'), { what: 'two at alice' });
    assert.equal(await chip(a.page).getAttribute('aria-pressed'), 'true');
    await chip(a.page).click();
    await waitFor(async () => (await chip(b.page).innerText()).includes('1') && (await chip(b.page).getAttribute('aria-pressed')) === 'true', { what: 'alice took hers back' });
    const reacts = env.double.control.state().log.calls.filter((c) => c.type === 'react').map((c) => [c.payload.emoji, c.payload.on ?? false]);
    assert.deepEqual(reacts, [[':thumbsup:', true], [':thumbsup:', true], [':thumbsup:', false]]);
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('a refused send shows its retry and goes through on retry, once', async () => {
  const a = await openAs('alice');
  try {
    env.double.control.script({ call: 'send', error: { e: 'refused', why: 'unknown', w: 'not now' }, times: 1 });
    await a.page.locator('[data-composer-field]').fill('second try');
    await a.page.keyboard.press('Enter');
    const failed = a.page.locator('[data-message-row][data-failed]');
    await failed.waitFor();
    assert.match(await failed.innerText(), /Failed to send\./);
    const sends = () => env.double.control.state().log.calls.filter((c) => c.type === 'send' && c.payload.text === 'second try');
    await failed.getByRole('button', { name: 'Retry' }).click();
    await waitFor(async () => (await a.page.locator('[data-message-row][data-failed], [data-message-row][data-pending]').count()) === 0, { what: 'retried send confirmed' });
    const ids = sends().map((c) => c.payload.sendId);
    assert.equal(ids.length, 2);
    assert.equal(ids[0], ids[1], 'the retry keeps the send id');
    assert.equal(env.double.control.messages().filter((m) => m.content === 'second try').length, 1);
    await sleep(300);
    assert.equal((await rowTexts(a.page)).filter((x) => x === 'second try').length, 1);
  } finally {
    await a.context.close();
  }
});

test('scrolling up loads older pages without moving what is on screen', async () => {
  env.double.control.seedHistory({ count: 180 });
  const a = await openAs('alice', { height: 700 });
  try {
    const scroller = a.page.locator('[data-message-scroller]');
    await waitFor(async () => (await rowTexts(a.page)).length > 5, { what: 'first page' });
    const count = () => a.page.evaluate(() => document.querySelectorAll('[data-message-row]').length);
    assert.ok(await count() > 0);
    // at the bottom: the newest message is in view
    const atBottom = await scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    assert.ok(atBottom <= 80, `opens at the newest message (${atBottom}px from the bottom)`);

    const requests = () => env.double.control.state().log.requests.filter((r) => r.path.includes('/messages?') && r.path.includes('before=')).length;
    for (let round = 0; round < 3; round++) {
      const before = requests();
      // scroll to near the top, then see which row is at the top and where
      await scroller.evaluate((el) => {
        el.scrollTop = 300;
      });
      await waitFor(() => requests() > before, { what: `older page ${round + 1}` });
      await sleep(50);
      const seen = await scroller.evaluate((el) => {
        const top = el.getBoundingClientRect().top;
        const rows = [...el.querySelectorAll('[data-message-id]')].filter((r) => r.getBoundingClientRect().bottom > top);
        const r = rows[0];
        return r ? { id: r.getAttribute('data-message-id'), y: r.getBoundingClientRect().top - top } : null;
      });
      // wait until the page has arrived and was put above
      await waitFor(async () => (await scroller.evaluate((el) => el.scrollTop)) > 700, { what: 'place kept after the older page' });
      const after = await scroller.evaluate((el, id) => {
        const top = el.getBoundingClientRect().top;
        const r = el.querySelector(`[data-message-id="${id}"]`);
        return r ? r.getBoundingClientRect().top - top : null;
      }, seen.id);
      assert.ok(after !== null, 'the row that was on screen is still drawn');
      assert.ok(Math.abs(after - seen.y) <= 2, `row moved by ${after - seen.y}px`);
    }
    const texts = await rowTexts(a.page);
    assert.ok(texts.some((x) => /^history \d+$/.test(x)), 'older history is shown');

    // scrolled up, a new message from someone else offers a button instead of moving the view
    const top = await scroller.evaluate((el) => el.scrollTop);
    env.double.control.post({ text: 'while you read' });
    const button = a.page.locator('[data-new-messages]');
    await button.waitFor();
    assert.ok(Math.abs((await scroller.evaluate((el) => el.scrollTop)) - top) <= 2, 'the view stays');
    await button.click();
    const fromBottom = () => scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    await waitFor(async () => (await fromBottom()) <= 80, { what: 'at the bottom' });
    assert.ok((await rowTexts(a.page)).includes('while you read'));

    // at the bottom, the next one from someone else is followed
    env.double.control.post({ text: 'followed' });
    await waitFor(async () => (await rowTexts(a.page)).includes('followed') && (await fromBottom()) <= 80, { what: 'followed at the bottom' });
    assert.equal(await button.count(), 0);

    // scrolled up, the user's own message brings the view to the end
    await scroller.evaluate((el) => {
      el.scrollTop = el.scrollHeight - el.clientHeight - 1500;
    });
    await waitFor(async () => (await fromBottom()) > 1000, { what: 'scrolled up again' });
    await a.page.locator('[data-composer-field]').fill('my own');
    await a.page.keyboard.press('Enter');
    await waitFor(async () => (await rowTexts(a.page)).includes('my own') && (await fromBottom()) <= 80, { what: 'at the end after my own message' });
  } finally {
    await a.context.close();
  }
});

test('a reply to a message outside the window jumps to it and lights it up', async () => {
  const { random } = env.double.seed;
  env.double.control.seedHistory({ channel: random.id, count: 120, text: 'old' });
  const oldest = env.double.control.messages({ channel: random.id }).find((m) => m.content === 'old 3');
  const a = await openAs('alice', { channel: random.id });
  try {
    await waitFor(async () => (await rowTexts(a.page)).includes('old 120'), { what: 'newest page' });
    assert.ok(!(await rowTexts(a.page)).includes('old 3'));
    env.double.control.postReply({ channel: random.id, replyTo: oldest.id, text: 'about that' });
    const line = a.page.locator('[data-message-row]', { hasText: 'about that' }).locator('[data-reply-line]');
    await line.waitFor();
    assert.match(await line.innerText(), /old 3/);
    await line.click();
    const target = a.page.locator(`[data-message-id="${oldest.id}"]`);
    await target.waitFor();
    assert.equal(await target.getAttribute('class'), 'msg-flash');
    assert.ok(await target.isVisible());
    await waitFor(async () => (await target.getAttribute('class')) === null, { what: 'the light fades', timeout: 5000 });
  } finally {
    await a.context.close();
  }
});
