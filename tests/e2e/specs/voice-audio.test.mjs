// What people hear in a voice room, end to end through the built page and a
// real voice node: Chromium's fake microphones say a spoken phrase; the other
// side shows them speaking, plays them at the volume chosen for them, goes
// silent and muted when deafened; join and leave sounds come from the
// account's sound set.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../lib/chromium.mjs';
import { FAKE_MEDIA_ARGS, openSignedIn, useServiceSite } from '../lib/fixtures.mjs';
import { playedEnergyDb, recordMedia } from '../lib/voice-page.mjs';

const env = useServiceSite({ voiceNodes: [{ name: 'node-a', region: 'helsinki' }], chromiumArgs: FAKE_MEDIA_ARGS });

async function open(user) {
  const { server } = env.double.seed;
  const p = await openSignedIn(env, user, `/servers/${server.id}`, { init: recordMedia });
  p.sounds = [];
  p.page.on('request', (r) => {
    const m = /\/sounds\/(.+)\.mp3$/.exec(new URL(r.url()).pathname);
    if (m) p.sounds.push(m[1]);
  });
  await p.page.locator('[data-channel-list]').waitFor({ timeout: 20000 });
  return p;
}

const row = (page, name) => page.locator(`[data-channel-row][data-channel-name="${name}"]`);
const status = (page) => page.locator('[data-voice-status]').getAttribute('data-voice-status', { timeout: 1000 }).catch(() => null);
const connected = (page, what) => waitFor(async () => (await status(page)) === 'connected', { what, timeout: 30000 });
/** The loudest played level over a few readings (the phrase has pauses). */
const played = async (page) => Math.max(await playedEnergyDb(page, 3000), await playedEnergyDb(page, 3000));

test('a spoken microphone is seen speaking and heard at the chosen volume; deafen silences and mutes; the settings meter; sounds come from the set', { timeout: 180000 }, async () => {
  // bob is a tester: the next sound set; alice has the classic one
  env.double.seed.bob.flags = 4;
  const alice = await open('alice');
  const bob = await open('bob');
  try {
    await row(alice.page, 'Lounge').click();
    await connected(alice.page, 'alice connected');
    await waitFor(() => alice.sounds.includes('join'), { what: "alice's join sound from the classic set" });
    await row(bob.page, 'Lounge').click();
    await connected(bob.page, 'bob connected');
    await waitFor(() => bob.sounds.includes('next/join'), { what: "bob's join sound from the next set" });
    assert.ok(!bob.sounds.includes('join'), `bob's requests: ${bob.sounds}`);

    // bob sees alice speaking and hears her
    await waitFor(() => bob.page.locator('[data-seated="Alice"] [data-speaking]').count(), { what: "alice's speaking ring on bob's page", timeout: 30000 });
    await waitFor(async () => (await played(bob.page)) > -50, { what: 'alice heard on bob\'s speakers', timeout: 30000 });
    const full = await played(bob.page);

    // bob turns alice down to 25 % (15 steps of 5 %): about 12 dB quieter
    await bob.page.locator('[data-seated="Alice"]').click({ button: 'right' });
    const slider = bob.page.locator('[data-peer-volume] [role="slider"]');
    await slider.focus();
    for (let i = 0; i < 15; i++) await slider.press('ArrowLeft');
    await bob.page.keyboard.press('Escape');
    await waitFor(() => bob.page.evaluate(() => Object.entries(localStorage).some(([k, v]) => k.startsWith('peerVolume:') && v === '0.25')), { what: 'the volume kept for alice' });
    const quieter = await played(bob.page);
    assert.ok(full - quieter > 6 && full - quieter < 20, `at 100 % ${full.toFixed(1)} dBFS, at 25 % ${quieter.toFixed(1)} dBFS`);

    // deafened: nothing reaches bob's speakers, and he is muted
    await bob.page.locator('[data-voice-deafen]').click();
    await waitFor(async () => (await bob.page.locator('[data-voice-mute]').getAttribute('data-voice-mute')) === 'on', { what: 'deafen mutes bob' });
    await waitFor(async () => (await playedEnergyDb(bob.page, 1500)) < -90, { what: "bob's speakers silent while deafened", timeout: 15000 });
    await bob.page.locator('[data-voice-deafen]').click();
    await waitFor(async () => (await played(bob.page)) > -60, { what: 'alice heard again after undeafen', timeout: 30000 });

    // the audio settings' meter follows bob's microphone through his call's worklet; dragging on it sets the gate
    await bob.page.locator('[data-seated="Bob"]').click({ button: 'right' });
    await bob.page.getByRole('menuitem', { name: 'Profile' }).click();
    await bob.page.locator('[data-settings-tab="audio"]').click();
    const meter = bob.page.locator('[data-mic-meter]');
    await waitFor(async () => Number(await meter.getAttribute('data-mic-level')) > -50, { what: "bob's meter showing his voice", timeout: 20000 });
    await waitFor(async () => (await meter.getAttribute('data-mic-meter')) === 'open', { what: "bob's meter showing the gate open", timeout: 20000 });
    const box = await meter.boundingBox();
    await bob.page.mouse.click(box.x + box.width * 0.5, box.y + box.height / 2);
    await waitFor(() => bob.page.evaluate(() => localStorage.getItem('micGateDb') === '-40'), { what: 'the gate threshold set to -40 dB by the meter' });
    await bob.page.keyboard.press('Escape');

    // alice leaves: her own leave sound (classic) and bob hears the peer leave (next)
    await alice.page.locator('[data-voice-disconnect]').click();
    await waitFor(() => alice.sounds.includes('leave'), { what: "alice's leave sound" });
    await waitFor(() => bob.sounds.includes('next/leave'), { what: "bob's peer-leave sound" });
    assert.deepEqual([...bob.errors], []);
  } finally {
    env.double.seed.bob.flags = 0;
    for (const p of [alice, bob]) await p.context.close().catch(() => undefined);
  }
});
