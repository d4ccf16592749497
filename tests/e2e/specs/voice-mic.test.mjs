// The microphone in a call, end to end through the built page and a real
// voice node: push-to-talk opens the gate only while its key is held (the
// other side sees the speaking ring only then), the silent-frame filter stops
// sending while the gate is shut, and the audio settings read out the call's
// round trip, jitter buffer and output latency; the call's row tells how much
// of the call the gate was open. A refused microphone is told and retried, a
// camera that cannot start shows its fault, and the settings meter never
// silences the call.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../lib/chromium.mjs';
import { FAKE_MEDIA_ARGS, openSignedIn, useServiceSite } from '../lib/fixtures.mjs';
import { outboundAudioPackets, receivedEnergyDb, recordMedia, watchPresence } from '../lib/voice-page.mjs';

const env = useServiceSite({ voiceNodes: [{ name: 'node-a', region: 'helsinki' }], chromiumArgs: FAKE_MEDIA_ARGS });

/**
 * Runs in the page before its scripts: the test can hide input devices from
 * the device list, make the next microphone requests fail, refuse the
 * microphone as a denied permission does (`refuseMic`; until set, the
 * page's storage key "__refuseMic") and make the camera busy; microphone
 * requests are counted.
 */
function deviceControls() {
  const md = navigator.mediaDevices;
  const enumerate = md.enumerateDevices.bind(md);
  const ask = md.getUserMedia.bind(md);
  // refuseMic: null follows the stored key (seeded after this script runs)
  const c = { hidden: [], asks: 0, failNext: 0, refuseMic: null, cameraBusy: false };
  window.__devices = c;
  md.enumerateDevices = async () => (await enumerate()).filter((d) => !c.hidden.includes(d.deviceId));
  md.getUserMedia = async (constraints) => {
    if (constraints?.audio) {
      c.asks++;
      if (c.refuseMic ?? localStorage.getItem('__refuseMic') === '1') throw new DOMException('Permission denied', 'NotAllowedError');
      if (c.failNext > 0) {
        c.failNext--;
        throw new DOMException('Could not start audio source', 'NotReadableError');
      }
    }
    if (constraints?.video && c.cameraBusy) throw new DOMException('Could not start video source', 'NotReadableError');
    return ask(constraints);
  };
}

async function open(user, storage = {}) {
  const { server } = env.double.seed;
  const p = await openSignedIn(env, user, `/servers/${server.id}`, { init: `(${recordMedia})(); (${deviceControls})();`, storage });
  p.requests = [];
  p.telemetry = [];
  p.page.on('request', (r) => {
    const at = new URL(r.url()).pathname;
    p.requests.push(at);
    if (at === '/api/logs' && r.method() === 'POST') p.telemetry.push(...(JSON.parse(r.postData() ?? '{}').entries ?? []));
  });
  await p.page.locator('[data-channel-list]').waitFor({ timeout: 20000 });
  return p;
}

const status = (page) => page.locator('[data-voice-status]').getAttribute('data-voice-status', { timeout: 1000 }).catch(() => null);
const join = async (p, who) => {
  await p.page.locator('[data-channel-row][data-channel-name="Lounge"]').click();
  await waitFor(async () => (await status(p.page)) === 'connected', { what: `${who} connected`, timeout: 30000 });
};
const speakingRing = (page, name) => page.locator(`[data-seated="${name}"] [data-speaking]`).count();
/** Audio packets the page sent over `ms`. */
async function sentOver(page, ms) {
  const before = await outboundAudioPackets(page);
  await page.waitForTimeout(ms);
  return (await outboundAudioPackets(page)) - before;
}

test('push-to-talk opens the microphone only while held; shut, nothing is sent; the settings read out the call', { timeout: 180000 }, async () => {
  // alice talks through a push-to-talk key; her fake microphone speaks all the time
  const alice = await open('alice', { keybinds: JSON.stringify({ pushToTalk: 'KeyV' }) });
  const bob = await open('bob');
  try {
    await join(alice, 'alice');
    await join(bob, 'bob');
    await waitFor(() => alice.requests.some((r) => /\/assets\/silentFrames\.worker-[\w-]+\.js$/.test(r)), { what: "the silent-frame worker loaded on alice's page" });

    // key up: no ring on bob's page, and once the gate has been shut a while nothing leaves alice's page
    await waitFor(async () => (await sentOver(alice.page, 1500)) <= 2, { what: 'no packets from the shut microphone', timeout: 20000 });
    assert.equal(await speakingRing(bob.page, 'Alice'), 0, 'alice is not shown speaking before the key');

    for (let round = 0; round < 2; round++) {
      await alice.page.keyboard.down('v');
      await waitFor(() => speakingRing(bob.page, 'Alice'), { what: `alice speaking on bob's page while the key is held (round ${round + 1})`, timeout: 15000 });
      const sent = await sentOver(alice.page, 1000);
      assert.ok(sent >= 25, `alice sends while the key is held (${sent} packets in 1 s)`);
      await alice.page.keyboard.up('v');
      await waitFor(async () => (await speakingRing(bob.page, 'Alice')) === 0, { what: `alice's ring gone after the key (round ${round + 1})`, timeout: 15000 });
      await waitFor(async () => (await sentOver(alice.page, 1000)) <= 2, { what: 'sending stops again after the key', timeout: 15000 });
    }
    // the filter passed packets whenever the gate was open, so it stayed
    assert.ok(!alice.logs.some((l) => l.includes('silent-frame filter passed no packets')), 'the filter was not taken away');

    // bob's audio settings show his call's figures, read once a second (alice talks meanwhile)
    await bob.page.locator('[data-seated="Bob"]').click({ button: 'right' });
    await bob.page.getByRole('menuitem', { name: 'Profile' }).click();
    await bob.page.locator('[data-settings-tab="audio"]').click();
    await alice.page.keyboard.down('v');
    const stat = (key) => bob.page.locator(`[data-voice-stat="${key}"]`).getAttribute('data-value', { timeout: 5000 });
    await waitFor(async () => (await stat('rtt')) !== '' && (await stat('jitter')) !== '' && (await stat('output')) !== '', { what: 'the voice figures in the audio settings', timeout: 20000 });
    const [rtt, jitter] = [Number(await stat('rtt')), Number(await stat('jitter'))];
    await alice.page.keyboard.up('v');
    // a figure, in milliseconds; on loopback it is a few ms, but two loaded cores have shown 400 ms
    assert.ok(rtt >= 0 && rtt < 1000, `round trip on loopback: ${rtt} ms`);
    assert.ok(jitter > 0 && jitter < 1000, `jitter buffer: ${jitter} ms`);

    // alice leaves: her call's row says how much of it her gate was open (a few held seconds, not none, not all)
    await alice.page.locator('[data-voice-disconnect]').click();
    const row = await waitFor(() => alice.telemetry.find((e) => e.event === 'voice.call'), { what: "alice's voice.call row", timeout: 30000 });
    const fields = row.context ?? row;
    assert.ok(fields.durationMs > 0, JSON.stringify(fields));
    assert.ok(fields.gateOpenPct > 0 && fields.gateOpenPct < 100, `gate open ${fields.gateOpenPct} % of ${fields.durationMs} ms`);
    assert.deepEqual([...alice.errors, ...bob.errors], []);
  } finally {
    for (const p of [alice, bob]) await p.context.close().catch(() => undefined);
  }
});

test('the microphone in use disappears from the devices: it is taken again, trying again 2.5 s apart', { timeout: 180000 }, async () => {
  const alice = await open('alice');
  const bob = await open('bob');
  try {
    await join(alice, 'alice');
    await join(bob, 'bob');
    await waitFor(() => speakingRing(bob.page, 'Alice'), { what: "alice's voice on bob's page", timeout: 30000 });
    const asked = await alice.page.evaluate(() => window.__devices.asks);

    // every input leaves the list (the device was unplugged); the next two requests fail
    const unplugged = Date.now();
    await alice.page.evaluate(async () => {
      const inputs = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'audioinput');
      window.__devices.hidden = inputs.map((d) => d.deviceId);
      window.__devices.failNext = 2;
      navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
    });
    await waitFor(() => alice.logs.some((l) => l.includes('mic reacquired')), { what: 'the microphone taken again', timeout: 30000 });
    assert.equal(await alice.page.evaluate(() => window.__devices.asks), asked + 3, 'two failed tries, then one that worked');
    assert.equal(alice.logs.filter((l) => l.includes('mic recovery failed')).length, 2);
    assert.ok(Date.now() - unplugged >= 5000, `two waits of 2.5 s between the tries (${Date.now() - unplugged} ms)`);

    // the new capture feeds the same producer: bob keeps hearing alice speak.
    // Her pauses are short, so bob's page notes each change of her ring itself
    // (a poll from here can miss a pause on a loaded machine).
    await watchPresence(bob.page, '__aliceRing', '[data-seated="Alice"] [data-speaking]');
    await waitFor(
      () => bob.page.evaluate(() => {
        const c = window.__aliceRing.map((x) => x.present);
        return c.includes(false) && c.indexOf(true, c.indexOf(false)) > 0;
      }),
      { what: 'a pause in her speech, then her voice again after the recovery', timeout: 30000 },
    );
    assert.deepEqual([...alice.errors, ...bob.errors], []);
  } finally {
    for (const p of [alice, bob]) await p.context.close().catch(() => undefined);
  }
});

/** Bob hears alice: speech energy on the audio he receives. */
const hearsSpeech = async (bob) => (await receivedEnergyDb(bob.page, 1500)) > -45;

test('a refused microphone: the notice says so, an unmute raises the fault, and once allowed "Retry mic" brings the voice across', { timeout: 180000 }, async () => {
  const alice = await open('alice', { __refuseMic: '1' });
  const bob = await open('bob');
  try {
    await join(alice, 'alice');
    await join(bob, 'bob');
    // seated and muted, and told why
    const notice = alice.page.locator('[data-voice-status] [data-mic-notice="capture"]');
    await notice.waitFor({ timeout: 20000 });
    assert.match(await notice.textContent(), /Microphone access is blocked\./);
    assert.equal(await notice.locator('[data-mic-permission-help]').count(), 1);
    assert.equal(await notice.locator('[data-mic-retry]').textContent(), 'Retry mic');
    assert.equal(await alice.page.locator('[data-voice-mute]').getAttribute('data-voice-mute'), 'on');

    // the user asks to speak: still muted, and the fault tells what to do
    await alice.page.locator('[data-voice-mute]').click();
    const fault = alice.page.locator('[data-capture-fault="microphone"]');
    await fault.waitFor({ timeout: 15000 });
    assert.equal(await fault.locator('[data-capture-fault-title]').textContent(), "Tolva can't use the microphone");
    assert.equal(await alice.page.locator('[data-voice-mute]').getAttribute('data-voice-mute'), 'on');
    await fault.locator('[data-capture-fault-dismiss]').click();
    await waitFor(async () => (await fault.count()) === 0, { what: 'the fault dismissed' });
    assert.equal(await hearsSpeech(bob), false, 'nothing from alice yet');

    // access allowed: the retry takes the microphone and alice speaks as she chose
    await alice.page.evaluate(() => (window.__devices.refuseMic = false));
    await notice.locator('[data-mic-retry]').click();
    await waitFor(async () => (await notice.count()) === 0, { what: 'the notice gone after the retry', timeout: 20000 });
    await waitFor(async () => (await alice.page.locator('[data-voice-mute]').getAttribute('data-voice-mute')) === 'off', { what: 'alice unmuted' });
    await waitFor(() => hearsSpeech(bob), { what: "alice's voice on bob's received track", timeout: 30000 });
    assert.deepEqual([...alice.errors, ...bob.errors], []);
  } finally {
    for (const p of [alice, bob]) await p.context.close().catch(() => undefined);
  }
});

test('a camera that cannot start shows its fault', { timeout: 120000 }, async () => {
  const alice = await open('alice');
  try {
    await join(alice, 'alice');
    await alice.page.evaluate(() => (window.__devices.cameraBusy = true));
    await alice.page.locator('[data-voice-camera="off"]').click();
    const fault = alice.page.locator('[data-capture-fault="camera"]');
    await fault.waitFor({ timeout: 15000 });
    assert.equal(await fault.locator('[data-capture-fault-title]').textContent(), 'The camera is busy');
    assert.equal(await fault.locator('[data-capture-fault-body]').textContent(), 'Another app is using the camera. Close it and try again.');
    assert.equal(await alice.page.locator('[data-voice-error]').textContent(), 'The camera is busy');
    assert.equal(await alice.page.locator('[data-voice-camera]').getAttribute('data-voice-camera'), 'off');
    // once the camera is free it starts
    await fault.locator('[data-capture-fault-dismiss]').click();
    await alice.page.evaluate(() => (window.__devices.cameraBusy = false));
    await alice.page.locator('[data-voice-camera="off"]').click();
    await alice.page.locator('[data-voice-camera="on"]').waitFor({ timeout: 15000 });
    assert.deepEqual(alice.errors, []);
  } finally {
    await alice.context.close().catch(() => undefined);
  }
});

test('the audio settings, opened before the join or during the call and closed, leave the other side hearing the microphone', { timeout: 180000 }, async () => {
  const alice = await open('alice');
  const bob = await open('bob');
  const meterShowsVoice = () =>
    waitFor(async () => Number(await alice.page.locator('[data-mic-level]').getAttribute('data-mic-level', { timeout: 5000 })) > -60, { what: "the meter showing alice's voice", timeout: 20000 });
  const closeSettings = async () => {
    await alice.page.keyboard.press('Escape');
    await waitFor(async () => (await alice.page.locator('[data-settings-window]').count()) === 0, { what: 'the settings closed' });
  };
  try {
    await join(bob, 'bob');
    // the meter runs on its own before the call; alice joins from behind the open settings
    await alice.page.locator('[data-user-bar]').click();
    await alice.page.locator('[data-settings-tab="audio"]').click();
    await meterShowsVoice();
    await alice.page.evaluate(() => document.querySelector('[data-channel-row][data-channel-name="Lounge"]').click());
    await waitFor(async () => (await status(alice.page)) === 'connected', { what: 'alice connected', timeout: 30000 });
    await meterShowsVoice();
    await closeSettings();
    await waitFor(() => hearsSpeech(bob), { what: "alice's voice on bob's received track after the settings closed", timeout: 30000 });

    // during the call the meter reads the call's own microphone
    for (let round = 0; round < 2; round++) {
      await alice.page.locator('[data-voice-mic-options]').click();
      await alice.page.locator('[data-mic-option="settings"]').click();
      await meterShowsVoice();
      await closeSettings();
      await waitFor(() => hearsSpeech(bob), { what: `alice still heard after the settings closed (round ${round + 1})`, timeout: 15000 });
    }
    assert.deepEqual([...alice.errors, ...bob.errors], []);
  } finally {
    for (const p of [alice, bob]) await p.context.close().catch(() => undefined);
  }
});
