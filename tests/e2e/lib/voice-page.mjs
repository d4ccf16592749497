// What the voice specs read from a page: the peer connections and WebSocket
// addresses it made (recorded by `recordMedia`, run before the page's own
// scripts), the audio bytes it receives and the energy of what it receives.
import { waitFor } from './chromium.mjs';

/** Runs in the page before its own scripts: records peer connections and WebSocket addresses in `window.__media`. */
export function recordMedia() {
  const pcs = [];
  const sockets = [];
  const PC = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends PC {
    constructor(...a) {
      super(...a);
      pcs.push(this);
    }
  };
  const WS = window.WebSocket;
  window.WebSocket = class extends WS {
    constructor(url, protocols) {
      super(url, protocols);
      sockets.push(String(url));
    }
  };
  // what reaches the speakers: every connection to an audio context's destination is mirrored into an analyser
  const taps = new Map();
  const tapOf = (ctx) => {
    if (!taps.has(ctx)) {
      const a = new AnalyserNode(ctx, { fftSize: 2048 });
      taps.set(ctx, a);
    }
    return taps.get(ctx);
  };
  const connect = AudioNode.prototype.connect;
  const disconnect = AudioNode.prototype.disconnect;
  AudioNode.prototype.connect = function (dest, ...rest) {
    const out = connect.call(this, dest, ...rest);
    if (dest instanceof AudioDestinationNode && !(this instanceof AnalyserNode)) connect.call(this, tapOf(dest.context));
    return out;
  };
  AudioNode.prototype.disconnect = function (...args) {
    const out = disconnect.apply(this, args);
    if (args[0] instanceof AudioDestinationNode) {
      try {
        disconnect.call(this, tapOf(args[0].context));
      } catch {
        /* not tapped */
      }
    }
    return out;
  };
  window.__media = { pcs, sockets, taps };
}

/** The loudest RMS level (dBFS) of what the page plays to its speakers (every audio context) over `ms`. */
export const playedEnergyDb = (page, ms = 2500) =>
  page.evaluate(async (ms) => {
    const taps = [...window.__media.taps.entries()].filter(([ctx]) => ctx.state !== 'closed').map(([, a]) => a);
    const buf = new Float32Array(2048);
    let loudest = -Infinity;
    const end = performance.now() + ms;
    while (performance.now() < end) {
      await new Promise((r) => setTimeout(r, 40));
      for (const a of taps) {
        a.getFloatTimeDomainData(buf);
        let sum = 0;
        for (const v of buf) sum += v * v;
        loudest = Math.max(loudest, 10 * Math.log10(sum / buf.length + 1e-12));
      }
    }
    return loudest;
  }, ms);

/** Audio bytes received over every live peer connection of the page. */
export const inboundAudioBytes = (page) =>
  page.evaluate(async () => {
    let bytes = 0;
    for (const pc of window.__media.pcs) {
      if (pc.connectionState === 'closed') continue;
      (await pc.getStats()).forEach((r) => {
        if (r.type === 'inbound-rtp' && (r.kind ?? r.mediaType) === 'audio') bytes += r.bytesReceived ?? 0;
      });
    }
    return bytes;
  });

/** Audio packets sent over every live peer connection of the page. */
export const outboundAudioPackets = (page) =>
  page.evaluate(async () => {
    let packets = 0;
    for (const pc of window.__media.pcs) {
      if (pc.connectionState === 'closed') continue;
      (await pc.getStats()).forEach((r) => {
        if (r.type === 'outbound-rtp' && (r.kind ?? r.mediaType) === 'audio') packets += r.packetsSent ?? 0;
      });
    }
    return packets;
  });

/** The loudest RMS level (dBFS) an analyser hears on the received audio tracks over `ms`. */
export const receivedEnergyDb = (page, ms = 2500) =>
  page.evaluate(async (ms) => {
    const tracks = window.__media.pcs
      .filter((pc) => pc.connectionState !== 'closed')
      .flatMap((pc) => pc.getTransceivers())
      .filter((t) => t.currentDirection === 'recvonly' && t.receiver.track.kind === 'audio' && t.receiver.track.readyState === 'live')
      .map((t) => t.receiver.track);
    if (!tracks.length) return -Infinity;
    const ctx = new AudioContext();
    await ctx.resume();
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 2048;
    ctx.createMediaStreamSource(new MediaStream(tracks)).connect(analyser);
    const buf = new Float32Array(analyser.fftSize);
    let loudest = -Infinity;
    const end = performance.now() + ms;
    while (performance.now() < end) {
      await new Promise((r) => setTimeout(r, 40));
      analyser.getFloatTimeDomainData(buf);
      let sum = 0;
      for (const v of buf) sum += v * v;
      loudest = Math.max(loudest, 10 * Math.log10(sum / buf.length + 1e-12));
    }
    await ctx.close();
    return loudest;
  }, ms);

/** How many WebSockets the page opened to a node. */
export const nodeSockets = (page, node) => page.evaluate((url) => window.__media.sockets.filter((s) => s.startsWith(url)).length, node.url);

/** A user's peer in a room on a node, as the node's state tells it (null when absent). */
export async function nodePeer(node, channelId, userId) {
  const s = await node.control('state');
  return s.rooms.find((r) => r.id === channelId)?.peers.find((p) => p.user === userId) ?? null;
}

/**
 * From now on, notes in the page each time `selector` starts or stops
 * matching, with the page's time: `window[name]` is `[{ present, at }]`. A
 * state that lasts a moment (a pause in speech, an interruption shown for
 * 1.5 s) is kept even when a poll from the test would miss it.
 */
export const watchPresence = (page, name, selector) =>
  page.evaluate(([name, selector]) => {
    const changes = (window[name] = []);
    let present = document.querySelector(selector) !== null;
    new MutationObserver(() => {
      if ((document.querySelector(selector) !== null) === present) return;
      present = !present;
      changes.push({ present, at: performance.now() });
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
  }, [name, selector]);

/** The inbound video statistics of the track a tile's video element shows (null before it has one). */
export const inboundOf = (page, selector) =>
  page.evaluate(async (selector) => {
    const track = document.querySelector(`${selector} video`)?.srcObject?.getVideoTracks?.()[0];
    if (!track) return null;
    for (const pc of window.__media.pcs) {
      if (pc.connectionState === 'closed') continue;
      for (const r of (await pc.getStats()).values()) {
        if (r.type === 'inbound-rtp' && r.trackIdentifier === track.id) return { decoded: r.framesDecoded ?? 0, height: r.frameHeight ?? 0, bytes: r.bytesReceived ?? 0 };
      }
    }
    return null;
  }, selector);

/** Waits until the tile's stream has decoded `more` frames beyond what it had. */
export async function decodesMore(page, selector, more, what) {
  const first = (await inboundOf(page, selector))?.decoded ?? 0;
  await waitFor(async () => ((await inboundOf(page, selector))?.decoded ?? 0) >= first + more, { what, timeout: 30000 });
}
