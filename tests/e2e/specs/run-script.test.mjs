// ./scripts/run as the README gives it, with no service settings and no
// display (so it starts the program inside Xvfb): it starts the local chat
// service and voice node, prints how to sign in, the address for a second
// person and where its log is (the service's and the program's output go
// there, not to the terminal), and starts the program signed out. The window signs in as a seeded
// user through its form, a Chromium page at the printed address signs in as
// the other, a message goes from the window to the page, both join the voice
// channel, each shows the local region answering its ping, and they hear each other. When
// the program ends, the script stops the service: no process of it is left and its ports are free again.
// TOLVA_RUN_PREBUILT skips the install and full build ./scripts/test has done.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { BINARY, ROOT, attachWindow, descendants, freePort, waitFor } from '../lib/window.mjs';
import { launchChromium } from '../lib/chromium.mjs';
import { FAKE_MEDIA_ARGS } from '../lib/fixtures.mjs';
import { inboundAudioBytes, receivedEnergyDb, recordMedia } from '../lib/voice-page.mjs';
import { writeToneWav } from '../lib/voice-node.mjs';

const BUILD = path.dirname(path.dirname(BINARY));

const cmdline = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
  } catch {
    return null;
  }
};
const listening = (port) =>
  new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => {
      s.destroy();
      resolve(true);
    });
    s.on('error', () => resolve(false));
  });
const voiceStatus = (page) => page.evaluate(() => document.querySelector('[data-voice-status]')?.getAttribute('data-voice-status') ?? 'idle');

// In the window (Chromium 102, where playwright's locators do not run) the page is driven through its DOM.
function fillField([selector, value]) {
  const el = document.querySelector(selector);
  if (!el) throw new Error(`no ${selector}`);
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.focus();
}
const clickOn = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);
const roomRegion = (page) =>
  page.evaluate(() => {
    const el = document.querySelector('[data-voice-region]');
    return el && { id: el.getAttribute('data-voice-region'), ping: el.getAttribute('data-voice-ping'), text: el.textContent };
  });
const shown = (page, selector) => page.evaluate((s) => !!document.querySelector(s), selector);

test('./scripts/run: a local service, the window and a browser page chat and talk, and nothing is left after', { timeout: 300000 }, async () => {
  const [port, voicePort, debugPort] = [await freePort(), await freePort(), await freePort()];
  const scratch = mkdtempSync(path.join(tmpdir(), 'tolva-run-'));
  const env = {
    ...process.env,
    TOLVA_RUN_PREBUILT: '1',
    TOLVA_BUILD_DIR: BUILD,
    TOLVA_LOCAL_PORT: String(port),
    TOLVA_LOCAL_VOICE_PORT: String(voicePort),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    // a steady tone as the window's microphone (the default fake one only beeps now and then)
    QTWEBENGINE_CHROMIUM_FLAGS: `--use-fake-device-for-media-stream --use-file-for-fake-audio-capture=${writeToneWav(path.join(scratch, 'tone.wav'), { seconds: 5 })} --autoplay-policy=no-user-gesture-required`,
  };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'VITE_API_BASE_URL']) delete env[k];
  const run = spawn(path.join(ROOT, 'scripts/run'), [], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  run.stdout.on('data', (c) => (out += c));
  run.stderr.on('data', (c) => (out += c));
  const ended = new Promise((resolve) => run.on('exit', (code, signal) => resolve({ code, signal })));
  let exited = null;
  void ended.then((e) => (exited = e));
  const seen = new Map(); // pid → command line, of every process the script started
  const watchProcesses = () => {
    for (const p of descendants(run.pid)) if (!seen.has(p)) seen.set(p, cmdline(p));
  };
  const stillOurs = (p) => seen.get(p) !== null && cmdline(p) === seen.get(p);
  let browser = null;
  let win = null;
  try {
    const notExited = () => {
      if (exited) throw new Error(`./scripts/run ended early (${JSON.stringify(exited)}):\n${out}`);
    };
    const address = await waitFor(() => {
      notExited();
      return out.match(/A second person can open (http:\/\/127\.0\.0\.1:\d+\/) in a browser/)?.[1];
    }, { what: 'the address for a second person', timeout: 180000, interval: 200 });
    assert.equal(address, `http://127.0.0.1:${port}/`);
    assert.match(out, /data kept in memory for this run only/);
    const [, first, second, password] = out.match(/users: (\w+) and (\w+), each with the password "([^"]+)"/) ?? [];
    assert.ok(first && second && password, `sign-in help printed:\n${out}`);
    assert.match(out, /Continue as a guest/);
    watchProcesses();
    const service = [...seen.keys()].filter((p) => cmdline(p)?.includes('service-double/cli.mjs'));
    assert.equal(service.length, 1, 'one local service process');

    await waitFor(async () => {
      notExited();
      return (await fetch(`http://127.0.0.1:${debugPort}/json/version`)).ok;
    }, { what: "the window's DevTools endpoint", timeout: 60000 });
    win = await attachWindow(debugPort);
    const { page } = win;
    watchProcesses();

    // the window starts signed out: sign in through the form
    await waitFor(() => shown(page, '[data-login]'), { what: 'the sign-in page in the window', timeout: 30000 });
    if (!(await shown(page, 'form[data-form="signin"]'))) await clickOn(page, '[data-switch="signin"]');
    await waitFor(() => shown(page, 'form[data-form="signin"]'), { what: 'the sign-in form' });
    await page.evaluate(fillField, ['form[data-form="signin"] input[name="username"]', first]);
    await page.evaluate(fillField, ['form[data-form="signin"] input[name="password"]', password]);
    await clickOn(page, 'form[data-form="signin"] button[type="submit"]');
    await waitFor(() => shown(page, '[data-rail-item]'), { what: 'the signed-in window with its server', timeout: 30000 });
    const serverId = await page.evaluate(() => [...document.querySelectorAll('[data-rail-item]')].map((e) => e.getAttribute('data-rail-item')).find((id) => /^[0-9a-f-]{36}$/.test(id)));
    assert.ok(serverId, 'the seeded server in the rail');
    await page.evaluate((p) => location.assign(p), `/servers/${serverId}`);
    await waitFor(() => shown(page, '[data-channel-name="general"]'), { what: "the server's channels in the window", timeout: 30000 });
    const ids = await page.evaluate(() =>
      Object.fromEntries([...document.querySelectorAll('[data-channel-row]')].map((e) => [e.getAttribute('data-channel-name'), e.getAttribute('data-channel-row')])),
    );
    await clickOn(page, '[data-channel-name="general"]');
    await waitFor(() => shown(page, '[data-composer-field]'), { what: "the window's composer" });

    // the second person: a Chromium page at the printed address, signed in through the same form
    browser = await launchChromium(null, { args: FAKE_MEDIA_ARGS });
    const context = await browser.newContext();
    await context.addInitScript(recordMedia);
    const other = await context.newPage();
    await other.goto(address);
    await other.locator('[data-login]').waitFor({ timeout: 30000 });
    if ((await other.locator('form[data-form="signin"]').count()) === 0) await other.locator('[data-switch="signin"]').click();
    await other.locator('form[data-form="signin"] input[name="username"]').fill(second);
    await other.locator('form[data-form="signin"] input[name="password"]').fill(password);
    await other.locator('form[data-form="signin"] button[type="submit"]').click();
    await other.locator('[data-rail-item]').first().waitFor({ timeout: 30000 });
    await other.goto(`${address}servers/${serverId}/${ids.general}`);
    // the seeded history is there
    await other.locator('[data-message-row]', { hasText: 'this is the local test service' }).waitFor({ timeout: 30000 });

    // a message from the window reaches the page
    const text = `hello from the window ${Date.now()}`;
    await page.evaluate(fillField, ['[data-composer-field]', text]);
    await page.keyboard.press('Enter');
    await other.locator('[data-message-row]', { hasText: text }).waitFor({ timeout: 30000 });

    // both join the voice channel and hear each other through the local voice node
    await page.evaluate(recordMedia);
    const voice = Object.entries(ids).find(([name]) => name === 'Lounge')?.[1];
    assert.ok(voice, `a voice channel among ${Object.keys(ids).join(', ')}`);
    await clickOn(page, `[data-channel-row="${voice}"]`);
    await waitFor(async () => (await voiceStatus(page)) === 'connected', { what: 'the window in voice', timeout: 30000 });
    await other.locator(`[data-channel-row="${voice}"]`).click();
    await waitFor(async () => (await voiceStatus(other)) === 'connected', { what: 'the page in voice', timeout: 30000 });
    for (const [who, p] of [['window', page], ['page', other]]) {
      // The local region answers its ping for both, though both may use the microphone:
      // the status bar shows its round trip, not "Local (offline)". A round that the
      // loaded machine let time out is asked again (the browser's online event).
      const region = await waitFor(async () => {
        const r = await roomRegion(p);
        if (r?.text.endsWith('(offline)')) await p.evaluate(() => window.dispatchEvent(new Event('online')));
        return r?.ping ? r : null;
      }, { what: `the ${who}'s status bar with the local region's ping`, timeout: 30000 }).catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await roomRegion(p))}`);
      });
      assert.equal(region.id, 'local');
      assert.match(region.text, /^Local · \d+ ms$/);
      const before = await inboundAudioBytes(p);
      await waitFor(async () => (await inboundAudioBytes(p)) > before + 2000, { what: `the ${who} receiving audio`, timeout: 30000 });
      await waitFor(async () => (await receivedEnergyDb(p)) > -60, { what: `the ${who} hearing sound above -60 dBFS`, timeout: 30000 });
    }
    // the terminal keeps to what a newcomer reads; the rest is in the log it names
    const logPath = out.match(/The log of this run[^:]*: (\S+)/)?.[1];
    assert.ok(logPath, `the log named:\n${out}`);
    const runLog = readFileSync(logPath, 'utf8');
    assert.ok(runLog.includes(`voice node on ws://127.0.0.1:${voicePort}/`), 'the voice node on the port asked for, in the log');
    assert.ok(!out.includes('voice node on ws://'), `the service's output is not on the terminal:\n${out}`);
    assert.ok(out.trim().split('\n').length <= 20, `a short terminal output:\n${out}`);
    watchProcesses();
    await browser.close();
    browser = null;
    await win.browser.close().catch(() => {});
    win = null;

    // the program ends (as when its window is closed): the script stops the service
    const program = [...seen.keys()].find((p) => seen.get(p)?.split(' ')[0].endsWith('/tolva-local'));
    assert.ok(program, 'the program runs under the script');
    process.kill(program, 'SIGTERM');
    const result = await Promise.race([ended, new Promise((r) => setTimeout(() => r(null), 30000).unref())]);
    assert.ok(result, `./scripts/run ended after the program:\n${out}`);
    assert.match(out, /local service stopped/);
    const service2 = [...seen.keys()].filter((p) => stillOurs(p) && /service-double\/cli\.mjs|mediasoup-worker/.test(seen.get(p) ?? ''));
    assert.deepEqual(service2, [], 'no service or media worker process left');
    assert.equal(await listening(port), false, 'the service port is free');
    assert.equal(await listening(voicePort), false, 'the voice node port is free');
  } finally {
    await browser?.close().catch(() => {});
    await win?.browser.close().catch(() => {});
    watchProcesses();
    if (!exited) {
      try {
        process.kill(-run.pid, 'SIGTERM');
      } catch { /* gone */ }
      await Promise.race([ended, new Promise((r) => setTimeout(r, 10000).unref())]);
    }
    for (const p of seen.keys()) {
      if (!stillOurs(p)) continue;
      try {
        process.kill(p, 'SIGKILL');
      } catch { /* gone */ }
    }
    rmSync(scratch, { recursive: true, force: true });
  }
});
