// Lurking: watching someone's screen share in a voice channel without taking a
// seat. Each channel gets one receive-only link to the room's node, asked for
// with a lurk pass per sharer; the shares come in on one receive transport and
// are played by the tiles bound to them. Operations of one channel run one
// after another; a link the node drops reopens on a short schedule.
import type { Device } from 'mediasoup-client';
import type { Consumer, Transport } from 'mediasoup-client/types';
import { getLurkPass } from '../../api/endpoints';
import { AppError } from '../../api/errors';
import { catalog } from '../../i18n/locale';
import { createLogger } from '../../log/logger';
import { timeoutSignal } from '../../platform/timeoutSignal';
import { track } from '../../telemetry/telemetry';
import { deviceVideoMimes, hardwareDecodable, loadDevice } from '../room/device';
import { useLurkStore, type Lurk, type LurkDiagnostic } from './lurkStore';
import { readInbound, type WatchStats } from '../watch/screenReceiver';
import { VoiceMixer } from '../audio/peerAudio';
import { CloseCode, RoomLink, RoomLinkError, parseProducer, sameNode, type JoinAnswer, type ProducerInfo, type RoomNotification } from '../room/roomLink';

const log = createLogger('Lurk');

/** How long a sharer may be without a video producer before the lurk ends. */
export const LURK_GONE_MS = 10_000;
/** Waits before each reopen of a dropped link; after the last one the lurk is lost. */
export const LURK_REOPEN_DELAYS_MS = [0, 1_000, 2_000, 4_000, 8_000] as const;
export const LURK_PASS_TIMEOUT_MS = 10_000;

export type LurkEndReason = 'stopped' | 'refused' | 'share-ended' | 'joined' | 'lost';

export interface LurkTarget {
  sharerId: string;
  channelId: string;
  serverId: string;
  sharerName: string;
}

// ---------------------------------------------------------------------------
// The store's side

const store = () => useLurkStore.getState();

function patchLurk(sharerId: string, patch: Partial<Lurk>): void {
  useLurkStore.setState((s) => ({ lurks: s.lurks.map((l) => (l.sharerId === sharerId ? { ...l, ...patch } : l)) }));
}

function setDiagnostic(sharerId: string, d: LurkDiagnostic | null): void {
  useLurkStore.setState((s) => {
    const diagnostics = { ...s.diagnostics };
    if (d) diagnostics[sharerId] = d;
    else delete diagnostics[sharerId];
    return { diagnostics };
  });
}

function markDown(sharerId: string, state: string, message?: string): void {
  useLurkStore.setState((s) => ({
    liveSharerIds: s.liveSharerIds.filter((x) => x !== sharerId),
    diagnostics: { ...s.diagnostics, [sharerId]: message ? { state, message } : { state } },
  }));
}

function markLive(sharerId: string, hasAudio: boolean): void {
  useLurkStore.setState((s) => {
    const diagnostics = { ...s.diagnostics };
    delete diagnostics[sharerId];
    return {
      liveSharerIds: s.liveSharerIds.includes(sharerId) ? s.liveSharerIds : [...s.liveSharerIds, sharerId],
      diagnostics,
      lurks: s.lurks.map((l) => (l.sharerId === sharerId ? { ...l, hasAudio } : l)),
    };
  });
}

function dropFromStore(sharerId: string, notice: string | null): void {
  useLurkStore.setState((s) => {
    const diagnostics = { ...s.diagnostics };
    delete diagnostics[sharerId];
    const screenAudioVolumes = { ...s.screenAudioVolumes };
    delete screenAudioVolumes[sharerId];
    return {
      lurks: s.lurks.filter((l) => l.sharerId !== sharerId),
      liveSharerIds: s.liveSharerIds.filter((x) => x !== sharerId),
      diagnostics,
      screenAudioVolumes,
      ...(notice ? { notice } : {}),
    };
  });
}

// ---------------------------------------------------------------------------
// Tiles: the elements that play a lurked share

interface Watch {
  video: Consumer;
  audio: Consumer | null;
  stream: MediaStream;
}

const tiles = new Map<string, HTMLMediaElement>();
const streams = new Map<string, MediaStream>();

function volumeOf(sharerId: string): number {
  return Math.min(2, Math.max(0, store().screenAudioVolumes[sharerId] ?? 1));
}

/** The lurks' one mixer: share audio plays through it on the saved speaker. Made on first use, gone with the last lurk session. */
let mixer: VoiceMixer | null = null;

function playShareAudio(sharerId: string, audio: Consumer | null): void {
  if (!audio) {
    mixer?.removeScreenAudio(sharerId);
    return;
  }
  if (!mixer) {
    mixer = new VoiceMixer();
    mixer.init();
  }
  mixer.addScreenAudio(sharerId, new MediaStream([audio.track]));
  mixer.setScreenAudioVolume(sharerId, volumeOf(sharerId));
}

function dropMixerIfIdle(): void {
  if (sessions.size > 0 || !mixer) return;
  mixer.dispose();
  mixer = null;
}

function attach(sharerId: string): void {
  const el = tiles.get(sharerId);
  if (!el) return;
  const stream = streams.get(sharerId) ?? null;
  if (el.srcObject !== stream) el.srcObject = stream;
  // the share's sound comes through the mixer; the element only shows the picture
  el.muted = true;
  if (stream) el.play().catch(() => undefined);
}

/** Lets an element play a lurked share; it follows restarts of the share until unbound. */
export function bindLurkTile(sharerId: string, el: HTMLMediaElement): void {
  tiles.set(sharerId, el);
  attach(sharerId);
}

export function unbindLurkTile(sharerId: string, el?: HTMLMediaElement): void {
  if (el && tiles.get(sharerId) !== el) return;
  const bound = tiles.get(sharerId);
  tiles.delete(sharerId);
  if (bound) bound.srcObject = null;
}

/** The share audio's volume (0..2) for one lurked sharer. */
export function setLurkAudioVolume(sharerId: string, volume: number): void {
  const v = Math.min(2, Math.max(0, volume));
  useLurkStore.setState((s) => ({ screenAudioVolumes: { ...s.screenAudioVolumes, [sharerId]: v } }));
  mixer?.setScreenAudioVolume(sharerId, v);
}

// ---------------------------------------------------------------------------
// One channel's lurk session

const isRefusal = (err: unknown): err is AppError =>
  err instanceof AppError && err.status !== null && err.status >= 400 && err.status < 500 && err.status !== 408 && err.status !== 429;

function lurkFailed(detail: string): AppError {
  return new AppError({ kind: 'voiceFailed', message: catalog().errors.kind.voiceFailed, detail });
}

function passFor(channelId: string, sharerId: string): Promise<{ endpoint: string; token: string }> {
  return getLurkPass(channelId, sharerId, timeoutSignal(LURK_PASS_TIMEOUT_MS));
}

class LurkSession {
  readonly channelId: string;
  readonly serverId: string;
  /** Wanted sharers with their "gone" timers. */
  readonly wanted = new Map<string, ReturnType<typeof setTimeout> | null>();
  private link: RoomLink | null = null;
  private endpoint = '';
  private device: Device | null = null;
  private capsText = '';
  private recvT: Transport | null = null;
  private disrupted = false;
  private attempt = 0;
  private reopenTimer: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;
  /** The registered share producers by sharer. */
  private readonly shares = new Map<string, { video?: ProducerInfo; audio?: ProducerInfo }>();
  private readonly watches = new Map<string, Watch>();
  private readonly starting = new Set<string>();

  constructor(channelId: string, serverId: string) {
    this.channelId = channelId;
    this.serverId = serverId;
  }

  // --- wanted sharers ---------------------------------------------------------

  async addSharer(sharerId: string): Promise<void> {
    this.wanted.set(sharerId, this.wanted.get(sharerId) ?? null);
    try {
      const grant = await passFor(this.channelId, sharerId);
      if (this.disposed) throw lurkFailed('lurk ended while asking for a pass');
      if (this.link?.isOpen && sameNode(this.link.endpoint, grant.endpoint)) {
        const answer = await this.link.lurk(grant.token);
        this.takeProducers(answer.producers);
      } else {
        await this.connect(grant.endpoint, grant.token, false);
        await this.grantOthers(sharerId);
      }
      this.watchAll();
    } catch (err) {
      this.clearGone(sharerId);
      this.wanted.delete(sharerId);
      throw err;
    }
  }

  /** Forgets a sharer: its timer and its watch. */
  dropSharer(sharerId: string): void {
    this.clearGone(sharerId);
    this.wanted.delete(sharerId);
    this.stopWatch(sharerId);
    this.shares.delete(sharerId);
  }

  private async grantOthers(except: string): Promise<void> {
    for (const sharerId of [...this.wanted.keys()]) {
      if (sharerId === except || !this.wanted.has(sharerId)) continue;
      try {
        const grant = await passFor(this.channelId, sharerId);
        const answer = await this.link!.lurk(grant.token);
        this.takeProducers(answer.producers);
      } catch (err) {
        if (!isRefusal(err)) throw err;
        endLurk(this, sharerId, 'refused', err.status === 409 ? undefined : err.message);
      }
    }
  }

  // --- the link ----------------------------------------------------------------

  /** Opens a link to the node; true when the node resumed the old lurk (its grants and transport still stand). */
  private async connect(endpoint: string, token: string, resume: boolean): Promise<boolean> {
    const link = new RoomLink(endpoint);
    let answer: JoinAnswer;
    try {
      await link.connect();
      answer = await link.join(token, resume);
    } catch (err) {
      link.close();
      throw err;
    }
    if (this.disposed) {
      link.leave();
      link.close();
      throw lurkFailed('lurk ended while joining');
    }
    this.link?.close();
    this.link = link;
    this.endpoint = endpoint;
    link.onClosed = (code, reason) => this.onLinkClosed(link, code, reason);
    link.onNotification = (n) => this.onNotification(link, n);
    if (resume && answer.resumed) {
      log.info('lurk socket resumed');
      this.requestKeyFrames();
      return true;
    }
    await this.buildMedia(link, answer);
    return false;
  }

  private async buildMedia(link: RoomLink, answer: JoinAnswer): Promise<void> {
    this.dropTransport();
    const capsText = JSON.stringify(answer.rtpCapabilities ?? null);
    if (!this.device || capsText !== this.capsText) {
      const loaded = await loadDevice(answer.rtpCapabilities);
      this.device = loaded.device;
      this.capsText = loaded.capsText;
    }
    const device = this.device;
    link.registerRtpCapabilities(device.rtpCapabilities);
    void hardwareDecodable(deviceVideoMimes(device))
      .then((mimes) => {
        if (mimes && link.isOpen) link.registerHardwareDecode(mimes);
      })
      .catch(() => undefined);
    const info = answer.recvTransport;
    if (!info) throw lurkFailed('no receive transport in the answer');
    const recv = device.createRecvTransport({
      id: info.id,
      iceParameters: info.iceParameters as never,
      iceCandidates: info.iceCandidates as never,
      dtlsParameters: info.dtlsParameters as never,
    });
    recv.on('connect', ({ dtlsParameters }, ok, fail) => {
      const l = this.link;
      if (!l) return fail(new Error('no link'));
      l.connectTransport(recv.id, dtlsParameters).then(ok, fail);
    });
    recv.on('connectionstatechange', (state) => {
      if (this.recvT !== recv) return;
      if (state === 'connected' && this.disrupted) {
        this.disrupted = false;
        this.requestKeyFrames();
      } else if (state === 'disconnected') this.disrupted = true;
      else if (state === 'failed') {
        log.warn('lurk transport failed');
        this.rebuild();
      }
    });
    this.recvT = recv;
    this.takeProducers(answer.producers);
  }

  private dropTransport(): void {
    for (const id of [...this.watches.keys()]) this.stopWatch(id);
    this.shares.clear();
    const t = this.recvT;
    this.recvT = null;
    this.disrupted = false;
    if (t && !t.closed) t.close();
  }

  private requestKeyFrames(): void {
    for (const w of this.watches.values()) this.link?.requestKeyFrame(w.video.id);
  }

  private onLinkClosed(link: RoomLink, code: number, reason: string): void {
    if (link !== this.link || this.disposed) return;
    if (code === CloseCode.replaced) {
      log.info('lurk replaced by a seat');
      this.link = null;
      for (const sharerId of [...this.wanted.keys()]) endLurk(this, sharerId, 'joined');
      return;
    }
    log.warn(`lurk link closed (${code} ${reason})`);
    this.link = null;
    this.scheduleReopen(true);
  }

  private rebuild(): void {
    const link = this.link;
    this.link = null;
    link?.close();
    this.scheduleReopen(false);
  }

  private scheduleReopen(resume: boolean): void {
    if (this.disposed || this.reopenTimer) return;
    if (this.attempt >= LURK_REOPEN_DELAYS_MS.length) {
      log.warn('lurk reopen gave up');
      const message = catalog().voice.errors.connectionLost;
      for (const sharerId of [...this.wanted.keys()]) endLurk(this, sharerId, 'lost', message);
      return;
    }
    const delay = LURK_REOPEN_DELAYS_MS[this.attempt]!;
    this.attempt += 1;
    this.reopenTimer = setTimeout(() => {
      this.reopenTimer = null;
      void this.reopen(resume);
    }, delay);
  }

  private async reopen(resume: boolean): Promise<void> {
    if (this.disposed) return;
    for (const sharerId of [...this.wanted.keys()]) {
      if (this.disposed || !this.wanted.has(sharerId)) continue;
      let grant: { endpoint: string; token: string };
      try {
        grant = await passFor(this.channelId, sharerId);
      } catch (err) {
        if (isRefusal(err)) {
          endLurk(this, sharerId, 'refused', err.status === 409 ? undefined : err.message);
          continue;
        }
        this.scheduleReopen(resume);
        return;
      }
      try {
        const canResume = resume && this.recvT !== null && sameNode(this.endpoint, grant.endpoint);
        // a fresh lurk (the node did not resume) holds only this pass's grant: the others are asked again
        if (!(await this.connect(grant.endpoint, grant.token, canResume))) await this.grantOthers(sharerId);
        this.attempt = 0;
        this.watchAll();
      } catch (err) {
        log.warn(`lurk reopen failed: attempt ${this.attempt}`, err);
        const link = this.link;
        this.link = null;
        link?.close();
        this.scheduleReopen(false);
      }
      return;
    }
  }

  private onNotification(link: RoomLink, n: RoomNotification): void {
    if (link !== this.link) return;
    const d = n.data;
    switch (n.event) {
      case 'producerAdded': {
        const p = parseProducer(d);
        if (!p || !this.wanted.has(p.peerId)) return;
        const replacing = p.kind === 'video' && this.watches.has(p.peerId);
        this.takeProducers([p]);
        if (p.kind !== 'video') {
          if (this.watches.has(p.peerId)) void this.addShareAudio(p.peerId);
          return;
        }
        this.clearGone(p.peerId);
        if (replacing) setDiagnostic(p.peerId, { state: 'switching' });
        this.watch(p.peerId);
        return;
      }
      case 'producerClosed': {
        const producerId = typeof d.producerId === 'string' ? d.producerId : '';
        for (const [sharerId, share] of this.shares) {
          if (share.audio?.producerId === producerId) {
            delete share.audio;
            const w = this.watches.get(sharerId);
            if (w?.audio) {
              w.stream.removeTrack(w.audio.track);
              w.audio.close();
              w.audio = null;
              playShareAudio(sharerId, null);
            }
            patchLurk(sharerId, { hasAudio: false });
          }
          if (share.video?.producerId !== producerId) continue;
          delete share.video;
          this.stopWatch(sharerId);
          if (!this.wanted.has(sharerId)) continue;
          markDown(sharerId, 'settling');
          this.startGone(sharerId);
        }
        return;
      }
      case 'peerRemoved':
        log.warn('lurked room removed us');
        this.rebuild();
        return;
      case 'advisory':
        log.info('advisory', d);
        return;
    }
  }

  // --- producers and watching ----------------------------------------------------

  private takeProducers(list: readonly ProducerInfo[]): void {
    for (const p of list) {
      const type = typeof p.appData.type === 'string' ? p.appData.type : '';
      if (!this.wanted.has(p.peerId)) continue;
      const share = this.shares.get(p.peerId) ?? {};
      if (p.kind === 'video' && type === 'screen') {
        if (share.video && share.video.producerId !== p.producerId) this.stopWatch(p.peerId);
        share.video = p;
      } else if (p.kind === 'audio' && type === 'screenAudio') share.audio = p;
      else continue;
      this.shares.set(p.peerId, share);
    }
  }

  private watchAll(): void {
    for (const sharerId of this.wanted.keys()) this.watch(sharerId);
  }

  private watch(sharerId: string): void {
    if (this.starting.has(sharerId) || !this.wanted.has(sharerId)) return;
    const share = this.shares.get(sharerId);
    if (!share?.video) {
      markDown(sharerId, 'settling');
      this.startGone(sharerId);
      return;
    }
    this.clearGone(sharerId);
    if (this.watches.get(sharerId)?.video.producerId === share.video.producerId) return;
    this.starting.add(sharerId);
    void this.startWatch(sharerId, share.video, share.audio)
      .catch((err) => this.watchFailed(sharerId, err))
      .finally(() => this.starting.delete(sharerId));
  }

  private async consume(p: ProducerInfo): Promise<Consumer> {
    const link = this.link;
    const recv = this.recvT;
    const device = this.device;
    if (!link || !recv || !device) throw lurkFailed('lurk link not ready');
    const a = await link.consume(recv.id, p.producerId, device.rtpCapabilities, true);
    const consumer = await recv.consume({ id: a.consumerId, producerId: a.producerId, kind: a.kind, rtpParameters: a.rtpParameters as never });
    await link.resumeConsumer(a.consumerId);
    return consumer;
  }

  private async startWatch(sharerId: string, video: ProducerInfo, audioInfo: ProducerInfo | undefined): Promise<void> {
    this.stopWatch(sharerId);
    const v = await this.consume(video);
    let audio: Consumer | null = null;
    if (audioInfo) audio = await this.consume(audioInfo).catch((err) => (log.warn('share audio failed:', err), null));
    if (this.disposed || !this.wanted.has(sharerId) || this.shares.get(sharerId)?.video?.producerId !== video.producerId) {
      v.close();
      audio?.close();
      return;
    }
    const stream = new MediaStream([v.track, ...(audio ? [audio.track] : [])]);
    this.watches.set(sharerId, { video: v, audio, stream });
    streams.set(sharerId, stream);
    attach(sharerId);
    playShareAudio(sharerId, audio);
    markLive(sharerId, audio !== null);
  }

  /** Share audio that starts while the share's video already plays. */
  private async addShareAudio(sharerId: string): Promise<void> {
    const w = this.watches.get(sharerId);
    const info = this.shares.get(sharerId)?.audio;
    if (!w || w.audio || !info) return;
    const audio = await this.consume(info).catch((err) => (log.warn('share audio failed:', err), null));
    if (!audio) return;
    if (this.watches.get(sharerId) !== w || w.audio) {
      audio.close();
      return;
    }
    w.audio = audio;
    w.stream.addTrack(audio.track);
    attach(sharerId);
    playShareAudio(sharerId, audio);
    patchLurk(sharerId, { hasAudio: true });
  }

  private watchFailed(sharerId: string, err: unknown): void {
    if (!this.wanted.has(sharerId)) return;
    if (err instanceof RoomLinkError && err.status === 409) {
      log.info('lurked share restarts on a codec this device decodes');
      markDown(sharerId, 'switching');
      this.startGone(sharerId);
      return;
    }
    log.warn('lurk watch failed:', err);
    const t = catalog().voice.errors;
    const text = err instanceof Error ? err.message : String(err);
    const av1 = !!this.device && deviceVideoMimes(this.device).some((m) => m.toLowerCase() === 'video/av1');
    const message = /cannot consume/i.test(text) ? (av1 ? t.cantPlayFormat : t.cantDecodeAv1) : t.watchFailed;
    markDown(sharerId, 'error', message);
  }

  private stopWatch(sharerId: string): void {
    const w = this.watches.get(sharerId);
    if (!w) return;
    this.watches.delete(sharerId);
    for (const c of [w.video, w.audio]) {
      if (!c) continue;
      this.link?.closeConsumer(c.id);
      c.close();
    }
    if (streams.get(sharerId) === w.stream) streams.delete(sharerId);
    if (w.audio) playShareAudio(sharerId, null);
    attach(sharerId);
  }

  /** The receive statistics of a lurked share's video, as the browser reports them. */
  async stats(sharerId: string): Promise<RTCStatsReport | null> {
    const w = this.watches.get(sharerId);
    return w ? w.video.getStats() : null;
  }

  // --- the "gone" timers ---------------------------------------------------------

  private startGone(sharerId: string): void {
    if (this.wanted.get(sharerId)) return;
    this.wanted.set(
      sharerId,
      setTimeout(() => {
        if (!this.wanted.has(sharerId)) return;
        this.wanted.set(sharerId, null);
        if (!this.shares.get(sharerId)?.video) endLurk(this, sharerId, 'share-ended');
      }, LURK_GONE_MS),
    );
  }

  private clearGone(sharerId: string): void {
    const timer = this.wanted.get(sharerId);
    if (timer) clearTimeout(timer);
    if (this.wanted.has(sharerId)) this.wanted.set(sharerId, null);
  }

  // --- the end -------------------------------------------------------------------

  close(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.reopenTimer) clearTimeout(this.reopenTimer);
    this.reopenTimer = null;
    for (const sharerId of [...this.wanted.keys()]) this.clearGone(sharerId);
    this.dropTransport();
    const link = this.link;
    this.link = null;
    if (link) {
      if (link.isOpen) link.leave();
      link.close();
    }
  }
}

// ---------------------------------------------------------------------------
// Module state and operations

const sessions = new Map<string, LurkSession>();
const chains = new Map<string, Promise<unknown>>();
const startedAt = new Map<string, number>();

/** Runs `op` after every earlier operation of the channel (a failed one does not stop the next). */
function inChain<T>(channelId: string, op: () => Promise<T>): Promise<T> {
  const prev = chains.get(channelId) ?? Promise.resolve();
  const next = prev.catch(() => undefined).then(op);
  chains.set(channelId, next);
  const clear = () => {
    if (chains.get(channelId) === next) chains.delete(channelId);
  };
  next.then(clear, clear);
  return next;
}

function closeSessionIfEmpty(session: LurkSession): void {
  if (session.wanted.size > 0) return;
  session.close();
  if (sessions.get(session.channelId) === session) sessions.delete(session.channelId);
  dropMixerIfIdle();
}

function endLurk(session: LurkSession, sharerId: string, reason: LurkEndReason, message?: string): void {
  const lurk = store().lurks.find((l) => l.sharerId === sharerId);
  session.dropSharer(sharerId);
  closeSessionIfEmpty(session);
  const started = startedAt.get(sharerId);
  startedAt.delete(sharerId);
  log.info('lurk ended', { sharerId, reason });
  track('info', 'lurk.end', undefined, { channelId: session.channelId, sharerId, reason, durationMs: started ? Date.now() - started : 0 }, { dedupe: false });
  const t = catalog();
  const notice = message ?? (reason === 'share-ended' ? t.voice.lurk.streamEnded(lurk?.sharerName || t.common.unknown) : null);
  dropFromStore(sharerId, notice);
}

/** Starts watching a share without a seat. */
export async function lurkStream(target: LurkTarget): Promise<void> {
  const { sharerId, channelId, serverId, sharerName } = target;
  if (store().lurks.some((l) => l.sharerId === sharerId)) return;
  useLurkStore.setState((s) => ({
    lurks: [...s.lurks, { sharerId, channelId, serverId, sharerName, hasAudio: false }],
    diagnostics: { ...s.diagnostics, [sharerId]: { state: 'switching' } },
    notice: null,
  }));
  await inChain(channelId, async () => {
    if (!store().lurks.some((l) => l.sharerId === sharerId)) return;
    let session = sessions.get(channelId);
    if (!session) {
      session = new LurkSession(channelId, serverId);
      sessions.set(channelId, session);
    }
    log.info('lurk', { channelId, sharerId });
    try {
      await session.addSharer(sharerId);
    } catch (err) {
      log.warn('lurk refused:', err);
      track('warn', 'lurk.refused', undefined, { channelId, sharerId, status: err instanceof AppError ? err.status : null }, { dedupe: false });
      dropFromStore(sharerId, err instanceof Error && err.message ? err.message : catalog().voice.errors.watchFailed);
      closeSessionIfEmpty(session);
      throw err;
    }
    startedAt.set(sharerId, Date.now());
    track('info', 'lurk.start', undefined, { channelId, serverId, sharerId, rooms: sessions.size, lurks: store().lurks.length }, { dedupe: false });
  });
}

/** Stops one lurk. */
export function stopLurking(sharerId: string): void {
  const lurk = store().lurks.find((l) => l.sharerId === sharerId);
  if (!lurk) return;
  const session = sessions.get(lurk.channelId);
  if (session?.wanted.has(sharerId)) endLurk(session, sharerId, 'stopped');
  else dropFromStore(sharerId, null);
}

/** Stops every lurk (sign-out, leaving the page). */
export function stopAllLurks(): void {
  for (const l of [...store().lurks]) stopLurking(l.sharerId);
  for (const s of [...sessions.values()]) s.close();
  sessions.clear();
  dropMixerIfIdle();
}

/** The receive statistics of a lurked share's video (as the watch overlay reads them); null when it is not playing. */
export async function getLurkWatchStats(sharerId: string): Promise<WatchStats | null> {
  const lurk = store().lurks.find((l) => l.sharerId === sharerId);
  const report = await (lurk ? sessions.get(lurk.channelId) : undefined)?.stats(sharerId);
  return report ? (readInbound(report)?.stats ?? null) : null;
}

if (typeof window !== 'undefined') {
  window.addEventListener('pagehide', () => {
    for (const s of [...sessions.values()]) s.close();
    sessions.clear();
  });
}
