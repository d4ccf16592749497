// The test voice node against the service double: seats taken over the hub
// name the node and carry passes it accepts; the link's refusals, displacement,
// resume, moves on one node and hand-overs to another; plain SRTP transports;
// and two Chromium pages (fake devices, mediasoup-client) where one page's
// microphone is heard by the other through the node.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';
import { CHROMIUM, CHROMIUM_ARGS, waitFor } from '../lib/chromium.mjs';
import { startServiceDouble } from '../../service-double/index.mjs';
import { VOICE_PAGE, bundleMediasoupClient, startVoiceNodes, stopVoiceNodes, writeToneWav } from '../lib/voice-node.mjs';
import { signPass } from '../../voice-node/token.mjs';
import { stunAnswer } from '../../voice-node/index.mjs';

let double;
let nodeA;
let nodeB;
before(async () => {
  double = await startServiceDouble();
  [nodeA, nodeB] = await startVoiceNodes(double, [
    { name: 'node-a', region: 'helsinki', identifyMs: 1500, grace: 20000 },
    { name: 'node-b', region: 'sweden', identifyMs: 1500 },
  ]);
});
after(async () => {
  await stopVoiceNodes([nodeA, nodeB]);
  await double?.close();
});

// ---------------------------------------------------------------------------
// A link client and a hub client in the test process

/** A link to a node: `request(method, data)` answers the data or throws an Error with `status`. */
async function openLink(url) {
  const ws = new WebSocket(url);
  const link = { ws, next: 1, pending: new Map(), events: [], closed: null };
  link.request = (method, data = {}) =>
    new Promise((resolve, reject) => {
      const id = link.next++;
      link.pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id, method, data }));
    });
  link.event = (event, pred = () => true) => waitFor(() => link.events.find((e) => e.event === event && pred(e.data)), { what: `${event} notification` });
  link.closedWith = () => waitFor(() => link.closed, { what: 'the link to close' });
  ws.on('message', (raw) => {
    const f = JSON.parse(String(raw));
    if (typeof f.id !== 'number') return link.events.push(f);
    const p = link.pending.get(f.id);
    link.pending.delete(f.id);
    if (f.ok === true) p?.resolve(f.data);
    else p?.reject(Object.assign(new Error(f.error?.message), { status: f.error?.status }));
  });
  ws.on('close', (code, reason) => {
    link.closed = { code, reason: String(reason) };
  });
  await once(ws, 'open');
  return link;
}

/** A signed-in hub socket of the double: `call(type, d)` answers the call's value; pushed events collect in `events`. */
async function openHub(user) {
  const session = double.control.signIn({ user });
  const ws = new WebSocket(double.wsUrl);
  const hub = { ws, next: 1, pending: new Map(), events: [], userId: session.userId };
  hub.call = (t, d) =>
    new Promise((resolve, reject) => {
      const i = hub.next++;
      hub.pending.set(i, { resolve, reject });
      ws.send(JSON.stringify({ i, t, d }));
    });
  const ready = new Promise((resolve) => {
    ws.on('message', (raw) => {
      const f = JSON.parse(String(raw));
      if (f.t === 'ready') return resolve();
      if (typeof f.r === 'number') {
        const p = hub.pending.get(f.r);
        hub.pending.delete(f.r);
        return f.e ? p?.reject(Object.assign(new Error(f.w), f)) : p?.resolve(f.v);
      }
      if (f.t) hub.events.push(f);
    });
  });
  await once(ws, 'open');
  ws.send(JSON.stringify({ t: 'hello', v: 2, a: session.token, f: 1 }));
  await ready;
  return hub;
}

const lounge = () => double.seed.lounge.id;
const pass = (user, channel = lounge(), node = 'node-a', extra = {}) => double.control.voicePass({ user, channel, node, ...extra }).token;

/** A second voice channel in the seeded server. */
function stage() {
  let ch = double.world.channels.find((c) => c.name === 'Stage');
  if (!ch) {
    ch = { id: `stage-${Date.now()}`, serverId: double.seed.server.id, name: 'Stage', type: 1, roles: [] };
    double.world.channels.push(ch);
  }
  return ch.id;
}

async function nodeState(node) {
  return node.control('state');
}

// ---------------------------------------------------------------------------

test('seats from the hub name the room\'s node and carry a pass it accepts; find tells the holder from a displaced page, whom the old node removes', async () => {
  const hub = await openHub('alice');
  const other = await openHub('bob');
  try {
    const seat = await hub.call('seat.take', { channel: lounge(), client: 'page-1', region: 'sweden' });
    assert.equal(seat.endpoint, nodeB.url, 'the region asked for picks the node');
    assert.equal(seat.region, 'sweden');
    assert.equal(seat.cause, 'joined');
    assert.deepEqual(seat.peers.map((p) => p.user), [hub.userId]);
    // Bob joins the same channel: the room is already on node-b, whatever region he asks for.
    const bobSeat = await other.call('seat.take', { channel: lounge(), client: 'page-b', region: 'helsinki' });
    assert.equal(bobSeat.endpoint, nodeB.url);
    assert.equal(bobSeat.peers.length, 2);

    const link = await openLink(seat.endpoint);
    const joined = await link.request('join', { token: seat.token, resume: false });
    assert.equal(joined.resumed, false);
    for (const t of [joined.sendTransport, joined.recvTransport]) {
      assert.ok(t.id && t.iceParameters.usernameFragment && t.iceCandidates.length && t.dtlsParameters.fingerprints.length);
      assert.ok(t.iceCandidates.every((c) => c.ip === '127.0.0.1'), 'candidates stay on loopback');
    }
    assert.ok(joined.rtpCapabilities.codecs.some((c) => c.mimeType === 'audio/opus'));

    assert.deepEqual(await hub.call('seat.find', { client: 'page-1' }).then((v) => v.seat.endpoint), nodeB.url);
    assert.deepEqual(await hub.call('seat.find', { client: 'page-2' }), { displaced: true });
    const participants = await fetch(`${double.url}/api/servers/${double.seed.server.id}/channels/voice-participants`, {
      headers: { Authorization: `Bearer ${double.control.signIn({ user: 'alice' }).token}` },
    }).then((r) => r.json());
    assert.deepEqual(participants.peers[lounge()].map((p) => p.displayName).sort(), ['Alice', 'Bob']);

    // Leaving on the node frees the seat in the service: the roster loses Alice.
    await link.request('leave');
    await waitFor(() => !double.control.voiceSeats()[hub.userId], { what: 'the seat to go' });
    assert.deepEqual(await hub.call('seat.find', { client: 'page-1' }), { none: true });
    assert.ok(other.events.some((e) => e.t === 'seat.gone' && e.d.user === hub.userId));
    link.ws.close();
    const leave = (user, channel) => fetch(`${double.url}/api/voice/channels/${channel}/leave`, { method: 'POST', headers: { Authorization: `Bearer ${double.control.signIn({ user }).token}` } });

    // The page's leave reaches the service before the node's word of it, and the
    // page takes the seat again in between: the late word does not free the new seat.
    const firstTake = await hub.call('seat.take', { channel: lounge(), client: 'page-1' });
    const early = await openLink(firstTake.endpoint);
    await early.request('join', { token: firstTake.token, resume: false });
    await leave('alice', lounge());
    await hub.call('seat.take', { channel: lounge(), client: 'page-1' });
    const heard = [];
    const told = double.control.voiceNodeEvent;
    double.control.voiceNodeEvent = (e) => {
      const r = told(e);
      heard.push({ ...e, ...r });
      return r;
    };
    try {
      await early.request('leave');
      await waitFor(() => heard.some((e) => e.type === 'left' && e.user === hub.userId), { what: "the node's word of the first member" });
    } finally {
      double.control.voiceNodeEvent = told;
    }
    assert.equal(heard.find((e) => e.type === 'left').applied, false);
    assert.equal(double.control.voiceSeats()[hub.userId]?.channel, lounge(), 'the seat taken since stays');
    early.ws.close();
    await leave('alice', lounge());

    // Another page of Alice takes a seat in another channel, on the other node: the first node removes her as displaced.
    const again = await hub.call('seat.take', { channel: lounge(), client: 'page-1' });
    const first = await openLink(again.endpoint);
    await first.request('join', { token: again.token, resume: false });
    const elsewhere = await hub.call('seat.take', { channel: stage(), client: 'page-2', region: 'helsinki' });
    assert.equal(elsewhere.endpoint, nodeA.url);
    assert.deepEqual((await first.event('peerRemoved')).data, { roomId: lounge(), reason: 'displaced' });
    assert.deepEqual(await hub.call('seat.find', { client: 'page-1' }), { displaced: true });
    first.ws.close();
    await leave('alice', stage());
    await leave('bob', lounge());
    assert.deepEqual(double.control.voiceSeats(), {});
  } finally {
    hub.ws.close();
    other.ws.close();
  }
});

test('the node refuses passes it did not issue, expired or for another node, and requests before join', async () => {
  const { alice } = double.seed;
  const cases = [
    ['not a pass', 'garbage'],
    ['another secret', signPass('not the secret', { kind: 'seat', room: lounge(), user: alice.id, node: 'node-a' })],
    ['expired', pass('alice', lounge(), 'node-a', { exp: Date.now() - 1000 })],
    ['for node-b', pass('alice', lounge(), 'node-b')],
    ['tampered', pass('alice').replace(/^./, (c) => (c === 'e' ? 'f' : 'e'))],
  ];
  const link = await openLink(nodeA.url);
  for (const [what, token] of cases) {
    await assert.rejects(link.request('join', { token, resume: false }), (e) => e.status === 401, what);
  }
  await assert.rejects(link.request('getRouterRtpCapabilities'), (e) => e.status === 403);
  link.ws.send('not json');
  link.ws.send(Buffer.from([1, 2, 3]));
  await assert.rejects(link.request('noSuchMethod'), (e) => e.status === 404, 'the link survives junk frames');
  // A link that never joins is closed with 4000.
  assert.equal((await link.closedWith()).code, 4000);
  assert.equal((await nodeState(nodeA)).rooms.length, 0);
});

test('a second connection of the same user displaces the first with 4003; a dropped link resumes its peer', async () => {
  const bob = await openLink(nodeA.url);
  await bob.request('join', { token: pass('bob'), resume: false });
  const first = await openLink(nodeA.url);
  const j1 = await first.request('join', { token: pass('alice'), resume: false });
  await bob.event('peerJoined', (d) => d.peerId === double.seed.alice.id && d.name === 'Alice');

  const second = await openLink(nodeA.url);
  const j2 = await second.request('join', { token: pass('alice'), resume: false });
  assert.deepEqual(await first.closedWith(), { code: 4003, reason: 'replaced' });
  assert.notEqual(j2.sendTransport.id, j1.sendTransport.id);
  assert.deepEqual(j2.peers.map((p) => p.peerId), [double.seed.bob.id]);
  assert.ok(!bob.events.some((e) => e.event === 'peerLeft'), 'the user never left the room');

  // Cut without a close frame: the peer waits for a resume and keeps its transports.
  await second.request('setState', { muted: true, deafened: false });
  await bob.event('peerState', (d) => d.muted === true && d.deafened === false);
  await nodeA.control('drop', { user: double.seed.alice.id });
  await second.closedWith();
  const third = await openLink(nodeA.url);
  const j3 = await third.request('join', { token: pass('alice'), resume: true });
  assert.equal(j3.resumed, true);
  assert.equal(j3.sendTransport.id, j2.sendTransport.id);
  const { iceParameters } = await third.request('restartIce', { transportId: j3.sendTransport.id });
  assert.ok(iceParameters.usernameFragment && iceParameters.usernameFragment !== j3.sendTransport.iceParameters.usernameFragment);
  assert.ok(!bob.events.some((e) => e.event === 'peerLeft'));

  // Code 4000 drops the peer for good: the room hears it leave, a resume finds nobody.
  await nodeA.control('drop', { user: double.seed.alice.id, code: 4000, reason: 'gone' });
  assert.equal((await third.closedWith()).code, 4000);
  await bob.event('peerLeft', (d) => d.peerId === double.seed.alice.id);
  const fourth = await openLink(nodeA.url);
  assert.equal((await fourth.request('join', { token: pass('alice'), resume: true })).resumed, false);

  // A peerRemoved with its reason reaches the removed peer only.
  await nodeA.control('removePeer', { user: double.seed.alice.id, reason: 'displaced' });
  assert.deepEqual((await fourth.event('peerRemoved')).data, { roomId: lounge(), reason: 'displaced' });
  for (const l of [bob, fourth]) l.ws.close();
  await waitFor(async () => (await nodeState(nodeA)).links === 0, { what: 'links closed' });
});

test('move on the same node changes rooms on the socket; a hand-over sends the room to another node', async () => {
  const { alice, bob } = double.seed;
  const watcher = await openLink(nodeA.url);
  await watcher.request('join', { token: pass('bob'), resume: false });
  const link = await openLink(nodeA.url);
  await link.request('join', { token: pass('alice'), resume: false });

  await assert.rejects(link.request('move', { token: pass('bob', stage()) }), (e) => e.status === 403, 'a pass of another user');
  const moved = await link.request('move', { token: pass('alice', stage()) });
  assert.ok(moved.sendTransport && moved.recvTransport && moved.rtpCapabilities);
  await watcher.event('peerLeft', (d) => d.peerId === alice.id);
  const rooms = Object.fromEntries((await nodeState(nodeA)).rooms.map((r) => [r.id, r.peers.map((p) => p.user)]));
  assert.deepEqual(rooms, { [lounge()]: [bob.id], [stage()]: [alice.id] });

  // Hand the stage room over: the service points the seats at node-b, node-a tells every peer where to go.
  double.control.seat({ user: 'alice', channel: stage() });
  const to = double.control.voiceHandOver({ channel: stage(), node: 'node-b' });
  assert.equal((await nodeA.control('handOver', to)).told, 1);
  const move = (await link.event('move')).data;
  assert.equal(move.endpoint, nodeB.url);
  assert.equal(move.region, 'sweden');
  assert.equal(move.roomId, stage());
  assert.deepEqual(move.peers.map((p) => p.peerId), [alice.id]);
  const onB = await openLink(move.endpoint);
  const joined = await onB.request('join', { token: move.token, resume: false });
  assert.equal(joined.resumed, false);
  assert.ok((await nodeState(nodeB)).rooms.some((r) => r.id === stage() && r.peers.some((p) => p.user === alice.id)));
  await assert.rejects((await openLink(nodeA.url)).request('join', { token: move.token, resume: false }), (e) => e.status === 401, 'the pass is for node-b only');
  for (const l of [watcher, link, onB]) l.ws.close();
});

test('plain transports with SRTP keys both ways; a share\'s watchers, decoding and advisories reach the sharer; unknown ids are refused', async () => {
  const peer = await openLink(nodeA.url);
  await peer.request('join', { token: pass('bob'), resume: false });
  const sharer = await openLink(nodeA.url);
  await sharer.request('join', { token: pass('alice'), resume: false });
  const plain = await sharer.request('createPlainTransport', { enableSrtp: true });
  assert.equal(plain.ip, '127.0.0.1');
  assert.ok(plain.port > 0);
  assert.equal(plain.srtpParameters.cryptoSuite, 'AES_CM_128_HMAC_SHA1_80');
  assert.equal(Buffer.from(plain.srtpParameters.keyBase64, 'base64').length, 30);
  const clientKey = Buffer.alloc(30, 7).toString('base64');
  await sharer.request('connectPlainTransport', { transportId: plain.id, srtpParameters: { cryptoSuite: 'AES_CM_128_HMAC_SHA1_80', keyBase64: clientKey } });
  const { producerId } = await sharer.request('produce', {
    transportId: plain.id,
    kind: 'video',
    rtpParameters: {
      codecs: [{ mimeType: 'video/H264', payloadType: 96, clockRate: 90000, parameters: { 'packetization-mode': 1, 'profile-level-id': '42e01f' } }],
      encodings: [{ ssrc: 1111 }],
    },
    appData: { type: 'screen', shareEpoch: 3 },
  });
  const added = (await peer.event('producerAdded', (d) => d.producerId === producerId)).data;
  assert.deepEqual({ ...added, appData: JSON.parse(added.appData) }, { producerId, peerId: double.seed.alice.id, kind: 'video', appData: { type: 'screen', shareEpoch: 3 } });

  // Real SRTP with the client's key reaches the producer (ffmpeg sends RTP first from one port, so comedia locks onto it).
  const ffmpeg = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-re', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=15', '-t', '2',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-profile:v', 'baseline', '-preset', 'ultrafast', '-tune', 'zerolatency',
    '-payload_type', '96', '-ssrc', '1111', '-f', 'rtp', '-srtp_out_suite', 'AES_CM_128_HMAC_SHA1_80', '-srtp_out_params', clientKey,
    `srtp://127.0.0.1:${plain.port}?pkt_size=1200`], { stdio: 'ignore' });
  assert.equal((await once(ffmpeg, 'exit'))[0], 0);
  await waitFor(async () => (await nodeA.control('stats', { user: double.seed.alice.id }))[0].producers.find((p) => p.id === producerId)?.bytes > 10000, { what: 'decrypted video at the node' });

  // Watchers' decoding: nobody registered yet, then bob's capabilities.
  assert.deepEqual(await sharer.request('getDecodableVideo', { scope: 'watchers' }), { viewers: 1, unknownViewers: 1, decodableByAll: [] });
  await peer.request('registerRtpCapabilities', { rtpCapabilities: { codecs: [
    { kind: 'video', mimeType: 'video/H264', clockRate: 90000, parameters: { 'profile-level-id': '42e01f', 'packetization-mode': 1 } },
    { kind: 'video', mimeType: 'video/VP8', clockRate: 90000 },
    { kind: 'video', mimeType: 'video/rtx', clockRate: 90000 },
  ], headerExtensions: [] } });
  await peer.request('registerHardwareDecode', { mimes: ['video/H264'] });
  await waitFor(async () => (await nodeState(nodeA)).rooms[0]?.peers.find((p) => p.user === double.seed.bob.id)?.hwMimes);
  assert.deepEqual(await sharer.request('getDecodableVideo', { scope: 'watchers' }), {
    viewers: 1, unknownViewers: 0, decodableByAll: ['video/h264', 'video/vp8'], hwDecodableByAll: ['video/h264'], h264ProfilesByAll: ['constrained-baseline'],
  });

  // Bob watches: Alice hears who watches and how many; a stuck watch and a device without H.264 reach her as advisories.
  const joinedPeer = (await nodeState(nodeA)).rooms[0].peers.find((p) => p.user === double.seed.bob.id);
  const recvId = joinedPeer.transports.find((t) => t.role === 'recv').id;
  const { rtpCapabilities } = await peer.request('getRouterRtpCapabilities');
  const watch = await peer.request('consume', { transportId: recvId, producerId, rtpCapabilities });
  assert.equal(watch.kind, 'video');
  assert.equal(watch.rtpParameters.codecs[0].mimeType, 'video/H264');
  assert.deepEqual((await sharer.event('watching')).data, { peerId: double.seed.bob.id, ownerId: double.seed.alice.id, on: true, lurk: false, name: 'Bob', avatar: null });
  const audience = (await sharer.event('advisory', (d) => d.kind === 'audience')).data;
  assert.deepEqual({ ...audience, atMs: 0 }, { kind: 'audience', roomId: lounge(), epoch: 3, role: 'sharer', atMs: 0, detail: { watchers: 1, midDemand: 0, lowDemand: 0 } });
  await peer.request('pauseConsumer', { consumerId: watch.consumerId });
  await peer.request('setPreferredLayers', { consumerId: watch.consumerId, spatialLayer: 0, temporalLayer: 0 });
  await peer.request('requestKeyFrame', { consumerId: watch.consumerId });
  assert.equal((await nodeState(nodeA)).rooms[0].peers.find((p) => p.user === double.seed.bob.id).consumers[0].paused, true);
  await assert.rejects(sharer.request('restartIce', { transportId: plain.id }), (e) => e.status === 400, 'a plain transport has no ICE');
  await peer.request('reportStuckWatch', { consumerId: watch.consumerId, stuck: true, software: true });
  assert.equal((await sharer.event('advisory', (d) => d.kind === 'stream-undecodable')).data.detail.producerId, producerId);
  const vp8Only = { ...rtpCapabilities, codecs: rtpCapabilities.codecs.filter((c) => !/h264/i.test(c.mimeType)) };
  await assert.rejects(peer.request('consume', { transportId: recvId, producerId, rtpCapabilities: vp8Only }), (e) => e.status === 409);
  assert.equal((await sharer.event('advisory', (d) => d.kind === 'codec-incompatible')).data.detail.producerId, producerId);
  // Once every watcher decodes High, the constrained-baseline share hears it may lift the constraint.
  assert.ok(!sharer.events.some((e) => e.event === 'advisory' && e.data.kind === 'codec-unconstrained'));
  await peer.request('registerRtpCapabilities', { rtpCapabilities });
  assert.equal((await sharer.event('advisory', (d) => d.kind === 'codec-unconstrained')).data.detail.producerId, producerId);
  await peer.request('closeConsumer', { consumerId: watch.consumerId });
  await sharer.event('watching', (d) => d.on === false && d.peerId === double.seed.bob.id);

  await assert.rejects(peer.request('consume', { transportId: 'nope', producerId, rtpCapabilities: {} }), (e) => e.status === 404);
  await assert.rejects(peer.request('resumeConsumer', { consumerId: 'nope' }), (e) => e.status === 404);
  await sharer.request('closeProducers', { sources: ['screen', 'screenAudio'] });
  await peer.event('producerClosed', (d) => d.producerId === producerId && d.peerId === double.seed.alice.id);
  for (const l of [peer, sharer]) l.ws.close();
});

test('a lurker sees only the shares its passes name; taking a seat in that room ends the lurk with 4003', async () => {
  const { alice, bob } = double.seed;
  const sharer = await openLink(nodeA.url);
  await sharer.request('join', { token: pass('alice'), resume: false });
  const plain = await sharer.request('createPlainTransport', { enableSrtp: false });
  const rtp = (mimeType, payloadType, clockRate, ssrc, channels) => ({ codecs: [{ mimeType, payloadType, clockRate, ...(channels ? { channels } : {}), parameters: mimeType === 'video/H264' ? { 'packetization-mode': 1, 'profile-level-id': '42e01f' } : {} }], encodings: [{ ssrc }] });
  const screen = await sharer.request('produce', { transportId: plain.id, kind: 'video', rtpParameters: rtp('video/H264', 96, 90000, 2222), appData: { type: 'screen', shareEpoch: 1 } });
  const mic = await sharer.request('produce', { transportId: plain.id, kind: 'audio', rtpParameters: rtp('audio/opus', 100, 48000, 3333, 2), appData: {} });

  const lurk = await openLink(nodeA.url);
  const joined = await lurk.request('join', { token: pass('bob', lounge(), 'node-a', { kind: 'lurk', sharer: alice.id }), resume: false });
  assert.equal(joined.sendTransport, undefined, 'a lurker only receives');
  assert.deepEqual(joined.producers.map((p) => p.producerId), [screen.producerId]);
  await assert.rejects(lurk.request('consume', { transportId: joined.recvTransport.id, producerId: mic.producerId, rtpCapabilities: joined.rtpCapabilities }), (e) => e.status === 403);
  await lurk.request('consume', { transportId: joined.recvTransport.id, producerId: screen.producerId, rtpCapabilities: joined.rtpCapabilities });
  assert.deepEqual((await sharer.event('watching', (d) => d.lurk)).data, { peerId: bob.id, ownerId: alice.id, on: true, lurk: true, name: 'Bob', avatar: null });
  await assert.rejects(lurk.request('lurk', { token: pass('alice', lounge(), 'node-a', { kind: 'lurk', sharer: alice.id }) }), (e) => e.status === 403, 'another user\'s pass');
  assert.deepEqual(await lurk.request('lurk', { token: pass('bob', lounge(), 'node-a', { kind: 'lurk', sharer: alice.id }) }), { producers: joined.producers });

  const seat = await openLink(nodeA.url);
  await seat.request('join', { token: pass('bob'), resume: false });
  assert.deepEqual(await lurk.closedWith(), { code: 4003, reason: 'replaced' });
  await sharer.event('peerJoined', (d) => d.peerId === bob.id);
  // Closing the transport closes what it carried, for everyone.
  await sharer.request('closeTransport', { transportId: plain.id });
  for (const { producerId } of [screen, mic]) await seat.event('producerClosed', (d) => d.producerId === producerId);
  for (const l of [sharer, seat]) l.ws.close();
});

test('region pings: STUN binding answers only to well-formed requests; the regions list names each node\'s responder, which a page pings', async () => {
  const request = (over = {}) => {
    const b = Buffer.alloc(20);
    b.writeUInt16BE(over.type ?? 0x0001, 0);
    b.writeUInt16BE(over.length ?? 0, 2);
    b.writeUInt32BE(over.cookie ?? 0x2112a442, 4);
    b.fill(0xab, 8, 20);
    return over.cut ? b.subarray(0, 19) : b;
  };
  const answer = stunAnswer(request(), '127.0.0.1', 50000);
  assert.equal(answer.readUInt16BE(0), 0x0101);
  assert.deepEqual(answer.subarray(8, 20), Buffer.alloc(12, 0xab), 'the transaction id comes back');
  assert.equal(answer.readUInt16BE(26) ^ 0x2112, 50000);
  assert.equal((answer.readUInt32BE(28) ^ 0x2112a442) >>> 0, 0x7f000001);
  for (const [what, msg, address] of [
    ['a success answer', request({ type: 0x0101 }), '127.0.0.1'],
    ['no magic cookie', request({ cookie: 1 }), '127.0.0.1'],
    ['too short', request({ cut: true }), '127.0.0.1'],
    ['a length beyond the packet', request({ length: 8 }), '127.0.0.1'],
    ['an IPv6 sender', request(), '::1'],
  ]) assert.equal(stunAnswer(msg, address, 1), null, what);

  const token = double.control.signIn({ user: 'alice' }).token;
  const regions = await fetch(`${double.url}/api/voice/regions`, { headers: { Authorization: `Bearer ${token}` } }).then((r) => r.json());
  assert.deepEqual(regions, [
    { id: 'helsinki', pingHost: '127.0.0.1', pingPort: nodeA.stunPort },
    { id: 'sweden', pingHost: '127.0.0.1', pingPort: nodeB.stunPort },
  ]);
  await nodeB.control('pingDelay', { ms: 800 });
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  try {
    const page = await browser.newPage();
    const ping = (port) => page.evaluate(async (p) => {
      const pc = new RTCPeerConnection({ iceServers: [{ urls: `stun:127.0.0.1:${p}` }] });
      pc.createDataChannel('ping');
      const offer = await pc.createOffer();
      const t0 = performance.now();
      const ms = new Promise((resolve) => {
        pc.onicecandidate = (e) => {
          if (!e.candidate) resolve(null);
          else if (e.candidate.type === 'srflx') resolve(Math.round(performance.now() - t0));
        };
      });
      await pc.setLocalDescription(offer);
      const out = await Promise.race([ms, new Promise((r) => setTimeout(() => r(null), 5000))]);
      pc.close();
      return out;
    }, port);
    const [fast, slow] = [await ping(nodeA.stunPort), await ping(nodeB.stunPort)];
    assert.ok(fast !== null && slow !== null, `both answer (${fast}, ${slow})`);
    assert.ok(slow >= 800, `the slowed region answers after its delay (${fast} ms, ${slow} ms)`);
  } finally {
    await nodeB.control('pingDelay', { ms: 0 });
    await browser.close();
  }
});

// ---------------------------------------------------------------------------
// Two Chromium pages

test('one page\'s microphone reaches the other page through the node (fake devices, mediasoup-client)', async () => {
  const script = await bundleMediasoupClient();
  const dir = mkdtempSync(path.join(tmpdir(), 'tolva-voice-'));
  const tone = writeToneWav(path.join(dir, 'tone.wav'));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${tone}`, '--autoplay-policy=no-user-gesture-required'],
  });
  try {
    const open = async () => {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(`${double.url}/__test/page`);
      await page.addScriptTag({ content: script });
      await page.addScriptTag({ content: VOICE_PAGE });
      return page;
    };
    const [a, b] = await Promise.all([open(), open()]);
    const hubA = await openHub('alice');
    const hubB = await openHub('bob');
    const seatA = await hubA.call('seat.take', { channel: lounge(), client: 'chromium-a', region: 'helsinki' });
    const seatB = await hubB.call('seat.take', { channel: lounge(), client: 'chromium-b', region: 'helsinki' });
    assert.equal(seatA.endpoint, nodeA.url);

    await a.evaluate(([u, t]) => window.__join(u, t), [seatA.endpoint, seatA.token]);
    const micId = await a.evaluate(() => window.__s.mic());
    const joinedB = await b.evaluate(([u, t]) => window.__join(u, t), [seatB.endpoint, seatB.token]);
    const offered = joinedB.producers.find((p) => p.peerId === hubA.userId);
    assert.equal(offered?.producerId, micId);
    assert.equal(offered.kind, 'audio');
    await b.evaluate((id) => window.__s.consume(id), micId);

    await waitFor(async () => (await b.evaluate(() => window.__s.inboundBytes())) > 2000, { what: 'audio bytes at the second page', timeout: 20000 });
    const stats = await nodeA.control('stats', { user: hubA.userId });
    assert.ok(stats[0].producers[0].bytes > 0, 'the node received the microphone');
    assert.deepEqual(await a.evaluate(() => window.__s.transportStates()), ['connected', 'new'], 'the sender carries media; its idle receive side never needed ICE');
    // The microphone's steady tone is over the speaking level: the node tells the room (B joined after
    // A started speaking, so this comes from what the node tells a newcomer).
    await waitFor(() => b.evaluate((id) => window.__s.events.some((e) => e.event === 'speaking' && e.data.peerId === id && e.data.flags === 1), hubA.userId), { what: 'speaking from the level observer', timeout: 20000 });

    assert.equal((await nodeA.control('pauseProducer', { user: hubA.userId, source: 'mic' })).paused, 1);
    assert.equal((await nodeA.control('stats', { user: hubA.userId }))[0].producers[0].paused, true);
    await nodeA.control('pauseProducer', { user: hubA.userId, source: 'mic', resume: true });
    // Muting silences the peer for the room, whatever its microphone level.
    await a.evaluate(() => window.__s.request('setState', { muted: true, deafened: false }));
    await waitFor(() => b.evaluate((id) => {
      const ev = window.__s.events;
      return ev.some((e) => e.event === 'peerState' && e.data.peerId === id && e.data.muted) && ev.some((e) => e.event === 'speaking' && e.data.peerId === id && e.data.flags === 0);
    }, hubA.userId), { what: 'mute and silence at the other page' });

    const usage = await nodeA.control('usage');
    assert.ok(usage.workerPid > 0 && usage.workerCpuMs > 0 && usage.peers === 2);
    hubA.ws.close();
    hubB.ws.close();
  } finally {
    await browser.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
