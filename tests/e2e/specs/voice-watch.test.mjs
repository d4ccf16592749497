// Video in a voice room, end to end through the built page and a real voice
// node: alice's camera (Chromium's synthetic one, three simulcast layers) and
// her screen share captured by the browser reach bob's call view and decode
// there; bob's camera tile asks for a smaller layer when it shrinks; a watch
// that receives bytes but decodes nothing shows its stall on the tile and
// recovers; a source the node pauses is not taken for a stall; a share that
// closes while watched shows the interruption until the sharer is gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from '../lib/chromium.mjs';
import { FAKE_MEDIA_ARGS, openSignedIn, useServiceSite } from '../lib/fixtures.mjs';
import { decodesMore, inboundOf, recordMedia, watchPresence } from '../lib/voice-page.mjs';

const env = useServiceSite({
  voiceNodes: [{ name: 'node-a', region: 'helsinki' }],
  chromiumArgs: [...FAKE_MEDIA_ARGS, '--auto-select-desktop-capture-source=Entire screen'],
});

async function open(user) {
  const { server } = env.double.seed;
  const p = await openSignedIn(env, user, `/servers/${server.id}`, { init: recordMedia });
  await p.page.locator('[data-channel-list]').waitFor({ timeout: 20000 });
  return p;
}

const row = (page, name) => page.locator(`[data-channel-row][data-channel-name="${name}"]`);
const status = (page) => page.locator('[data-voice-status]').getAttribute('data-voice-status', { timeout: 1000 }).catch(() => null);

async function joinLounge(p) {
  await row(p.page, 'Lounge').click();
  await waitFor(async () => (await status(p.page)) === 'connected', { what: 'connected', timeout: 30000 });
  // the seated user's channel row opens the call view
  if (!(await p.page.locator('[data-call-view]').count())) await row(p.page, 'Lounge').click();
  await p.page.locator('[data-call-view]').waitFor({ timeout: 10000 });
}

/** A frame transform worker that can blank every received video frame: they arrive, and none decodes. */
const FRAME_GATE = `let drop = false;
onmessage = (e) => { drop = e.data.drop; };
onrtctransform = (e) => {
  const t = e.transformer;
  t.readable.pipeThrough(new TransformStream({ transform(frame, c) { if (drop) frame.data = new ArrayBuffer(frame.data.byteLength); c.enqueue(frame); } })).pipeTo(t.writable);
};`;

/**
 * Runs in bob's page before its scripts: every received video track passes
 * the gate (`window.__frameGate(true)` blanks them: frames keep arriving, nothing decodes).
 */
function frameGate() {
  const worker = new Worker('/test-frame-gate.js');
  const PC = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends PC {
    constructor(...a) {
      super(...a);
      this.addEventListener('track', (e) => {
        if (e.track.kind === 'video') e.receiver.transform = new RTCRtpScriptTransform(worker, {});
      });
    }
  };
  window.__frameGate = (drop) => worker.postMessage({ drop });
}

test('bob watches alice’s camera and browser share; layers follow his tile; stalls show and recover; an interrupted watch settles', { timeout: 240000 }, async () => {
  const [node] = env.nodes;
  writeFileSync(path.join(env.siteDir, 'test-frame-gate.js'), FRAME_GATE);
  const alice = await open('alice');
  const bob = await open('bob');
  await bob.page.addInitScript(frameGate);
  await bob.page.reload();
  await bob.page.locator('[data-channel-list]').waitFor({ timeout: 20000 });
  try {
    await joinLounge(alice);
    await joinLounge(bob);
    const aliceId = alice.session.userId;
    const bobId = bob.session.userId;

    // alice's camera: bob's tile decodes it, at the full layer while the tile is large
    await alice.page.locator('[data-call-camera="off"]').click();
    await alice.page.locator('[data-call-camera="on"]').waitFor({ timeout: 20000 });
    const cam = `[data-camera-tile="${aliceId}"]`;
    await bob.page.locator(cam).waitFor({ timeout: 20000 });
    await decodesMore(bob.page, cam, 30, "alice's camera decoded on bob's page");
    const tall = await bob.page.locator(cam).boundingBox();
    assert.ok(tall.height > 420, `bob's camera tile is ${tall.height}px tall`);
    await waitFor(async () => (await inboundOf(bob.page, cam))?.height >= 720, { what: 'the top simulcast layer for a large tile', timeout: 45000 });

    // bob focuses his own tile: alice's camera moves into the strip and the node sends the lowest layer
    await bob.page.locator(`[data-person-tile="${bobId}"]`).click();
    await bob.page.locator(`[data-tile-strip] ${cam}`).waitFor({ timeout: 5000 });
    assert.ok((await bob.page.locator(cam).boundingBox()).height <= 200);
    await waitFor(async () => {
      const s = await inboundOf(bob.page, cam);
      return s && s.height > 0 && s.height <= 180;
    }, { what: 'the lowest simulcast layer for a strip tile', timeout: 30000 });
    await decodesMore(bob.page, cam, 15, 'the small layer decoding');

    // alice shares her screen from the browser; bob opens it from its tile and decodes it
    await alice.page.locator('[data-call-share="off"]').click();
    await alice.page.locator('[data-call-share="on"]').waitFor({ timeout: 20000 });
    const share = `[data-stream-tile="${aliceId}"]`;
    await bob.page.locator(`${share}[data-watching="false"]`).click({ timeout: 20000 });
    await bob.page.locator(`${share}[data-watching="true"]`).waitFor({ timeout: 20000 });
    await decodesMore(bob.page, share, 20, "alice's screen share decoded on bob's page");
    // the statistics overlay reads the watch's figures once a second
    await bob.page.locator(`${share} [data-tile-stats]`).click();
    await waitFor(async () => /\d+×\d+/.test((await bob.page.locator(`${share} [data-watch-stats]`).textContent()) ?? ''), { what: 'the size and rate in the stats overlay' });
    assert.match(await bob.page.locator(`${share} [data-watch-stats]`).textContent(), /Mbps/);
    await bob.page.locator(`${share} [data-tile-stats]`).click();
    // bob is listed as a watcher on alice's own share tile
    await alice.page.locator(`[data-stream-tile="${aliceId}"] [data-watcher="${bobId}"]`).waitFor({ timeout: 15000 });

    // the node pauses alice's screen producer: nothing arrives, which is no stall; it plays again on resume
    await node.control('pauseProducer', { user: aliceId, source: 'screen' });
    let quietSince = null;
    let lastBytes = -1;
    await waitFor(async () => {
      const s = await inboundOf(bob.page, share);
      if (s.bytes !== lastBytes) (lastBytes = s.bytes), (quietSince = Date.now());
      return Date.now() - quietSince >= 5000;
    }, { what: 'no bytes for five seconds while paused', timeout: 30000 });
    assert.equal(await bob.page.locator(`${share} [data-stream-diagnostic]`).count(), 0, 'a paused source shows no stall');
    await node.control('pauseProducer', { user: aliceId, source: 'screen', resume: true });
    await decodesMore(bob.page, share, 20, 'the share decoding again after the resume');

    // frames keep arriving but none decodes: the tile shows the stall, then recovers
    await bob.page.evaluate(() => window.__frameGate(true));
    await bob.page.locator(`${share} [data-stream-diagnostic="stalled"]`).waitFor({ timeout: 20000 });
    await bob.page.evaluate(() => window.__frameGate(false));
    await bob.page.locator(`${share} [data-stream-diagnostic]`).waitFor({ state: 'detached', timeout: 20000 });
    await decodesMore(bob.page, share, 20, 'the share decoding after the stall');

    // alice stops sharing: bob's tile shows the interruption, and the tile is gone once the share ends.
    // The interruption shows for a moment only, so bob's page notes when it came and when the tile went.
    await watchPresence(bob.page, '__settling', `${share} [data-stream-diagnostic="settling"]`);
    await watchPresence(bob.page, '__tile', share);
    await alice.page.locator('[data-call-share="on"]').click();
    const ended = await waitFor(
      () => bob.page.evaluate(() => {
        const gone = window.__tile.find((x) => !x.present)?.at;
        return gone === undefined ? null : { gone, settling: window.__settling.find((x) => x.present)?.at };
      }),
      { what: "the share's tile gone", timeout: 20000 },
    );
    assert.ok(ended.settling !== undefined, 'the tile showed the interruption before it went');
    assert.ok(ended.gone - ended.settling < 5000, `the interruption clears within the share-end delay (${Math.round(ended.gone - ended.settling)} ms)`);
    assert.deepEqual([...bob.errors], []);
  } finally {
    for (const p of [alice, bob]) await p.context.close().catch(() => undefined);
  }
});
