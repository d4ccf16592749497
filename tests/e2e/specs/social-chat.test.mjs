// Around the message list, in Chromium against the service double: a mention
// in the inbox with its count, read by opening the channel or the entry; a
// thread reply in the panel on both sides; an emoji from the picker sent and
// then offered as frequent; pictures in the media viewer, stepped through.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { API_ORIGIN, shellCalls, waitFor } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite();

async function open(user, at) {
  const s = await openSignedIn(env, user, at, { viewport: { width: 1200, height: 800 } });
  await s.page.locator('[data-inbox-button]').first().waitFor({ timeout: 20_000 });
  return s;
}
const channelPath = (ch) => `/servers/${env.double.seed.server.id}/${ch.id}`;
const rowTexts = (page, within = '[data-chat-area]') => page.locator(`${within} [data-message-row] [data-message-text]`).allInnerTexts();

test('a mention lands in the inbox with its count and clears when read', async () => {
  const { random, general } = env.double.seed;
  const a = await open('alice', channelPath(general));
  try {
    const badge = a.page.locator('[data-inbox-badge]').first();
    assert.equal(await badge.count(), 0);
    env.double.control.post({ channel: random.id, as: 'bob', text: 'ping @Alice, look here' });
    await waitFor(async () => (await badge.count()) === 1 && (await badge.innerText()) === '1', { what: 'inbox count 1' });

    await a.page.locator('[data-inbox-button]').first().click();
    const entry = a.page.locator('[data-inbox-panel] [data-inbox-entry]');
    await entry.waitFor();
    assert.match(await entry.innerText(), /Bob mentioned you in #random/);
    assert.match(await entry.innerText(), /ping @Alice, look here/);
    assert.equal(await entry.getAttribute('data-unread'), 'true');
    await a.page.keyboard.press('Escape');

    // Opening the channel reads the mention: the count goes, the entry stays, read.
    await a.page.locator(`[data-channel-row="${random.id}"]`).click();
    await waitFor(async () => (await badge.count()) === 0, { what: 'count cleared' });
    const reads = env.double.control.state().log.requests.filter((r) => r.method === 'POST' && r.path === '/api/notifications/read');
    assert.equal(reads.length, 1);
    assert.ok(env.double.control.social().notifications[env.double.seed.alice.id].every((n) => n.readAt));
    await a.page.locator('[data-inbox-button]').first().click();
    await waitFor(async () => (await entry.count()) === 1 && (await entry.getAttribute('data-unread')) === null, { what: 'entry shown read' });
    await a.page.keyboard.press('Escape');

    // A second mention elsewhere: clicking its entry dismisses it and opens its channel.
    await a.page.locator(`[data-channel-row="${general.id}"]`).click();
    env.double.control.post({ channel: random.id, as: 'bob', text: 'again @alice' });
    await waitFor(async () => (await badge.count()) === 1, { what: 'second mention counted' });
    await a.page.locator('[data-inbox-button]').first().click();
    await a.page.locator('[data-inbox-panel] [data-inbox-entry]', { hasText: 'again @alice' }).click();
    await waitFor(async () => new URL(a.page.url()).pathname === channelPath(random), { what: 'the entry opened its channel' });
    await waitFor(async () => (env.double.control.social().notifications[env.double.seed.alice.id] ?? []).length === 1, { what: 'the entry dismissed at the service' });
    assert.equal(await badge.count(), 0);
    assert.deepEqual(a.errors, []);
  } finally {
    await a.context.close();
  }
});

test('a live mention arriving at a full inbox is listed first and counted', async () => {
  const { alice, random, general, server } = env.double.seed;
  // fifty older entries, all read, as the service keeps them
  const now = Date.now();
  env.double.world.notifications[alice.id] = Array.from({ length: 50 }, (_, i) => ({
    id: `old-${i}`, type: 'mention', serverId: server.id, createdAt: new Date(now - (i + 1) * 60_000).toISOString(), readAt: new Date(now).toISOString(),
    payload: { channelId: random.id, messageId: `m-${i}`, channelName: 'random', channelType: 'Text', serverName: server.name, authorNickname: 'Bob', preview: `older ${i}` },
  }));
  const a = await open('alice', channelPath(general));
  try {
    const badge = a.page.locator('[data-inbox-badge]').first();
    const entries = a.page.locator('[data-inbox-panel] [data-inbox-entry]');
    await a.page.locator('[data-inbox-button]').first().click();
    await waitFor(async () => (await entries.count()) === 50, { what: 'the full inbox' });
    await a.page.keyboard.press('Escape');
    assert.equal(await badge.count(), 0);

    env.double.control.post({ channel: random.id, as: 'bob', text: 'live one for @Alice' });
    await waitFor(async () => (await badge.count()) === 1 && (await badge.innerText()) === '1', { what: 'the live mention counted' });
    await a.page.locator('[data-inbox-button]').first().click();
    await waitFor(async () => (await entries.count()) === 50 && /live one for @Alice/.test(await entries.first().innerText()), { what: 'the live mention listed first' });
    assert.equal(await entries.first().getAttribute('data-unread'), 'true');
    assert.equal(await a.page.locator('[data-inbox-entry="old-49"]').count(), 0, 'the oldest entry made room');
    assert.deepEqual(a.errors, []);
  } finally {
    env.double.world.notifications[alice.id] = [];
    await a.context.close();
  }
});

test('a muted server silences its channels, even one set to "all": no notification, no inbox count', async () => {
  const { alice, random, general, server } = env.double.seed;
  const dm = env.double.control.openConversation({ from: 'bob', to: 'alice' });
  // the preferences as alice's roaming settings hold them
  const kept = env.double.control.clientConfig({ user: 'alice' }).config;
  const prefs = { serverNotificationPrefs: { [server.id]: 'muted' }, channelNotificationPrefs: { [random.id]: 'all' } };
  env.double.control.putClientConfig({ user: 'alice', config: { ...(kept ?? {}), ...prefs } });
  const a = await openSignedIn(env, 'alice', channelPath(general), { viewport: { width: 1200, height: 800 }, surface: 'macos-desktop' });
  try {
    await a.page.locator('[data-inbox-button]').first().waitFor({ timeout: 20_000 });
    const notified = async () => ((await shellCalls(a.page, 'show_notification')) ?? []).map((c) => c.args);
    env.double.control.post({ channel: random.id, as: 'bob', text: 'muted news for @Alice' });
    env.double.control.post({ channel: random.id, as: 'bob', text: 'more muted news' });
    // a conversation always notifies: once its notification is out, the channel's events were handled before it
    env.double.control.post({ channel: dm.channelId, as: 'bob', text: 'direct word' });
    await waitFor(async () => (await notified()).some((n) => n.body.includes('direct word')), { what: 'the conversation notification' });
    assert.deepEqual((await notified()).filter((n) => !n.body.includes('direct word')), [], 'nothing from the muted server');

    // the mention is still listed, unread, but not counted on the inbox button
    await a.page.locator('[data-inbox-button]').first().click();
    const entry = a.page.locator('[data-inbox-panel] [data-inbox-entry]', { hasText: 'muted news for @Alice' });
    await entry.waitFor();
    assert.equal(await entry.getAttribute('data-unread'), 'true');
    assert.equal(await a.page.locator('[data-inbox-badge]').count(), 0, 'no inbox count');
    assert.deepEqual(a.errors, []);
  } finally {
    env.double.world.notifications[alice.id] = [];
    await a.context.close();
    env.double.control.putClientConfig({ user: 'alice', config: kept ?? {} });
  }
});

test('a thread reply shows in the panel on both sides', async () => {
  const { general } = env.double.seed;
  const root = env.double.control.post({ channel: general.id, as: 'alice', text: 'thread root here' });
  const a = await open('alice', channelPath(general));
  const b = await open('bob', channelPath(general));
  try {
    const rootRow = (page) => page.locator('[data-chat-area] [data-message-row]', { hasText: 'thread root here' }).first();
    await rootRow(a.page).waitFor();
    await rootRow(a.page).click({ button: 'right' });
    await a.page.getByRole('menuitem', { name: 'Open thread' }).click();
    const panelA = a.page.locator(`[data-thread-panel="${root.id}"]`);
    await panelA.waitFor();
    assert.match(await panelA.innerText(), /No replies yet\./);
    const field = a.page.locator('[data-chat-area] [data-composer-field]');
    assert.equal(await field.getAttribute('placeholder'), 'Reply in thread');
    await field.fill('first reply');
    await field.press('Enter');
    await waitFor(async () => (await rowTexts(a.page, `[data-thread-panel="${root.id}"]`)).includes('first reply'), { what: 'reply in alice\'s panel' });

    // Bob sees the thread summary under the message and opens the panel from it.
    const summary = rootRow(b.page).locator('[data-thread-summary]');
    await summary.waitFor();
    await summary.click();
    const panelB = `[data-thread-panel="${root.id}"]`;
    await waitFor(async () => (await rowTexts(b.page, panelB)).includes('first reply'), { what: 'reply in bob\'s panel' });
    await b.page.locator('[data-chat-area] [data-composer-field]').fill('bob answers');
    await b.page.keyboard.press('Enter');
    await waitFor(async () => (await rowTexts(a.page, `[data-thread-panel="${root.id}"]`)).includes('bob answers'), { what: 'bob\'s reply live at alice' });
    assert.deepEqual(await rowTexts(b.page, panelB), ['first reply', 'bob answers']);

    // Arrow Up in the empty field edits alice's last reply, in the panel.
    await field.click();
    await field.press('ArrowUp');
    const box = a.page.locator(`[data-thread-panel="${root.id}"] [data-edit-box] textarea`);
    await box.waitFor();
    await box.fill('first reply, edited');
    await box.press('Enter');
    await waitFor(async () => (await rowTexts(b.page, panelB)).includes('first reply, edited'), { what: 'the edited reply at bob' });
    // thread replies stay out of the main list
    assert.ok(!(await rowTexts(a.page, '[data-message-scroller]')).includes('first reply'));
    await a.page.locator(`[data-thread-panel="${root.id}"]`).getByRole('button', { name: 'Close thread' }).click();
    await panelA.waitFor({ state: 'detached' });
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('an emoji chosen in the picker is sent and then offered as frequent', async () => {
  const { general } = env.double.seed;
  const a = await open('alice', channelPath(general));
  try {
    await a.page.locator('[data-chat-area] [data-composer-field]').waitFor();
    await a.page.locator('[data-emoji-button]').click();
    const picker = a.page.locator('[data-emoji-picker]');
    await picker.waitFor();
    assert.equal(await picker.locator('[data-emoji-section="frequent"]').count(), 0, 'nothing used yet');
    await picker.getByPlaceholder('Search emoji').fill('nomatchxyz');
    await waitFor(async () => (await picker.innerText()).includes('No emoji found'), { what: 'empty search' });
    await picker.getByPlaceholder('Search emoji').fill('fire');
    await picker.locator('[data-emoji-section="standard"] [data-emoji=":fire:"]').click();
    await picker.waitFor({ state: 'detached' });
    await a.page.locator('[data-chat-area] [data-composer-field]').press('Enter');
    await waitFor(() => env.double.control.messages({ channel: general.id }).some((m) => m.content === ':fire:'), { what: 'the emoji sent' });

    await a.page.locator('[data-emoji-button]').click();
    await a.page.locator('[data-emoji-picker] [data-emoji-section="frequent"] [data-emoji=":fire:"]').waitFor();
    await a.page.keyboard.press('Escape');
    await a.page.locator('[data-emoji-picker]').waitFor({ state: 'detached' });

    // the same picker as a reaction picker beside a message
    const row = a.page.locator('[data-chat-area] [data-message-row]', { hasText: 'welcome' });
    await row.hover();
    await row.locator('[data-toolbar]').getByRole('button', { name: 'Add reaction' }).click();
    const box = a.page.locator('[data-reaction-picker]');
    await box.getByPlaceholder('Search emoji').fill('joy');
    await box.locator('[data-emoji=":joy:"]').first().click();
    await box.waitFor({ state: 'detached' });
    await row.locator('[data-reaction=":joy:"]').waitFor();
    const usage = await a.page.evaluate(() => JSON.parse(localStorage.getItem('emojiUsage') ?? '{}'));
    assert.deepEqual(usage, { ':fire:': 1, ':joy:': 1 }, 'each pick counted once');
  } finally {
    await a.context.close();
  }
});

test('a picture opens in the media viewer and steps to the next', async () => {
  const { general } = env.double.seed;
  const one = env.double.control.picture({ colour: '#ff0000', origin: API_ORIGIN }).url;
  const two = env.double.control.picture({ colour: '#00ff00', origin: API_ORIGIN }).url;
  env.double.control.postFiles({
    channel: general.id,
    as: 'bob',
    text: 'two pictures',
    files: [
      { url: one, name: 'red.svg', type: 'image/svg+xml', mb: 0.01, w: 64, h: 64 },
      { url: two, name: 'green.svg', type: 'image/svg+xml', mb: 0.01, w: 64, h: 64 },
    ],
  });
  const a = await open('alice', channelPath(general));
  try {
    const row = a.page.locator('[data-chat-area] [data-message-row]', { hasText: 'two pictures' });
    await row.locator('[data-attachment-image]').first().waitFor();
    await row.locator('[data-attachment-image]').first().click();
    const viewer = a.page.locator('[data-media-viewer]');
    await viewer.waitFor();
    const src = () => viewer.locator('[data-viewer-image]').getAttribute('src');
    assert.equal(await src(), one);
    assert.equal(await viewer.locator('[data-viewer-counter]').innerText(), '1 / 2');
    await a.page.keyboard.press('ArrowRight');
    await waitFor(async () => (await src()) === two, { what: 'the next picture' });
    assert.equal(await viewer.locator('[data-viewer-counter]').innerText(), '2 / 2');
    await viewer.getByRole('button', { name: 'Next' }).click();
    await waitFor(async () => (await src()) === one, { what: 'wrapped to the first' });
    // a double click zooms, another returns to 1
    await viewer.locator('[data-viewer-image]').dblclick();
    await waitFor(async () => (await viewer.locator('[data-zoom]').getAttribute('data-zoom')) === '2.50', { what: 'zoomed in' });
    await a.page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });
  } finally {
    await a.context.close();
  }
});
