// Home in Chromium against the service double, two people signed in: a
// friend request sent and accepted, a conversation started from the friends
// list with messages both ways, a group of three named from its members and
// renamed, and blocking that hides the person's messages and refuses sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite();

async function openHome(user, at = '/') {
  const s = await openSignedIn(env, user, at, { viewport: { width: 1200, height: 800 } });
  await s.page.locator('[data-dm-list]').waitFor({ timeout: 20_000 });
  return s;
}

const rowTexts = (page) => page.locator('[data-chat-area] [data-message-row] [data-message-text]').allInnerTexts();

test('a friend request accepted, then a conversation with messages both ways', async () => {
  const { alice, bob } = env.double.seed;
  const a = await openHome('alice');
  const b = await openHome('bob');
  try {
    // Alice finds Bob and sends a request.
    await a.page.getByRole('button', { name: 'Add friend' }).first().click();
    await a.page.getByPlaceholder('Search by name').fill('Bo');
    const found = a.page.locator(`[data-found="${bob.id}"]`);
    await found.getByRole('button', { name: 'Send request' }).click();
    await waitFor(async () => (await found.innerText()).includes('Sent'), { what: 'the row marks the request sent' });

    // Bob sees it live: a count on Friends and the pending tab, where he accepts.
    await b.page.locator('[data-channel-column], [data-region="channels"]').locator('[data-badge="1"]').waitFor();
    const pendingTab = b.page.getByRole('tab', { name: 'Pending (1)' });
    await pendingTab.waitFor();
    await pendingTab.click();
    await b.page.locator(`[data-request-row="${alice.id}"]`).getByRole('button', { name: 'Accept' }).click();
    await b.page.getByRole('tab', { name: 'All' }).click();
    await b.page.locator(`[data-friend-row="${alice.id}"]`).waitFor();
    assert.equal(await b.page.getByRole('tab', { name: /Pending/ }).count(), 0, 'no pending tab once answered');

    // Alice's list shows Bob as a friend; clicking him starts a conversation.
    await a.page.getByRole('tab', { name: 'All' }).click();
    await a.page.locator(`[data-friend-row="${bob.id}"]`).click();
    await waitFor(async () => new URL(a.page.url()).pathname === '/dm/pending', { what: 'the pending conversation address' });
    await a.page.locator('[data-chat-area] [data-composer-field]').fill('hi bob');
    await a.page.keyboard.press('Enter');
    await waitFor(async () => /^\/dm\/[0-9a-f-]{36}$/.test(new URL(a.page.url()).pathname), { what: 'the created conversation address' });
    const channelId = new URL(a.page.url()).pathname.split('/')[2];
    await waitFor(async () => (await rowTexts(a.page)).includes('hi bob'), { what: 'the message at alice' });

    // Bob gets the new conversation live, opens it and answers.
    const row = b.page.locator(`[data-dm-row="${channelId}"]`);
    await row.waitFor();
    await waitFor(async () => (await row.locator('[data-unread]').count()) === 1, { what: 'unread mark at bob' });
    await row.click();
    await waitFor(async () => (await rowTexts(b.page)).includes('hi bob'), { what: 'the message at bob' });
    assert.equal(await b.page.locator(`[data-chat-header="${channelId}"] [data-header-name]`).innerText(), 'Alice');
    await b.page.locator('[data-chat-area] [data-composer-field]').fill('hello alice');
    await b.page.keyboard.press('Enter');
    await waitFor(async () => (await rowTexts(a.page)).includes('hello alice'), { what: 'the answer at alice' });
    assert.deepEqual((await rowTexts(a.page)).slice(-2), ['hi bob', 'hello alice']);

    // Bob's name opens his card; its quick message goes into the conversation.
    await a.page.locator('[data-chat-area] [data-message-row] [data-author]', { hasText: 'Bob' }).click();
    const card = a.page.locator(`[data-profile-card="${bob.id}"]`);
    await card.waitFor();
    assert.deepEqual(await card.locator('[data-card-messages] li').allInnerTexts(), ['Alice hi bob', 'Bob hello alice']);
    await card.locator('[data-quick-message]').fill('from the card');
    await card.locator('[data-quick-message]').press('Enter');
    await waitFor(async () => (await rowTexts(b.page)).includes('from the card'), { what: 'the quick message at bob' });
    await a.page.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test("a people search keeps what is known of a friend: still online after it", async () => {
  const { alice, bob } = env.double.seed;
  const pair = (p) => p.includes(alice.id) && p.includes(bob.id);
  const already = env.double.world.friends.some(pair);
  if (!already) env.double.world.friends.push([alice.id, bob.id]);
  const a = await openHome('alice');
  try {
    await a.page.getByRole('tab', { name: 'Online' }).click();
    const row = a.page.locator(`[data-friend-row="${bob.id}"]`);
    await row.waitFor();
    await a.page.getByRole('button', { name: 'Add friend' }).first().click();
    await a.page.getByPlaceholder('Search by name').fill('Bo');
    await waitFor(async () => (await a.page.locator(`[data-found="${bob.id}"]`).innerText()).includes('Friends'), { what: 'bob found, marked a friend' });
    await a.page.getByRole('tab', { name: 'Online' }).click();
    await row.waitFor();
    assert.equal(await row.count(), 1, 'bob is still listed online');
    assert.deepEqual(a.errors, []);
  } finally {
    if (!already) env.double.world.friends = env.double.world.friends.filter((p) => !pair(p));
    await a.context.close();
  }
});

test('a group of three is named from its members, and a rename reaches everyone', async () => {
  const group = env.double.control.makeGroup({ owner: 'alice', members: ['bob', 'dora'] });
  const a = await openHome('alice');
  const b = await openHome('bob');
  try {
    const rowA = a.page.locator(`[data-dm-row="${group.channelId}"] [data-dm-name]`);
    const rowB = b.page.locator(`[data-dm-row="${group.channelId}"] [data-dm-name]`);
    assert.equal(await rowA.innerText(), 'Bob, Dora');
    assert.equal(await rowB.innerText(), 'Alice, Dora');
    await rowA.click();
    const header = a.page.locator(`[data-chat-header="${group.channelId}"]`);
    assert.match(await header.innerText(), /3 members/);
    await header.locator('[data-header-name]').click();
    const field = a.page.locator('[data-group-name-field]');
    await field.fill('  Weekend plans ');
    await field.press('Enter');
    await waitFor(async () => (await rowB.innerText()) === 'Weekend plans', { what: 'the new name at bob' });
    assert.equal(await rowA.innerText(), 'Weekend plans');
    const renames = () => env.double.control.state().log.requests.filter((r) => r.method === 'PUT' && r.path.endsWith('/name'));
    assert.equal(renames().length, 1);
    // the same name again sends nothing
    await header.locator('[data-header-name]').click();
    await a.page.locator('[data-group-name-field]').press('Enter');
    await a.page.locator('[data-header-name]').waitFor();
    assert.equal(renames().length, 1);
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('blocking hides the person\'s messages, replaces the composer and refuses their sends', async () => {
  const { bob } = env.double.seed;
  const dm = env.double.control.openConversation({ from: 'alice', to: 'bob' });
  const a = await openHome('alice', `/dm/${dm.channelId}`);
  const b = await openHome('bob', `/dm/${dm.channelId}`);
  try {
    await b.page.locator('[data-chat-area] [data-composer-field]').fill('before the block');
    await b.page.keyboard.press('Enter');
    const authors = () => a.page.locator('[data-chat-area] [data-message-row] [data-author]').allInnerTexts();
    await waitFor(async () => (await rowTexts(a.page)).includes('before the block'), { what: 'message before the block' });

    // Alice blocks Bob from the conversation row's user menu.
    await a.page.locator(`[data-dm-row="${dm.channelId}"]`).click({ button: 'right' });
    await a.page.locator(`[data-user-menu="${bob.id}"]`).getByRole('menuitem', { name: 'Block' }).click();
    const dialog = a.page.getByRole('dialog', { name: 'Block Bob?' });
    await dialog.getByRole('button', { name: 'Block' }).click();
    await a.page.locator('[data-blocked-notice]').waitFor();
    assert.match(await a.page.locator('[data-blocked-notice]').innerText(), /You blocked Bob\./);
    assert.equal(await a.page.locator('[data-chat-area] [data-composer-field]').count(), 0, 'no composer while blocked');
    await waitFor(async () => !(await rowTexts(a.page)).includes('before the block'), { what: 'the message is hidden' });
    assert.ok(!(await authors()).includes('Bob'), 'his name is masked');
    assert.ok((await a.page.locator('[data-chat-area] [data-message-row][data-masked]').first().innerText()).includes('Blocked user'));

    // Bob's send is refused with the conversation's notice.
    await b.page.locator('[data-chat-area] [data-composer-field]').fill('after the block');
    await b.page.keyboard.press('Enter');
    await b.page.locator('[data-chat-area] [data-message-row][data-failed]').waitFor();
    await waitFor(async () => (await b.page.locator('[data-composer]').innerText()).includes("You can't send messages in this conversation."), { what: 'the refusal notice' });
    assert.ok(!env.double.control.messages({ channel: dm.channelId }).some((m) => m.content === 'after the block'));

    // The user menu no longer offers a message; unblocking brings the composer back.
    await a.page.locator(`[data-dm-row="${dm.channelId}"]`).click({ button: 'right' });
    const menu = a.page.locator(`[data-user-menu="${bob.id}"]`);
    assert.equal(await menu.getByRole('menuitem', { name: 'Message' }).count(), 0);
    await a.page.keyboard.press('Escape');
    await a.page.locator('[data-blocked-notice]').getByRole('button', { name: 'Unblock' }).click();
    await a.page.locator('[data-chat-area] [data-composer-field]').waitFor();
    await waitFor(async () => (await rowTexts(a.page)).includes('before the block'), { what: 'his message shows again' });
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('someone blocked cannot start a new conversation: the first send is refused with its notice', async () => {
  const { alice } = env.double.seed;
  env.double.control.block({ by: 'alice', user: 'dora' });
  const c = await openHome('dora');
  try {
    await c.page.getByRole('button', { name: 'Add friend' }).first().click();
    await c.page.getByPlaceholder('Search by name').fill('Ali');
    await c.page.locator(`[data-found="${alice.id}"] button`).first().click();
    await c.page.locator(`[data-full-profile="${alice.id}"]`).getByRole('button', { name: 'Message' }).click();
    await waitFor(async () => new URL(c.page.url()).pathname === '/dm/pending', { what: 'the pending conversation' });
    const field = c.page.locator('[data-chat-area] [data-composer-field]');
    await field.fill('hello?');
    await field.press('Enter');
    await c.page.locator('[data-composer-notice]').waitFor();
    assert.match(await c.page.locator('[data-composer-notice]').innerText(), /Couldn't start the upload\./);
    assert.equal(await field.inputValue(), 'hello?', 'the text is kept');
    assert.equal(new URL(c.page.url()).pathname, '/dm/pending');
    assert.ok(!env.double.control.social().dms.some((d) => d.kind === 'pair' && d.memberIds.includes(alice.id) && d.memberIds.includes(env.double.seed.dora.id)));
  } finally {
    await c.context.close();
  }
});
