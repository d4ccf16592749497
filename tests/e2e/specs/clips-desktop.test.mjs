// Clips in the real program window against the service double (answering as
// the service, its storage and the clip page host): a 60 s clip made by ffmpeg
// is trimmed to 10 s with one of its two audio tracks dropped through the
// native commands, goes up in blocks and is what the double stores (checked
// with ffprobe); the library lists, re-trims and deletes; a corrupt clip's
// failed cut shows its error and uploads nothing; a 40 MiB attachment goes up
// in blocks through a dropped connection, and fails with its text (storing no
// half file) when the connection keeps dropping.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Desktop, ROOT, waitFor, startServiceTunnel, storeSession } from '../lib/window.mjs';
import { testCertificate } from '../lib/chromium.mjs';
import { startServiceDouble } from '../../service-double/index.mjs';

let double;
let proxy;
let desk;
let page;
let work;

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'tolva-clips-desk-'));
  execFileSync(path.join(ROOT, 'tests/capture/clips/make_fixture.sh'), [path.join(work, 'long.mp4'), '--seconds', '60', '--tones', '440,880', '--gop', '30']);
  writeFileSync(path.join(work, 'corrupt.mp4'), randomBytes(300_000));
  writeFileSync(path.join(work, 'big.bin'), randomBytes(40 * 1024 * 1024));
  double = await startServiceDouble({ tls: testCertificate() });
  // The service's hosts answer from the double through a tunnelling proxy (the
  // web view's flags cannot carry a host-mapping rule, which has blanks).
  const hosts = ['tolva.app', 'status.tolva.app', 'clips.tolva.app'];
  proxy = await startServiceTunnel(double.port, hosts.map((h) => `${h}:443`));
  desk = await new Desktop({ env: { QTWEBENGINE_CHROMIUM_FLAGS: `--proxy-server=http://127.0.0.1:${proxy.address().port} --ignore-certificate-errors` } }).start();
  ({ page } = await desk.launch());
  const s = double.control.signIn({ user: 'alice' });
  await storeSession(page, s);
});
after(async () => {
  await desk?.close();
  proxy?.close();
  await double?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

/** Loads a route of the page afresh and waits for a selector. */
async function go(route, selector) {
  await page.evaluate((r) => (location.href = r), route);
  await waitFor(() => page.evaluate((sel) => !!document.querySelector(sel), selector).catch(() => false), { what: `${selector} on ${route}`, timeout: 30000 });
}

function probe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration:stream=codec_type', '-of', 'json', file]);
  return JSON.parse(out.toString());
}

// The window's Chromium 102 lacks an API (Element.checkVisibility) that
// playwright's locators need in their own script world, so these helpers act
// on the page through plain evaluation and input events.
const $count = (sel) => page.evaluate((s) => document.querySelectorAll(s).length, sel);
const $text = (sel) => page.evaluate((s) => document.querySelector(s)?.innerText ?? null, sel);
const $attr = (sel, name) => page.evaluate(([s, n]) => document.querySelector(s)?.getAttribute(n) ?? null, [sel, name]);
const $wait = (sel, timeout = 30000) => waitFor(async () => (await $count(sel)) > 0, { what: sel, timeout });
async function $click(sel) {
  await $wait(sel);
  await page.evaluate((s) => document.querySelector(s).click(), sel);
}
async function $type(sel, text) {
  await page.evaluate((s) => document.querySelector(s).focus(), sel);
  await page.keyboard.type(text);
}
async function $press(sel, key) {
  await page.evaluate((s) => document.querySelector(s).focus(), sel);
  await page.keyboard.press(key);
}
const $box = (sel) => page.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height };
}, sel);

/** The editor once its dialog has stopped moving (it opens with an animation), and with `preview` once its preview is made. */
async function editorReady({ preview = false } = {}) {
  await $wait('[data-clip-editor]', 60000);
  let last = '';
  await waitFor(async () => {
    const now = JSON.stringify(await $box('[data-clip-range]'));
    const ready = !preview || (await page.evaluate(() => !!document.querySelector('[data-clip-video]')));
    const same = now === last;
    last = now;
    return ready && same;
  }, { what: 'the editor settled', timeout: 60000 });
}

/** Drags a range handle of the editor to `seconds` of a clip of `duration`. */
async function dragHandle(which, seconds, duration) {
  const bar = await $box('[data-clip-range]');
  const handle = await $box(`[data-handle="${which}"]`);
  await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
  await page.mouse.down();
  await page.mouse.move(bar.x + (bar.width * seconds) / duration, bar.y + bar.height / 2, { steps: 5 });
  await page.mouse.up();
}

/** Puts a file into the composer's file picker (through the DevTools protocol). */
async function pickFile(file) {
  const session = await page.context().newCDPSession(page);
  try {
    const { result } = await session.send('Runtime.evaluate', { expression: `document.querySelector('[data-composer] input[type="file"]')` });
    await session.send('DOM.setFileInputFiles', { files: [file], objectId: result.objectId });
  } finally {
    await session.detach();
  }
}

const clipsOfAlice = () => double.control.clipLog().clips.filter((c) => c.userId === double.seed.alice.id);

test('a 60 s clip is trimmed to 10 s with one audio track dropped, uploaded in blocks, listed and deleted', async () => {
  const { id: oldId } = double.control.seedClip({ user: 'alice', name: 'Long take', file: path.join(work, 'long.mp4'), durationSeconds: 60 });
  await go('/clips', `[data-clip-card="${oldId}"]`);
  await $click(`[data-clip-card="${oldId}"] [data-clip-retrim]`);
  await editorReady();
  assert.equal(await $count('[data-clip-track]'), 2, 'one button per audio track of the file');
  await $click('[data-clip-track="1"]');
  assert.equal(await $attr('[data-clip-track="1"]', 'aria-pressed'), 'false');
  await dragHandle('end', 10, 60);
  assert.equal(await $text('[data-clip-range-label]'), '0:00–0:10 · 10s');
  // Enter in the title field right away: the share waits for the remix
  await $type('[data-clip-title]', 'Ten seconds');
  await $press('[data-clip-title]', 'Enter');
  await waitFor(async () => (await $count('[data-clip-editor]')) === 0, { what: 'the editor closed after the share', timeout: 120000 });

  const [made] = clipsOfAlice();
  assert.equal(made.name, 'Ten seconds');
  assert.equal(made.durationSeconds, 10);
  const saved = path.join(work, 'received.mp4');
  double.control.saveClip({ id: made.id, path: saved });
  const info = probe(saved);
  const duration = Number(info.format.duration);
  assert.ok(duration >= 9.9 && duration <= 10.1, `duration ${duration}`);
  assert.deepEqual(info.streams.map((x) => x.codec_type), ['video', 'audio']);
  const log = double.control.clipLog();
  // committed with the frame at the start as its poster and the video's size
  const commit = log.commits.at(-1);
  assert.deepEqual(commit.fields, { name: 'Ten seconds', durationSeconds: '10', width: '320', height: '240' });
  assert.equal(commit.poster?.name, 'poster.jpg');
  assert.equal(commit.poster?.type, 'image/jpeg');
  assert.ok(commit.poster.size > 1000);
  assert.equal(log.blockLists.at(-1).type, 'video/mp4');
  assert.ok(log.blockLists.at(-1).ids.length >= 1);
  // the replaced clip is gone from the service and the library
  assert.deepEqual(clipsOfAlice().map((c) => c.id), [made.id]);
  assert.ok(log.deletes.includes(oldId));
  assert.match(desk.log(), /\[ClipMix\] \d+ bytes → \d+ bytes \(keep \[true, false\]\)/);

  await $wait(`[data-clip-card="${made.id}"]`);
  assert.equal(await $count(`[data-clip-card="${oldId}"]`), 0);
  assert.equal(await $text(`[data-clip-card="${made.id}"] [data-clip-name]`), 'Ten seconds');
  await $click(`[data-clip-card="${made.id}"] [data-clip-delete]`);
  await waitFor(async () => (await $count(`[data-clip-card="${made.id}"]`)) === 0, { what: 'the card gone' });
  assert.deepEqual(clipsOfAlice(), []);
});

test('a corrupt clip: the failed cut shows its error and nothing is uploaded', async () => {
  const { id } = double.control.seedClip({ user: 'alice', name: 'Broken', file: path.join(work, 'corrupt.mp4'), durationSeconds: 20 });
  await go('/clips', `[data-clip-card="${id}"]`);
  await $click(`[data-clip-card="${id}"] [data-clip-retrim]`);
  await editorReady({ preview: true });
  await dragHandle('end', 5, 20);
  assert.equal(await $text('[data-clip-range-label]'), '0:00–0:05 · 5s');
  const begins = () => double.control.state().log.requests.filter((r) => r.path === '/api/clips/direct-upload/begin').length;
  const before = begins();
  const held = clipsOfAlice().map((c) => c.id);
  await waitFor(() => page.evaluate(() => !document.querySelector('[data-clip-share]').disabled), { what: 'the share button' });
  await $click('[data-clip-share]');
  await $wait('[data-clip-error]');
  const text = await $text('[data-clip-error]');
  assert.ok(text.length > 0 && !/Upload/.test(text), `the cut's own error: ${text}`);
  assert.match(desk.log(), /\[Clips\] trim failed, not uploading:/);
  assert.equal(begins(), before, 'no upload began');
  assert.deepEqual(clipsOfAlice().map((c) => c.id), held);
  assert.ok(held.includes(id));
  await $click('[data-clip-cancel]');
});

test('a 40 MiB attachment goes up in blocks through a dropped connection; one that keeps dropping fails with its text', async () => {
  const { server, general } = double.seed;
  await go(`/servers/${server.id}/${general.id}`, '[data-chat-area] [data-composer-field]');
  const file = path.join(work, 'big.bin');
  const want = createHash('sha256').update(readFileSync(file)).digest('hex');
  const blockPuts = () => double.control.state().log.requests.filter((r) => r.method === 'PUT' && r.path.includes('comp=block&')).length;

  // one block's connection is cut mid-body: that block is sent again
  double.control.storageFault({ skip: 3, drop: true });
  const puts0 = blockPuts();
  await pickFile(file);
  await $wait('[data-staged]');
  await $press('[data-composer-field]', 'Enter');
  await waitFor(() => double.control.messages().some((m) => m.content === ''), { what: 'the message with the file', timeout: 120000 }).catch(async (err) => {
    const log = double.control.clipLog();
    throw new Error(`${err.message}: ${blockPuts() - puts0} block PUTs, ${log.commits.length} commits, notice ${await $text('[data-composer-notice]')}\n${desk.log().split('\n').filter((l) => /Frontend/.test(l)).slice(-15).join('\n')}`);
  });
  const commit = double.control.clipLog().commits.at(-1);
  assert.equal(commit.size, 40 * 1024 * 1024);
  const stored = Object.keys(double.world.files);
  const saved = path.join(work, 'stored.bin');
  double.control.saveFile({ id: stored.at(-1), path: saved });
  assert.equal(createHash('sha256').update(readFileSync(saved)).digest('hex'), want, 'the stored file is the whole file');
  assert.equal(blockPuts() - puts0, 11, 'ten blocks and one sent again');

  // every block's connection is cut: the upload fails with its text, nothing half is stored
  double.control.storageFault({ drop: true, times: 1000 });
  const commits = double.control.clipLog().commits.length;
  const messages = double.control.messages().length;
  await pickFile(file);
  await $wait('[data-staged]');
  await $press('[data-composer-field]', 'Enter');
  await $wait('[data-composer-notice]', 120000);
  assert.match(await $text('[data-composer-notice]'), /The file didn't upload\./);
  double.control.storageFault({ clear: true });
  assert.equal(double.control.clipLog().commits.length, commits, 'no commit of a half file');
  assert.equal(double.control.messages().length, messages);
  assert.match(desk.log(), /\[BlobUpload\] blob PUT network error, retry 3 of 3/);
});
