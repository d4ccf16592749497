// The user's own profile in Chromium against the service double: a new name
// and a cropped avatar reach another person's page live; the password dialog
// holds its rules; account deletion waits until owned servers are handed on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import { waitFor } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite();

/** A small solid-colour PNG. */
function png(w, h, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) rows.set([r, g, b], y * (w * 3 + 1) + 1 + x * 3);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

const channelPath = (ch) => `/servers/${env.double.seed.server.id}/${ch.id}`;

test('a new name and avatar reach the other person live', async () => {
  const { general, alice } = env.double.seed;
  env.double.control.post({ channel: general.id, as: 'alice', text: 'a line by alice' });
  const a = await openSignedIn(env, 'alice', channelPath(general));
  const b = await openSignedIn(env, 'bob', channelPath(general));
  try {
    const bRow = b.page.locator('[data-chat-area] [data-message-row]', { hasText: 'a line by alice' });
    await bRow.waitFor({ timeout: 20_000 });
    assert.equal(await bRow.locator('[data-author]').innerText(), 'Alice');

    await a.page.locator('[data-user-bar]').click();
    const tab = a.page.locator('[data-profile-tab]');
    await tab.waitFor();
    // the name
    await tab.locator('[data-edit-nickname]').click();
    const field = tab.locator('[data-nickname-field]');
    assert.equal(await field.inputValue(), 'Alice');
    await field.fill('Alicia');
    await field.press('Enter');
    await waitFor(async () => (await bRow.locator('[data-author]').innerText()) === 'Alicia', { what: 'the new name at bob' });

    // the avatar: picked, cropped, uploaded with a banner colour taken from it
    await tab.locator('[data-change-avatar]').click();
    await a.page.locator('[data-image-input]').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: png(96, 96, [30, 120, 220]) });
    await a.page.getByRole('button', { name: 'Apply' }).click();
    await waitFor(() => !!env.double.world.users.find((u) => u.id === alice.id).avatarUrl, { what: 'the avatar stored' });
    const url = env.double.world.users.find((u) => u.id === alice.id).avatarUrl;
    assert.match(env.double.world.users.find((u) => u.id === alice.id).bannerColor, /^#[0-9a-f]{6}$/);
    // the page may add a version to a changed picture's address
    const shows = async (img) => ((await img.count()) ? ((await img.getAttribute('src')) ?? '').split('?')[0] === url : false);
    await waitFor(() => shows(bRow.locator('img').first()), { what: 'the new avatar at bob' });
    assert.ok(await shows(a.page.locator('[data-change-avatar] img')));
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('the password dialog keeps its rules, and deletion waits for owned servers to be handed on', async () => {
  const a = await openSignedIn(env, 'alice', '/');
  try {
    await a.page.locator('[data-user-bar]').click();
    await a.page.getByRole('button', { name: 'Change password' }).click();
    const dialog = a.page.locator('[data-password-dialog]');
    const inputs = dialog.locator('input[type="password"]');
    await inputs.nth(0).fill(env.double.seed.password);
    await inputs.nth(1).fill(env.double.seed.password);
    await inputs.nth(2).fill(env.double.seed.password);
    assert.match(await dialog.innerText(), /The new password must differ from the current one\./);
    const submit = dialog.getByRole('button', { name: 'Change password' });
    assert.equal(await submit.isDisabled(), true);
    await inputs.nth(1).fill('a brand new one');
    await inputs.nth(2).fill('a brand new 1');
    assert.match(await dialog.innerText(), /The passwords don't match\./);
    await inputs.nth(2).fill('a brand new one');
    await submit.click();
    await dialog.getByText('Password changed.').waitFor();
    assert.equal(env.double.world.users.find((u) => u.username === 'alice').password, 'a brand new one');
    await dialog.getByRole('button', { name: 'Close' }).click();

    // Alice owns the test server that Bob is in: deletion is not offered until it is handed on.
    await a.page.getByRole('tab', { name: 'General' }).click();
    await a.page.locator('[data-account-group]').getByRole('button', { name: 'Delete account' }).click();
    const blocking = a.page.locator(`[data-blocking-server="${env.double.seed.server.id}"]`);
    await blocking.waitFor();
    assert.match(await blocking.innerText(), /1 other member/);
    assert.equal(await a.page.locator('[data-delete-dialog]').getByRole('button', { name: 'Delete account' }).count(), 0);
    await blocking.getByPlaceholder('New owner').fill('Bo');
    await blocking.getByRole('button', { name: 'Bob' }).click();
    await blocking.getByRole('button', { name: 'Transfer' }).click();
    await a.page.locator('[data-delete-dialog]').getByRole('button', { name: 'Delete account' }).waitFor();
    assert.equal(env.double.seed.server.ownerId, env.double.seed.bob.id);
  } finally {
    await a.context.close();
  }
});
