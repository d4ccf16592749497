// The built page, signed in, in Chromium against the service double (served
// as the service's own origin): the open channel heals after a drop whose
// replay cannot cover what was missed, the loader covers a long outage and
// goes, sends and reconnects reach telemetry, addresses that are not web
// addresses are neither opened nor embedded, and the page's content security
// policy refuses an injected inline script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { waitFor } from '../lib/chromium.mjs';
import { openSignedIn, useServiceSite } from '../lib/fixtures.mjs';

const env = useServiceSite();

async function openGeneral(user) {
  const { server, general } = env.double.seed;
  const opened = await openSignedIn(env, user, `/servers/${server.id}/${general.id}`);
  await opened.page.locator('[data-chat-area] [data-composer-field]').waitFor({ timeout: 20_000 });
  return opened;
}

const rowTexts = (page) => page.locator('[data-message-row] [data-message-text]').allInnerTexts();
const loader = (page) =>
  page.evaluate(() => {
    const el = document.getElementById('boot-loader');
    return { shown: !el.classList.contains('boot-loader--hidden'), label: el.querySelector('.boot-label').textContent };
  });

test('a drop the replay cannot cover heals the open channel; the loader covers a long outage; sends and reconnects reach telemetry', async () => {
  const { page, context, logs } = await openGeneral('alice');
  const telemetry = [];
  await page.route('**/api/logs', async (route) => {
    telemetry.push(...JSON.parse(route.request().postData() ?? '{}').entries);
    await route.fulfill({ status: 204 });
  });
  const held = env.double.control.configure({}).historyMax;
  try {
    await waitFor(async () => (await rowTexts(page)).includes('welcome'), { what: 'history on open' });
    await page.locator('[data-composer-field]').fill('before the drop');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await page.locator('[data-message-row][data-pending]').count()) === 0 && (await rowTexts(page)).includes('before the drop'), { what: 'sent' });

    // the hub keeps only the last two events: six missed messages come back with a gap
    env.double.control.configure({ historyMax: 2 });
    const asked = () => env.double.control.state().log.requests.filter((r) => r.method === 'GET' && r.path.startsWith(`/api/channels/${env.double.seed.general.id}/messages`)).length;
    const askedBefore = asked();
    env.double.control.drop();
    const missed = Array.from({ length: 6 }, (_, i) => `missed ${i + 1}`);
    for (const text of missed) env.double.control.post({ text });
    await waitFor(async () => {
      const r = await rowTexts(page);
      return missed.every((m) => r.includes(m));
    }, { what: 'the whole channel after the gap' });
    const rows = await rowTexts(page);
    assert.deepEqual(rows.slice(rows.indexOf('welcome')), ['welcome', 'before the drop', ...missed]);
    assert.ok(asked() > askedBefore, 'the open channel was loaded again');
    env.double.control.configure({ historyMax: held });

    // the hub asks the page to wait 5 s: after 2.5 s the loader says so, and goes once the line is back
    env.double.control.drop({ code: 1013, reason: 'retry=5' });
    await waitFor(async () => (await loader(page)).shown, { what: 'the reconnect loader', timeout: 8000 });
    assert.equal((await loader(page)).label, 'Reconnecting…');
    await waitFor(async () => !(await loader(page)).shown, { what: 'the loader gone', timeout: 15000 });

    // leaving the page flushes the send summary and the reconnect times
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
    await waitFor(() => telemetry.some((e) => e.event === 'message.send') && telemetry.filter((e) => e.event === 'hub.reconnect').length >= 2, { what: 'telemetry' });
    const send = telemetry.find((e) => e.event === 'message.send');
    assert.equal(send.level, 'info');
    assert.deepEqual([send.context.count, send.context.ok, send.context.failed, send.context.latenciesMs.length], [1, 1, 0, 1]);
    for (const r of telemetry.filter((e) => e.event === 'hub.reconnect')) {
      assert.equal(r.context.outcome, 'reconnected');
      assert.ok(Number.isInteger(r.context.ms) && r.context.ms >= 0);
    }
    assert.ok(telemetry.filter((e) => e.event === 'hub.reconnect').some((r) => r.context.ms >= 3500), 'the told wait is in the reconnect time');
    assert.deepEqual(logs.filter((l) => l.startsWith('page error') || l.includes('Content Security Policy')), []);
  } finally {
    env.double.control.configure({ historyMax: held });
    await context.close();
  }
});

test('javascript: and data: addresses in a message, its embeds and attachments are neither opened nor embedded; the policy refuses an injected script', async () => {
  const { page, context, logs } = await openGeneral('alice');
  try {
    const { general, bob } = env.double.seed;
    const id = randomUUID();
    const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
    env.double.control.event({
      type: 'message',
      d: {
        id, channel: general.id, author: bob.id, name: 'Bob', at: Date.now() * 1000,
        text: `try javascript:alert(1) or ${png} or data:text/html,<b>x</b> or https://example.com/ok`,
        files: [
          { id: randomUUID(), url: 'javascript:alert(1)', name: 'evil.png', type: 'image/png' },
          { id: randomUUID(), url: png, name: 'pixel.png', type: 'image/png' },
          { id: randomUUID(), url: 'data:text/html,<script>alert(1)</script>', name: 'page.html', type: 'text/html' },
        ],
      },
    });
    env.double.control.event({
      type: 'message.embeds',
      d: { id, channel: general.id, embeds: [{ url: 'javascript:alert(1)', title: 'evil' }, { url: png, title: 'pixel', image: png }] },
    });
    const row = page.locator('[data-message-row]', { hasText: 'try javascript:alert(1)' });
    await row.waitFor();
    await page.evaluate(() => {
      window.__opened = [];
      window.open = (u) => (window.__opened.push(String(u)), null);
    });
    const unsafe = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('[data-chat-area] [href], [data-chat-area] [src], [data-chat-area] iframe')]
          .map((el) => el.getAttribute('href') ?? el.getAttribute('src') ?? 'iframe')
          .filter((v) => !/^https?:\/\//.test(v)),
      );
    assert.deepEqual(await unsafe(), []);
    assert.equal(await row.locator('[data-embed], [data-file], img, video, audio, iframe').count(), 0);
    assert.equal(await row.locator('a').count(), 1);

    // the words are text: clicking them opens nothing; the web link opens outside through the opener
    await row.getByText('javascript:alert(1)', { exact: false }).first().click();
    await row.locator('a[href="https://example.com/ok"]').click();
    await waitFor(() => page.evaluate(() => window.__opened.length > 0), { what: 'the web link opened' });
    assert.deepEqual(await page.evaluate(() => window.__opened), ['https://example.com/ok']);
    assert.match(page.url(), /\/servers\//);

    // an inline script put into the page does not run
    const injected = await page.evaluate(async () => {
      const refused = new Promise((resolve) => document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), { once: true }));
      const s = document.createElement('script');
      s.textContent = 'window.__injected = true';
      document.body.appendChild(s);
      return { directive: await refused, ran: window.__injected === true };
    });
    assert.deepEqual(injected, { directive: 'script-src-elem', ran: false });
    assert.deepEqual(logs.filter((l) => l.startsWith('page error')), []);
  } finally {
    await context.close();
  }
});
