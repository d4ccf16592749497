// The clip commands from the page of the real window: raw bytes in, raw bytes
// out, checked with ffprobe.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Desktop, ROOT, FIXTURE_BINARY } from '../lib/window.mjs';

let desk;
let app;
let work;
before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'tolva-clips-'));
  execFileSync(path.join(ROOT, 'tests/capture/clips/make_fixture.sh'), [path.join(work, 'in.mp4'), '--seconds', '4', '--tones', '440,880', '--gop', '30']);
  desk = await new Desktop({ binary: FIXTURE_BINARY }).start();
  app = await desk.launch();
});
after(async () => {
  await desk?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

function probe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration:stream=codec_type,codec_name', '-of', 'json', file]);
  return JSON.parse(out.toString());
}

async function callRaw(cmd, bytes, headers) {
  return app.page.evaluate(
    async ({ cmd, data, headers }) => {
      const bin = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      try {
        const out = await window.__TOLVA_IPC__.invokeRaw(cmd, bin, headers);
        let s = '';
        for (let i = 0; i < out.length; i += 0x8000) s += String.fromCharCode.apply(null, out.subarray(i, i + 0x8000));
        return { ok: true, data: btoa(s) };
      } catch (e) {
        return { ok: false, error: String(e) };
      }
    },
    { cmd, data: bytes.toString('base64'), headers },
  );
}

// Fragments start about every 1.007 s here: 1500 ms falls in the second one,
// 2500 ms in the third, so two fragments (about 2 s) remain.
test('trim_clip cuts the clip at fragment boundaries', async () => {
  const input = readFileSync(path.join(work, 'in.mp4'));
  const r = await callRaw('trim_clip', input, { 'X-Start-Ms': '1500', 'x-end-ms': '2500' });
  assert.equal(r.ok, true, r.error);
  const out = path.join(work, 'trim.mp4');
  writeFileSync(out, Buffer.from(r.data, 'base64'));
  const info = probe(out);
  const duration = Number(info.format.duration);
  assert.ok(duration >= 1.9 && duration <= 2.1, `duration ${duration}`);
  assert.deepEqual(info.streams.map((s) => s.codec_type), ['video', 'audio', 'audio']);
});

test('mix_clip_audio keeps or mixes the audio tracks', async () => {
  const input = readFileSync(path.join(work, 'in.mp4'));
  const mixed = await callRaw('mix_clip_audio', input, { 'x-keep': '1, 1' });
  assert.equal(mixed.ok, true, mixed.error);
  const out = path.join(work, 'mix.mp4');
  writeFileSync(out, Buffer.from(mixed.data, 'base64'));
  assert.deepEqual(probe(out).streams.map((s) => `${s.codec_type}:${s.codec_name}`), ['video:h264', 'audio:opus']);
  assert.match(desk.log(), /\[ClipMix\] \d+ bytes → \d+ bytes \(keep/);
});

test('clip commands refuse bad requests with their texts', async () => {
  const input = readFileSync(path.join(work, 'in.mp4'));
  const cases = [
    ['trim_clip', { 'x-end-ms': '10' }, 'missing/invalid x-start-ms header'],
    ['trim_clip', { 'x-start-ms': '2000', 'x-end-ms': '1000' }, 'empty range'],
    ['mix_clip_audio', {}, 'missing x-keep header'],
  ];
  for (const [cmd, headers, text] of cases) {
    const r = await callRaw(cmd, input, headers);
    assert.deepEqual(r, { ok: false, error: text });
  }
  const json = await app.page.evaluate(() => window.__TOLVA_IPC__.invoke('trim_clip', { x: 1 }).then(() => 'ok', (e) => e));
  assert.equal(json, 'expected a raw body');
});

test('the raw endpoint refuses callers without the page origin and secret', async () => {
  const url = await app.page.evaluate(() => {
    // The endpoint address is part of the bridge script; read it from a refused request.
    return performance.getEntriesByType('resource').map((e) => e.name).find((n) => n.includes('/invoke/'));
  });
  assert.ok(url, 'the page used the loopback endpoint');
  const res = await fetch(url, { method: 'POST', body: 'x', headers: { Origin: 'tolva-app://localhost' } });
  assert.equal(res.status, 403);
  const res2 = await fetch(url, { method: 'POST', body: 'x', headers: { Origin: 'https://evil.example' } });
  assert.equal(res2.status, 403);
});
