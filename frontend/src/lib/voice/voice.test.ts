// The voice module over a scripted session: join guards, displacement, the
// auto-rejoin's stop after sessions that never carried media, and a failed move.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SessionHandlers } from './room/voiceSession';

interface Script {
  start: (s: FakeSession) => Promise<void>;
  moveTo: (s: FakeSession, channel: string) => Promise<void>;
  findSeat: (s: FakeSession) => Promise<unknown>;
}
const script: Script = { start: async () => undefined, moveTo: async () => undefined, findSeat: async () => null };
const sessions: FakeSession[] = [];

class FakeSession {
  channelId: string;
  handlers: SessionHandlers;
  callId = `call-${sessions.length + 1}`;
  carriedMedia = false;
  linkOpen = true;
  muted = false;
  deafened = false;
  disposed: string | null = null;
  camera = { on: false, start: vi.fn(async () => void (this.camera.on = true)), stop: vi.fn(async () => void (this.camera.on = false)) };
  screens = { hasVideoProducer: () => false };
  /** The share this session runs (taken out by a hand-off) and the hand-offs it resumed. */
  share: unknown = null;
  resumed: unknown[] = [];
  extractShareHandoff() {
    const h = this.share;
    this.share = null;
    return h;
  }
  async resumeShareHandoff(h: unknown) {
    this.resumed.push(h);
  }
  findSeat() {
    return script.findSeat(this);
  }
  /** Whether the microphone can be taken (a refused one reports why, as the sender does). */
  micOk = true;
  meters: Array<{ stopped: boolean }> = [];
  constructor(o: { channelId: string; handlers: SessionHandlers }) {
    this.channelId = o.channelId;
    this.handlers = o.handlers;
    sessions.push(this);
  }
  start() {
    return script.start(this);
  }
  moveTo(channel: string) {
    return script.moveTo(this, channel);
  }
  sayGoodbye() {}
  async toggleMute(on: boolean) {
    if (on && !this.micOk) {
      this.handlers.report({ micHealth: { status: 'unavailable', stage: 'capture', errorName: 'NotAllowedError', permissionDenied: true, message: 'Microphone access is blocked.' } });
      return;
    }
    this.muted = !on;
    this.handlers.report({ isMuted: this.muted });
  }
  toggleDeafen(hear: boolean) {
    this.deafened = !hear;
    this.handlers.report({ isDeafened: this.deafened, isMuted: this.deafened || this.muted });
  }
  async retryMic() {
    if (this.micOk) this.handlers.report({ micHealth: { status: 'ready' } });
    return this.micOk;
  }
  watchMicLevel() {
    const m = { stopped: false };
    this.meters.push(m);
    return () => void (m.stopped = true);
  }
  /** As the real session does: an open watch and the page's own share end as the user leaves. */
  endMediaForLeave() {
    this.handlers.watchEnded?.({ visibleMs: 12_000, firstFrame: true, freezeMs: 0, undecodedMs: 0, networkEpisodes: 0, stalls: 0, heightChanges: 1 });
    this.handlers.shareEnded?.({ endRung: 2, escalated: true });
  }
  dispose(reason: string) {
    this.disposed = reason;
    this.linkOpen = false;
  }
  /** As the real session does once seated. */
  seated() {
    this.handlers.report({ activeVoiceChannelId: this.channelId, connectionStatus: 'connected' });
  }
  /** A transport or link loss that the session gives up on. */
  lose() {
    this.handlers.report({ connectionStatus: 'error' });
    this.handlers.sessionLost();
  }
}

vi.mock('./room/voiceSession', () => ({
  VoiceSession: FakeSession,
  dropShareHandoff: (h: { kind: string; stream?: { stop: () => void } } | null) => h?.kind === 'browser' && h.stream!.stop(),
}));
vi.mock('./room/seat', () => ({
  clientId: 'client-1',
  parseSeat: () => null,
  findSeat: vi.fn(async () => ({ seat: {} })),
  switchRoomRegionCall: vi.fn(),
}));
vi.mock('../api/endpoints', () => ({ leaveVoice: vi.fn(async () => undefined) }));
const aloneMeters: Array<{ stopped: boolean }> = [];
vi.mock('./mic/micPath', () => ({
  meterMicAlone: () => {
    const m = { stopped: false };
    aloneMeters.push(m);
    return () => void (m.stopped = true);
  },
}));

const voice = await import('./voice');
const { useVoiceStore, idleVoiceState } = await import('./voiceStore');
const seat = await import('./room/seat');
const { useCaptureFaultStore } = await import('../stores/captureFaultStore');

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  sessions.length = 0;
  script.start = async (s) => s.seated();
  script.moveTo = async () => undefined;
  script.findSeat = async () => null;
  vi.mocked(seat.findSeat).mockResolvedValue({ seat: {} as never });
  useVoiceStore.setState({ ...idleVoiceState });
  useCaptureFaultStore.setState({ fault: null });
  localStorage.clear();
  aloneMeters.length = 0;
});
afterEach(() => {
  voice.cleanupVoice();
  vi.useRealTimers();
});

describe('voice module', () => {
  it('ignores a join while connecting, and a join of the channel already connected', async () => {
    let release!: () => void;
    script.start = (s) => new Promise<void>((r) => (release = () => (s.seated(), r())));
    const first = voice.joinVoiceChannel('lounge');
    await flush();
    expect(useVoiceStore.getState().connectionStatus).toBe('connecting');
    await voice.joinVoiceChannel('studio');
    release();
    await first;
    expect(sessions.map((s) => s.channelId)).toEqual(['lounge']);
    await voice.joinVoiceChannel('lounge');
    expect(sessions).toHaveLength(1);
    expect(useVoiceStore.getState()).toMatchObject({ activeVoiceChannelId: 'lounge', connectionStatus: 'connected' });
  });

  it('a displaced session ends locally and is not rejoined', async () => {
    await voice.joinVoiceChannel('lounge');
    sessions[0]!.handlers.peerEvent({ type: 'sessionDisplaced', channelId: 'lounge' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sessions[0]!.disposed).toBe('displaced');
    expect(sessions).toHaveLength(1);
    expect(useVoiceStore.getState().connectionStatus).toBe('idle');
  });

  it('a lost session that carried media is rejoined at once; three in a row without media stop with the timed-out text', async () => {
    await voice.joinVoiceChannel('lounge');
    sessions[0]!.carriedMedia = true;
    sessions[0]!.lose();
    await flush();
    expect(sessions).toHaveLength(2);
    expect(sessions[0]!.disposed).toBe('rejoin');
    expect(useVoiceStore.getState().connectionStatus).toBe('connected');
    // from here every new session is lost before its media ever connected
    for (let i = 1; i <= 2; i++) {
      sessions[i]!.lose();
      await vi.advanceTimersByTimeAsync(30_000);
    }
    expect(sessions).toHaveLength(4);
    sessions[3]!.lose();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(sessions).toHaveLength(4);
    expect(useVoiceStore.getState()).toMatchObject({ connectionStatus: 'error', transportError: 'Voice timed out. Your network may be blocking media traffic. Click Reconnect to retry.' });
  });

  it('the rejoin backs off, and ends locally when the service says another page holds the seat', async () => {
    await voice.joinVoiceChannel('lounge');
    sessions[0]!.carriedMedia = true;
    script.start = async () => {
      throw new Error('node unreachable');
    };
    sessions[0]!.lose();
    await flush();
    expect(sessions).toHaveLength(2);
    expect(useVoiceStore.getState()).toMatchObject({ connectionStatus: 'error', voiceError: 'node unreachable', activeVoiceChannelId: 'lounge' });
    // the next try waits 2.5 s
    await vi.advanceTimersByTimeAsync(2_400);
    expect(sessions).toHaveLength(2);
    vi.mocked(seat.findSeat).mockResolvedValue({ displaced: true });
    await vi.advanceTimersByTimeAsync(200);
    expect(sessions).toHaveLength(2);
    expect(useVoiceStore.getState().connectionStatus).toBe('idle');
  });

  it('a failed move leaves the error on the old channel and rejoins it', async () => {
    await voice.joinVoiceChannel('lounge');
    sessions[0]!.carriedMedia = true;
    script.moveTo = async () => {
      throw new Error('seat refused');
    };
    await voice.joinVoiceChannel('studio');
    expect(useVoiceStore.getState()).toMatchObject({ activeVoiceChannelId: 'lounge', connectionStatus: 'error', voiceError: 'seat refused' });
    await flush();
    expect(sessions.map((s) => s.channelId)).toEqual(['lounge', 'lounge']);
    expect(useVoiceStore.getState()).toMatchObject({ activeVoiceChannelId: 'lounge', connectionStatus: 'connected' });
  });

  it("hands a leave's ending watch and share to the call record before it closes, and ignores a stale session's", async () => {
    const seen: string[] = [];
    voice.configureCallQuality({
      start: (c) => seen.push(`start ${c}`),
      watchEnded: (w) => seen.push(`watch ${w.visibleMs} ${w.firstFrame}`),
      shareEnded: (x) => seen.push(`share ${x.endRung} ${x.escalated}`),
      leave: () => seen.push('leave'),
    });
    await voice.joinVoiceChannel('c1');
    const first = sessions[0]!;
    await voice.leaveVoiceChannel();
    expect(seen).toEqual(['start c1', 'watch 12000 true', 'share 2 true', 'leave']);
    // the old session can still hear an ending after it was dropped: it counts nowhere
    first.endMediaForLeave();
    expect(seen).toHaveLength(4);
    voice.configureCallQuality({ start: () => undefined, watchEnded: () => undefined, shareEnded: () => undefined, leave: () => undefined });
  });

  it('plays mute and unmute during the quiet time after a rejoin, which keeps join sounds quiet', async () => {
    const played: string[] = [];
    voice.configureVoiceSounds((n) => played.push(n));
    await voice.joinVoiceChannel('lounge');
    sessions[0]!.carriedMedia = true;
    sessions[0]!.lose();
    await flush();
    played.length = 0;
    sessions[1]!.handlers.peerEvent({ type: 'peerJoined', peerId: 'bob', name: 'Bob' } as never);
    await voice.toggleMute('button');
    await voice.toggleMute('button');
    voice.toggleDeafen('button');
    expect(played).toEqual(['mute', 'unmute', 'mute']);
    voice.configureVoiceSounds(() => undefined);
  });

  it('an unmute that the refused microphone keeps muted raises the microphone fault; a retry that works unmutes as the user chose', async () => {
    Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia: async () => new MediaStream() }, configurable: true });
    localStorage.setItem(voice.MUTED_KEY, 'true');
    await voice.joinVoiceChannel('lounge');
    const s = sessions[0]!;
    s.micOk = false;
    s.muted = true;
    useVoiceStore.setState({ isMuted: true });
    await voice.toggleMute('button');
    expect(useVoiceStore.getState().isMuted).toBe(true);
    expect(localStorage.getItem(voice.MUTED_KEY)).toBe('false');
    expect(useCaptureFaultStore.getState().fault).toMatchObject({ kind: 'microphone', title: "Tolva can't use the microphone" });

    expect(await voice.retryMic()).toBe(false);
    expect(useVoiceStore.getState().isMuted).toBe(true);
    s.micOk = true;
    expect(await voice.retryMic()).toBe(true);
    expect(useVoiceStore.getState().isMuted).toBe(false);
    delete (navigator as { mediaDevices?: unknown }).mediaDevices;
  });

  it('a retry that works keeps a user who chose mute muted', async () => {
    localStorage.setItem(voice.MUTED_KEY, 'true');
    await voice.joinVoiceChannel('lounge');
    sessions[0]!.muted = true;
    expect(await voice.retryMic()).toBe(true);
    expect(sessions[0]!.muted).toBe(true);
  });

  it('an open settings meter moves onto a call that starts and back onto its own when it ends, never metering twice', async () => {
    const stop = voice.watchMicLevel(null, () => undefined, () => undefined);
    expect(aloneMeters).toHaveLength(1);
    await voice.joinVoiceChannel('lounge');
    expect(aloneMeters[0]!.stopped).toBe(true);
    expect(sessions[0]!.meters).toHaveLength(1);
    // the call's own reports do not start another meter
    useVoiceStore.setState({ speakingPeerIds: new Set(['x']) });
    expect(sessions[0]!.meters).toHaveLength(1);
    await voice.leaveVoiceChannel();
    expect(sessions[0]!.meters[0]!.stopped).toBe(true);
    expect(aloneMeters).toHaveLength(2);
    stop();
    expect(aloneMeters[1]!.stopped).toBe(true);
  });

  it('a rejoin gives the new session the running share, the camera and deafen; a failed one owes them to the next but stops a browser capture', async () => {
    const native = { kind: 'native', targetId: 'display:0', fps: 30 };
    await voice.joinVoiceChannel('lounge');
    const first = sessions[0]!;
    first.carriedMedia = true;
    first.camera.on = true;
    first.deafened = true;
    first.share = native;
    first.lose();
    await flush();
    const second = sessions[1]!;
    expect(useVoiceStore.getState().connectionStatus).toBe('connected');
    expect(second.resumed).toEqual([native]);
    expect(second.camera.start).toHaveBeenCalledOnce();
    expect(second.deafened).toBe(true);

    // the node is gone for a while: the tries fail, Reconnect later still brings the native share and the camera back
    const stopped = vi.fn();
    second.share = { kind: 'browser', stream: { stop: stopped } };
    second.carriedMedia = true;
    script.start = async () => {
      throw new Error('node unreachable');
    };
    second.lose();
    await flush();
    expect(useVoiceStore.getState().connectionStatus).toBe('error');
    expect(stopped).toHaveBeenCalledOnce();
    script.start = async (s) => s.seated();
    await voice.rejoinVoiceChannel();
    const last = sessions.at(-1)!;
    expect(useVoiceStore.getState().connectionStatus).toBe('connected');
    expect(last.resumed).toEqual([]);
    expect(last.camera.start).toHaveBeenCalledOnce();
    expect(last.deafened).toBe(true);
  });

  it('a rebuild whose seat request fails ends in the error with its text, and a later join works', async () => {
    await voice.joinVoiceChannel('lounge');
    sessions[0]!.carriedMedia = true;
    script.findSeat = async () => {
      throw new Error('seat service down');
    };
    vi.mocked(seat.findSeat).mockRejectedValue(new Error('seat service down'));
    script.start = async () => {
      throw new Error('still down');
    };
    await voice.rebuildVoiceSession();
    expect(useVoiceStore.getState()).toMatchObject({ connectionStatus: 'error', voiceError: 'seat service down', activeVoiceChannelId: 'lounge' });
    // the rejoin rules run: the first try comes at once
    await flush();
    expect(sessions).toHaveLength(2);
    voice.cleanupVoice();
    script.start = async (s) => s.seated();
    await voice.joinVoiceChannel('studio');
    expect(useVoiceStore.getState()).toMatchObject({ connectionStatus: 'connected', activeVoiceChannelId: 'studio' });
  });

  it('a move to another channel starts its call-quality record; a failed one does not', async () => {
    const started: string[] = [];
    voice.configureCallQuality({ start: (c) => started.push(c) });
    script.moveTo = async (s, channel) => {
      s.channelId = channel;
      s.seated();
    };
    await voice.joinVoiceChannel('lounge');
    await voice.joinVoiceChannel('studio');
    expect(started).toEqual(['lounge', 'studio']);
    script.moveTo = async () => {
      throw new Error('seat refused');
    };
    await voice.joinVoiceChannel('lounge');
    expect(useVoiceStore.getState()).toMatchObject({ connectionStatus: 'error', voiceError: 'seat refused' });
    expect(started).toEqual(['lounge', 'studio']);
    voice.configureCallQuality({ start: () => undefined });
  });
});
