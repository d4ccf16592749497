// Rejoins. After an update's restart: the page that starts with the voice
// channel remembered by the update's teardown ("tolva_vc_reconnect") joins it
// again once the hub is up, without the join sound, and forgets the marker.
// After a lost session: the automatic rejoin, and Reconnect after the tries
// gave up, come back with the camera, the watched share and (while the
// capture lives) the browser share.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../lib/chromium.mjs';
import { FAKE_MEDIA_ARGS, openSignedIn, useServiceSite } from '../lib/fixtures.mjs';
import { decodesMore, nodePeer, recordMedia } from '../lib/voice-page.mjs';

const env = useServiceSite({
  // a long resume grace: on a loaded machine the refused resumes outlast the usual 15 s, and the node must
  // still hold the seat when the rejoin asks for it (else the page rightly ends the call as gone)
  voiceNodes: [{ name: 'node-a', region: 'helsinki', grace: 60000 }],
  chromiumArgs: [...FAKE_MEDIA_ARGS, '--auto-select-desktop-capture-source=Entire screen'],
});

test('a page started with the rejoin marker is back in that voice channel, silently, and the marker is gone', { timeout: 90000 }, async () => {
  const { server, lounge } = env.double.seed;
  const [node] = env.nodes;
  const sounds = [];
  const p = await openSignedIn(env, 'alice', `/servers/${server.id}`, {
    init: recordMedia,
    storage: { tolva_vc_reconnect: lounge.id },
  });
  try {
    p.page.on('request', (r) => {
      const m = /\/sounds\/(.+)\.mp3$/.exec(new URL(r.url()).pathname);
      if (m) sounds.push(m[1]);
    });
    await waitFor(async () => (await nodePeer(node, lounge.id, p.session.userId)) !== null, { what: 'alice on the node in Lounge', timeout: 30000 }).catch(async (e) => {
      throw new Error(`${e.message}; marker ${await p.page.evaluate(() => localStorage.getItem('tolva_vc_reconnect'))}; page log:\n${p.logs.filter((l) => /voice|Voice|Lobby|rejoin/.test(l)).join('\n')}`);
    });
    await waitFor(
      async () => (await p.page.locator('[data-voice-status]').getAttribute('data-voice-status', { timeout: 1000 }).catch(() => null)) === 'connected',
      { what: 'the status bar connected', timeout: 30000 },
    );
    assert.equal(await p.page.evaluate(() => localStorage.getItem('tolva_vc_reconnect')), null);
    assert.ok(!sounds.some((s) => s.endsWith('join')), `sounds requested: ${sounds}`);
  } finally {
    await p.context.close();
  }
});

// A camera or a screen capture with its producer takes long on a loaded machine.
const MEDIA_START_MS = 45000;
const row = (page, name) => page.locator(`[data-channel-row][data-channel-name="${name}"]`);
const status = (page) => page.locator('[data-voice-status]').getAttribute('data-voice-status', { timeout: 1000 }).catch(() => null);

async function openInLounge(user) {
  const { server } = env.double.seed;
  const p = await openSignedIn(env, user, `/servers/${server.id}`, { init: recordMedia });
  await p.page.locator('[data-channel-list]').waitFor({ timeout: 20000 });
  await row(p.page, 'Lounge').click();
  await waitFor(async () => (await status(p.page)) === 'connected', { what: `${user} connected`, timeout: 30000 }).catch((e) => {
    throw new Error(`${e.message}; page log:\n${p.logs.filter((l) => /voice|Voice/.test(l)).join('\n')}`);
  });
  if (!(await p.page.locator('[data-call-view]').count())) await row(p.page, 'Lounge').click();
  await p.page.locator('[data-call-view]').waitFor({ timeout: 10000 });
  return p;
}

const producing = async (node, channelId, userId) => ((await nodePeer(node, channelId, userId))?.producers ?? []).map((p) => p.source ?? p.type ?? p.appData?.type).sort();

test('the automatic rejoin and Reconnect come back with the camera, the watched share and the browser share', { timeout: 360000 }, async () => {
  const { lounge } = env.double.seed;
  const [node] = env.nodes;
  const alice = await openInLounge('alice');
  const bob = await openInLounge('bob');
  try {
    const aliceId = alice.session.userId;
    const bobId = bob.session.userId;
    // alice: camera on, her screen shared from the browser, bob's share watched
    await alice.page.locator('[data-call-camera="off"]').click();
    await alice.page.locator('[data-call-camera="on"]').waitFor({ timeout: MEDIA_START_MS });
    await alice.page.locator('[data-call-share="off"]').click();
    await alice.page.locator('[data-call-share="on"]').waitFor({ timeout: MEDIA_START_MS });
    await bob.page.locator('[data-call-share="off"]').click();
    await bob.page.locator('[data-call-share="on"]').waitFor({ timeout: MEDIA_START_MS });
    const bobsShare = `[data-stream-tile="${bobId}"]`;
    await alice.page.locator(`${bobsShare}[data-watching="false"]`).click({ timeout: 20000 });
    await alice.page.locator(`${bobsShare}[data-watching="true"]`).waitFor({ timeout: 20000 });
    await decodesMore(alice.page, bobsShare, 10, "bob's share decoded on alice's page");
    const aliceCam = `[data-camera-tile="${aliceId}"]`;
    await decodesMore(bob.page, aliceCam, 10, "alice's camera decoded on bob's page");

    const cameFullyBack = async (what) => {
      await waitFor(async () => (await status(alice.page)) === 'connected', { what: `${what}: alice connected`, timeout: 30000 });
      await waitFor(async () => {
        const p = await producing(node, lounge.id, aliceId);
        return p.includes('camera') && p.includes('screen');
      }, { what: `${what}: alice's camera and share on the node`, timeout: 30000 }).catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify((await nodePeer(node, lounge.id, aliceId))?.producers)}; page log:\n${alice.logs.filter((l) => /Voice|Camera|Share|share|camera/.test(l)).slice(-40).join('\n')}`);
      });
      await alice.page.locator('[data-call-camera="on"]').waitFor({ timeout: 10000 });
      await alice.page.locator('[data-call-share="on"]').waitFor({ timeout: 10000 });
      await alice.page.locator(`${bobsShare}[data-watching="true"]`).waitFor({ timeout: 20000 });
      await decodesMore(alice.page, bobsShare, 10, `${what}: bob's share decoded on alice's page again`);
      await decodesMore(bob.page, aliceCam, 10, `${what}: alice's camera decoded on bob's page again`);
    };

    // the link drops and every resume is refused: the session is lost and rejoined by itself
    const transports = (await nodePeer(node, lounge.id, aliceId)).transports.map((t) => t.id).sort().join();
    await node.control('failNext', { method: 'join', status: 500, message: 'not now', times: 5 });
    await node.control('drop', { user: aliceId });
    await waitFor(async () => {
      const peer = await nodePeer(node, lounge.id, aliceId);
      return peer !== null && peer.transports.map((t) => t.id).sort().join() !== transports;
    }, { what: 'alice seated again with new transports', timeout: 60000 }).catch((e) => {
      throw new Error(`${e.message}; page log:\n${alice.logs.filter((l) => /Voice/.test(l)).slice(-30).map((l) => l.replace(/color: [^%]*/g, '').slice(0, 200)).join('\n')}`);
    });
    await cameFullyBack('automatic rejoin');

    // the node refuses every join until the automatic tries stop; Reconnect brings the camera and the watch back
    await node.control('failNext', { method: 'join', status: 500, message: 'not now', times: 1000 });
    const logsBefore = alice.logs.length;
    await node.control('drop', { user: aliceId });
    await waitFor(() => alice.logs.slice(logsBefore).some((l) => l.includes('auto-rejoin stopped')), { what: 'the automatic tries stopped', timeout: 90000 }).catch((e) => {
      throw new Error(`${e.message}; page log:\n${alice.logs.slice(logsBefore).filter((l) => /Voice/.test(l)).map((l) => l.replace(/color: [^%]*/g, '').slice(0, 200)).join('\n')}`);
    });
    await node.control('clearFailures');
    await alice.page.locator('[data-voice-reconnect]').click();
    await waitFor(async () => (await status(alice.page)) === 'connected', { what: 'Reconnect: alice connected', timeout: 30000 });
    await waitFor(async () => (await producing(node, lounge.id, aliceId)).includes('camera'), { what: "Reconnect: alice's camera on the node", timeout: 30000 });
    await alice.page.locator(`${bobsShare}[data-watching="true"]`).waitFor({ timeout: 20000 });
    await decodesMore(alice.page, bobsShare, 10, "Reconnect: bob's share decoded on alice's page again");
    await decodesMore(bob.page, aliceCam, 10, "Reconnect: alice's camera decoded on bob's page again");
  } finally {
    for (const p of [alice, bob]) await p.context.close().catch(() => undefined);
  }
});

test('a rebuild whose seat request fails ends in the error, and the call comes back and watches', { timeout: 180000 }, async () => {
  const [node] = env.nodes;
  const alice = await openInLounge('alice');
  const bob = await openInLounge('bob');
  try {
    const bobsShare = `[data-stream-tile="${bob.session.userId}"]`;
    await bob.page.locator('[data-call-share="off"]').click();
    await bob.page.locator('[data-call-share="on"]').waitFor({ timeout: MEDIA_START_MS });
    // every state the status bar shows from here on
    await alice.page.evaluate(() => {
      const seen = (window.__statuses = []);
      const note = () => {
        const s = document.querySelector('[data-voice-status]')?.getAttribute('data-voice-status') ?? null;
        if (seen.at(-1) !== s) seen.push(s);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-voice-status'] });
    });
    // the watch cannot consume and the router's capabilities look changed: the session is rebuilt, and its seat request fails
    await node.control('failNext', { method: 'consume', status: 400, message: 'cannot consume this producer' });
    await node.control('capsDrift', { times: 1 });
    env.double.control.script({ call: 'seat.find', error: { e: 'refused', why: 'unknown', w: 'not now' }, times: 1 });
    await alice.page.locator(`${bobsShare}[data-watching="false"]`).click({ timeout: 20000 });
    await waitFor(async () => (await alice.page.evaluate(() => window.__statuses)).includes('error'), { what: 'the status bar in error', timeout: 30000 }).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await alice.page.evaluate(() => window.__statuses))}; page log:\n${alice.logs.filter((l) => /Voice/.test(l)).slice(-20).join('\n')}`);
    });
    assert.ok(alice.logs.some((l) => l.includes('takeSeat failed (rebuilt)')), 'the failed seat request is logged');
    // the rejoin after it works, and the share can be watched
    await waitFor(async () => (await status(alice.page)) === 'connected', { what: 'alice connected again', timeout: 30000 });
    if (await alice.page.locator(`${bobsShare}[data-watching="false"]`).count()) await alice.page.locator(`${bobsShare}[data-watching="false"]`).click();
    await decodesMore(alice.page, bobsShare, 10, "bob's share decoded on alice's page");
  } finally {
    for (const p of [alice, bob]) await p.context.close().catch(() => undefined);
  }
});
