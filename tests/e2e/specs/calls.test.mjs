// Calls end to end through the built page, the service double and a real
// voice node: Alice calls Bob in their conversation; Bob's incoming-call
// dialog rings; accepting carries audio both ways and shows the call bar;
// declining and an unanswered ring end with their call records; a call link
// brings a third person into the call.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../lib/chromium.mjs';
import { FAKE_MEDIA_ARGS, openSignedIn, useServiceSite } from '../lib/fixtures.mjs';
import { playedEnergyDb, recordMedia } from '../lib/voice-page.mjs';

const env = useServiceSite({ voiceNodes: [{ name: 'node-a', region: 'helsinki' }], chromiumArgs: FAKE_MEDIA_ARGS });

async function open(user, at, viewport) {
  const p = await openSignedIn(env, user, at, { init: recordMedia, ...(viewport ? { viewport } : {}) });
  p.rings = 0;
  p.page.on('request', (r) => {
    if (new URL(r.url()).pathname.endsWith('/ring.mp3')) p.rings++;
  });
  return p;
}

/** Moves the page to an address the way its own links do (no reload: the call stays). */
const goTo = (page, path) =>
  page.evaluate((path) => {
    window.history.pushState(null, '', path);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, path);

const panel = (page) => page.locator('[data-call-panel]').getAttribute('data-call-panel', { timeout: 1000 }).catch(() => null);
const inCall = (page, what) => waitFor(async () => (await panel(page)) === 'connected', { what, timeout: 30000 });
const rows = (page) => page.locator('[data-chat-area] [data-special-row]').allInnerTexts();
const records = (channel) => env.double.control.callRecords({ channel });
/** The loudest level a page plays over a few readings (the phrase has pauses). */
const played = async (page) => Math.max(await playedEnergyDb(page, 3000), await playedEnergyDb(page, 3000));
const ringing = (page) => page.evaluate(() => [...document.querySelectorAll('[data-incoming-call]')].length);

test('a direct call rings, is answered with audio both ways, shows the call bar and ends as an ended call', { timeout: 180000 }, async () => {
  const { server } = env.double.seed;
  const dm = env.double.control.openConversation({ from: 'alice', to: 'bob' });
  const alice = await open('alice', `/dm/${dm.channelId}`);
  // Bob looks at the server on a narrow screen: the dialog announces the call
  const bob = await open('bob', `/servers/${server.id}`, { width: 600, height: 900 });
  const telemetry = [];
  await alice.page.route('**/api/logs', async (route) => {
    telemetry.push(...(JSON.parse(route.request().postData() ?? '{}').entries ?? []));
    await route.fulfill({ status: 204 });
  });
  try {
    await alice.page.locator('[data-header-call="start"]').click();
    await inCall(alice.page, 'alice in the call');
    const connectedAt = Date.now();
    await bob.page.locator('[data-incoming-call="direct"]').waitFor({ timeout: 20000 });
    assert.equal(await bob.page.locator('[data-incoming-name]').innerText(), 'Alice');
    assert.equal(await bob.page.getByRole('dialog', { name: 'Incoming call from Alice' }).count(), 1);
    // both sides ring: Bob the incoming ring, Alice the outgoing one
    await waitFor(() => bob.rings > 0 && alice.rings > 0, { what: 'the ring sound fetched on both pages' });
    await alice.page.locator('[data-call-waiting]').waitFor();

    await bob.page.locator('[data-incoming-call] [data-call-join]').click();
    await inCall(bob.page, 'bob in the call');
    assert.equal(await ringing(bob.page), 0, 'the dialog is gone once answered');
    assert.deepEqual(env.double.control.calls().invites, {}, 'the ring ended at the service');
    await alice.page.locator('[data-call-face="Bob"]').waitFor({ timeout: 20000 });

    // each hears the other's microphone
    await waitFor(async () => (await played(alice.page)) > -50, { what: 'bob heard on alice\'s speakers', timeout: 30000 });
    await waitFor(async () => (await played(bob.page)) > -50, { what: 'alice heard on bob\'s speakers', timeout: 30000 });

    // Bob goes to the server: the call bar stands above it and brings him back
    await goTo(bob.page, `/servers/${server.id}`);
    const bar = bob.page.locator('[data-call-bar="connected"]');
    await bar.waitFor({ timeout: 15000 });
    assert.match(await bar.innerText(), /Alice[\s\S]*Connected · tap to open/);
    await bob.page.locator('[data-call-bar-open]').click();
    await bob.page.locator(`[data-chat-area][data-channel="${dm.channelId}"]`).waitFor();
    await waitFor(async () => (await bob.page.locator('[data-call-bar]').count()) === 0, { what: 'no call bar over the call itself' });
    // the call outlasts one 10 s quality window before it ends
    await waitFor(() => Date.now() - connectedAt > 21000, { what: 'two quality windows of the call', timeout: 30000 });
    await bob.page.locator('[data-call-leave]').click();
    await waitFor(async () => (await alice.page.locator('[data-call-face="Bob"]').count()) === 0, { what: 'bob gone from alice\'s call' });
    await alice.page.locator('[data-call-leave]').click();

    await waitFor(() => records(dm.channelId).at(-1)?.state === 'ended', { what: 'the record ended' });
    // alice's telemetry: the graded audio of the call and the call's own row
    await waitFor(() => telemetry.some((e) => e.event === 'voice.quality') && telemetry.some((e) => e.event === 'voice.call'), { what: 'quality and call rows sent', timeout: 30000 });
    const quality = telemetry.find((e) => e.event === 'voice.quality').context;
    assert.equal(quality.grading, 2);
    assert.ok(quality.windows >= 1 && quality.goodS >= 10, JSON.stringify(quality));
    assert.ok(quality.mos > 4 && quality.mos <= 4.5, `loopback MOS ${quality.mos}`);
    assert.equal(quality.channelId, dm.channelId);
    const call = telemetry.find((e) => e.event === 'voice.call').context;
    assert.ok(call.durationMs > 20000 && call.aloneMs > 0 && call.aloneMs < call.durationMs && call.gradedWindows === quality.windows, JSON.stringify(call));
    await waitFor(async () => (await rows(bob.page)).some((t) => /Alice started a call · \d/.test(t)), { what: 'bob\'s row shows the ended call with its length' });
    assert.deepEqual([...alice.errors, ...bob.errors], []);
  } finally {
    for (const p of [alice, bob]) await p.context.close().catch(() => undefined);
  }
});

test('a declined call and an unanswered one end as missed calls; the ring times out after its ring time', { timeout: 180000 }, async () => {
  const dm = env.double.control.openConversation({ from: 'alice', to: 'bob' });
  const alice = await open('alice', `/dm/${dm.channelId}`);
  const bob = await open('bob', '/');
  try {
    // declined
    await alice.page.locator('[data-header-call="start"]').click();
    await inCall(alice.page, 'alice in the call');
    await bob.page.locator('[data-incoming-call] [data-call-decline]').click({ timeout: 20000 });
    await waitFor(() => env.double.control.calls().log.some((e) => e.type === 'decline'), { what: 'the decline reached the service' });
    await waitFor(async () => (await rows(alice.page)).some((t) => /You started a call · No answer/.test(t)), { what: 'alice sees no answer' });
    assert.equal(await ringing(bob.page), 0);
    await alice.page.locator('[data-call-leave]').click();
    await waitFor(async () => (await alice.page.locator('[data-call-panel]').count()) === 0, { what: 'alice out of the call' });

    // unanswered: Bob's clock runs past the ring time without a click
    await bob.page.clock.install();
    const before = env.double.control.calls().log.length;
    await alice.page.locator('[data-header-call="start"]').click();
    await inCall(alice.page, 'alice in the second call');
    await bob.page.locator('[data-incoming-call]').waitFor({ timeout: 20000 });
    await bob.page.clock.fastForward(17000);
    assert.equal(await ringing(bob.page), 1, 'still ringing before the ring time');
    await bob.page.clock.fastForward(1500);
    await waitFor(async () => (await ringing(bob.page)) === 0, { what: 'the ring timed out' });
    await waitFor(() => env.double.control.calls().log.slice(before).some((e) => e.type === 'missed'), { what: 'the missed call reached the service' });
    assert.deepEqual(env.double.control.calls().invites, {});
    const last = records(dm.channelId).at(-1);
    assert.equal(last.state, 'missed');
    // Bob opens the conversation: the missed call with its call-back
    await goTo(bob.page, `/dm/${dm.channelId}`);
    await waitFor(async () => (await rows(bob.page)).filter((t) => /Alice started a call · Missed call/.test(t)).length === 2, { what: 'both calls missed on bob\'s side' });
    await waitFor(async () => (await bob.page.locator('[data-call-back]').count()) === 2, { what: 'call-back on each missed call' });
    await alice.page.locator('[data-call-leave]').click();
    assert.deepEqual([...alice.errors, ...bob.errors], []);
  } finally {
    for (const p of [alice, bob]) await p.context.close().catch(() => undefined);
  }
});

test('a call link copied in the call brings someone else into it', { timeout: 180000 }, async () => {
  const dm = env.double.control.openConversation({ from: 'alice', to: 'bob' });
  const withDora = env.double.control.openConversation({ from: 'alice', to: 'dora' });
  const alice = await open('alice', `/dm/${dm.channelId}`);
  const dora = await open('dora', `/dm/${withDora.channelId}`);
  let bob = null;
  try {
    await alice.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await alice.page.locator('[data-header-call="start"]').click();
    await inCall(alice.page, 'alice in the call');
    await alice.page.locator('[data-call-copy-link]').click();
    await alice.page.locator('[data-call-copy-link="copied"]').waitFor();
    const link = await alice.page.evaluate(() => navigator.clipboard.readText());
    const code = /\/([A-Za-z]{9})$/.exec(link)?.[1];
    assert.ok(code, `a nine-letter call link: ${link}`);
    assert.equal(env.double.control.calls().links[code.toLowerCase()], dm.channelId);

    // Alice sends it to Dora, who joins from the link's card
    await goTo(alice.page, `/dm/${withDora.channelId}`);
    await alice.page.locator('[data-chat-area] [data-composer-field]').fill(link);
    await alice.page.keyboard.press('Enter');
    await dora.page.locator('[data-call-link-join]').click({ timeout: 20000 });
    await dora.page.locator(`[data-chat-area][data-channel="${dm.channelId}"]`).waitFor({ timeout: 20000 });
    await inCall(dora.page, 'dora in the call');
    await waitFor(() => env.double.control.voiceSeats()[dora.session.userId]?.channel === dm.channelId, { what: 'dora seated in the call' });
    await waitFor(async () => (await played(dora.page)) > -50, { what: 'alice heard by dora', timeout: 30000 });

    // the same link opened as an address: the join screen asks, then joins the call
    bob = await open('bob', `/invite?code=${code}`);
    await bob.page.locator('[data-invite-state="call"]').waitFor({ timeout: 20000 });
    assert.match(await bob.page.locator('[data-invite-state="call"]').innerText(), /Alice/);
    await bob.page.locator('[data-invite-join-call]').click();
    await inCall(bob.page, 'bob in the call through the join screen');
    await waitFor(() => env.double.control.voiceSeats()[bob.session.userId]?.channel === dm.channelId, { what: 'bob seated in the call' });

    for (const p of [dora, bob]) await p.page.locator('[data-call-leave]').click();
    await goTo(alice.page, `/dm/${dm.channelId}`);
    await alice.page.locator('[data-call-leave]').click();
    assert.deepEqual([...alice.errors, ...dora.errors, ...bob.errors], []);
  } finally {
    for (const p of [alice, dora, bob]) await p?.context.close().catch(() => undefined);
  }
});

test('a rating prompt kept over a reload comes back and sends a bad rating with its issues', { timeout: 60000 }, async () => {
  const { alice, server } = env.double.seed;
  const report = { durationMs: 120000, reconnects: 1, watches: [], sends: [], encodeDegradedMs: 0, encodeCauses: [], voiceError: null, faultedTiles: 0, peers: 2, dm: false, rough: true, roughReasons: ['reconnect'], endRegression: false };
  const kept = { userId: alice.id, channelId: 'c-1', report, phase: 'ask', savedAtMs: Date.now(), sessionId: 's-1' };
  const p = await openSignedIn(env, 'alice', `/servers/${server.id}`, { storage: { pendingCallFeedback: JSON.stringify(kept) } });
  try {
    await p.page.locator('[data-call-prompt="ask"]').waitFor({ timeout: 20000 });
    await p.page.locator('[data-call-rate="bad"]').click();
    await p.page.locator('[data-call-issue="robot-voice"]').click();
    await p.page.locator('[data-call-note]').fill('choppy at the end');
    await p.page.locator('[data-call-submit]').click();
    await p.page.locator('[data-call-prompt="thanks"]').waitFor();
    await waitFor(() => env.double.control.feedbackState().feedback.length === 1, { what: 'the rating reached the service' });
    const { body } = env.double.control.feedbackState().feedback[0];
    assert.equal(body.kind, 'call');
    assert.equal(body.rating, 1);
    assert.equal(body.message, 'choppy at the end');
    assert.equal(body.channelId, 'c-1');
    assert.deepEqual(body.telemetry.issues, ['robot-voice']);
    assert.equal(body.telemetry.deferred, true);
    assert.equal(body.telemetry.sessionId, 's-1');
    await waitFor(async () => (await p.page.locator('[data-call-prompt]').count()) === 0, { what: 'thanks goes away' });
    assert.equal(await p.page.evaluate(() => localStorage.getItem('pendingCallFeedback')), null);
  } finally {
    await p.context.close();
  }
});

test('inviting a third person into a pair call moves it into a new group and rings them there', { timeout: 180000 }, async () => {
  const dora = env.double.world.users.find((u) => u.username === 'dora');
  const dm = env.double.control.openConversation({ from: 'alice', to: 'bob' });
  const withDora = env.double.control.openConversation({ from: 'alice', to: 'dora' });
  const alice = await open('alice', `/dm/${dm.channelId}`);
  const bob = await open('bob', '/');
  const d = await open('dora', '/');
  try {
    await alice.page.locator('[data-header-call="start"]').click();
    await bob.page.locator('[data-incoming-call] [data-call-join]').click({ timeout: 20000 });
    await inCall(bob.page, 'bob in the call');
    await inCall(alice.page, 'alice in the call');

    await alice.page.locator(`[data-dm-row="${withDora.channelId}"]`).click({ button: 'right' });
    await alice.page.locator(`[data-user-menu="${dora.id}"]`).getByRole('menuitem', { name: 'Invite to call' }).click();
    await d.page.locator('[data-incoming-call] [data-call-join]').click({ timeout: 20000 });
    await inCall(d.page, 'dora in the call');
    const seats = () => env.double.control.voiceSeats();
    await waitFor(() => {
      const s = seats();
      const where = [alice, bob, d].map((p) => s[p.session.userId]?.channel);
      return where.every((c) => c && c === where[0] && c !== dm.channelId);
    }, { what: 'all three seated in the new group call' });
    const group = seats()[dora.id].channel;
    // alice's view followed the call into the group, where both others show
    await alice.page.locator(`[data-chat-area][data-channel="${group}"]`).waitFor();
    await alice.page.locator('[data-call-face="Dora"]').waitFor({ timeout: 20000 });
    await alice.page.locator('[data-call-face="Bob"]').waitFor();
    for (const p of [d, bob, alice]) await p.page.locator('[data-call-leave]').click();
    assert.deepEqual([...alice.errors, ...bob.errors, ...d.errors], []);
  } finally {
    for (const p of [alice, bob, d]) await p.context.close().catch(() => undefined);
  }
});

test('someone rung into a server channel who is not in the server joins it with the ring and lands in the call', { timeout: 180000 }, async () => {
  const { server, lounge } = env.double.seed;
  const dora = env.double.world.users.find((u) => u.username === 'dora');
  const withDora = env.double.control.openConversation({ from: 'alice', to: 'dora' });
  const alice = await open('alice', `/servers/${server.id}`);
  const d = await open('dora', '/');
  try {
    await alice.page.locator(`[data-channel-row][data-channel-name="Lounge"]`).click({ timeout: 20000 });
    await waitFor(() => env.double.control.voiceSeats()[alice.session.userId]?.channel === lounge.id, { what: 'alice seated in Lounge', timeout: 30000 });
    // alice rings dora from their conversation's row; the call stays in Lounge
    await goTo(alice.page, `/dm/${withDora.channelId}`);
    await alice.page.locator(`[data-dm-row="${withDora.channelId}"]`).click({ button: 'right', timeout: 20000 });
    await alice.page.locator(`[data-user-menu="${dora.id}"]`).getByRole('menuitem', { name: 'Invite to call' }).click();
    await d.page.locator('[data-incoming-call] [data-call-join]').click({ timeout: 20000 });
    await waitFor(() => env.double.control.voiceSeats()[dora.id]?.channel === lounge.id, { what: 'dora seated in Lounge', timeout: 30000 });
    await waitFor(async () => (await d.page.locator('[data-voice-status]').getAttribute('data-voice-status', { timeout: 1000 }).catch(() => null)) === 'connected', { what: "dora's call connected", timeout: 30000 });
    // she is in the server now, and its channel list shows her in the call
    await d.page.locator('[data-channel-row][data-channel-name="Lounge"]').waitFor({ timeout: 20000 });
    assert.equal(await d.page.getByText('That invite has ended.').count(), 0);
    assert.deepEqual([...alice.errors, ...d.errors], []);
  } finally {
    for (const p of [alice, d]) await p.context.close().catch(() => undefined);
  }
});
