// The operator page of the built front end in Chromium against the service
// double: the operator account sees media nodes, users, feedback and tickets
// and acts on them through the service; markup in a user's name shows as
// text and only web addresses become links; anyone else who opens "/admin"
// lands on "/" without the console, and the service refuses them anyway.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { API_ORIGIN, waitFor } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite();
const MARKUP = '<img src=x onerror="window.__owned=1"><b>Mallory</b>';

const adminCalls = () => env.double.control.state().log.requests.filter((r) => r.path.startsWith('/api/admin/'));

test('the operator sees nodes, users, feedback and tickets and acts on them', { timeout: 120000 }, async () => {
  const bob = env.double.world.users.find((u) => u.username === 'bob');
  bob.nickname = MARKUP;
  const { page, context, errors } = await openSignedIn(env, 'operator', '/admin');
  try {
    await page.getByRole('heading', { name: 'Admin Panel' }).waitFor({ timeout: 20000 });

    // media nodes: the healthy node offers no removal, the down one does; drain moves its rooms
    const nodeA = page.locator('[data-node="node-a"]');
    const nodeB = page.locator('[data-node="node-b"]');
    await nodeA.waitFor();
    assert.equal(await nodeA.getByRole('button', { name: 'Remove' }).count(), 0);
    assert.match(await nodeB.textContent(), /Down/);
    await nodeA.getByRole('button', { name: 'Drain' }).click();
    await page.getByText('Drained node-a: migrated 2 room(s).').waitFor();
    await nodeA.getByRole('button', { name: 'Undrain' }).waitFor();
    assert.equal(env.double.control.operatorState().nodes.find((n) => n.id === 'node-a').draining, true);
    await nodeB.getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Remove' }).click();
    await page.getByText('Removed node-b: migrated 1 room(s).').waitFor();
    await waitFor(async () => (await nodeB.count()) === 0, { what: 'the removed node gone from the table' });

    // users: the markup in a name is text, nothing of it runs; the Tester flag goes through the service
    await page.getByRole('tab', { name: 'Users' }).click();
    const row = page.locator(`[data-user="${bob.id}"]`);
    await row.waitFor();
    assert.equal(await row.locator('[data-user-name]').textContent(), MARKUP);
    assert.equal(await row.locator('img, b').count(), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    // the box follows the service's answer, so it is clicked (not "checked", which expects an instant change)
    await row.getByLabel('Tester').click();
    await waitFor(() => (bob.flags & 4) === 4, { what: 'the Tester flag on the service' });
    await waitFor(() => row.getByLabel('Tester').isChecked(), { what: 'the box showing the answer' });
    // the operator's own account cannot be deleted from here
    const own = page.locator(`[data-user="${env.double.world.users.find((u) => u.username === 'operator').id}"]`);
    assert.equal(await own.getByRole('button', { name: 'Delete' }).isDisabled(), true);

    // feedback: the sender (as text) and its session telemetry
    await page.getByRole('tab', { name: 'Feedback' }).click();
    const item = page.locator('[data-feedback]').first();
    await item.getByText('The call dropped twice.').waitFor();
    assert.match(await item.textContent(), /Mallory/);
    await item.getByText('Session telemetry').click();
    await item.getByText('"rttMs": 80').waitFor();

    // support: only the web address is a link; marking handled moves the counts
    await page.getByRole('tab', { name: 'Support' }).click();
    const ticket = page.locator('[data-ticket]').first();
    await ticket.getByText('Please look at my invoice.').waitFor();
    assert.equal(await ticket.getByRole('link', { name: 'invoice.pdf' }).getAttribute('href'), 'https://files.test/invoice.pdf');
    assert.equal(await ticket.getByRole('link', { name: 'evil.txt' }).count(), 0);
    await ticket.getByText('evil.txt').waitFor();
    const mail = await ticket.getByRole('link', { name: 'bob@example.test' }).getAttribute('href');
    assert.equal(mail, 'mailto:bob@example.test?subject=Re%3A%20Billing');
    const openFilter = page.locator('[data-status-filter="open"]');
    const closedFilter = page.locator('[data-status-filter="closed"]');
    assert.match(await openFilter.textContent(), /Open 1/);
    await ticket.getByRole('button', { name: 'Mark handled' }).click();
    await waitFor(async () => /Open 0/.test(await openFilter.textContent()) && /Closed 1/.test(await closedFilter.textContent()), { what: 'the counts moved' });
    assert.equal(env.double.control.operatorState().tickets[0].status, 'closed');
    await ticket.getByRole('button', { name: 'Add note' }).click();
    await page.getByRole('textbox', { name: 'Note' }).fill('Refunded.');
    await page.getByRole('button', { name: 'Save note' }).click();
    await ticket.locator('[data-note]').getByText('Note: Refunded.').waitFor();
    assert.equal(env.double.control.operatorState().tickets[0].adminNote, 'Refunded.');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    bob.nickname = 'Bob';
  }
});

test('an older user search answering late never replaces the newer one', { timeout: 120000 }, async () => {
  const { alice, bob } = env.double.seed;
  const { page, context, errors } = await openSignedIn(env, 'operator', '/admin');
  try {
    await page.getByRole('heading', { name: 'Admin Panel' }).waitFor({ timeout: 20000 });
    await page.getByRole('tab', { name: 'Users' }).click();
    await page.locator(`[data-user="${bob.id}"]`).waitFor();
    // the search for "ali" is held until the one for "bob" has answered
    let release;
    const held = new Promise((r) => (release = r));
    let asked = false;
    const old = (u) => new URL(u).pathname === '/api/admin/users' && new URL(u).searchParams.get('q') === 'ali';
    await page.route(old, async (route) => {
      asked = true;
      await held;
      await route.continue();
    });
    const box = page.getByLabel('Search by username or email…');
    await box.fill('ali');
    await waitFor(() => asked, { what: 'the search for ali sent' });
    await box.fill('bob');
    const shown = async () => [await page.locator(`[data-user="${alice.id}"]`).count(), await page.locator(`[data-user="${bob.id}"]`).count()];
    await waitFor(async () => (await shown()).join() === '0,1', { what: 'the answer for bob' });
    const late = page.waitForResponse((r) => old(r.url()));
    release();
    await (await late).finished();
    // two frames for the page to take the late answer in
    for (let i = 0; i < 2; i++) await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    assert.deepEqual(await shown(), [0, 1], 'still the answer for bob');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('anyone else lands on "/" without the console, and the service refuses their operator requests', { timeout: 120000 }, async () => {
  const before = adminCalls().length;
  const { page, context, session } = await openSignedIn(env, 'bob', '/admin');
  try {
    await waitFor(() => new URL(page.url()).pathname === '/', { what: 'the page back on "/"' });
    await page.locator('[data-user-bar]').waitFor({ timeout: 20000 });
    assert.equal(await page.locator('[data-admin]').count(), 0);
    assert.equal(await page.getByText('Admin Panel').count(), 0);
    assert.equal(adminCalls().length, before, 'the page asked nothing of the operator routes');

    const refusedBefore = env.double.control.operatorState().refused;
    const statuses = await page.evaluate(async ({ origin, token }) => {
      const h = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
      const out = [];
      for (const [method, p, body] of [
        ['GET', '/api/admin/users'],
        ['GET', '/api/admin/media-nodes'],
        ['POST', '/api/admin/media-nodes/node-a/undrain'],
        ['PATCH', `/api/admin/users/${encodeURIComponent('x')}/flags`, { flag: 4, enabled: true }],
      ]) {
        const r = await fetch(origin + p, { method, headers: h, body: body ? JSON.stringify(body) : undefined });
        out.push(r.status);
      }
      return out;
    }, { origin: API_ORIGIN, token: session.token });
    assert.deepEqual(statuses, [403, 403, 403, 403]);
    assert.equal(env.double.control.operatorState().refused, refusedBefore + 4);
    assert.equal(env.double.control.operatorState().nodes.find((n) => n.id === 'node-a').draining, true, 'nothing changed');
  } finally {
    await context.close();
  }
});
