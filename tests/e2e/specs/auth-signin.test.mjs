// Sign-in screens in Chromium against the service double: registration with
// the terms step, sign-out, sign-in, guest accounts, markup in the terms that
// must not run, and the hand-off's code with the right and a wrong verifier.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { waitFor } from '../lib/chromium.mjs';
import { bundleAuth, openAuthPage } from '../lib/auth-page.mjs';
import { useDouble } from '../lib/fixtures.mjs';

const HOSTILE_TERMS =
  '<h1>Terms</h1><p>Read <a href="https://tolva.app/privacy">this</a> and <a href="javascript:window.__ran=(window.__ran||0)+1">that</a>.</p>' +
  '<img src="/nope.png" onerror="window.__ran=(window.__ran||0)+1"><script>window.__ran=(window.__ran||0)+1</script>' +
  '<form action="/steal"><input name="p"></form><iframe src="/__test/page"></iframe><style>body{display:none}</style>';
const env = useDouble(bundleAuth);

const where = (page) => page.evaluate(() => window.__router.state.location.pathname + window.__router.state.location.searchStr);
const session = (page) => page.evaluate(() => ({ ...__app.useAuthStore.getState(), stored: localStorage.getItem('token') }));

async function acceptTerms(page) {
  await page.waitForSelector('[data-terms] h1');
  await page.click('[data-terms-accept]');
}

test('register with the terms step, sign out, sign in again, and join as a guest', async () => {
  env.double.control.setTerms({ html: HOSTILE_TERMS });
  const { page, logs } = await openAuthPage(env.context, env.double, env.bundle);
  await page.evaluate(() => {
    __app.session.installAuth();
    __app.installSignOutReset();
    __app.installSignedInTeardown();
    __app.mount('/login?mode=register');
  });

  // registration: the live name check, then the terms before the account
  await page.fill('input[name=username]', 'alice');
  await waitFor(() => page.evaluate(() => document.body.textContent.includes('taken')), { what: 'name taken' });
  await page.fill('input[name=username]', 'carol');
  assert.equal(await page.evaluate(() => document.body.textContent.includes('taken')), false, 'typing again hides the problem at once');
  await page.fill('input[name=email]', 'carol@example.test');
  await page.fill('input[name=password]', 'long enough');
  await waitFor(() => page.evaluate(() => !document.querySelector('[data-form=register] button[type=submit]').disabled), { what: 'submit enabled' });
  await page.click('[data-form=register] button[type=submit]');
  await page.waitForSelector('[data-terms] h1');

  // the service's markup is shown without anything that runs, submits or frames
  const terms = await page.evaluate(() => {
    const box = document.querySelector('[data-terms]');
    return {
      html: box.innerHTML,
      links: [...box.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.getAttribute('target'), a.getAttribute('rel')]),
      ran: window.__ran ?? 0,
      hidden: getComputedStyle(document.body).display,
    };
  });
  assert.deepEqual(terms.links, [['https://tolva.app/privacy', '_blank', 'noopener noreferrer'], [null, null, null]]);
  assert.doesNotMatch(terms.html, /onerror|javascript:|<script|<form|<input|<iframe|<style/i);
  assert.equal(terms.hidden, 'block');
  await page.click('[data-terms] a:not([href])');
  assert.equal(await page.evaluate(() => window.__ran ?? 0), 0, 'nothing in the terms ran');
  assert.ok(!env.double.control.state().log.requests.some((r) => r.path.startsWith('/steal')));

  await page.click('[data-terms-accept]');
  await waitFor(async () => (await where(page)) === '/', { what: 'home after registration' });
  const carol = await session(page);
  assert.equal(carol.nickname, 'carol');
  assert.equal(carol.isGuest, false);
  assert.ok(carol.stored?.startsWith('tok-'));
  const reg = env.double.world.users.find((u) => u.username === 'carol');
  assert.ok(reg, 'the double holds the new account');
  await waitFor(() => env.double.world.termsAccepted.includes(reg.id), { what: 'terms accepted' });

  // sign-out: the session goes on both sides and the page is back at sign-in
  await page.evaluate(() => __app.session.logout());
  await waitFor(async () => (await where(page)) === '/login', { what: 'signed-out page' });
  assert.equal((await session(page)).stored, null);
  assert.equal((await session(page)).userId, null);
  await waitFor(() => env.double.control.state().log.requests.some((r) => r.path === '/api/auth/logout'), { what: 'logout sent' });

  // sign-in: a wrong password shows the refusal, the right one signs in
  await page.evaluate(() => window.__router.navigate({ to: '/login', search: { mode: 'signin' } }));
  await page.fill('input[name=username]', 'alice');
  await page.fill('input[name=password]', 'wrong');
  await page.click('[data-form=signin] button[type=submit]');
  await page.waitForSelector('[data-login-error]');
  assert.equal((await session(page)).token, null);
  await page.fill('input[name=password]', env.double.seed.password);
  await page.click('[data-form=signin] button[type=submit]');
  await waitFor(async () => (await where(page)) === '/', { what: 'home after sign-in' });
  assert.equal((await session(page)).userId, env.double.seed.alice.id);

  // guest: a name, the terms, a guest account
  await page.evaluate(() => __app.session.logout());
  await waitFor(async () => (await where(page)) === '/login', { what: 'signed out again' });
  await page.evaluate(() => window.__router.navigate({ to: '/login', search: {} }));
  await page.fill('input[name=nickname]', 'Visitor');
  await page.click('[data-form=join] button[type=submit]');
  await acceptTerms(page);
  await waitFor(async () => (await where(page)) === '/', { what: 'home as a guest' });
  const guest = await session(page);
  assert.equal(guest.isGuest, true);
  assert.equal(guest.nickname, 'Visitor');
  assert.deepEqual(logs.filter((l) => l.startsWith('page error')), []);
  await page.close();
});

test('hand-off: the right verifier signs in; a wrong one fails and stays signed out', async () => {
  const { page: desk, logs } = await openAuthPage(env.context, env.double, env.bundle);
  await desk.evaluate(() => {
    window.__opened = [];
    __app.handoff.configureHandoff({
      open: (u) => void window.__opened.push(u),
      redeem: (code, verifier) => __app.session.signInFromHandoff(code, verifier),
      home: () => void (window.__home = (window.__home ?? 0) + 1),
    });
  });

  // the browser side: a signed-in user confirms on "/continue" and the service issues the code
  const alice = env.double.control.signIn({ user: 'alice' });
  const issue = async (challenge) => {
    const r = await fetch(`${env.double.url}/api/auth/handoff`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${alice.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ challenge }),
    });
    return (await r.json()).code;
  };

  await desk.evaluate(() => __app.handoff.startHandoff());
  const opened = new URL(await desk.evaluate(() => window.__opened[0]));
  assert.equal(opened.pathname, '/continue');
  const { page: web } = await openAuthPage(env.context, env.double, env.bundle, { storage: { token: alice.token, userId: alice.userId, nickname: 'Alice' } });
  await web.evaluate((q) => __app.mount(`/continue${q}`), opened.search);
  await web.waitForSelector('[data-continue=asking]');
  // the tab would now open "tolva://continue?…"; the code comes from the same service call
  const code = await issue(opened.searchParams.get('challenge'));
  await desk.evaluate((u) => __app.handoff.handleContinueLink(u), `tolva://continue?code=${code}&state=${opened.searchParams.get('state')}`);
  const signedIn = await desk.evaluate(() => ({ user: __app.useAuthStore.getState().userId, phase: __app.handoff.useHandoffStore.getState().phase, home: window.__home }));
  assert.deepEqual(signedIn, { user: env.double.seed.alice.id, phase: 'idle', home: 1 });

  // a code bound to another verifier's challenge is refused
  await desk.evaluate(() => __app.session.logout());
  await desk.evaluate(() => __app.handoff.startHandoff());
  const second = new URL(await desk.evaluate(() => window.__opened[1]));
  const otherChallenge = createHash('sha256').update(randomBytes(32).toString('base64url')).digest('base64url');
  const wrong = await issue(otherChallenge);
  await desk.evaluate((u) => __app.handoff.handleContinueLink(u), `tolva://continue?code=${wrong}&state=${second.searchParams.get('state')}`);
  const failed = await desk.evaluate(() => ({ user: __app.useAuthStore.getState().userId, phase: __app.handoff.useHandoffStore.getState().phase }));
  assert.deepEqual(failed, { user: null, phase: 'failed' });
  assert.ok(logs.some((l) => l.includes('/api/auth/handoff/redeem → 401: that code is not valid')), logs.join('\n'));
  assert.ok(logs.some((l) => l.includes('the hand-off code was refused:')), logs.join('\n'));
  assert.equal(await desk.evaluate(() => window.__home), 1, 'a refused code does not leave the page');
  await web.close();
  await desk.close();
});
