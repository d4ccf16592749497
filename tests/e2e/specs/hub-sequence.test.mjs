// The signed-in hub start in Chromium against the service double: what the
// page tells the hub once the line is up, and what it does when it comes back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../lib/chromium.mjs';
import { bundleHub, openHubPage } from '../lib/hub-page.mjs';
import { useDouble } from '../lib/fixtures.mjs';

const env = useDouble(bundleHub);

const callsOf = (type, since = 0) => env.double.control.state().log.calls.slice(since).filter((c) => c.type === type);

test('after sign-in: presence, activity, the viewed channel and the members’ presence; a drop shows and heals', async () => {
  const { page, session } = await openHubPage(env.context, env.double, env.bundle);
  const { server, general, bob } = env.double.seed;
  await page.evaluate(([s, ch, members]) => {
    __hub.useServerStore.setState({ activeServerId: s, activeChannelId: ch, members: members.map((userId) => ({ userId })) });
    for (const userId of members) {
      __hub.useProfileStore.getState().setProfile({ userId, nickname: userId, avatarUrl: null, bannerUrl: null, bannerColor: null,
        avatarColor: null, status: null, flags: 0, presence: 'offline', activity: null });
    }
    window.__hooks = { rehydrate: [], catchUp: 0, sounds: [] };
    window.__seq = __hub.sequence.connectLobby({
      holdSounds: (reason) => {
        window.__hooks.sounds.push(reason);
        return () => window.__hooks.sounds.push(`released ${reason}`);
      },
      pendingBootstrap: () => Promise.resolve(),
      firstBootstrapApplied: () => true,
      rehydrate: async (why) => window.__hooks.rehydrate.push(why),
      catchUp: async () => window.__hooks.catchUp++,
    });
  }, [server.id, general.id, [session.userId, bob.id]]);
  await page.evaluate(() => window.__seq);

  await waitFor(() => callsOf('members.show').length === 1 && callsOf('view').length === 1, { what: 'first calls' });
  assert.deepEqual(callsOf('presence').map((c) => c.payload), [{ presence: 'online' }]);
  assert.deepEqual(callsOf('activity').map((c) => c.payload), [{}]);
  assert.deepEqual(callsOf('view')[0].payload, { channel: general.id });
  assert.deepEqual(callsOf('members.show')[0].payload, { server: server.id, users: [session.userId, bob.id] });
  await waitFor(() => page.evaluate((id) => __hub.useProfileStore.getState().profiles[id]?.presence === 'online', bob.id), { what: 'bob online' });
  assert.equal(await page.evaluate(() => __hub.useAppStore.getState().chatConnectionState), 'connected');

  // the line drops: shown as reconnecting, then back, presence reported again, nothing to reload
  const mark = env.double.control.state().log.calls.length;
  await page.evaluate(() => {
    window.__shown = [];
    __hub.useAppStore.subscribe((s, prev) => {
      if (s.chatConnectionState !== prev.chatConnectionState) window.__shown.push(s.chatConnectionState);
    });
  });
  env.double.control.drop();
  await waitFor(() => page.evaluate(() => window.__shown.join() === 'reconnecting,connected'), { what: 'shown states' });
  await waitFor(() => callsOf('presence', mark).length === 1, { what: 'presence after reconnect' });
  assert.equal(await page.evaluate(() => __hub.useAppStore.getState().chatConnectionState), 'connected');
  await waitFor(() => page.evaluate(() => window.__hooks.sounds.length === 4), { what: 'reconnect catch-up released' });
  await waitFor(() => callsOf('members.show', mark).length === 1, { what: 'presence batch after reconnect' });
  const hooks = await page.evaluate(() => window.__hooks);
  assert.deepEqual(hooks.rehydrate, []);
  assert.equal(hooks.catchUp, 0);
  assert.deepEqual(hooks.sounds, ['connect catch-up', 'released connect catch-up', 'reconnect catch-up', 'released reconnect catch-up']);
  assert.equal(callsOf('members.show', mark).length, 1, 'the presence batch asks again after a reconnect');

  // missed events the hub cannot replay: the catch-up runs
  // (one synchronous step: a socket cannot come back before the event is missed)
  env.double.control.drop();
  env.double.control.post({ text: 'missed' });
  env.double.control.forgetHistory();
  await waitFor(() => page.evaluate(() => window.__hooks.catchUp === 1), { what: 'catch-up' });
  await page.evaluate(() => __hub.lobby.stopConnection());
  await page.close();
});
