// Voice regions and lurking in the built page against the service double and
// two real voice nodes (helsinki on node-a, sweden on node-b). The page pings
// each region's STUN target and seats the call in the faster region; the voice
// status bar shows the state, the region and its ping; the owner moves the
// call to another region and everyone follows; the microphone options work
// from the bar. A user who is not in a call
// lurks a share: the share comes in on a receive-only link without a seat,
// share audio that starts later plays at its own volume, the link reopens
// when the node cuts it, a share that restarts within ten
// seconds stays lurked and one that stays away ends with a notice; the lurk
// ends when they stop, and taking a seat in that call ends the lurk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../lib/chromium.mjs';
import { FAKE_MEDIA_ARGS, openSignedIn, useServiceSite } from '../lib/fixtures.mjs';
import { VOICE_PAGE, bundleMediasoupClient } from '../lib/voice-node.mjs';
import { inboundAudioBytes, nodePeer, nodeSockets, playedEnergyDb, recordMedia } from '../lib/voice-page.mjs';

const env = useServiceSite({
  voiceNodes: [
    { name: 'node-a', region: 'helsinki' },
    { name: 'node-b', region: 'sweden' },
  ],
  chromiumArgs: FAKE_MEDIA_ARGS,
});

const PING_DELAY_MS = 400;

async function open(user) {
  const { server } = env.double.seed;
  const p = await openSignedIn(env, user, `/servers/${server.id}`, { init: recordMedia });
  await p.page.locator('[data-channel-list]').waitFor({ timeout: 20000 });
  return p;
}

const row = (page, name) => page.locator(`[data-channel-row][data-channel-name="${name}"]`);
const status = (page) => page.locator('[data-voice-status]').getAttribute('data-voice-status', { timeout: 1000 }).catch(() => null);
const connected = (page, what) => waitFor(async () => (await status(page)) === 'connected', { what, timeout: 30000 });

async function closeAll(...pages) {
  for (const p of pages) await p?.context.close().catch(() => undefined);
}

test('the region ping seats the call in the faster region, the status bar shows it, and a region switch moves the room', { timeout: 150000 }, async () => {
  const { lounge } = env.double.seed;
  const [nodeA, nodeB] = env.nodes;
  await nodeA.control('pingDelay', { ms: PING_DELAY_MS });
  // These pages may use the microphone, so they ping from the machine's own address
  // (no hidden host names), as a browser does once the user allowed the microphone.
  let alice;
  let bob;
  try {
    alice = await open('alice');
    bob = await open('bob');
    const aliceId = alice.session.userId;
    const bobId = bob.session.userId;

    // the audio settings list automatic first, then each region with its ping
    await alice.page.getByRole('button', { name: 'Open settings' }).click();
    await alice.page.locator('[data-settings-tab="audio"]').click();
    const option = (id) => alice.page.locator(`[data-region-option="${id}"]`).textContent({ timeout: 2000 }).catch(() => '');
    // A ping the loaded machine let time out (2.5 s) shows the region offline, and one it held
    // up by more than the added delay puts the regions the wrong way round; coming back online
    // starts a fresh round, which the open list follows.
    await waitFor(async () => {
      const [helsinki, sweden] = [await option('helsinki'), await option('sweden')];
      const listed = /^Helsinki · \d+ ms$/.test(helsinki) && /^Sweden · \d+ ms$/.test(sweden);
      const ordered = listed && Number(sweden.match(/(\d+) ms/)[1]) < Number(helsinki.match(/(\d+) ms/)[1]);
      if (/\(offline\)$/.test(helsinki) || /\(offline\)$/.test(sweden) || (listed && !ordered)) await alice.page.evaluate(() => window.dispatchEvent(new Event('online')));
      return ordered;
    }, {
      what: 'both regions listed with their pings, the slowed one slower',
      timeout: 30000,
    }).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify([await option('helsinki'), await option('sweden'), await alice.page.locator('[data-settings-window]').innerText()])}\n${alice.logs.join('\n')}`);
    });
    const ms = async (id) => Number((await option(id)).match(/(\d+) ms/)[1]);
    const [slow, fast] = [await ms('helsinki'), await ms('sweden')];
    assert.ok(slow >= PING_DELAY_MS, `the slowed region's ping (${slow} ms) carries the added delay`);
    assert.ok(fast < slow, `sweden (${fast} ms) answers faster than helsinki (${slow} ms)`);
    assert.equal(await option(''), 'Auto (closest to you)');
    assert.equal(await alice.page.locator('[data-region-select]').inputValue(), '', 'the choice is automatic');
    await alice.page.keyboard.press('Escape');
    await alice.page.locator('[data-settings-window]').waitFor({ state: 'detached' });

    // joining seats the call on the faster region's node; both people land there
    await row(alice.page, 'Lounge').click();
    await connected(alice.page, 'alice connected');
    await waitFor(async () => (await nodePeer(nodeB, lounge.id, aliceId)) !== null, { what: 'alice seated on node-b (sweden)', timeout: 20000 });
    assert.equal(await nodePeer(nodeA, lounge.id, aliceId), null, 'nothing on the slower node');
    await row(bob.page, 'Lounge').click();
    await connected(bob.page, 'bob connected');
    await waitFor(async () => (await nodePeer(nodeB, lounge.id, bobId)) !== null, { what: 'bob in the same room on node-b', timeout: 20000 });

    // the status bar: state, the room's region with its ping
    const bar = alice.page.locator('[data-voice-status]');
    assert.match(await bar.textContent(), /Voice connected/);
    const region = alice.page.locator('[data-voice-region]');
    await waitFor(async () => (await region.getAttribute('data-voice-region')) === 'sweden', { what: 'the status bar names the room\'s region' });
    // the latest round's ping: a round the list above asked for may have ended since it was read
    const shownPing = Number((await region.textContent()).match(/^Sweden · (\d+) ms$/)?.[1]);
    assert.equal(Number(await region.getAttribute('data-voice-ping')), shownPing);
    assert.ok(shownPing < PING_DELAY_MS, `the faster region's ping (${shownPing} ms), not the slowed one's`);

    // bob cannot move the call; alice (the owner) moves it to helsinki
    await bob.page.locator('[data-voice-region]').click();
    assert.equal(await bob.page.locator('[data-region-choice="helsinki"]').isDisabled(), true);
    await bob.page.getByText('Only people who can move members can change it.').waitFor();
    await bob.page.keyboard.press('Escape');
    await region.click();
    await alice.page.getByText('Moves the call for everyone in it.').waitFor();
    await alice.page.locator('[data-region-choice="helsinki"]').click();
    // the others are told who moved the call, for a few seconds; the mover is not
    const moved = bob.page.locator('[data-voice-region-moved]');
    await moved.waitFor({ timeout: 15000 });
    assert.match(await moved.textContent(), /^Alice moved the call/);
    assert.equal(await alice.page.locator('[data-voice-region-moved]').count(), 0);
    for (const [user, who] of [[aliceId, 'alice'], [bobId, 'bob']]) {
      await waitFor(async () => (await nodePeer(nodeA, lounge.id, user))?.linked === true, { what: `${who} on node-a after the move`, timeout: 30000 });
    }
    await waitFor(async () => (await nodePeer(nodeB, lounge.id, aliceId)) === null && (await nodePeer(nodeB, lounge.id, bobId)) === null, {
      what: 'node-b left behind',
      timeout: 20000,
    });
    for (const { page } of [alice, bob]) {
      await waitFor(async () => (await page.locator('[data-voice-region]').getAttribute('data-voice-region', { timeout: 1000 }).catch(() => null)) === 'helsinki', {
        what: 'the status bar follows the move',
        timeout: 20000,
      });
      assert.equal(await status(page), 'connected');
    }
    await moved.waitFor({ state: 'detached', timeout: 15000 });

    // the microphone options switch echo cancellation and open the audio settings
    await alice.page.locator('[data-voice-mic-options]').click();
    const echo = alice.page.locator('[data-mic-option="echo"]');
    assert.equal(await echo.getAttribute('aria-checked'), 'true');
    await echo.click();
    await waitFor(async () => (await echo.getAttribute('aria-checked')) === 'false', { what: 'echo cancellation switched off' });
    await alice.page.locator('[data-mic-option="settings"]').click();
    await alice.page.locator('[data-settings-window] [data-setting="voiceRegion"]').waitFor();
    await alice.page.keyboard.press('Escape');
    await alice.page.locator('[data-settings-window]').waitFor({ state: 'detached' });

    // disconnect ends the call and the bar goes away
    await alice.page.locator('[data-voice-disconnect]').click();
    await alice.page.locator('[data-voice-status]').waitFor({ state: 'detached', timeout: 15000 });
    await waitFor(async () => (await nodePeer(nodeA, lounge.id, aliceId)) === null, { what: 'alice gone from the node' });
  } finally {
    await nodeA.control('pingDelay', { ms: 0 });
    await closeAll(alice, bob);
  }
});

/** A sharer outside the page: a bare mediasoup client seated by the service that shares a moving canvas as its screen. */
async function startSharer(user) {
  const { lounge } = env.double.seed;
  const context = await env.browser.newContext();
  const page = await context.newPage();
  // a page of the service's own (loopback) address: a blank page may not reach local addresses
  await page.goto(`https://127.0.0.1:${env.double.port}/api/blank`);
  await page.addScriptTag({ content: await bundleMediasoupClient() });
  await page.addScriptTag({ content: VOICE_PAGE });
  const seat = env.double.control.voiceSeat({ user, channel: lounge.id, client: 'bare-sharer' });
  await page.evaluate(([u, t]) => window.__join(u, t), [seat.endpoint, seat.token]).catch((e) => {
    throw new Error(`${e.message} joining ${seat.endpoint}`);
  });
  const producerId = await shareCanvas(page);
  return { context, page, producerId, seat };
}

/** Starts (or restarts) the bare client's screen share: a canvas that changes colour 20 times a second. */
function shareCanvas(page) {
  return page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 180;
    const g = canvas.getContext('2d');
    let n = 0;
    setInterval(() => {
      g.fillStyle = `hsl(${(n++ * 17) % 360} 80% 50%)`;
      g.fillRect(0, 0, 320, 180);
    }, 50);
    return window.__s.produce(canvas.captureStream(20).getVideoTracks()[0], { type: 'screen' });
  });
}

const stopShare = (page) => page.evaluate(() => window.__s.request('closeProducers', { sources: ['screen'] }));

/** Video the page receives: bytes and decoded frames over all its live peer connections. */
const inboundVideo = (page) =>
  page.evaluate(async () => {
    const out = { bytes: 0, frames: 0, pcs: 0 };
    for (const pc of window.__media.pcs) {
      if (pc.connectionState === 'closed') continue;
      out.pcs += 1;
      (await pc.getStats()).forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') {
          out.bytes += r.bytesReceived ?? 0;
          out.frames += r.framesDecoded ?? 0;
        }
      });
    }
    return out;
  });

test('a user outside the call lurks a share without a seat; stopping ends it and taking a seat ends it with the seat', { timeout: 150000 }, async () => {
  const { lounge, server } = env.double.seed;
  const [nodeA] = env.nodes;
  let sharer;
  let bob;
  try {
    sharer = await startSharer('alice');
    const aliceId = env.double.seed.alice.id;
    bob = await open('bob');
    const bobId = bob.session.userId;
    const room = async () => (await nodeA.control('state')).rooms.find((r) => r.id === lounge.id);

    // alice shows as live in the channel list; bob is not in the call and may lurk
    const lurkButton = bob.page.locator('[data-seated="Alice"] [data-lurk-button]');
    await lurkButton.waitFor({ timeout: 20000 });
    assert.equal(await lurkButton.textContent(), 'Lurk');
    await lurkButton.click();
    await bob.page.waitForURL(`**/servers/${server.id}/lurking`);
    const tile = bob.page.locator(`[data-lurk="${aliceId}"]`);
    await waitFor(async () => (await tile.getAttribute('data-lurk-state', { timeout: 1000 }).catch(() => null)) === 'live', { what: 'the lurk goes live', timeout: 30000 });

    // the node holds bob as a lurker with one consumer of the screen, and no seat
    const lurker = (await room()).lurkers.find((l) => l.user === bobId);
    assert.ok(lurker, 'bob is a lurker in the room');
    assert.deepEqual(lurker.consumers.map((c) => [c.kind, c.producerId]), [['video', sharer.producerId]]);
    assert.equal((await room()).peers.some((p) => p.user === bobId), false, 'bob has no seat');
    assert.equal(await bob.page.locator('[data-voice-status]').count(), 0, 'no call on bob\'s side');

    // the lurk's consumer receives and decodes the share, and the tile plays it
    const first = await inboundVideo(bob.page);
    assert.equal(first.pcs, 1, 'one receive-only connection');
    await waitFor(async () => {
      const now = await inboundVideo(bob.page);
      return now.bytes > first.bytes + 20000 && now.frames > first.frames + 10;
    }, { what: 'video bytes and decoded frames growing on the lurk', timeout: 20000 });
    await waitFor(() => bob.page.locator('[data-lurk-video]').evaluate((v) => v.videoWidth === 320 && !v.paused), { what: 'the tile plays the share' });
    // the tile's statistics come from the lurk's own receiver
    await tile.locator('[data-tile-stats]').click();
    await waitFor(async () => /320×\d+ .*Mbps/s.test((await tile.locator('[data-watch-stats]').textContent({ timeout: 1000 }).catch(() => null)) ?? ''), {
      what: 'the lurk tile shows its receive statistics',
      timeout: 15000,
    });
    await tile.locator('[data-tile-stats]').click();

    // share audio that starts later joins the lurk, with a volume of its own
    await sharer.page.evaluate(() => {
      const ctx = new AudioContext();
      const tone = new OscillatorNode(ctx, { frequency: 440 });
      const out = ctx.createMediaStreamDestination();
      tone.connect(out);
      tone.start();
      return window.__s.produce(out.stream.getAudioTracks()[0], { type: 'screenAudio' });
    });
    await bob.page.locator('[data-lurk-volume]').waitFor({ timeout: 20000 });
    await waitFor(async () => (await inboundAudioBytes(bob.page)) > 4000, { what: 'share audio reaching the lurk', timeout: 20000 });
    const slider = bob.page.locator('[data-lurk-volume] [role="slider"]');
    await slider.focus();
    for (let i = 0; i < 4; i++) await slider.press('ArrowLeft');
    // the sound plays through the lurks' mixer (the tile only shows the picture), and follows the slider down to silence
    assert.equal(await bob.page.locator('[data-lurk-video]').evaluate((v) => v.muted), true);
    await waitFor(async () => (await playedEnergyDb(bob.page, 1000)) > -30, { what: 'the share audio played through the lurk mixer', timeout: 20000 });
    const box = await slider.boundingBox();
    await slider.click({ position: { x: 0, y: box.height / 2 } });
    await slider.press('ArrowLeft');
    await waitFor(async () => Number(await slider.getAttribute('aria-valuenow')) === 0, { what: 'the slider at 0' });
    await waitFor(async () => (await playedEnergyDb(bob.page, 1000)) < -60, { what: 'the share audio silent at volume 0', timeout: 20000 });
    for (let i = 0; i < 40 && Number(await slider.getAttribute('aria-valuenow')) < 2; i++) await slider.press('ArrowRight');
    assert.equal(Number(await slider.getAttribute('aria-valuenow')), 2, 'the slider goes up to twice the level');
    await waitFor(async () => (await playedEnergyDb(bob.page, 1000)) > -30, { what: 'the share audio back at the top of its range', timeout: 20000 });

    // the node cuts the lurk's link: it reopens by itself and the share keeps coming
    const before = await inboundVideo(bob.page);
    assert.equal(await nodeSockets(bob.page, nodeA), 1);
    await nodeA.control('drop', { user: bobId });
    await waitFor(async () => (await nodeSockets(bob.page, nodeA)) === 2 && (await room()).lurkers.find((l) => l.user === bobId)?.linked === true, {
      what: 'a second link to the node, linked again',
      timeout: 20000,
    });
    await waitFor(async () => (await inboundVideo(bob.page)).frames > before.frames + 10, { what: 'frames decoded after the reopen', timeout: 20000 });
    assert.equal(await tile.getAttribute('data-lurk-state'), 'live');

    // stopping ends the lurk and the node lets go of the lurker
    await bob.page.locator('[data-lurk-stop]').click();
    await tile.waitFor({ state: 'detached' });
    await waitFor(async () => !(await room())?.lurkers.some((l) => l.user === bobId), { what: 'the node forgot the lurker' });
    await bob.page.getByText('No streams to lurk right now.').waitFor();

    // lurk again, then take a seat in the same call: the seat replaces the lurk
    await bob.page.locator('[data-seated="Alice"] [data-lurk-button]').click();
    await waitFor(async () => (await tile.getAttribute('data-lurk-state', { timeout: 1000 }).catch(() => null)) === 'live', { what: 'the second lurk goes live', timeout: 30000 });
    await bob.page.locator('[data-lurk-join]').click();
    await tile.waitFor({ state: 'detached', timeout: 20000 });
    await connected(bob.page, 'bob seated in the call');
    await waitFor(async () => {
      const r = await room();
      return r.peers.some((p) => p.user === bobId) && !r.lurkers.some((l) => l.user === bobId);
    }, { what: 'bob a seated peer and no longer a lurker' });
  } finally {
    await closeAll(bob, sharer);
  }
});

test('a lurked share that restarts within ten seconds stays lurked; one that stays away longer ends with a notice', { timeout: 120000 }, async () => {
  const aliceId = env.double.seed.alice.id;
  let sharer;
  let bob;
  try {
    sharer = await startSharer('alice');
    bob = await open('bob');
    await bob.page.locator('[data-seated="Alice"] [data-lurk-button]').click();
    const tile = bob.page.locator(`[data-lurk="${aliceId}"]`);
    const state = () => tile.getAttribute('data-lurk-state', { timeout: 1000 }).catch(() => null);
    await waitFor(async () => (await state()) === 'live', { what: 'the lurk goes live', timeout: 30000 });

    // the share stops: the lurk waits; a new share within the time plays again
    await stopShare(sharer.page);
    await waitFor(async () => (await state()) === 'settling', { what: 'the lurk waits for the share' });
    await shareCanvas(sharer.page);
    await waitFor(async () => (await state()) === 'live', { what: 'the restarted share plays', timeout: 20000 });
    await waitFor(() => bob.page.locator('[data-lurk-video]').evaluate((v) => v.videoWidth === 320), { what: 'the tile plays the new share' });

    // stopped for good: after ten seconds without a share the lurk ends and says why
    await stopShare(sharer.page);
    const stoppedAt = Date.now();
    await tile.waitFor({ state: 'detached', timeout: 30000 });
    assert.ok(Date.now() - stoppedAt >= 9000, `the lurk waited for the share (${Date.now() - stoppedAt} ms)`);
    assert.equal(await bob.page.locator('[data-lurk-notice]').textContent(), "Alice's stream ended.");
  } finally {
    await closeAll(bob, sharer);
  }
});

test('two lurked shares both come back when the node forgets the lurk and the link reopens afresh', { timeout: 150000 }, async () => {
  const { lounge } = env.double.seed;
  const [nodeA] = env.nodes;
  const [carolId] = env.double.control.addMembers({ count: 1, prefix: 'carol' }).ids;
  const carolName = env.double.world.users.find((u) => u.id === carolId).nickname;
  let alice;
  let carol;
  let bob;
  try {
    alice = await startSharer('alice');
    carol = await startSharer(carolName);
    bob = await open('bob');
    const bobId = bob.session.userId;
    const sharers = [[env.double.seed.alice.id, 'Alice', alice], [carolId, carolName, carol]];
    const lurker = async () => (await nodeA.control('state')).rooms.find((r) => r.id === lounge.id)?.lurkers.find((l) => l.user === bobId);
    const state = (id) => bob.page.locator(`[data-lurk="${id}"]`).getAttribute('data-lurk-state', { timeout: 1000 }).catch(() => null);
    const bothLive = async (what) => {
      await waitFor(async () => (await state(sharers[0][0])) === 'live' && (await state(sharers[1][0])) === 'live', { what: `${what}: both lurks live`, timeout: 30000 });
      await waitFor(async () => {
        const l = await lurker();
        const consumed = new Set(l?.linked ? l.consumers.map((c) => c.producerId) : []);
        return sharers.every(([, , s]) => consumed.has(s.producerId));
      }, { what: `${what}: the node sends bob both shares`, timeout: 30000 }).catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await lurker())}; page log:\n${bob.logs.filter((l) => /lurk|Lurk/.test(l)).slice(-20).join('\n')}`);
      });
    };
    for (const [, name] of sharers) {
      await bob.page.locator(`[data-seated="${name}"] [data-lurk-button]`).click({ timeout: 20000 });
    }
    await bothLive('lurked');

    // the node forgets the lurk and cuts its link: the reopen finds nothing to resume and asks for both shares again
    const before = await inboundVideo(bob.page);
    await nodeA.control('drop', { user: bobId, code: 4000 });
    await waitFor(async () => (await nodeSockets(bob.page, nodeA)) === 2, { what: 'a second link to the node', timeout: 20000 });
    await bothLive('reopened');
    await waitFor(async () => (await inboundVideo(bob.page)).frames > before.frames + 20, { what: 'frames decoded after the reopen', timeout: 20000 });
    assert.equal(await bob.page.locator('[data-lurk-notice]').count(), 0, 'no lurk ended');
  } finally {
    await closeAll(bob, alice, carol);
  }
});
