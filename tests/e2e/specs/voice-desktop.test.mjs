// Voice in the real desktop window (Qt WebEngine, Chromium 102): alice joins
// the voice channel from the window's channel list, bob from a Chromium page;
// each hears the other through a real voice node. The window runs with a
// synthetic microphone but without the switch that skips permission prompts,
// so the program itself must grant its own page the microphone. The web
// view's user agent names no browser mediasoup-client knows, so the device
// runs its Safari12 handler (over Chromium 102's WebRTC). The microphone
// chain's worklet runs there too: the window's microphone speaks, its gate
// opens (both sides show the speaking ring) and the settings meter moves.
// Along the way (sign-in, the join, the settings) the window's page reads its
// own files without a failed load or a console error, fills the window, plays
// the join sound (heard on the desktop's PulseAudio null sink) and runs RNNoise.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Desktop, waitFor, startServiceTunnel, storeSession } from '../lib/window.mjs';
import { API_HOST, DIST, STATUS_HOST, launchChromium, startSite, testCertificate } from '../lib/chromium.mjs';
import { FAKE_MEDIA_ARGS, openSignedIn } from '../lib/fixtures.mjs';
import { spokenMicFile } from '../lib/audio-signals.mjs';
import { startVoiceNodes, stopVoiceNodes } from '../lib/voice-node.mjs';
import { inboundAudioBytes, nodePeer, receivedEnergyDb, recordMedia } from '../lib/voice-page.mjs';
import { startServiceDouble } from '../../service-double/index.mjs';

const env = {};
let desk;
let proxy;

before(async () => {
  env.siteDir = mkdtempSync(path.join(tmpdir(), 'tolva-site-'));
  cpSync(DIST, env.siteDir, { recursive: true });
  env.double = await startServiceDouble({ tls: testCertificate(), siteRoot: env.siteDir });
  env.nodes = await startVoiceNodes(env.double, [{ name: 'node-a', region: 'helsinki' }]);
  env.browser = await launchChromium({ port: env.double.port }, { args: FAKE_MEDIA_ARGS });
  desk = await new Desktop().start();
  // the window's sound goes to a null sink whose monitor the tests record
  await desk.startPulse();
  // The window reaches the service's host through a tunnelling proxy (its
  // flags cannot carry a host-mapping rule); loopback (the node) goes direct.
  // A boot slower than the loader's patience (a loaded machine) asks the
  // status page, which answers that all is well.
  env.status = await startSite();
  env.status.status = { data: { attributes: { aggregate_state: 'operational' } } };
  proxy = await startServiceTunnel(env.double.port, [API_HOST], { elsewhere: { [STATUS_HOST]: env.status.port } });
});
after(async () => {
  if (desk) await desk.close();
  if (proxy) proxy.close();
  await env.status?.close();
  await env.browser?.close();
  await stopVoiceNodes(env.nodes);
  await env.double?.close();
  if (env.siteDir) rmSync(env.siteDir, { recursive: true, force: true });
});

const status = (page) => page.evaluate(() => document.querySelector('[data-voice-status]')?.getAttribute('data-voice-status') ?? 'idle');

/** The program, its microphone playing `micFile`. */
function launchWindow(micFile) {
  const flags = [
    `--proxy-server=http://127.0.0.1:${proxy.address().port}`,
    '--ignore-certificate-errors',
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${micFile}`,
    '--autoplay-policy=no-user-gesture-required',
  ];
  return desk.launch([], { env: { QTWEBENGINE_CHROMIUM_FLAGS: flags.join(' ') }, startTimeout: 60000 });
}

/** The window's page signed in as `user` (through stored tokens plus `storage`) at the server's page, its channel row shown. */
async function signInWindow(page, user, storage = {}) {
  const { server, lounge } = env.double.seed;
  const session = env.double.control.signIn({ user });
  await storeSession(page, session);
  await page.evaluate((kv) => {
    for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
  }, storage);
  // The page may still be on its way somewhere of its own (the sign-in screen of a start without a
  // session): a new document that landed elsewhere is sent on again. A mark on the old document tells
  // it from the new one. (playwright's locators do not run in Chromium 102: the page is driven through its DOM.)
  const target = `/servers/${server.id}`;
  // (a navigation already under way ends the evaluation: the poll below sees where it landed)
  const go = () => page.evaluate((p) => {
    window.__left = true;
    location.assign(p);
  }, target).catch(() => undefined);
  await go();
  const rowShown = async () => {
    const at = await page.evaluate((id) => !window.__left && { path: location.pathname, row: !!document.querySelector(`[data-channel-row="${id}"]`) }, lounge.id);
    if (at && !at.path.startsWith(target)) await go();
    return at?.row;
  };
  await waitFor(rowShown, { what: "the voice channel's row in the window", timeout: 30000 });
  return session;
}

/** Opens the audio settings of the window through the profile item of alice's menu in the voice channel. */
async function openAudioSettings(page) {
  await page.evaluate(() => document.querySelector('[data-seated="Alice"]').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 120, clientY: 200, button: 2 })));
  const clickItem = () => page.evaluate(() => {
    const item = [...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent.trim() === 'Profile');
    item?.click();
    return !!item;
  });
  await waitFor(clickItem, { what: "the Profile item of alice's menu" });
  await waitFor(() => page.evaluate(() => {
    const tab = document.querySelector('[data-settings-tab="audio"]');
    tab?.click();
    return !!document.querySelector('[data-mic-meter]');
  }), { what: 'the audio settings with the meter' });
}

const joinVoice = async (page, channelId) => {
  await page.evaluate((id) => document.querySelector(`[data-channel-row="${id}"]`).click(), channelId);
  await waitFor(async () => (await status(page)) === 'connected', { what: 'the window connected to voice', timeout: 30000 });
};

test('the desktop window joins a voice room, its microphone chain runs, it hears a browser peer and the peer hears it', { timeout: 180000 }, async () => {
  const { server, lounge } = env.double.seed;
  // spoken phrases as the window's microphone (a beep is no voice to the noise suppressor's gate)
  const app = await launchWindow(spokenMicFile());
  const { page } = app;
  // what the window's engine reports: console errors (a refused fetch() of the page's own files lands here) and
  // failed loads of the page's own files (its scheme), except those the spec's own navigation cancels (ERR_ABORTED)
  const problems = [];
  const ownScheme = new URL(page.url()).protocol;
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('requestfailed', (r) => {
    const why = r.failure()?.errorText ?? '';
    if (new URL(r.url()).protocol === ownScheme && !why.includes('ERR_ABORTED')) problems.push(`failed load: ${r.url()} (${why})`);
  });
  try {
    const session = await signInWindow(page, 'alice');
    // the shell is exactly the window's height: the page neither scrolls nor leaves the composer below the fold
    const fit = await page.evaluate(() => ({
      shell: Math.round(document.querySelector('[data-app-shell]').getBoundingClientRect().height),
      window: window.innerHeight,
      scrolls: document.scrollingElement.scrollHeight > window.innerHeight,
    }));
    assert.deepEqual(fit, { shell: fit.window, window: fit.window, scrolls: false }, 'the shell fills the window');
    // emoji come out in colour: one drawn in the page's own font list has coloured pixels, not a box or a monochrome glyph
    const emojiColours = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = c.height = 48;
      const g = c.getContext('2d');
      g.font = `32px ${getComputedStyle(document.body).fontFamily}`;
      g.textBaseline = 'top';
      g.fillText('\u{1F600}', 4, 4);
      const d = g.getImageData(0, 0, 48, 48).data;
      let coloured = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) coloured++;
      return coloured;
    });
    assert.ok(emojiColours > 50, `an emoji is drawn in colour (${emojiColours} coloured pixels)`);
    await page.evaluate(recordMedia);
    // every sound the page starts (a decoded file of its own, such as the join sound)
    await page.evaluate(() => {
      const start = AudioBufferSourceNode.prototype.start;
      window.__soundsStarted = [];
      AudioBufferSourceNode.prototype.start = function (...a) {
        window.__soundsStarted.push(this.buffer?.duration ?? 0);
        return start.apply(this, a);
      };
    });
    // what the window plays: silence up to the join, then the join sound
    const heard = desk.recordSink();
    await waitFor(() => heard.seconds() >= 0.5, { what: 'half a second recorded from the sink' });
    const joinAt = heard.seconds();
    await joinVoice(page, lounge.id);
    await waitFor(() => heard.loudestDb(joinAt) > -50, { what: 'the join sound on the sink', timeout: 30000 }).catch((err) => {
      throw new Error(`${err.message} (loudest ${heard.loudestDb(joinAt).toFixed(1)} dBFS after the join)`);
    });
    const before = heard.loudestDb(0, joinAt);
    assert.ok(before < -80, `the sink is silent before the join (loudest ${before.toFixed(1)} dBFS)`);
    heard.stop();
    // the program granted its own page the microphone (no prompt-skipping switch here): it reaches the node
    await waitFor(async () => (await nodePeer(env.nodes[0], lounge.id, session.userId))?.producers.length === 1, { what: "the window's microphone on the node" });

    const bob = await openSignedIn(env, 'bob', `/servers/${server.id}`, { init: recordMedia });
    try {
      await bob.page.locator(`[data-channel-row="${lounge.id}"]`).click();
      await waitFor(async () => (await status(bob.page)) === 'connected', { what: 'bob connected', timeout: 30000 });
      for (const [who, p] of [['window', page], ['bob', bob.page]]) {
        const first = await inboundAudioBytes(p);
        await waitFor(async () => (await inboundAudioBytes(p)) > first + 2000, { what: `${who} receiving audio`, timeout: 30000 });
        const db = await receivedEnergyDb(p);
        assert.ok(db > -60, `${who} hears sound (loudest ${db.toFixed(1)} dBFS)`);
      }
      // the web view's user agent names no browser mediasoup-client knows: the device runs the Safari12 handler
      assert.match(desk.log(), /UA detection found no handler; assuming WKWebView → Safari12/);

      // the worklet chain runs in the window: its gate's edges show alice speaking on both sides
      const ringIn = (p) => p.evaluate(() => !!document.querySelector('[data-seated="Alice"] [data-speaking]'));
      await waitFor(() => ringIn(page), { what: 'alice speaking in the window (her own gate)', timeout: 30000 });
      await waitFor(() => ringIn(bob.page), { what: "alice speaking on bob's page", timeout: 30000 });
      // and its meter feeds the audio settings: the level moves with her voice and the gate shows open
      await openAudioSettings(page);
      const meter = () => page.evaluate(() => {
        const m = document.querySelector('[data-mic-meter]');
        return { db: Number(m.getAttribute('data-mic-level')), open: m.getAttribute('data-mic-meter') === 'open' };
      });
      const seen = { loud: -Infinity, open: false };
      await waitFor(async () => {
        const m = await meter();
        seen.loud = Math.max(seen.loud, m.db);
        seen.open ||= m.open;
        return seen.loud > -50 && seen.open;
      }, { what: "the window's meter moving with the gate open", timeout: 30000 });
      assert.doesNotMatch(desk.log(), /AudioWorklet failed to start|master-limiter worklet failed|peer leveler unavailable/);
      // the page's own files came in: the join sound played and RNNoise runs in the microphone chain (the settings say so)
      assert.doesNotMatch(desk.log(), /rnnoise unavailable|failed to load/);
      await waitFor(() => page.evaluate(() => document.querySelector('[data-settings-tab="audio"]') && document.body.textContent.includes('In use: RNNoise.')), {
        what: 'the audio settings naming RNNoise as the suppressor in use',
      });
      await waitFor(() => page.evaluate(() => window.__soundsStarted.some((d) => d > 0.1)), { what: 'the join sound started in the window' });
      assert.deepEqual(problems, [], 'no failed load or console error in the window');
    } finally {
      await bob.context.close();
    }
  } finally {
    app.proc.kill('SIGTERM');
  }
});


