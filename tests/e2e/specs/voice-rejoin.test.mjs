// The rejoin after an update's restart: the page that starts with the voice
// channel remembered by the update's teardown ("tolva_vc_reconnect") joins it
// again once the hub is up, without the join sound, and forgets the marker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../lib/chromium.mjs';
import { FAKE_MEDIA_ARGS, openSignedIn, useServiceSite } from '../lib/fixtures.mjs';
import { nodePeer, recordMedia } from '../lib/voice-page.mjs';

const env = useServiceSite({ voiceNodes: [{ name: 'node-a', region: 'helsinki' }], chromiumArgs: FAKE_MEDIA_ARGS });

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
