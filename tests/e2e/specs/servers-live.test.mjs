// The server screens of the built front end in Chromium against the service
// double (serving the page as the service's own origin): two signed-in users
// on the same server see channels created, renamed, reordered and deleted by
// one of them through the hub's events; the member list pages as it scrolls
// and follows presence; people without the right are offered no edits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { API_ORIGIN, waitFor } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite();

/** A signed-in page of `user` opened at `path`. */
async function open(user, path) {
  const { page, context, errors } = await openSignedIn(env, user, path);
  await page.locator('[data-channel-list]').waitFor({ timeout: 20000 });
  return { page, context, errors };
}

/** Channel names in the order the list shows them. */
const channelNames = (page) => page.$$eval('[data-channel-row]', (els) => els.map((e) => e.getAttribute('data-channel-name')));
const row = (page, name) => page.locator(`[data-channel-row][data-channel-name="${name}"]`);
const requests = (prefix) => env.double.control.state().log.requests.filter((r) => r.path.startsWith(prefix));

/** Drags `from` so that its centre ends at `fraction` of `to` along `axis` (the other axis at `cross`). */
async function dragOnto(page, from, to, fraction, axis = 'y', cross = 0.5) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  const x = b.x + b.width * (axis === 'x' ? fraction : cross);
  const y = b.y + b.height * (axis === 'y' ? fraction : cross);
  for (let i = 1; i <= 12; i++) await page.mouse.move(a.x + a.width / 2 + ((x - a.x - a.width / 2) * i) / 12, a.y + a.height / 2 + ((y - a.y - a.height / 2) * i) / 12);
  await page.mouse.up();
}

test('channels created, renamed, reordered and deleted by the owner reach another member live', { timeout: 120000 }, async () => {
  const { server, general, random } = env.double.seed;
  const alice = await open('alice', `/servers/${server.id}`);
  const bob = await open('bob', `/servers/${server.id}/${random.id}`);
  try {
    // after sign-in: the server on the rail, its channels in layout order, the address on a channel
    for (const { page } of [alice, bob]) {
      await page.locator(`[data-server-button="${server.name}"]`).waitFor();
      await waitFor(async () => (await channelNames(page)).join() === 'general,random,Lounge', { what: 'the seeded channels' });
      assert.equal(await page.locator('[data-section-header="Text"]').count(), 1);
    }
    await waitFor(() => alice.page.evaluate((id) => location.pathname.endsWith(`/${id}`), general.id), { what: "alice lands on the server's default channel" });
    assert.match(bob.page.url(), new RegExp(`/servers/${server.id}/${random.id}$`));

    // create: the header's create menu; alice lands on the new channel, bob sees it appear
    await alice.page.getByRole('button', { name: 'Create' }).first().click();
    await alice.page.getByRole('menuitem', { name: 'Text channel' }).click();
    await alice.page.locator('[data-create-dialog] input').fill('plans');
    await alice.page.locator('[data-create-dialog]').getByRole('button', { name: 'Create' }).click();
    await row(alice.page, 'plans').waitFor();
    await row(bob.page, 'plans').waitFor();
    const plans = env.double.world.channels.find((c) => c.name === 'plans');
    await waitFor(() => alice.page.evaluate((id) => location.pathname.endsWith(`/${id}`), plans.id), { what: 'the new channel opened' });

    // rename in place: right click, Rename, type, Enter
    await row(alice.page, 'plans').click({ button: 'right' });
    await alice.page.getByRole('menuitem', { name: 'Rename' }).click();
    const field = alice.page.locator(`[data-channel-row="${plans.id}"] input`);
    await field.fill('roadmap');
    await field.press('Enter');
    await row(bob.page, 'roadmap').waitFor();
    assert.equal(await row(bob.page, 'plans').count(), 0);

    // reorder: drag "random" onto the upper half of "general" inside the section
    await dragOnto(alice.page, row(alice.page, 'random'), row(alice.page, 'general'), 0.2);
    await waitFor(async () => (await channelNames(bob.page)).join() === 'random,general,Lounge,roadmap', { what: "bob's list follows the new order" });
    assert.deepEqual(await channelNames(alice.page), ['random', 'general', 'Lounge', 'roadmap']);
    assert.deepEqual(env.double.world.layouts[server.id][0].children.map((c) => c.id), [random.id, general.id]);

    // a channel dragged into the middle of a section header joins the section's end
    await dragOnto(alice.page, row(alice.page, 'roadmap'), alice.page.locator('[data-section-header="Text"]'), 0.5);
    await waitFor(async () => (await channelNames(bob.page)).join() === 'random,general,roadmap,Lounge', { what: 'the channel moved into the section' });

    // delete: bob has it open and lands on the server's default channel; nobody asks for confirmation
    await row(bob.page, 'roadmap').click();
    await waitFor(() => bob.page.evaluate((id) => location.pathname.endsWith(`/${id}`), plans.id), { what: 'bob opened the channel' });
    await row(alice.page, 'roadmap').click({ button: 'right' });
    await alice.page.getByRole('menuitem', { name: 'Delete' }).click();
    await waitFor(async () => (await row(bob.page, 'roadmap').count()) === 0, { what: 'the channel gone for bob' });
    await waitFor(() => bob.page.evaluate((id) => location.pathname.endsWith(`/${id}`), random.id), { what: 'bob landed on the first text channel' });
    assert.equal(env.double.world.channels.some((c) => c.id === plans.id), false);
    assert.deepEqual(await channelNames(alice.page), ['random', 'general', 'Lounge']);

    // bob holds no ManageChannels: no create button, only the notification choices in the menu
    assert.equal(await bob.page.getByRole('button', { name: 'Create' }).count(), 0);
    await row(bob.page, 'general').click({ button: 'right' });
    await bob.page.getByRole('menuitem', { name: 'All messages' }).waitFor();
    assert.equal(await bob.page.getByRole('menuitem', { name: 'Rename' }).count(), 0);
    assert.equal(await bob.page.getByRole('menuitem', { name: 'Delete' }).count(), 0);
    await bob.page.keyboard.press('Escape');

    // the service refuses a rename from bob anyway
    const refused = await bob.page.evaluate(async ([sid, cid]) => {
      const r = await fetch(`/api/servers/${sid}/channels/${cid}`, {
        method: 'PUT',
        headers: { Authorization: `Bearer ${localStorage.getItem('token')}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: 'mine' }),
      });
      return r.status;
    }, [server.id, general.id]);
    assert.equal(refused, 403);

    assert.deepEqual([...alice.errors, ...bob.errors], []);
  } finally {
    await alice.context.close();
    await bob.context.close();
  }
});

test('the member list pages as it scrolls, groups by presence and follows presence live', { timeout: 120000 }, async () => {
  const { server } = env.double.seed;
  const { ids } = env.double.control.addMembers({ count: 250, prefix: 'm' });
  env.double.control.setPresence({ user: 'alice', presence: 'online' });
  const seen = requests(`/api/servers/${server.id}/members?`).length;
  const pages = () => requests(`/api/servers/${server.id}/members?`).slice(seen);
  const alice = await open('alice', `/servers/${server.id}`);
  try {
    const list = alice.page.locator('[data-member-list]');
    await list.waitFor();
    const total = 252;
    await waitFor(async () => (await list.locator('[data-member-total]').getAttribute('data-member-total')) === String(total), { what: 'the overall total' });
    // bob is online; the offline group counts from the service's totals, not only the loaded page
    await alice.page.locator('[data-member-group="online"]').waitFor();
    const offlineHeader = await alice.page.locator('[data-member-group="offline"]').textContent();
    assert.match(offlineHeader, /— 250$/);
    assert.deepEqual(pages().map((r) => r.path.replace(/.*offset=/, '')), ['0'], 'one page at first');

    // scrolling to the end asks for the next page, one request at a time, until all are loaded
    for (let i = 0; i < 12; i++) {
      await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await alice.page.waitForTimeout(150);
    }
    await waitFor(() => pages().some((r) => r.path.includes('offset=200')), { what: 'the third page' });
    const offsets = pages().map((r) => new URL(r.path, 'http://x').searchParams.get('offset'));
    assert.deepEqual(offsets, ['0', '100', '200']);
    await waitFor(async () => (await alice.page.locator('[data-member="m0251"]').count()) === 1, { what: 'the last member drawn' });

    // a member coming online moves to the online group
    env.double.control.setPresence({ user: ids[0], presence: 'online' });
    await list.evaluate((el) => el.scrollTo(0, 0));
    await waitFor(async () => (await alice.page.locator('[data-member="m0002"]').getAttribute('data-presence')) === 'online', { what: 'live presence' });
    const onlineNames = await alice.page.$$eval('[data-member]', (els) => els.filter((e) => e.getAttribute('data-presence') === 'online').map((e) => e.getAttribute('data-member')));
    assert.deepEqual(onlineNames, ['Alice', 'Bob', 'm0002']);
    assert.deepEqual(alice.errors, []);
  } finally {
    await alice.context.close();
  }
});

test('a granted right shows up live; a kicked member loses the server and goes Home', { timeout: 120000 }, async () => {
  const { server } = env.double.seed;
  const bob = await open('bob', `/servers/${server.id}`);
  const alice = await open('alice', `/servers/${server.id}`);
  try {
    await bob.page.locator('[data-channel-row]').first().waitFor();
    assert.equal(await bob.page.getByRole('button', { name: 'Create' }).count(), 0);
    env.double.control.grantRole({ user: 'bob', permissions: 2, name: 'builders', hoisted: true });
    await bob.page.getByRole('button', { name: 'Create' }).waitFor();
    // the hoisted role groups bob on alice's list
    await alice.page.locator('[data-member-group] >> text=builders — 1').waitFor();

    // alice takes the role away from the member list's menu: bob loses the button live
    await alice.page.locator('[data-member="Bob"]').click({ button: 'right' });
    const builders = alice.page.getByRole('menuitemcheckbox', { name: 'builders' });
    assert.equal(await builders.getAttribute('aria-checked'), 'true');
    await builders.click();
    await waitFor(async () => (await bob.page.getByRole('button', { name: 'Create' }).count()) === 0, { what: 'the right gone for bob' });
    assert.deepEqual(env.double.world.members[server.id].find((m) => m.userId === env.double.seed.bob.id).roleIds, []);
    await alice.page.keyboard.press('Escape');

    // alice removes bob from the member list's menu; bob's page leaves the server
    await alice.page.locator('[data-member="Bob"]').click({ button: 'right' });
    await alice.page.getByRole('menuitem', { name: 'Remove Bob' }).click();
    await waitFor(async () => (await alice.page.locator('[data-member="Bob"]').count()) === 0, { what: 'bob gone from the list' });
    await waitFor(async () => (await bob.page.locator(`[data-server-button="${server.name}"]`).count()) === 0, { what: 'the server gone from bob\'s rail' });
    await waitFor(() => bob.page.evaluate(() => location.pathname === '/'), { what: 'bob at Home' });
    assert.equal(env.double.world.members[server.id].some((m) => m.userId === env.double.seed.bob.id), false);
    assert.deepEqual([...alice.errors, ...bob.errors], []);
  } finally {
    await alice.context.close();
    await bob.context.close();
  }
});

test('roles editor: a new role, a permission and a name saved to the service; the order moves', { timeout: 120000 }, async () => {
  const { server } = env.double.seed;
  env.double.control.grantRole({ user: 'alice', name: 'old guard' });
  const alice = await open('alice', `/servers/${server.id}`);
  try {
    const { page } = alice;
    await page.getByRole('button', { name: 'Server settings' }).click();
    // general tab first: the join notice goes on and names a channel
    await page.getByLabel('Announce new members').check();
    await page.getByRole('combobox', { name: /^Channel/ }).selectOption({ label: '#general' });
    await waitFor(() => env.double.world.servers[0].joinNotice?.channel === env.double.seed.general.id, { what: 'the join notice saved' });
    assert.equal(env.double.world.servers[0].joinNotice.on, true);
    await page.getByRole('tab', { name: 'Roles' }).click();
    const roles = () => env.double.world.roles[server.id].filter((r) => !r.default);
    const before = roles().length;
    await page.getByRole('button', { name: 'Create role' }).click();
    await waitFor(() => roles().length === before + 1, { what: 'the role created' });
    const created = roles().at(-1);
    assert.equal(created.color, '#86c5e8');
    assert.equal(created.permissions, 0);

    const editor = page.locator('[data-role-editor="New role"]');
    await editor.getByLabel('Manage channels').check();
    await waitFor(() => created.permissions === 2, { what: 'the permission saved' });
    await editor.getByLabel('Show separately').check();
    await waitFor(() => created.hoisted === true, { what: 'hoisted' });
    const name = editor.getByRole('textbox').first();
    await name.fill('Crew');
    await name.blur();
    await waitFor(() => created.name === 'Crew', { what: 'the name saved' });

    // the new role is the highest: moving it down swaps it with the one below
    await page.locator('[data-role="Crew"]').getByRole('button', { name: 'Move down' }).click();
    await waitFor(() => {
      const sorted = roles().sort((a, b) => b.position - a.position).map((r) => r.name);
      return sorted.indexOf('Crew') === 1;
    }, { what: 'the new order saved' });
    const order = await page.$$eval('[data-role]', (els) => els.map((e) => e.getAttribute('data-role')));
    assert.equal(order.indexOf('Crew'), 1);
    assert.deepEqual(alice.errors, []);
  } finally {
    await alice.context.close();
  }
});

test('adding a server opens it; servers dragged on the rail reorder and pair into a group', { timeout: 120000 }, async () => {
  const { server } = env.double.seed;
  const alice = await open('alice', `/servers/${server.id}`);
  try {
    const { page } = alice;
    for (const name of ['Second', 'Third']) {
      await page.getByRole('button', { name: 'Add a server' }).click();
      await page.locator('[data-add-server]').getByRole('radio', { name: 'Create a server' }).click();
      await page.locator('[data-add-server] input').fill(name);
      await page.locator('[data-add-server]').getByRole('button', { name: 'Create a server' }).click();
      await page.locator('[data-created-code]').waitFor();
      await page.getByRole('button', { name: 'Done' }).click();
      await page.locator(`[data-server-button="${name}"]`).waitFor();
      const id = env.double.world.servers.find((s) => s.name === name).id;
      await waitFor(() => page.evaluate((sid) => location.pathname.startsWith(`/servers/${sid}/`), id), { what: `${name} opened on its channel` });
    }
    const rail = () => page.$$eval('[data-server-button]', (els) => els.map((e) => e.getAttribute('data-server-button')));
    assert.deepEqual(await rail(), [server.name, 'Second', 'Third']);

    // a hub event reaches the new server's channel list: it was followed on creation
    const third = env.double.world.servers.find((s) => s.name === 'Third');
    env.double.control.event({ type: 'channel', group: `s:${third.id}`, d: { id: 'c-live', name: 'live-one', server: third.id, roles: [], new: true } });
    await row(page, 'live-one').waitFor();

    // drag Third before the first server's start: the order is saved on this device
    const button = (name) => page.locator(`[data-server-button="${name}"]`);
    await dragOnto(page, button('Third'), button(server.name), 0.1, 'x');
    await waitFor(async () => (await rail()).join() === ['Third', server.name, 'Second'].join(), { what: 'the new order' });
    // Second dropped on the middle of Third: a group of two
    await dragOnto(page, button('Second'), button('Third'), 0.5, 'x');
    await page.locator('[data-rail-group]').waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('serverGroups')));
    assert.equal(stored.groups.length, 1);
    assert.deepEqual(Object.keys(stored.assignments).length, 2);

    // the favourite goes first and leaves its group; dragging it does nothing
    const folder = page.locator('[data-rail-group] button[aria-expanded]');
    await waitFor(async () => {
      if ((await folder.getAttribute('aria-expanded')) !== 'true') await folder.click();
      return (await button('Second').count()) === 1;
    }, { what: 'the group open' });
    await button('Second').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Make default' }).click();
    await waitFor(async () => (await rail())[0] === 'Second', { what: 'the favourite first' });
    assert.equal(await page.locator('[data-rail-group]').count(), 0, 'a group left with one server shows it plain');
    await dragOnto(page, button('Second'), button('Third'), 0.9, 'x');
    await page.waitForTimeout(200);
    assert.equal((await rail())[0], 'Second');

    // the server menu's invite popover copies the server's link
    await alice.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: API_ORIGIN });
    await button(server.name).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Invite people' }).click();
    await page.locator('[data-invite-popover]').getByText('Nobody to invite.').waitFor();
    await page.locator('[data-copy-link]').click();
    await page.locator('[data-copy-link]').getByText('Link copied').waitFor();
    assert.match(await page.evaluate(() => navigator.clipboard.readText()), /\/test-invite$/);
    assert.deepEqual(alice.errors, []);
  } finally {
    await alice.context.close();
  }
});

test('people in voice: moved by dragging onto another voice channel, and disconnected, by someone with the right', { timeout: 120000 }, async () => {
  const { server, lounge } = env.double.seed;
  const alice = await open('alice', `/servers/${server.id}`);
  try {
    const { page } = alice;
    await page.getByRole('button', { name: 'Create' }).first().click();
    await page.getByRole('menuitem', { name: 'Voice channel' }).click();
    await page.locator('[data-create-dialog] input').fill('Stage');
    await page.locator('[data-create-dialog]').getByRole('button', { name: 'Create' }).click();
    await row(page, 'Stage').waitFor();
    const stage = env.double.world.channels.find((c) => c.name === 'Stage');

    env.double.control.seat({ user: 'bob', channel: lounge.id });
    const seated = page.locator('[data-seated="Bob"]');
    await seated.waitFor();
    await page.locator(`[data-channel-row="${lounge.id}"] [data-active-for]`).waitFor();

    await dragOnto(page, seated, row(page, 'Stage'), 0.5);
    await waitFor(() => env.double.world.seats[env.double.seed.bob.id] === stage.id, { what: 'the move reached the service' });
    await waitFor(async () => (await page.locator(`[data-channel-row="${stage.id}"] + [data-voice-people] [data-seated="Bob"]`).count()) === 1, { what: 'bob under Stage' });

    await page.locator('[data-seated="Bob"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Disconnect' }).click();
    await waitFor(async () => (await page.locator('[data-seated="Bob"]').count()) === 0, { what: 'bob disconnected' });
    assert.deepEqual(alice.errors, []);
  } finally {
    await alice.context.close();
  }
});
