// The boot page in Chromium: loader colours from the stored presets, the
// language chosen before the first paint, the stall message after 6 s and the
// outage message from the status summary that the test serves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { API_ORIGIN, openPage, seedStorage, sleep, STATUS_ORIGIN, waitFor } from '../lib/chromium.mjs';
import { useSite } from '../lib/fixtures.mjs';

const env = useSite();

const loaderColours = (page) =>
  page.evaluate(() => ({
    bg: getComputedStyle(document.getElementById('boot-loader')).backgroundColor,
    badge: getComputedStyle(document.querySelector('#boot-loader .boot-badge')).backgroundColor,
    label: getComputedStyle(document.querySelector('#boot-loader .boot-label')).color,
  }));

const isStalled = (page) => page.evaluate(() => document.getElementById('boot-loader').classList.contains('boot-loader--stalled'));
const stalledMessage = (page) => page.evaluate(() => document.getElementById('boot-stalled-msg').textContent);

test('a sign-in route hides the loader at once', async () => {
  const { context, page } = await openPage(env.browser);
  await page.waitForURL(/\/login/);
  await waitFor(() => page.evaluate(() => document.getElementById('boot-loader').classList.contains('boot-loader--hidden')), {
    timeout: 3000,
    what: 'the loader hidden',
  });
  assert.ok((await page.evaluate(() => performance.now())) < 6000, 'hidden before any stall');
  await context.close();
});

test('loader colours follow the stored surface and accent presets', async () => {
  const cases = [
    [{}, { bg: 'rgb(20, 13, 25)', badge: 'rgb(200, 128, 200)', label: 'rgb(216, 154, 214)' }],
    [{ 'tolva-surface-preset': 'white', 'tolva-theme-preset': 'blue' }, { bg: 'rgb(212, 203, 225)', badge: 'rgb(37, 99, 235)', label: 'rgb(59, 130, 246)' }],
    [{ 'tolva-surface-preset': 'slate', 'tolva-theme-preset': 'orange' }, { bg: 'rgb(15, 23, 42)', badge: 'rgb(249, 115, 22)', label: 'rgb(251, 146, 60)' }],
    [{ 'tolva-surface-preset': 'neon', 'tolva-theme-preset': 'teal' }, { bg: 'rgb(24, 24, 27)', badge: 'rgb(200, 128, 200)', label: 'rgb(216, 154, 214)' }],
  ];
  await Promise.all(
    cases.map(async ([storage, want]) => {
      const { context, page } = await openPage(env.browser, { storage });
      assert.deepEqual(await loaderColours(page), want, JSON.stringify(storage));
      await context.close();
    }),
  );
});

test('boot language: stored choice, system languages, and older installations', async () => {
  const lang = async (opts) => {
    const { context, page } = await openPage(env.browser, opts);
    const out = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      aria: document.getElementById('boot-loader').getAttribute('aria-label'),
      reload: document.querySelector('.boot-retry').textContent,
      label: document.querySelector('.boot-label').textContent,
    }));
    await context.close();
    return out;
  };
  const [sv, nn, nnOld, ptOld, de] = await Promise.all([
    lang({ storage: { language: 'sv' } }),
    lang({ locale: 'nn-NO' }),
    lang({ locale: 'nn-NO', storage: { whatsNewSeenVersion: '8.0.0' } }),
    lang({ locale: 'pt-BR', storage: { whatsNewSeenVersion: '1' } }),
    lang({ locale: 'de-DE', storage: { language: 'de' } }),
  ]);
  assert.deepEqual([sv.lang, sv.aria, sv.reload], ['sv', 'Läser in', 'Läs in igen']);
  assert.ok(sv.label.length > 0 && sv.label !== 'Loading', sv.label);
  assert.equal(nn.lang, 'nb');
  assert.equal(nnOld.lang, 'en');
  assert.equal(ptOld.lang, 'pt-BR');
  assert.deepEqual([de.lang, de.aria, de.reload], ['en', 'Loading', 'Reload']);
});

// A signed-in start whose service does not answer keeps the loader up.
const SIGNED_IN = { token: 'header.payload.signature', userId: 'u1' };

test('a start in another language preloads that catalog alone and shows the page in it; English needs no catalog chunk', async () => {
  const start = async (storage) => {
    const { context, page } = await openPage(env.browser, { storage });
    await page.waitForURL(/\/login/);
    await waitFor(() => page.evaluate(() => document.querySelectorAll('#root input').length > 0), { what: 'the sign-in screen' });
    const out = await page.evaluate(() => ({
      text: document.getElementById('root').innerHTML,
      // what the boot page asked for ahead of the entry module (the page's own
      // idle-time loads of the other catalogs come later in the head)
      preloads: [...document.querySelectorAll('link[rel=modulepreload]')]
        .filter((l) => l.compareDocumentPosition(document.querySelector('script[type=module]')) & Node.DOCUMENT_POSITION_FOLLOWING)
        .map((l) => new URL(l.href).pathname),
    }));
    await context.close();
    return out;
  };
  const [sv, en] = await Promise.all([start({ language: 'sv' }), start({ language: 'en' })]);
  const catalogChunk = (p) => /^\/assets\/(pt-BR|nb|sv)-[\w-]+\.js$/.test(p);
  assert.match(sv.text, /Fortsätt som gäst/);
  assert.deepEqual(sv.preloads.filter(catalogChunk).map((p) => p.split('/')[2].split('-')[0]), ['sv']);
  assert.match(en.text, /Continue as a guest/);
  assert.deepEqual(en.preloads.filter(catalogChunk), []);
});

test('after 6 s the loader stalls; a degraded status summary turns it into the outage message', async () => {
  env.site.status = { data: { attributes: { aggregate_state: 'degraded' } } };
  const { context, page } = await openPage(env.browser, { storage: SIGNED_IN });
  const probe = () => page.evaluate(() => ({ now: performance.now(), stalled: document.getElementById('boot-loader').classList.contains('boot-loader--stalled') }));
  let p = await probe();
  while (p.now < 5_700) {
    assert.equal(p.stalled, false, `stalled already at ${Math.round(p.now)}ms`);
    await sleep(100);
    p = await probe();
  }
  await waitFor(() => isStalled(page), { timeout: 4000, what: 'stall' });
  assert.ok((await probe()).now >= 6_000);
  await waitFor(async () => (await stalledMessage(page)).startsWith('Tolva is having trouble'), { what: 'outage message' });
  const link = await page.evaluate(() => ({
    text: document.querySelector('.boot-status').textContent,
    href: document.querySelector('.boot-status').href,
    visible: getComputedStyle(document.querySelector('.boot-stalled')).visibility,
  }));
  assert.deepEqual(link, { text: 'Check the status page', href: `${STATUS_ORIGIN}/`, visible: 'visible' });
  await context.close();
});

test('a healthy or unreachable status page leaves the stalled message; offline says so', async () => {
  const stall = async ({ status, offline = false, storage = {} } = {}) => {
    env.site.status = status;
    const context = await env.browser.newContext();
    const page = await context.newPage();
    // The browser reports that it is offline (the code files still arrive, so
    // the router's own reaction to a missing file stays out of this test).
    if (offline) await page.addInitScript(() => Object.defineProperty(Navigator.prototype, 'onLine', { get: () => false }));
    await seedStorage(page, { ...SIGNED_IN, ...storage });
    await page.goto(`${API_ORIGIN}/`);
    await waitFor(() => isStalled(page), { timeout: 9000, what: 'stall' });
    await sleep(700);
    const m = await stalledMessage(page);
    await context.close();
    return m;
  };
  const stalledText = 'Hmm, this is taking longer than usual. The server might be unreachable.';
  assert.equal(await stall({ status: { data: { attributes: { aggregate_state: 'operational' } } } }), stalledText);
  assert.equal(await stall({ status: null }), stalledText);
  assert.equal(await stall({ status: { data: { attributes: { aggregate_state: 'downtime' } } }, offline: true }), "You're offline. Tolva will load once you're connected.");
  assert.equal(await stall({ status: null, storage: { language: 'nb' } }), 'Hmm, dette tar lengre tid enn vanlig. Serveren kan være utilgjengelig.');
});
