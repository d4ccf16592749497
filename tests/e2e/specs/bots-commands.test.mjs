// Bot slash commands in the built front end against the service double: a
// command typed in the composer runs through the hub (and is not sent as a
// message) and the bot's answer arrives; a line the command cannot take shows
// its problem and runs nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite();
const rowTexts = (page) => page.locator('[data-message-row] [data-message-text]').allInnerTexts();
const commandCalls = () => env.double.control.state().log.calls.filter((c) => c.type === 'command');

test('a slash command runs from the composer and the bot answers; a bad line runs nothing', { timeout: 120000 }, async () => {
  const { server, general } = env.double.seed;
  const { page, context, errors } = await openSignedIn(env, 'alice', `/servers/${server.id}/${general.id}`);
  try {
    const field = page.locator('[data-chat-area] [data-composer-field]');
    await field.waitFor({ timeout: 20000 });
    await waitFor(async () => (await rowTexts(page)).includes('welcome'), { what: 'history on open' });
    const sentBefore = env.double.world.messages[general.id].length;

    // named options, one in curly quotes
    await field.fill('/roll dice: 6 note: \u201cthe big one\u201d');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await rowTexts(page)).includes('rolled 6 for the big one'), { what: "the bot's answer" });
    const run = commandCalls().at(-1);
    assert.deepEqual(run.payload, { channel: general.id, quorl: env.double.control.botState().bot.id, command: 'roll', options: { dice: 6, note: 'the big one' } });
    assert.equal(await field.inputValue(), '', 'the composer is cleared');
    assert.equal(env.double.world.messages[general.id].length, sentBefore + 1, 'only the bot posted');

    // a choice typed in capitals, by its label
    await field.fill('/PICK GREEN');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await rowTexts(page)).includes('picked g'), { what: 'the choice answer' });

    // a number option given a word: the problem shows and nothing runs
    const calls = commandCalls().length;
    await field.fill('/roll lots');
    await page.keyboard.press('Enter');
    await page.getByText('dice has to be a number.').waitFor();
    assert.equal(commandCalls().length, calls);
    assert.equal(await field.inputValue(), '/roll lots', 'the line stays for mending');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a bot's card: tallies counted through the service, live updates, only web links", { timeout: 120000 }, async () => {
  const { server, general } = env.double.seed;
  const a = await openSignedIn(env, 'alice', `/servers/${server.id}/${general.id}`);
  const b = await openSignedIn(env, 'bob', `/servers/${server.id}/${general.id}`);
  try {
    for (const p of [a, b]) await p.page.locator('[data-chat-area] [data-composer-field]').waitFor({ timeout: 20000 });
    await a.page.locator('[data-composer-field]').fill('/poll Lunch at noon?');
    await a.page.keyboard.press('Enter');
    const card = (page) => page.locator('[data-card]', { hasText: 'Lunch at noon?' });
    await card(a.page).waitFor();
    await card(b.page).waitFor();
    assert.equal(await card(a.page).getByRole('link', { name: 'Details' }).getAttribute('href'), 'https://example.test/poll');
    assert.equal(await card(a.page).getByRole('link', { name: 'Sneaky' }).count(), 0);

    // alice votes: her mark is on, and bob's page sees the count move
    const yes = (page) => card(page).locator('[data-card-action="yes"]');
    await yes(a.page).click();
    await waitFor(async () => (await yes(a.page).getAttribute('aria-pressed')) === 'true', { what: "alice's mark" });
    await waitFor(async () => (await yes(b.page).textContent()) === 'Yes 1', { what: 'the count at bob' });
    assert.equal(await yes(b.page).getAttribute('aria-pressed'), 'false');
    assert.equal(await yes(a.page).textContent(), 'Yes 1', 'counted once at alice');
    const cardId = env.double.control.botState().cards.at(-1).id;
    assert.deepEqual(env.double.control.botState().cards.at(-1).votes.yes, [env.double.seed.alice.id]);

    // the bot changes the card live
    env.double.control.liveCard({ message: cardId, question: 'Lunch at one?' });
    await b.page.locator('[data-card]', { hasText: 'Lunch at one?' }).waitFor();
    await a.page.locator('[data-card]', { hasText: 'Lunch at one?' }).waitFor();

    // alice takes her vote back
    const yesNow = a.page.locator('[data-card]', { hasText: 'Lunch at one?' }).locator('[data-card-action="yes"]');
    await yesNow.click();
    await waitFor(async () => (await yesNow.getAttribute('aria-pressed')) === 'false' && (await yesNow.textContent()) === 'Yes', { what: 'the vote taken back' });
    assert.deepEqual(env.double.control.botState().cards.at(-1).votes.yes, []);
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    await a.context.close();
    await b.context.close();
  }
});
