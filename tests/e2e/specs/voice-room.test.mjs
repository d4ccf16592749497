// Voice rooms in the built page: two Chromium pages with synthetic
// microphones (alice and bob) against the service double and two real voice
// nodes. Both join the voice channel from the channel list and hear each
// other; mute, deafen and speaking reach the other side and the node; a
// dropped node link resumes on the same seat, five failed resumes end the
// session; a second connection of the same user displaces the first; moves
// reuse the link on the same node and open a new one to another node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../lib/chromium.mjs';
import { FAKE_MEDIA_ARGS, openSignedIn, useServiceSite } from '../lib/fixtures.mjs';
import { inboundAudioBytes, nodePeer, nodeSockets, receivedEnergyDb, recordMedia } from '../lib/voice-page.mjs';

const env = useServiceSite({
  voiceNodes: [
    { name: 'node-a', region: 'helsinki' },
    { name: 'node-b', region: 'lisbon' },
  ],
  chromiumArgs: FAKE_MEDIA_ARGS,
});

/** Runs in the page: its microphone requests wait until the test calls `window.__releaseMic()`. */
function holdMicrophone() {
  const md = navigator.mediaDevices;
  const ask = md.getUserMedia.bind(md);
  const held = new Promise((resolve) => (window.__releaseMic = resolve));
  md.getUserMedia = async (constraints) => {
    await held;
    return ask(constraints);
  };
}

// Both nodes' ping targets answer on loopback within a few milliseconds of each
// other, so the automatic choice would seat a call on either; every page here
// has node-a's region as its own choice (the audio settings' "Voice region").
async function open(user, { holdMic = false } = {}) {
  const { server } = env.double.seed;
  const init = holdMic ? `(${recordMedia})(); (${holdMicrophone})();` : recordMedia;
  const p = await openSignedIn(env, user, `/servers/${server.id}`, { init, storage: { voiceRegion: env.nodes[0].region } });
  await p.page.locator('[data-channel-list]').waitFor({ timeout: 20000 });
  return p;
}

const row = (page, name) => page.locator(`[data-channel-row][data-channel-name="${name}"]`);
const status = (page) => page.locator('[data-voice-status]').getAttribute('data-voice-status', { timeout: 1000 }).catch(() => null);
const connected = (page, what) => waitFor(async () => (await status(page)) === 'connected', { what, timeout: 30000 });

/** Records every text the status bar's problem line shows from now on. */
const watchProblems = (page) =>
  page.evaluate(() => {
    window.__problems = [];
    const seen = () => {
      const el = document.querySelector('[data-voice-problem]');
      if (el && window.__problems.at(-1) !== el.textContent) window.__problems.push(el.textContent);
    };
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
  });

async function joinBoth() {
  const alice = await open('alice');
  const bob = await open('bob');
  await row(alice.page, 'Lounge').click();
  await connected(alice.page, 'alice connected');
  await row(bob.page, 'Lounge').click();
  await connected(bob.page, 'bob connected');
  return { alice, bob };
}

async function closeAll(...pages) {
  for (const p of pages) await p?.context.close().catch(() => undefined);
}

test('two people join from the channel list, hear each other, and see mute, deafen and speaking', { timeout: 120000 }, async () => {
  const { lounge } = env.double.seed;
  const [nodeA] = env.nodes;
  const { alice, bob } = await joinBoth();
  try {
    const aliceId = alice.session.userId;
    const bobId = bob.session.userId;
    // both sit in the room on the node, each with a microphone producer and a consumer of the other's
    await waitFor(async () => {
      const [a, b] = await Promise.all([nodePeer(nodeA, lounge.id, aliceId), nodePeer(nodeA, lounge.id, bobId)]);
      return a?.producers.length === 1 && b?.producers.length === 1 && a.consumers.length === 1 && b.consumers.length === 1;
    }, { what: 'both peers producing and consuming on the node', timeout: 30000 }).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify((await nodeA.control('state')).rooms)}`);
    });
    // both rosters list both people
    for (const { page } of [alice, bob]) {
      await waitFor(async () => (await page.locator(`[data-channel-row="${lounge.id}"] ~ [data-voice-people] [data-seated]`).count()) === 2, { what: 'two people seated' });
    }

    // each receives the other's audio: RTP bytes that keep growing, and energy on the received track
    for (const { page } of [alice, bob]) {
      const first = await inboundAudioBytes(page);
      await waitFor(async () => (await inboundAudioBytes(page)) > first + 2000, { what: 'inbound audio bytes growing', timeout: 20000 }).catch(async (e) => {
        const links = await page.evaluate(() => window.__media.pcs.map((pc) => `${pc.connectionState}/${pc.iceConnectionState}`));
        throw new Error(`${e.message}: links ${JSON.stringify(links)}, node ${JSON.stringify((await nodeA.control('state')).rooms)}`);
      });
      const db = await receivedEnergyDb(page);
      assert.ok(db > -60, `the received audio carries sound (loudest ${db.toFixed(1)} dBFS)`);
    }

    // a peer's speaking reaches the other's list (the fake microphone speaks)
    await waitFor(() => alice.page.locator(`[data-seated="Bob"] [data-speaking]`).count(), { what: "bob's speaking ring on alice's page", timeout: 20000 });

    // bob's volume on alice's side: the slider of his menu (steps of 5 %) is kept (voice-audio hears it)
    await alice.page.locator('[data-seated="Bob"]').click({ button: 'right' });
    const slider = alice.page.locator('[data-peer-volume] [role="slider"]');
    await slider.focus();
    for (let i = 0; i < 4; i++) await slider.press('ArrowLeft');
    await waitFor(() => alice.page.evaluate((id) => localStorage.getItem(`peerVolume:${id}`) === '0.8', bobId), { what: "bob's voice kept at 80 %" });
    assert.equal(await alice.page.locator(`#voice-audio-container audio[data-peer="${bobId}"]`).count(), 1);
    await alice.page.keyboard.press('Escape');

    // mute: bob's list shows alice muted, the node knows, and the button says so
    await alice.page.locator('[data-voice-mute]').click();
    await bob.page.locator('[data-seated="Alice"] [data-voice-mark="muted"]').waitFor({ timeout: 10000 });
    await waitFor(async () => (await nodePeer(nodeA, lounge.id, aliceId))?.muted === true, { what: 'the node sees alice muted' });
    assert.equal(await alice.page.locator('[data-voice-mute]').getAttribute('data-voice-mute'), 'on');

    // deafen: bob sees deafened, the node pauses alice's consumer; undeafen unmutes too
    await alice.page.locator('[data-voice-deafen]').click();
    await bob.page.locator('[data-seated="Alice"] [data-voice-mark="deafened"]').waitFor({ timeout: 10000 });
    await waitFor(async () => {
      const p = await nodePeer(nodeA, lounge.id, aliceId);
      return p?.deafened === true && p.consumers.every((c) => c.paused);
    }, { what: "the node sees alice deafened with her consumer paused" });
    await alice.page.locator('[data-voice-deafen]').click();
    await waitFor(async () => {
      const p = await nodePeer(nodeA, lounge.id, aliceId);
      return p && !p.deafened && !p.muted && p.consumers.every((c) => !c.paused);
    }, { what: 'the node sees alice hearing and unmuted again' });
    await waitFor(async () => (await bob.page.locator('[data-seated="Alice"] [data-voice-mark]').count()) === 0, { what: "bob's list clears alice's marks" });

    // the mute key bind (Ctrl+Shift+M) does the same while in a call
    await alice.page.keyboard.press('Control+Shift+KeyM');
    await bob.page.locator('[data-seated="Alice"] [data-voice-mark="muted"]').waitFor({ timeout: 10000 });
    await alice.page.keyboard.press('Control+Shift+KeyM');
    await waitFor(async () => (await nodePeer(nodeA, lounge.id, aliceId))?.muted === false, { what: 'unmuted by the key bind' });
    assert.deepEqual([...alice.errors], []);
  } finally {
    await closeAll(alice, bob);
  }
});

test('a dropped node link resumes on the same seat; five failed resumes lose the session', { timeout: 150000 }, async () => {
  const { lounge } = env.double.seed;
  const [nodeA] = env.nodes;
  const { alice, bob } = await joinBoth();
  try {
    const aliceId = alice.session.userId;
    const before = await nodePeer(nodeA, lounge.id, aliceId);
    const socketsBefore = await nodeSockets(alice.page, nodeA);

    // the node cuts the socket: the page links again and resumes (same transports on the node)
    await nodeA.control('drop', { user: aliceId });
    await waitFor(() => alice.logs.some((l) => l.includes('node socket resumed in')), { what: 'the link resumed', timeout: 20000 });
    assert.equal(await nodeSockets(alice.page, nodeA), socketsBefore + 1);
    const after = await nodePeer(nodeA, lounge.id, aliceId);
    assert.deepEqual(after.transports.map((t) => t.id).sort(), before.transports.map((t) => t.id).sort(), 'the same seat and transports');
    assert.equal(await status(alice.page), 'connected');
    const bytes = await inboundAudioBytes(alice.page);
    await waitFor(async () => (await inboundAudioBytes(alice.page)) > bytes + 2000, { what: 'audio still arriving after the resume' });

    // every resume is refused: after five tries (0, 1, 2, 4, 6 s) the session is lost, then rejoined
    await watchProblems(alice.page);
    await nodeA.control('failNext', { method: 'join', status: 500, message: 'not now', times: 5 });
    await nodeA.control('drop', { user: aliceId });
    await waitFor(() => alice.logs.some((l) => l.includes('node socket resume gave up')), { what: 'the resumes gave up', timeout: 40000 });
    for (let n = 0; n < 5; n++) assert.ok(alice.logs.some((l) => l.includes(`node socket resume attempt ${n} failed`)), `resume attempt ${n} failed`);
    await waitFor(() => alice.page.evaluate(() => window.__problems.includes('Connection lost. Reconnecting…')), { what: '"Connection lost. Reconnecting…" shown' });
    // the session was lost and the auto-rejoin seats alice again
    await connected(alice.page, 'alice rejoined');
    await waitFor(async () => (await nodePeer(nodeA, lounge.id, aliceId))?.producers.length === 1, { what: 'alice producing again' });
  } finally {
    await closeAll(alice, bob);
  }
});

test('a second connection of the same user takes the seat; the first ends without a rejoin', { timeout: 120000 }, async () => {
  const { lounge } = env.double.seed;
  const [nodeA] = env.nodes;
  const first = await open('alice');
  let second;
  try {
    await row(first.page, 'Lounge').click();
    await connected(first.page, 'first page connected');
    second = await open('alice');
    await row(second.page, 'Lounge').click();
    await connected(second.page, 'second page connected');
    await waitFor(() => first.logs.some((l) => l.includes('room link replaced (4003')), { what: 'the first link replaced with 4003' });
    await waitFor(async () => (await first.page.locator('[data-voice-status]').count()) === 0, { what: 'the first page back to idle' });
    assert.ok(first.logs.some((l) => l.includes('voice seat taken by another client')));
    // no rejoin: the first page stays out and the node holds one alice, linked from the second page
    const socketsAfter = await nodeSockets(first.page, nodeA);
    await new Promise((r) => setTimeout(r, 3000));
    assert.equal(await nodeSockets(first.page, nodeA), socketsAfter);
    assert.equal(await first.page.locator('[data-voice-status]').count(), 0);
    const room = (await nodeA.control('state')).rooms.find((r) => r.id === lounge.id);
    assert.deepEqual(room.peers.map((p) => [p.user, p.linked]), [[first.session.userId, true]]);
    assert.equal(await status(second.page), 'connected');
  } finally {
    await closeAll(first, second);
  }
});

test('a move on the same node keeps the link, also while the microphone is still coming up; a hand-over to another node opens a new one', { timeout: 120000 }, async () => {
  const { lounge, server } = env.double.seed;
  const [nodeA, nodeB] = env.nodes;
  const alice = await open('alice', { holdMic: true });
  try {
    const aliceId = alice.session.userId;
    // a second voice channel, made by the owner through the service
    const created = await alice.page.evaluate(async (serverId) => {
      const token = localStorage.getItem('token');
      const r = await fetch(`/api/servers/${serverId}/channels`, { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` }, body: JSON.stringify({ name: 'Studio', type: 1 }) });
      return r.json();
    }, server.id);
    await row(alice.page, 'Studio').waitFor();
    await row(alice.page, 'Lounge').click();
    await connected(alice.page, 'alice in Lounge');
    const linksBefore = await nodeSockets(alice.page, nodeA);

    // same node: `move` on the open socket, before the microphone has come up
    assert.deepEqual((await nodePeer(nodeA, lounge.id, aliceId))?.producers, []);
    await row(alice.page, 'Studio').click();
    await connected(alice.page, 'alice in Studio');
    await waitFor(async () => (await nodePeer(nodeA, created.id, aliceId)) !== null, { what: 'alice seated in Studio' });
    // the microphone comes up on the new seat, unmuted
    await alice.page.evaluate(() => window.__releaseMic());
    await waitFor(async () => (await nodePeer(nodeA, created.id, aliceId))?.producers.length === 1, { what: 'alice producing in Studio' });
    assert.equal((await nodePeer(nodeA, created.id, aliceId)).producers[0].paused, false);
    assert.ok(!alice.logs.some((l) => /failed during bring-up|microphone bring-up failed/.test(l)), 'the first seat ended no microphone');
    assert.equal(await nodeSockets(alice.page, nodeA), linksBefore, 'no new link for a move on the same node');
    assert.equal(await nodePeer(nodeA, lounge.id, aliceId), null);
    assert.ok((await nodeA.control('methods')).methods.includes('move'));

    // the node hands the room to node-b: a new link there, and the media follows
    await nodeA.control('handOver', { room: created.id, endpoint: nodeB.url, region: nodeB.region, node: nodeB.name });
    await waitFor(async () => (await nodeSockets(alice.page, nodeB)) === 1, { what: 'a link to node-b' });
    await waitFor(async () => (await nodePeer(nodeB, created.id, aliceId))?.producers.length === 1, { what: 'alice producing on node-b' });
    await connected(alice.page, 'alice on node-b');
  } finally {
    await closeAll(alice);
  }
});
