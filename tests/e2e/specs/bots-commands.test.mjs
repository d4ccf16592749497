// Bots in the built front end against the service double: a command typed in
// the composer runs through the hub (and is not sent as a message) and the
// bot's answer arrives; a line the command cannot take shows its problem and
// runs nothing; the completion popup; cards; forms; adding a bot to a server
// with and without the right; the bots tab of server settings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { API_ORIGIN, waitFor } from '../lib/chromium.mjs';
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

const actCalls = () => env.double.control.state().log.calls.filter((c) => c.type === 'act');
const suggestions = (page) => page.locator('[data-suggestions] [role="option"]').allInnerTexts();
/** Types `typed` afresh until the popup offers exactly `want` (the list may still be loading). */
const untilOffered = (page, field, typed, want, what) =>
  waitFor(async () => {
    await field.fill('');
    await field.pressSequentially(typed);
    return (await suggestions(page)).join('|') === want;
  }, { what });

test('a double Enter runs a command once, on the bot picked in the popup; in a thread it runs nothing', { timeout: 120000 }, async () => {
  const { server, general } = env.double.seed;
  const { helper } = env.double.control.botState();
  // a second bot in the server offering a command of the same name
  env.double.world.quorls[server.id].push({ quorl: helper.id, name: helper.name, avatarUrl: null, commands: [{ name: 'roll', options: [{ name: 'dice', kind: 'number', required: true }] }] });
  env.double.control.botCommandsChanged({ server: server.id });
  const { page, context, errors } = await openSignedIn(env, 'alice', `/servers/${server.id}/${general.id}`);
  try {
    const field = page.locator('[data-chat-area] [data-composer-field]');
    await field.waitFor({ timeout: 20000 });
    await untilOffered(page, field, '/rol', '/roll Dicebot|/roll Helper', 'both bots offer /roll');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Tab');
    await field.pressSequentially('3');
    const before = commandCalls().length;
    // two presses within one task, quicker than any answer
    await field.evaluate((el) => {
      for (let i = 0; i < 2; i++) el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }));
    });
    await waitFor(async () => (await field.inputValue()) === '', { what: 'the field cleared by the run' });
    await waitFor(async () => (await rowTexts(page)).includes('rolled 3'), { what: "the bot's answer" });
    const runs = commandCalls().slice(before);
    assert.equal(runs.length, 1, 'one press, one run');
    assert.deepEqual(runs[0].payload, { channel: general.id, quorl: helper.id, command: 'roll', options: { dice: 3 } });

    // a thread open: the line is not run, the notice shows
    const root = env.double.control.post({ channel: general.id, as: 'bob', text: 'thread for commands' });
    const rootRow = page.locator('[data-chat-area] [data-message-row]', { hasText: 'thread for commands' }).first();
    await rootRow.waitFor();
    await rootRow.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Open thread' }).click();
    await page.locator(`[data-thread-panel="${root.id}"]`).waitFor();
    const calls = commandCalls().length;
    await field.fill('/roll dice: 2');
    await field.press('Enter');
    await page.getByText("Commands can't run in threads.").waitFor();
    assert.equal(commandCalls().length, calls, 'nothing ran');
    assert.equal(await field.inputValue(), '/roll dice: 2');
    assert.deepEqual(errors, []);
  } finally {
    env.double.world.quorls[server.id].pop();
    env.double.control.botCommandsChanged({ server: server.id });
    await context.close();
  }
});


test('the completion popup offers commands, completes one and follows a changed list', { timeout: 120000 }, async () => {
  const { server, general } = env.double.seed;
  const { page, context, errors } = await openSignedIn(env, 'alice', `/servers/${server.id}/${general.id}`);
  try {
    const field = page.locator('[data-chat-area] [data-composer-field]');
    await field.waitFor({ timeout: 20000 });
    await field.pressSequentially('/p');
    await waitFor(async () => (await suggestions(page)).join('|') === '/pick Dicebot|/poll Dicebot', { what: 'commands starting with p, shortest then by name' });
    await field.pressSequentially('O');
    await waitFor(async () => (await suggestions(page)).join('|') === '/poll Dicebot', { what: 'the popup narrowed, any case' });
    await page.keyboard.press('Tab');
    assert.equal(await field.inputValue(), '/poll ');
    assert.equal(await page.locator('[data-suggestions]').count(), 0);
    await field.fill('');

    // the bot's list changes: the next use shows the old list, reloads it and offers the new command
    env.double.world.quorls[server.id][0].commands.push({ name: 'rolls', options: [] });
    env.double.control.botCommandsChanged({ server: server.id });
    await untilOffered(page, field, '/rol', '/roll Dicebot|/rolls Dicebot', 'the reloaded list in the popup');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await field.inputValue(), '/rolls ');
    assert.deepEqual(errors, []);
  } finally {
    env.double.world.quorls[server.id][0].commands.pop();
    await context.close();
  }
});

test('a form: the sheet checks it, keeps a draft, shows refusals, sends it, and closes when the form is gone', { timeout: 120000 }, async () => {
  const { server, general } = env.double.seed;
  const { page, context, errors } = await openSignedIn(env, 'alice', `/servers/${server.id}/${general.id}`);
  try {
    const field = page.locator('[data-chat-area] [data-composer-field]');
    await field.waitFor({ timeout: 20000 });
    await field.fill('/signup');
    await page.keyboard.press('Enter');
    const sheet = page.locator('[data-form-sheet]');
    await sheet.waitFor();
    const formId = await sheet.getAttribute('data-form-sheet');
    assert.equal(await page.locator('[data-message-row]', { hasText: 'Only you can see this' }).count(), 1, 'the form is an aside');
    await sheet.getByText('weekend game').waitFor();

    // sent empty: every rule shows at its field and nothing goes out
    const acts = actCalls().length;
    await sheet.locator('[data-form-send]').click();
    assert.equal(await sheet.locator('[data-form-problem="nick"]').textContent(), 'This is needed.');
    assert.equal(await sheet.locator('[data-form-problem="team"]').textContent(), 'This is needed.');
    assert.equal(await sheet.locator('[data-form-problem="rules"]').textContent(), 'Has to be on.');
    assert.equal(await sheet.locator('[data-form-problem="players"]').count(), 0, 'the prefill counts');
    assert.equal(actCalls().length, acts);

    // typing clears a field's problem; a closed sheet keeps the draft
    await sheet.locator('[data-form-field="nick"]').fill('admin');
    assert.equal(await sheet.locator('[data-form-problem="nick"]').count(), 0);
    await sheet.getByRole('button', { name: 'Cancel' }).click();
    await sheet.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Open form' }).click();
    assert.equal(await sheet.locator('[data-form-field="nick"]').inputValue(), 'admin');

    // the bot refuses a field: its problem shows with the bot's limit
    await sheet.getByLabel('Blue').check();
    await sheet.locator('[data-form-field="rules"]').check();
    await sheet.locator('[data-form-field="players"]').fill('2.5');
    await sheet.locator('[data-form-send]').click();
    assert.equal(await sheet.locator('[data-form-problem="players"]').textContent(), 'Enter a whole number.');
    await sheet.locator('[data-form-field="players"]').fill('3');
    await sheet.locator('[data-form-send]').click();
    await waitFor(async () => (await sheet.locator('[data-form-problem="nick"]').textContent().catch(() => '')) === 'At least 6 characters.', { what: "the bot's field refusal" });

    // sent: the bot answers in the channel and the form message goes
    await sheet.locator('[data-form-field="nick"]').fill('Zed');
    await sheet.locator('[data-form-send]').click();
    await waitFor(async () => (await rowTexts(page)).includes('Zed joins blue with 3'), { what: "the bot's answer" });
    await sheet.waitFor({ state: 'detached' });
    await waitFor(async () => (await page.locator(`[data-message-row]`, { hasText: 'Sign up for the game' }).count()) === 0, { what: 'the answered form removed' });
    assert.deepEqual(actCalls().at(-1).payload, {
      message: formId, action: 'signup', quorl: env.double.control.botState().bot.id, channel: general.id,
      values: { nick: 'Zed', players: 3, team: 'blue', rules: true },
    });
    assert.deepEqual(env.double.control.botState().forms.find((f) => f.id === formId).submitted, { nick: 'Zed', players: 3, team: 'blue', rules: true });

    // the bot withdraws a form while it is open
    await field.fill('/signup');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await sheet.getAttribute('data-form-sheet').catch(() => null)) !== null && (await sheet.getAttribute('data-form-sheet')) !== formId, { what: 'the second form' });
    const second = await sheet.getAttribute('data-form-sheet');
    env.double.control.dropForm({ message: second });
    await sheet.waitFor({ state: 'detached' });
    await waitFor(async () => (await page.locator('[data-message-row]', { hasText: 'Sign up for the game' }).count()) === 0, { what: 'the gone form removed' });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('adding a bot to a server: refused without the right, added with it', { timeout: 150000 }, async () => {
  const { server, general, bob } = env.double.seed;
  const helper = env.double.control.botState().helper;
  const added = () => (env.double.control.botState().servers[server.id] ?? []).map((a) => a.quorl);
  const dialog = (page) => page.locator('[data-approval-dialog]');

  // bob holds no right: no server is offered, and the service refuses him anyway
  let b = await openSignedIn(env, 'bob', `/quorl/${helper.id}`);
  try {
    await dialog(b.page).getByText('Helper', { exact: true }).waitFor({ timeout: 20000 });
    await dialog(b.page).getByText('You have no servers where you can add quorls.').waitFor();
    const status = await b.page.evaluate(async ({ origin, token, serverId, quorl }) => {
      const r = await fetch(`${origin}/api/servers/${serverId}/quorls`, {
        method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ quorl, hears: ['shape'], does: ['post'], permissions: 0 }),
      });
      return r.status;
    }, { origin: API_ORIGIN, token: b.session.token, serverId: server.id, quorl: helper.id });
    assert.equal(status, 403);
    assert.deepEqual(added(), [env.double.control.botState().bot.id]);
  } finally {
    await b.context.close();
  }

  // bob is made an administrator: the server is offered; the right is taken back before he adds it
  env.double.control.grantRole({ user: 'bob', admin: true, name: 'admins' });
  b = await openSignedIn(env, 'bob', `/quorl/${helper.id}`);
  try {
    await dialog(b.page).getByRole('button', { name: 'Next' }).click({ timeout: 20000 });
    await dialog(b.page).locator('[data-approval-add]').waitFor();
    env.double.world.members[server.id].find((m) => m.userId === bob.id).roleIds = [];
    const answer = b.page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(`/api/servers/${server.id}/quorls`));
    await dialog(b.page).locator('[data-approval-add]').click();
    assert.equal((await answer).status(), 403);
    await dialog(b.page).getByText("You can't add quorls to that server.").waitFor();
    assert.deepEqual(added(), [env.double.control.botState().bot.id]);
    assert.deepEqual(b.errors, []);
  } finally {
    await b.context.close();
  }

  // alice owns the server: she leaves out an ask, limits it to #general and adds it
  const a = await openSignedIn(env, 'alice', `/quorl/${helper.id}`);
  try {
    const d = dialog(a.page);
    await d.getByRole('button', { name: 'Next' }).click({ timeout: 20000 });
    assert.equal(await d.locator('[data-ask="shape"]').isDisabled(), true, 'a required ask stays');
    await d.locator('[data-ask="members"]').uncheck();
    await d.locator('[data-where-some]').check();
    assert.equal(await d.locator('[data-approval-add]').isDisabled(), true, 'no channel picked yet');
    await d.locator('[data-where-channel="general"]').click();
    await d.locator('[data-whole-server]').waitFor();
    await d.locator('[data-approval-add]').click();
    await d.waitFor({ state: 'detached' });
    // the notice names the server and says which bot was added
    await a.page.getByText('Helper was added.').waitFor();
    assert.match(await a.page.getByText('Helper was added.').locator('xpath=..').innerText(), /Test Server\s+Helper was added\./);
    const entry = env.double.control.botState().servers[server.id].find((x) => x.quorl === helper.id);
    assert.deepEqual(
      { hears: entry.hears, does: entry.does, permissions: entry.permissions, everywhere: entry.everywhere, channels: entry.channels },
      { hears: ['shape', 'messages'], does: ['post', 'commands'], permissions: 48, everywhere: false, channels: [general.id] },
    );

    // its command is offered in #general at once (the "commands" event)
    const field = a.page.locator('[data-chat-area] [data-composer-field]');
    await field.waitFor();
    await untilOffered(a.page, field, '/rem', '/remind Helper', "the new bot's command");
    assert.deepEqual(a.errors, []);
  } finally {
    await a.context.close();
  }
});

test('the bots tab lists the server\'s bots, allows new asks and changes a grant', { timeout: 120000 }, async () => {
  const { server, general } = env.double.seed;
  const { page, context, errors } = await openSignedIn(env, 'alice', `/servers/${server.id}/${general.id}`);
  try {
    await page.getByRole('button', { name: 'Server settings' }).click({ timeout: 20000 });
    await page.getByRole('tab', { name: 'Quorls' }).click();
    const rows = page.locator('[data-server-quorl]');
    await rows.first().waitFor();
    const names = await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-server-quorl')));
    const expected = env.double.control.botState().servers[server.id].map((x) => (x.quorl === env.double.control.botState().bot.id ? 'Dicebot' : 'Helper'));
    assert.deepEqual(names, expected);

    // the dice bot asks for more than it was granted: allow it
    const dice = page.locator('[data-server-quorl="Dicebot"]');
    await dice.locator('[data-asks-more]').waitFor();
    await dice.getByRole('button', { name: 'Dicebot' }).click();
    const box = dice.locator('[data-asks-more-box]');
    await box.getByText('add reactions').waitFor();
    await box.getByRole('button', { name: 'Allow' }).click();
    await dice.locator('[data-asks-more]').waitFor({ state: 'detached' });
    const diceEntry = () => env.double.control.botState().servers[server.id].find((x) => x.quorl === env.double.control.botState().bot.id);
    assert.deepEqual({ does: diceEntry().does, seen: diceEntry().seen }, { does: ['post', 'react', 'commands'], seen: true });

    // a toggle sends only its group
    const patch = page.waitForRequest((r) => r.method() === 'PATCH');
    await dice.locator('[data-ask="messages"]').click();
    assert.deepEqual((await patch).postDataJSON(), { hears: ['shape'] });
    await waitFor(() => !diceEntry().hears.includes('messages'), { what: 'the changed grant' });
    // the toggle follows the service's answer, which reaches the page after the service has stored it
    await waitFor(async () => !(await dice.locator('[data-ask="messages"]').isChecked()), { what: 'the toggle off' });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
