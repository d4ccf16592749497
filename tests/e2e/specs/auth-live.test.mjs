// After sign-in, in Chromium against the service double: the bootstrap fills
// the servers and unread marks, another user's message arrives live, a dropped
// socket heals by replay, a lost replay window heals by catching up, and a
// long absence loads everything again. The own presence goes out with the
// start, on its 30 s beat and at once on do-not-disturb, until sign-out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, waitFor } from '../lib/chromium.mjs';
import { bundleAuth, openAuthPage } from '../lib/auth-page.mjs';
import { useDouble } from '../lib/fixtures.mjs';

const env = useDouble(bundleAuth);

const requests = (p) => env.double.control.state().log.requests.filter((r) => r.path === p).length;
const hellos = () => env.double.control.state().log.hellos.length;

test('bootstrap, live messages, replay after a drop, catch-up after a gap, re-hydration after a long absence', async () => {
  const alice = env.double.control.signIn({ user: 'alice' });
  const { server, general, random, lounge } = env.double.seed;
  const { page, logs } = await openAuthPage(env.context, env.double, env.bundle, { storage: { token: alice.token, refreshToken: alice.refreshToken, userId: alice.userId } });
  const unread = () => page.evaluate((ch) => __app.useServerStore.getState().unreadCounts[ch] ?? 0, general.id);
  await page.evaluate(() => {
    __app.installSignOutReset();
    __app.installSignedInTeardown();
    window.__started = __app.startSignedIn();
  });
  await page.evaluate(() => window.__started);

  // the bootstrap: the server, its channels and the welcome message as unread
  const s = await page.evaluate(() => {
    const st = __app.useServerStore.getState();
    return { servers: st.servers.map((x) => x.name), map: st.channelServerMap, unread: st.unreadCounts, loading: st.bootstrapLoading, layouts: Object.keys(st.serverLayouts) };
  });
  assert.deepEqual(s.servers, ['Test Server']);
  assert.deepEqual(s.map, { [general.id]: server.id, [random.id]: server.id, [lounge.id]: server.id });
  assert.deepEqual(s.unread, { [general.id]: 1 });
  assert.equal(s.loading, false);
  assert.deepEqual(s.layouts, [server.id]);
  await waitFor(() => page.evaluate(() => __app.useAppStore.getState().chatConnectionState === 'connected' && __app.lobby.connectionState() === 'Connected'), { what: 'hub up' });

  // live: Bob's message moves the mark
  env.double.control.post({ text: 'live' });
  await waitFor(async () => (await unread()) === 2, { what: 'live message' });

  // a drop: the message posted while the socket is gone comes back by replay, nothing reloads
  const boots = requests('/api/bootstrap');
  const light = requests('/api/bootstrap/servers');
  let h = hellos();
  env.double.control.drop();
  env.double.control.post({ text: 'while away' });
  await waitFor(() => hellos() > h, { what: 'resume hello' });
  const resume = env.double.control.state().log.hellos.at(-1).frame;
  assert.ok(resume.r && resume.r[`s:${server.id}`] >= 2, 'the hello resumes from the held cursor');
  await waitFor(async () => (await unread()) === 3, { what: 'replayed message' });
  await sleep(300);
  assert.equal(await unread(), 3, 'replayed once');
  assert.equal(requests('/api/bootstrap'), boots);
  assert.equal(requests('/api/bootstrap/servers'), light);

  // a lost replay window: the group comes back with a gap and the catch-up reloads the counts
  h = hellos();
  env.double.control.drop();
  env.double.control.post({ text: 'missed' });
  env.double.control.forgetHistory();
  await waitFor(() => requests('/api/bootstrap/servers') > light, { what: 'catch-up' });
  await waitFor(async () => (await unread()) === 4, { what: 'count from the catch-up' });
  assert.equal(requests('/api/bootstrap'), boots);

  // away longer than the replay window: everything is loaded again
  env.double.control.configure({ replay: 0 });
  h = hellos();
  env.double.control.drop();
  await waitFor(() => page.evaluate(() => __app.lobby.connectionState() === 'Connected') && hellos() > h, { what: 'ready with a zero window' });
  await sleep(100);
  assert.equal(requests('/api/bootstrap'), boots);
  env.double.control.drop();
  env.double.control.post({ text: 'gone long' });
  await waitFor(() => requests('/api/bootstrap') > boots, { what: 're-hydration' });
  assert.equal(env.double.control.state().log.hellos.at(-1).frame.r, undefined, 'a fresh hello');
  await waitFor(() => logs.some((l) => l.includes('hydrated (silent): 1 servers')), { what: 'silent re-hydration' });
  await waitFor(async () => (await unread()) === 5, { what: 'count after re-hydration' });

  // sign-out stops the hub
  await page.evaluate(() => __app.session.logout());
  await waitFor(() => !env.double.control.state().sockets.some((x) => x.userId === alice.userId), { what: 'socket closed at sign-out' });
  assert.deepEqual(await page.evaluate(() => __app.useServerStore.getState().servers), []);
  assert.deepEqual(logs.filter((l) => l.startsWith('page error')), []);
  await page.close();
});

test('presence: reported at the start, on the 30 s beat and at once for do-not-disturb; sign-out ends the beat', async () => {
  // the page's clock jumps: the hub must not count the jump as silence
  env.double.control.configure({ silence: 3600 });
  const context = await env.browser.newContext();
  await context.clock.install();
  try {
    const bob = env.double.control.signIn({ user: 'bob' });
    const { page, logs } = await openAuthPage(context, env.double, env.bundle, { storage: { token: bob.token, refreshToken: bob.refreshToken, userId: bob.userId } });
    const sent = () => env.double.control.state().log.calls.filter((c) => c.type === 'presence' && c.userId === bob.userId).map((c) => c.payload.presence);
    await page.evaluate(() => {
      __app.installSignOutReset();
      __app.installSignedInTeardown();
      return __app.startSignedIn();
    });
    await waitFor(() => sent().length === 1, { what: 'presence at the start' });
    assert.deepEqual(sent(), ['online']);

    await context.clock.fastForward(30_000);
    await waitFor(() => sent().length === 2, { what: 'the beat' });
    await page.evaluate(() => __app.useSettingsStore.getState().setDoNotDisturb(true));
    await waitFor(() => sent().length === 3, { what: 'do-not-disturb at once' });
    assert.deepEqual(sent(), ['online', 'online', 'dnd']);

    await page.evaluate(() => __app.session.logout());
    await waitFor(() => !env.double.control.state().sockets.some((x) => x.userId === bob.userId), { what: 'socket closed at sign-out' });
    await context.clock.fastForward(60_000);
    await sleep(300);
    assert.equal(sent().length, 3);
    assert.deepEqual(logs.filter((l) => l.startsWith('page error')), []);
  } finally {
    env.double.control.configure({ silence: 30 });
    await context.close();
  }
});
