// The attachment players of the built front end in Chromium against the
// service double: an audio and a video file made by ffmpeg here are sent as
// attachments, then play, seek and show their duration; the video is written
// to a pipe, so its file declares no duration and the player finds it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { waitFor } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite({ chromiumArgs: ['--autoplay-policy=no-user-gesture-required'] });
const dir = mkdtempSync(path.join(tmpdir(), 'tolva-media-'));
after(() => rmSync(dir, { recursive: true, force: true }));

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
}

const seconds = (text) => {
  const [m, s] = text.split(':').map(Number);
  return m * 60 + s;
};

test('audio and video attachments play, seek and show their duration', { timeout: 180000 }, async () => {
  const audio = path.join(dir, 'tone.ogg');
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:duration=6', '-c:a', 'libopus', audio]);
  // a WebM written to a pipe carries no duration
  const video = execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=5', '-c:v', 'libvpx', '-b:v', '300k', '-f', 'webm', 'pipe:1'], { maxBuffer: 64 << 20 });

  const { server, general } = env.double.seed;
  const { page, context, errors } = await openSignedIn(env, 'alice', `/servers/${server.id}/${general.id}`);
  try {
    await page.locator('[data-chat-area] [data-composer-field]').waitFor({ timeout: 20000 });
    await page.locator('[data-composer] input[type=file]').setInputFiles([
      { name: 'tone.ogg', mimeType: 'audio/ogg', buffer: readFileSync(audio) },
      { name: 'bars.webm', mimeType: 'video/webm', buffer: video },
    ]);
    await page.locator('[data-staged]').getByText('bars.webm').waitFor();
    await page.locator('[data-composer-field]').press('Enter');

    const row = page.locator('[data-message-row]', { has: page.locator('[data-audio-player]') });
    await row.locator('[data-video-player]').waitFor({ timeout: 20000 });
    const stored = env.double.world.messages[general.id].at(-1);
    assert.deepEqual(stored.files.map((f) => [f.name, f.type]), [['tone.ogg', 'audio/ogg'], ['bars.webm', 'video/webm']]);

    // audio: its duration at once; plays; a seek moves it
    const a = row.locator('[data-audio-player]');
    const aTime = a.locator('[data-player-time]');
    await waitFor(async () => (await aTime.textContent()) === '0:00 / 0:06', { what: 'the audio duration' });
    await a.locator('[data-player-toggle]').click();
    await waitFor(async () => (await a.locator('[data-player-toggle]').getAttribute('aria-label')) === 'Pause', { what: 'the audio playing' });
    await waitFor(async () => seconds((await aTime.textContent()).split(' / ')[0]) >= 1, { what: 'the audio clock running' });
    await a.locator('[data-player-seek]').fill('4');
    await waitFor(async () => seconds((await aTime.textContent()).split(' / ')[0]) >= 4, { what: 'the audio seek' });
    const audioAt = await a.locator('audio').evaluate((el) => el.currentTime);
    assert.ok(audioAt >= 4, `audio at ${audioAt}`);

    // video: no declared duration, found on the first play, which starts at 0; starting it pauses the audio
    const v = row.locator('[data-video-player]');
    const vTime = v.locator('[data-player-time]');
    assert.equal(await v.locator('video').evaluate((el) => el.duration), Infinity, 'the file declares no duration');
    await v.hover();
    await v.locator('[data-player-toggle]').click();
    await waitFor(async () => (await vTime.textContent()).endsWith('/ 0:04'), { what: 'the probed video duration (4.96 s)' });
    const found = await v.locator('video').evaluate((el) => el.duration);
    assert.ok(found > 4.9 && found < 5.1, `duration ${found}`);
    await waitFor(async () => (await v.locator('video').evaluate((el) => !el.paused && el.currentTime > 0.3)), { what: 'the video playing' });
    assert.ok((await v.locator('video').evaluate((el) => el.currentTime)) < 3, 'played from the start after the probe');
    assert.equal(await a.locator('audio').evaluate((el) => el.paused), true, 'one medium at a time');
    assert.equal(await a.locator('[data-player-toggle]').getAttribute('aria-label'), 'Play');
    await v.hover();
    await v.locator('[data-player-seek]').fill('3');
    await waitFor(async () => (await v.locator('video').evaluate((el) => el.currentTime)) >= 3, { what: 'the video seek' });
    await waitFor(async () => (await v.locator('video').evaluate((el) => el.getVideoPlaybackQuality().totalVideoFrames)) > 0, { what: 'decoded frames' });

    // the mute button silences the player; the volume slider is remembered per player kind
    await a.locator('[data-player-mute]').click();
    assert.equal(await a.locator('audio').evaluate((el) => el.muted), true);
    await a.locator('[data-player-mute]').hover();
    await a.locator('[data-player-volume]').fill('0.3');
    assert.equal(await page.evaluate(() => localStorage.getItem('tolva.audioVolume')), '0.3');
    assert.deepEqual(await a.locator('audio').evaluate((el) => [el.muted, el.volume]), [false, 0.3]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a video link in a message plays in the player: it pauses the playing attachment and recovers from a stalled decoder', { timeout: 180000 }, async () => {
  const file = path.join(dir, 'long.webm');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=12', '-c:v', 'libvpx', '-b:v', '300k', file]);
  const { server, general, random } = env.double.seed;
  const { page, context, errors, logs } = await openSignedIn(env, 'alice', `/servers/${server.id}/${general.id}`);
  try {
    await page.locator('[data-chat-area] [data-composer-field]').waitFor({ timeout: 20000 });
    // an attached video, and a link to a video posted in another channel
    env.double.control.postFile({ channel: general.id, file, name: 'attached.webm', type: 'video/webm', w: 320, h: 240 });
    const linked = env.double.control.postFile({ channel: random.id, file, name: 'linked.webm', type: 'video/webm', w: 320, h: 240 });
    env.double.control.post({ channel: general.id, text: linked.url });

    const player = (name) => page.locator('[data-video-player]', { has: page.locator(`video[src*="${name}"]`) });
    const attached = player('attached.webm');
    const link = page.locator('[data-preview="video"]').locator(player('linked.webm'));
    await link.waitFor({ timeout: 20000 });
    await waitFor(() => page.evaluate(() => [...document.querySelectorAll('[data-video-player] video')].every((v) => v.readyState >= 1)), { what: 'the videos loaded' });
    assert.equal(await attached.count(), 1);
    assert.equal(await attached.evaluate((el) => el.closest('[data-preview]')), null, 'the attachment is no link preview');
    const playing = (loc) => loc.locator('video').evaluate((el) => !el.paused && el.currentTime > 0.2);

    // the attachment plays first
    await attached.hover();
    await attached.locator('[data-player-toggle]').click();
    await waitFor(() => playing(attached), { what: 'the attachment playing' });

    // the link's decoder delivers no frames until its pipeline is rebuilt
    await link.locator('video').evaluate((el) => {
      window.__reloads = 0;
      el.getVideoPlaybackQuality = () => ({ totalVideoFrames: 0, droppedVideoFrames: 0 });
      el.addEventListener('emptied', () => {
        window.__reloads += 1;
        delete el.getVideoPlaybackQuality;
      });
    });
    await link.hover();
    await link.locator('[data-player-toggle]').click();
    await waitFor(() => playing(link), { what: 'the link playing' });
    assert.equal(await attached.locator('video').evaluate((el) => el.paused), true, 'one medium at a time');

    await waitFor(() => page.evaluate(() => window.__reloads >= 1), { what: 'the stalled pipeline rebuilt', timeout: 20000 });
    assert.ok(logs.some((l) => l.includes('clock advancing with zero decoded frames')), 'the stall was noticed');
    const at = await link.locator('video').evaluate((el) => el.currentTime);
    await waitFor(() => link.locator('video').evaluate((el, t) => !el.paused && el.currentTime > t + 1 && el.getVideoPlaybackQuality().totalVideoFrames > 0, at), { what: 'playing on with frames after the rebuild', timeout: 20000 });
    assert.ok(at > 1, `resumed where it stalled (${at})`);
    assert.equal(await page.getByText("Can't play this here.").count(), 0, 'no download fallback');
    assert.ok(!logs.some((l) => l.includes('pipeline rebuild did not restore frames')));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
