// The built page on the two surfaces, with the fake shell standing in for the
// desktop shell: what it sends to the shell, what it listens to, and how the
// surface shows in its telemetry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { emitShellEvent, openPage, shellCalls, waitFor } from '../lib/chromium.mjs';
import { useSite } from '../lib/fixtures.mjs';

const env = useSite();

// One session in a hundred is sampled, chosen by a hash of its random id
// (32-bit FNV-1a, below 100 of 10,000), as the page chooses it.
function sampledSession(id) {
  let h = 2166136261;
  for (let i = 0; i < id.length; i++) h = Math.imul(h ^ id.charCodeAt(i), 16777619) >>> 0;
  return h % 10000 < 100;
}

async function flushedEntries(page, t0) {
  await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
  const first = await waitFor(() => env.site.logs.flatMap((b) => b.body.entries).find((e) => e.seq === 1 && e.clientTimeMs >= t0), {
    what: 'a batch from this page',
  });
  const sid = first.sessionId;
  return env.site.logs.filter((b) => b.body.entries[0].sessionId === sid).flatMap((b) => b.body.entries);
}

test('macos-desktop: the page finds the shell, sends labels and its log lines, and relays native lines', async () => {
  const { context, page, t0 } = await openPage(env.browser, { surface: 'macos-desktop', storage: { language: 'sv' } });
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  assert.equal(await page.evaluate(() => document.documentElement.dataset.shell), 'desktop');

  await waitFor(async () => (await shellCalls(page, 'frontend_log')).length >= 2, { what: 'frontend_log' });
  const logged = (await shellCalls(page, 'frontend_log')).map((c) => c.args).filter((a) => a.message.startsWith('[Boot] '));
  assert.deepEqual(logged.slice(0, 2), [
    { level: 'info', message: '[Boot] start {"dev":false,"desktop":true}' },
    { level: 'info', message: '[Boot] render' },
  ]);
  assert.deepEqual((await shellCalls(page, 'set_shell_labels')).at(-1).args, {
    labels: { open: 'Öppna Tolva', quit: 'Avsluta', settings: 'Inställningar …', edit: 'Redigera', view: 'Visa', window: 'Fönster' },
  });
  assert.ok((await shellCalls(page, 'listen')).some((c) => c.args.event === 'log://log'));

  const reached = await emitShellEvent(page, 'log://log', {
    message: '\u001b[32m[2025-03-01][09:05:07][app_lib::capture::macos::chatter][INFO] [SCK] 60 fps\u001b[0m',
    level: 3,
  });
  assert.ok(reached >= 1);
  await emitShellEvent(page, 'log://log', { message: '[2025-03-01][09:05:07][app_lib::shell::logging][INFO] [Frontend] [Boot] render', level: 3 });
  await waitFor(() => consoleLines.some((l) => l.includes('[SCK]') && l.includes('60 fps')), { what: 'relayed native line' });
  assert.equal(consoleLines.filter((l) => l.includes('[Frontend]')).length, 0);

  const sent = await flushedEntries(page, t0);
  assert.ok(sent.every((e) => e.platform === 'macos-desktop'));
  // native chatter is kept out of an unsampled session's telemetry (and goes
  // with a sampled one's)
  assert.equal(sent.some((e) => e.event === 'log.sck'), sampledSession(sent[0].sessionId));
  await context.close();
});

test('browser: no bridge, no shell marker, nothing sent to a shell', async () => {
  const { context, page, t0 } = await openPage(env.browser, { surface: 'browser' });
  const state = await page.evaluate(() => ({ bridge: typeof window.__TOLVA_IPC__, shell: document.documentElement.dataset.shell ?? null }));
  assert.deepEqual(state, { bridge: 'undefined', shell: null });
  const sent = await flushedEntries(page, t0);
  assert.ok(sent.length >= 2);
  assert.ok(sent.every((e) => e.platform === 'web'));
  await context.close();
});

test('a shell that refuses frontend_log and the labels does not break the start', async () => {
  const { context, page } = await openPage(env.browser, {
    surface: 'macos-desktop',
    shell: { failures: { frontend_log: 'Command frontend_log not found', set_shell_labels: 'nope' } },
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await waitFor(async () => (await shellCalls(page, 'frontend_log')).length >= 2, { what: 'frontend_log attempts' });
  assert.equal(await page.evaluate(() => document.getElementById('root').childElementCount), 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('macos-desktop: a double click on the update button downloads and installs once', async () => {
  const { context, page } = await openPage(env.browser, {
    surface: 'macos-desktop',
    // the start-up update has given this version up, so only the button offers it
    storage: { 'tolva.updateAttempts': JSON.stringify({ version: '9.0.1', attempts: 3, firstAttemptMs: 1 }) },
    shell: {
      responses: { 'plugin:updater|check': { rid: 7, version: '9.0.1' }, update_location: { bundle: '/Applications/Tolva.app', replaceable: true } },
      // the location probe takes a moment, as on a real disk
      delays: { update_location: 400 },
    },
  });
  try {
    const button = page.locator('[data-update-button]');
    await button.waitFor({ timeout: 20000 });
    assert.equal(await button.getAttribute('aria-label'), 'Update to v9.0.1');
    await button.dblclick();
    await waitFor(async () => (await shellCalls(page, 'plugin:process|restart')).length >= 1, { what: 'the restart after the install' });
    assert.equal((await shellCalls(page, 'update_location')).length, 1, 'one location probe');
    assert.equal((await shellCalls(page, 'plugin:process|restart')).length, 1, 'one restart');
    assert.equal((await shellCalls(page, 'plugin:updater|download')).length, 1, 'one download');
    assert.equal((await shellCalls(page, 'plugin:updater|install')).length, 1, 'one install');
  } finally {
    await context.close();
  }
});
