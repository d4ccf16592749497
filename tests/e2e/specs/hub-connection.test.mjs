// The hub client in Chromium against the service double: hello and ready,
// calls, resume with replay, epoch restarts, back-off timing and what each
// close code does.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, waitFor } from '../lib/chromium.mjs';
import { bundleHub, openHubPage } from '../lib/hub-page.mjs';
import { useDouble } from '../lib/fixtures.mjs';

let page;
let session;
const env = useDouble(bundleHub);
beforeEach(async () => {
  ({ page, session } = await openHubPage(env.context, env.double, env.bundle));
});
afterEach(async () => {
  await page.evaluate(() => window.__conn?.stop()).catch(() => {});
  await page.close();
});

const hellos = () => env.double.control.state().log.hellos;
const probe = (opts = {}) => page.evaluate((o) => window.__probe(o), opts);
const start = () => page.evaluate(() => window.__outcome(window.__conn.start()));
const state = () => page.evaluate(() => window.__conn.state);
const rec = () => page.evaluate(() => window.__t);
const upAgain = (count, timeout = 15000) =>
  waitFor(async () => (await rec()).reconnected >= count && (await state()) === 'Connected', { timeout, what: 'reconnected' });
const general = () => env.double.seed.general.id;

test('hello names the token and nothing to resume; ready brings the line up and its gateway is kept', async () => {
  const before = hellos().length;
  await probe();
  assert.deepEqual(await start(), { ok: true, value: undefined });
  const hello = hellos()[before];
  assert.equal(JSON.stringify(hello.frame), JSON.stringify({ t: 'hello', v: 2, a: session.token, f: 1 }));
  assert.match(hello.url, /^\/ws\?delivery=seen$/);
  assert.equal(await state(), 'Connected');
  assert.equal(await page.evaluate(() => window.__conn.cameBack), 'fresh');
  assert.equal(await page.evaluate(() => localStorage.getItem('gateway')), `${env.double.url}/ws`);
  assert.deepEqual((await rec()).media, [`${env.double.url}/media`]);
});

test('calls: answered, refused with the hub verdict, and turned into AppErrors by the call wrapper', async () => {
  await probe();
  await start();
  const sent = await page.evaluate((ch) => window.__outcome(window.__conn.invoke('send', { channel: ch, text: 'from the page', sendId: 's1' })), general());
  assert.equal(sent.ok, true);
  assert.equal(env.double.world.messages[general()].at(-1).id, sent.value);
  await waitFor(async () => (await rec()).events.some((e) => e.text === 'from the page'), { what: 'own message event' });

  env.double.control.script({ call: 'send', error: { e: 'limited', w: 'slow down', wait: 3, budget: 'channelLines' } });
  const limited = await page.evaluate((ch) => window.__outcome(window.__conn.invoke('send', { channel: ch, text: 'x', sendId: 's2' })), general());
  assert.deepEqual(
    { name: limited.name, code: limited.code, wait: limited.wait, budget: limited.budget, message: limited.message },
    { name: 'CallError', code: 'limited', wait: 3, budget: 'channelLines', message: 'slow down' },
  );
  const field = await page.evaluate((ch) => window.__outcome(window.__conn.invoke('send', { channel: ch, sendId: 's3' })), general());
  assert.deepEqual({ code: field.code, why: field.why, field: field.field, rule: field.rule }, { code: 'refused', why: 'field', field: 'text', rule: 'needed' });
  const unknown = await page.evaluate(() => window.__outcome(window.__conn.invoke('teleport', {})));
  assert.deepEqual({ code: unknown.code, why: unknown.why }, { code: 'refused', why: 'unknown_call' });

  // the module's connection and its call wrapper
  await page.evaluate(() => window.__conn.stop());
  assert.deepEqual(await page.evaluate(() => window.__outcome(__hub.lobby.startConnection())), { ok: true, value: undefined });
  env.double.control.script({ call: 'react', error: { e: 'blocked', w: 'they blocked you' } });
  const wrapped = await page.evaluate(() => window.__outcome(__hub.lobby.hubCall('react', { message: 'm', emoji: ':x:', on: true }, 'addReaction')));
  assert.deepEqual(
    { name: wrapped.name, kind: wrapped.kind, message: wrapped.message, causeCode: wrapped.causeCode },
    { name: 'AppError', kind: 'rule', message: "Couldn't add the reaction.", causeCode: 'blocked' },
  );
  await page.evaluate(() => __hub.lobby.stopConnection());
  const offline = await page.evaluate(() => window.__outcome(__hub.lobby.hubCall('presence', { presence: 'away' }, 'updatePresence')));
  assert.equal(offline.kind, 'offline');
  assert.equal(offline.causeCode, null);
});

test('a dropped socket resumes with its cursors; missed events are replayed once and nothing is lost', async () => {
  await probe({ retryMs: 800 });
  await start();
  const group = `s:${env.double.seed.server.id}`;
  const base = env.double.control.state().heads[group] ?? 0;
  env.double.control.post({ text: 'one' });
  env.double.control.post({ text: 'two' });
  await waitFor(async () => (await rec()).events.length === 2, { what: 'two events' });
  const n0 = hellos().length;
  // drop and posts in one synchronous step: no socket can come back in between
  env.double.control.drop();
  env.double.control.post({ text: 'three' });
  env.double.control.post({ text: 'four' });
  await upAgain(1);
  const hello = hellos()[n0].frame;
  assert.equal(hello.r[group], base + 2);
  assert.equal(hello.e, env.double.control.state().epoch);
  assert.deepEqual(Object.keys(hello), ['t', 'v', 'r', 'e', 'a', 'f']);
  env.double.control.post({ text: 'five' });
  await waitFor(async () => (await rec()).events.length === 5, { what: 'five events' });
  const t = await rec();
  assert.deepEqual(t.events.map((e) => [e.text, e.n]), ['one', 'two', 'three', 'four', 'five'].map((text, i) => [text, base + i + 1]));
  assert.equal(await page.evaluate(() => window.__conn.cameBack), 'whole');
  assert.deepEqual(t.gaps, []);
  assert.equal(t.reconnecting.length, 1);

  // a replay the hub cannot complete comes back as a gap
  env.double.control.drop();
  env.double.control.post({ text: 'six' });
  env.double.control.forgetHistory();
  await upAgain(2);
  assert.equal(await page.evaluate(() => window.__conn.cameBack), 'gap');
});

test('an epoch restart replaces the cursors: the new numbering is taken, not dropped as old', async () => {
  await probe({ retryMs: 600 });
  await start();
  for (const text of ['a', 'b', 'c']) env.double.control.post({ text });
  await waitFor(async () => (await rec()).events.length === 3, { what: 'three events' });
  const oldEpoch = env.double.control.state().epoch;
  env.double.control.drop();
  env.double.control.restartEpoch();
  await upAgain(1);
  assert.equal(await page.evaluate(() => window.__conn.cameBack), 'gap');
  assert.notEqual(await page.evaluate(() => window.__conn.epoch), oldEpoch);
  env.double.control.post({ text: 'after restart' });
  await waitFor(async () => (await rec()).events.length === 4, { what: 'event after restart' });
  assert.deepEqual((await rec()).events.at(-1), { type: 'message', n: 1, text: 'after restart' });
});

test('sequenced events: duplicates dropped, a jump runs the gap listeners, handlers that throw do not stop the others', async () => {
  await probe();
  await start();
  const group = `s:${env.double.seed.server.id}`;
  await page.evaluate(() => {
    window.__conn.on('typing', () => {
      throw new Error('boom');
    });
    window.__conn.on('typing', () => window.__t.events.push({ type: 'typing-second', n: null, text: null }));
  });
  const head = env.double.control.state().heads[group] ?? 0;
  env.double.control.event({ type: 'typing', d: { channel: general(), user: 'u' } });
  await waitFor(async () => (await rec()).events.some((e) => e.type === 'typing-second'), { what: 'second handler' });
  // the hub's last event arrives once more (a duplicate), then a number jumps by three
  const frameAt = (n) => ({ t: 'typing', d: { channel: general(), user: 'u' }, c: group, n });
  await page.evaluate(([f1, f2]) => {
    const ws = window.__conn.socket;
    ws.onmessage({ data: JSON.stringify(f1) });
    ws.onmessage({ data: `${JSON.stringify(f2)}\n\nnot json` });
  }, [frameAt(head + 1), frameAt(head + 4)]);
  const t = await rec();
  assert.equal(t.events.filter((e) => e.type === 'typing').length, 2, 'the repeated number is dropped');
  assert.deepEqual(t.gaps, [{ group, held: head + 1, n: head + 4 }]);
});

test('back-off: each retry waits within its growing bound', async () => {
  await probe();
  await start();
  const n0 = hellos().length;
  env.double.control.nextHello({ close: 4000, reason: 'busy', times: 4 });
  const t0 = Date.now();
  env.double.control.drop();
  await upAgain(1, 25000);
  const times = hellos().slice(n0).map((h) => h.at);
  assert.equal(times.length, 5);
  const waits = [times[0] - t0, ...times.slice(1).map((t, i) => t - times[i])];
  // bound k: min(5000, 500 × 2^k), plus room for the socket's own set-up on a busy machine
  const bounds = [500, 1000, 2000, 4000, 5000];
  waits.forEach((w, k) => assert.ok(w <= bounds[k] + 400, `attempt ${k + 1} waited ${w}ms (bound ${bounds[k]})`));
});

test('a hub-requested wait (4429 retry=2) is kept and tryNow does not shorten it', async () => {
  await probe({ retryMs: 0 });
  await start();
  const n0 = hellos().length;
  const t0 = Date.now();
  env.double.control.drop({ code: 4429, reason: 'retry=2' });
  await sleep(300);
  await page.evaluate(() => window.__conn.tryNow());
  await upAgain(1);
  const waited = hellos()[n0].at - t0;
  assert.ok(waited >= 1600 && waited < 2400 + 400, `waited ${waited}ms`);
});

test('close codes: 4426 keeps the line down, 4403 ends the session, 1013 waits as told', async (t) => {
  await t.test('4426', async () => {
    await probe({ retryMs: 0 });
    await start();
    const n0 = hellos().length;
    env.double.control.drop({ code: 4426 });
    await waitFor(async () => (await state()) === 'Disconnected', { what: 'disconnected' });
    await sleep(800);
    assert.equal(hellos().length, n0, 'never reconnects');
    const r = await rec();
    assert.deepEqual(r.closed, ['VersionRefused: Lobby refused this version (4426)']);
    const up = await page.evaluate(() => window.__outcome(window.__conn.whenUp()));
    assert.equal(up.name, 'VersionRefused');
    const call = await page.evaluate(() => window.__outcome(window.__conn.invoke('read', { channel: 'x' })));
    assert.equal(call.message, "Cannot send data if the connection is not in the 'Connected' State.");
  });
  await t.test('4426 fails a call in flight', async () => {
    await probe({ retryMs: 0 });
    await start();
    // a call whose answer never comes: the hub is quiet, then refuses the version
    env.double.control.configure({ quiet: true });
    const pending = page.evaluate((ch) => window.__outcome(window.__conn.invoke('read', { channel: ch })), general());
    await sleep(100);
    env.double.control.drop({ code: 4426 });
    const r = await pending;
    env.double.control.configure({ quiet: false });
    assert.equal(r.name, 'VersionRefused');
  });
  await t.test('4403', async () => {
    await probe({ retryMs: 0 });
    await start();
    const n0 = hellos().length;
    env.double.control.drop({ code: 4403 });
    await waitFor(async () => (await rec()).sessionOver === 1, { what: 'session over' });
    await sleep(500);
    assert.equal(await state(), 'Disconnected');
    assert.equal(hellos().length, n0);
    assert.equal((await page.evaluate(() => window.__outcome(window.__conn.whenUp()))).name, 'SessionOver');
  });
  await t.test('1013 retry=1', async () => {
    await probe({ retryMs: 0 });
    await start();
    const n0 = hellos().length;
    const t0 = Date.now();
    env.double.control.drop({ code: 1013, reason: 'retry=1' });
    await upAgain(1);
    const waited = hellos()[n0].at - t0;
    assert.ok(waited >= 800 && waited < 1200 + 400, `waited ${waited}ms`);
  });
});

test('4401: one refresh through the REST client, then an immediate reconnect with the new token', async () => {
  await probe({ retryMs: 3000, refresh: true });
  await start();
  const n0 = hellos().length;
  env.double.control.revokeTokens();
  const t0 = Date.now();
  env.double.control.drop({ code: 4401 });
  await upAgain(1);
  const hello = hellos()[n0];
  assert.ok(hello.at - t0 < 2500, `reconnected after ${hello.at - t0}ms (the back-off would be 3000)`);
  const stored = await page.evaluate(() => localStorage.getItem('token'));
  assert.notEqual(stored, session.token);
  assert.equal(hello.frame.a, stored);
  assert.equal((await rec()).refreshes, 1);

  // refused again before any ready frame: no second refresh, the back-off applies
  env.double.control.revokeTokens();
  env.double.control.nextHello({ close: 4401, times: 1 });
  const n1 = hellos().length;
  env.double.control.drop({ code: 4401 });
  await waitFor(() => hellos().length >= n1 + 2, { timeout: 10000, what: 'two more hellos' });
  const [h1, h2] = hellos().slice(n1);
  assert.equal((await rec()).refreshes, 2, 'refreshed once for the first refusal after ready');
  assert.ok(h2.at - h1.at >= 2500, `second try waited ${h2.at - h1.at}ms`);
});

test('silence: a quiet hub is declared dead and the line comes back', async () => {
  env.double.control.configure({ silence: 1 });
  try {
    await probe({ retryMs: 100 });
    await start();
    env.double.control.configure({ quiet: true, silence: 30 });
    await waitFor(async () => (await rec()).reconnecting.length === 1, { timeout: 5000, what: 'silence drop' });
    assert.deepEqual((await rec()).reconnecting, ['Server silent for 1000 ms']);
    env.double.control.configure({ quiet: false });
    await upAgain(1);
  } finally {
    env.double.control.configure({ silence: 30, quiet: false });
  }
});

test('a socket that opens but never gets its ready frame counts as a failed attempt', async () => {
  env.double.control.configure({ silence: 1 });
  try {
    await probe({ retryMs: 100 });
    await start();
    env.double.control.nextHello({ silent: true });
    const n0 = hellos().length;
    env.double.control.drop();
    await upAgain(1);
    const [silent, next] = hellos().slice(n0);
    assert.ok(next.at - silent.at >= 1000, `retried after ${next.at - silent.at}ms`);
    assert.equal((await rec()).reconnecting.length, 1);
  } finally {
    env.double.control.configure({ silence: 30 });
  }
});

test('move: a new socket takes over, the old one says moved, the line never goes down', async () => {
  await probe();
  await start();
  env.double.control.post({ text: 'before move' });
  await waitFor(async () => (await rec()).events.length === 1, { what: 'first event' });
  const moved0 = env.double.control.state().log.moved;
  const n0 = hellos().length;
  env.double.control.move();
  await waitFor(() => env.double.control.state().log.moved === moved0 + 1, { what: 'moved frame' });
  assert.equal(await state(), 'Connected');
  assert.equal((await rec()).reconnecting.length, 0);
  assert.equal((await rec()).reconnected, 1);
  assert.ok(hellos()[n0].frame.r, 'the move resumes');
  env.double.control.post({ text: 'after move' });
  await waitFor(async () => (await rec()).events.length === 2, { what: 'event after move' });
  const sent = await page.evaluate((ch) => window.__outcome(window.__conn.invoke('send', { channel: ch, text: 'on new socket', sendId: 'm1' })), general());
  assert.equal(sent.ok, true);
});

test('a gateway on another site is not kept; the next socket goes to the API host', async () => {
  env.double.control.configure({ gateway: 'http://gw.elsewhere.test/ws' });
  try {
    await page.evaluate(() => localStorage.setItem('gateway', 'http://127.0.0.1:1/ws'));
    await probe();
    assert.match(await page.evaluate(() => __hub.lobby.lobbyUrl()), /^ws:\/\/127\.0\.0\.1:1\/ws/);
    await start();
    assert.equal(await page.evaluate(() => localStorage.getItem('gateway')), null);
    assert.equal(await page.evaluate(() => __hub.lobby.lobbyUrl()), `${env.double.wsUrl}?delivery=seen`);
  } finally {
    env.double.control.configure({ gateway: undefined });
  }
});
