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
