// One seat in one voice room: the seat from the hub, the link to the node it
// names, the mediasoup device with one send and one receive transport, the
// microphone and the others' voices. It follows the room, repairs transports
// in place, resumes a dropped link, moves between channels and nodes, and
// reports what it learns to the voice module as store patches and peer events.
import type { Device, Transport } from 'mediasoup-client/types';
import type { SendSummary, WatchSummary } from '../../calls/feedback';
import { AppError } from '../../api/errors';
import { catalog } from '../../i18n/locale';
import { createLogger } from '../../log/logger';
import { track } from '../../telemetry/telemetry';
import { CallRecord, JoinStopwatch, type AttemptKeys, type FaultPhase, type FaultTransport, type SeatPlace } from './callRecord';
import { deviceDropped, deviceVideoMimes, hardwareDecodable, loadDevice } from './device';
import { MicSender } from '../mic/micSender';
import { ScreenSender, type NativeShell, type ShareHandoff } from '../share/screenSender';
import { advisoryAudience } from '../share/watcherMerge';
import { ScreenReceiver } from '../watch/screenReceiver';
import { CameraReceiver } from '../camera/cameraReceiver';
import { BrowserShare } from '../share/browserShare';
import { CameraSender } from '../camera/cameraSender';
import type { WatchFlag } from '../watch/watchMonitor';
import { VoiceMixer, VoiceReceiver, storedPeerVolume, type PeerVoiceMixer } from '../audio/peerAudio';
import { CloseCode, RoomLink, RoomLinkError, parseProducer, sameNode, type JoinAnswer, type ProducerInfo, type RoomNotification, type SocketFactory } from './roomLink';
import { findSeat as findSeatCall, seatFromNodeMove, takeSeat as takeSeatCall, type FoundSeat, type Seat } from './seat';
import type { VoiceFields, VoicePeer } from '../voiceStore';
import { readVoiceStats, type VoiceStats } from './voiceStats';

const log = createLogger('Voice');

export const CONNECT_TIMEOUT_MS = 25_000;
export const JOIN_DEADLINE_MS = 25_000;
export const DISCONNECT_GRACE_MS = 4_000;
export const ICE_REPAIR_DEADLINE_MS = 18_000;
export const ICE_REPAIR_RETRY_MS = 1_000;
export const PEER_GONE_MS = 2_000;
export const RESUME_DELAYS_MS = [0, 1_000, 2_000, 4_000, 6_000] as const;
export const SHARE_END_MS = 1_500;

export type PeerEvent =
  | { type: 'peerJoined'; peerId: string; name: string }
  | { type: 'peerLeft'; peerId: string }
  | { type: 'peerStateChanged'; peerId: string; muted: boolean; deafened: boolean }
  | { type: 'peerScreenShare'; peerId: string; sharing: boolean }
  | { type: 'peerCamera'; peerId: string; on: boolean }
  | { type: 'peersReconciled'; peers: VoicePeer[] }
  | { type: 'watcherStateChanged'; watcherId: string; ownerId: string; on: boolean; lurk: boolean; name: string; avatar: string | null }
  | { type: 'watcherSnapshot'; watchers: Record<string, string[]>; lurkers: Record<string, { name: string; avatar: string | null }> }
  | { type: 'clearWatcherBadges'; ownerId: string }
  | { type: 'sessionDisplaced'; channelId: string }
  | { type: 'watchInterrupted'; peerId: string }
  | { type: 'watchedPeerRemoved'; peerId: string }
  | { type: 'allWatchedPeersCleared' }
  | { type: 'cameraStreamChanged'; peerId: string }
  | { type: 'watchAudioChanged'; peerId: string; has: boolean };

export interface SessionHandlers {
  /** A partial store state. */
  report: (patch: Partial<VoiceFields>) => void;
  peerEvent: (e: PeerEvent) => void;
  /** The session cannot go on; the module decides about a rejoin. */
  sessionLost: () => void;
  /** The node handed the room to another node. */
  seatMoved: (seat: Seat) => void;
  /** The page is going away. */
  unload: () => void;
  /** The join's marks ("seated in" and "consuming in"). */
  joinTimed?: (what: 'seated' | 'consuming', ms: number, marks: Record<string, number>) => void;
  advisory?: (data: Record<string, unknown>) => void;
  /** The own share's start phase. */
  sharePhase?: (phase: 'connecting' | 'encoder') => void;
  muteChanged?: (muted: boolean, deafened: boolean) => void;
  /** A watch opened (the store lists the sharer as watched). */
  watchStarted?: (sharer: string, hasAudio: boolean) => void;
  /** A watched stream's state changed (stalled, unrecovered, saturated, network, source-idle, recovered). */
  watchDiagnostic?: (sharer: string, state: WatchFlag | 'recovered', detail: Record<string, unknown>) => void;
  /** A watch ended (its summary for the call's quality record). */
  watchEnded?: (summary: WatchSummary) => void;
  /** The page's own share ended (its send controller's summary). */
  shareEnded?: (summary: SendSummary) => void;
}

export interface SessionOptions {
  channelId: string;
  userId: string | null;
  muted: boolean;
  deafened: boolean;
  handlers: SessionHandlers;
  /** Seams for tests and for the later media components. */
  socketFactory?: SocketFactory;
  mixer?: PeerVoiceMixer;
  native?: NativeShell;
  canCaptureScreen?: boolean;
}

type Role = 'send' | 'recv';

interface Repair {
  role: Role;
  startedAt: number;
  deadline: ReturnType<typeof setTimeout>;
  asking: boolean;
  retry: ReturnType<typeof setTimeout> | null;
}

interface VideoProducer {
  peerId: string;
  source: 'screen' | 'screenAudio' | 'camera';
}

const BAD_STATES = new Set(['disconnected', 'failed', 'closed']);

function randomId(): string {
  try {
    return crypto.randomUUID();
  } catch {
    return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  }
}

function hostOf(endpoint: string): string {
  try {
    return new URL(endpoint).hostname;
  } catch {
    return endpoint;
  }
}

function failedJoin(detail: string): AppError {
  return new AppError({ kind: 'voiceFailed', message: catalog().errors.kind.voiceFailed, detail });
}

export class VoiceSession {
  private disposed = false;
  private channel: string;
  private readonly userId: string | null;
  private readonly handlers: SessionHandlers;
  private readonly socketFactory: SocketFactory | undefined;

  private link: RoomLink | null = null;
  private device: Device | null = null;
  private capsText = '';
  private sendT: Transport | null = null;
  private recvT: Transport | null = null;

  private resumeTimer: ReturnType<typeof setTimeout> | null = null;
  private resumeAttempt = 0;
  private peerGoneTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly shareEndTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private connectTimer: ReturnType<typeof setTimeout> | null = null;
  private joinDeadline: ReturnType<typeof setTimeout> | null = null;
  private graceTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly repairs = new Map<Role, Repair>();
  /** The current transports that have connected at least once (only those are repaired in place). */
  private readonly connectedRoles = new Set<Role>();
  private recvDisrupted = false;
  private carried = false;
  private muteSeq = 0;
  private unloadListener: (() => void) | null = null;

  private readonly mixer: PeerVoiceMixer;
  private readonly receiver: VoiceReceiver;
  private readonly mic: MicSender;
  private micSettled = false;
  /** The own screen share. */
  readonly screenSender: ScreenSender;
  /** The own screen share where the web view captures it. */
  readonly browserShare: BrowserShare;
  readonly camera: CameraSender;
  /** Other people's screen shares and cameras. */
  readonly screens: ScreenReceiver;
  readonly cameras: CameraReceiver;

  private call: CallRecord | null = null;
  private keys: AttemptKeys;
  private place: SeatPlace = { node: '', region: null };
  private readonly speakingFlags = new Map<string, number>();
  private lastBroadcast = 0;
  private readonly videoProducers = new Map<string, VideoProducer>();
  private readonly earlyProducers = new Map<string, ProducerInfo>();
  private peers: VoicePeer[] = [];

  muted: boolean;
  deafened: boolean;

  constructor(o: SessionOptions) {
    this.channel = o.channelId;
    this.userId = o.userId;
    this.muted = o.muted || o.deafened;
    this.deafened = o.deafened;
    this.handlers = o.handlers;
    this.socketFactory = o.socketFactory;
    this.mixer = o.mixer ?? new VoiceMixer();
    this.receiver = new VoiceReceiver(this.mixer);
    this.mic = new MicSender(
      (health) => this.handlers.report({ micHealth: health }),
      (open) => this.applyTalkGate(open),
    );
    this.keys = { channelId: o.channelId, callId: randomId(), prevCallId: null };
    this.screenSender = new ScreenSender({
      link: () => this.link,
      report: (patch) => this.handlers.report(patch),
      phase: (phase) => this.handlers.sharePhase?.(phase),
      isDisposed: () => this.disposed,
      ...(o.native ? { native: o.native } : {}),
      ...(o.canCaptureScreen !== undefined ? { canCapture: o.canCaptureScreen } : {}),
    });
    const media = { link: () => this.link, device: () => this.device };
    this.browserShare = new BrowserShare({ ...media, transport: () => this.sendT, report: (patch) => this.handlers.report(patch), ended: (summary) => this.handlers.shareEnded?.(summary) });
    this.camera = new CameraSender({ ...media, transport: () => this.sendT, report: (patch) => this.handlers.report(patch) });
    this.screens = new ScreenReceiver({
      ...media,
      transport: () => this.recvT,
      mixer: this.mixer,
      watchStarted: (sharer, hasAudio) => this.handlers.watchStarted?.(sharer, hasAudio),
      watchDiagnostic: (sharer, state, detail) => this.handlers.watchDiagnostic?.(sharer, state, detail),
      watchAudioChanged: (sharer, has) => this.handlers.peerEvent({ type: 'watchAudioChanged', peerId: sharer, has }),
      watchedPeerRemoved: (sharer) => this.handlers.peerEvent(sharer ? { type: 'watchedPeerRemoved', peerId: sharer } : { type: 'allWatchedPeersCleared' }),
      watchEnded: (summary) => this.handlers.watchEnded?.(summary),
    });
    this.cameras = new CameraReceiver({ ...media, transport: () => this.recvT, streamChanged: (peerId) => this.handlers.peerEvent({ type: 'cameraStreamChanged', peerId }) });
  }

  // -------------------------------------------------------------------------
  // Queries

  get channelId(): string {
    return this.channel;
  }
  get seatPlace(): SeatPlace {
    return { ...this.place };
  }
  get attemptKeys(): AttemptKeys {
    return { ...this.keys };
  }
  get callId(): string {
    return this.keys.callId;
  }
  /** The microphone's captured track (before processing), when there is one. */
  get micTrack(): MediaStreamTrack | null {
    return this.mic.track;
  }
  /** The receive transport's statistics with the owners of the microphone tracks (for quality windows). */
  async receiveStats(): Promise<{ report: RTCStatsReport; owners: Map<string, string> } | null> {
    if (!this.recvT || this.recvT.closed) return null;
    return { report: await this.recvT.getStats(), owners: this.receiver.trackOwners() };
  }
  get carriedMedia(): boolean {
    return this.carried;
  }
  get linkOpen(): boolean {
    return this.link?.isOpen === true;
  }
  get isDisposed(): boolean {
    return this.disposed;
  }
  /**
   * Takes the running share out to go on in another seat or session: a live
   * browser capture leaves this session (its tracks keep running); a native
   * share is named by its target (also one the lost link took down).
   */
  extractShareHandoff(): ShareHandoff | null {
    const stream = this.browserShare.extractHandoff();
    if (stream) return { kind: 'browser', stream };
    return this.screenSender.extractHandoff() ?? this.lostShare;
  }

  /** Starts a handed-off share here; a failure reports the share ended and goes back to the caller. */
  async resumeShareHandoff(h: ShareHandoff): Promise<void> {
    this.lostShare = null;
    try {
      if (h.kind === 'browser') await this.browserShare.start(h.stream);
      else await this.screenSender.resumeHandoff(h);
    } catch (err) {
      if (h.kind === 'browser') dropShareHandoff(h);
      if (!this.disposed) this.handlers.report({ isScreenSharing: false, isNativeCapture: false, screenShareHasAudio: false });
      throw err;
    }
  }

  /** Whether the session sits in the seat's channel on the seat's node. */
  isSeatedAt(seat: Seat): boolean {
    return seat.channelId === this.channel && !!this.link && sameNode(this.link.endpoint, seat.endpoint);
  }
  deviceVideoCodecs(): string[] {
    return this.device ? deviceVideoMimes(this.device) : [];
  }
  /** Whether the router's capabilities no longer match the loaded device. */
  async routerCapabilitiesChanged(): Promise<boolean> {
    if (!this.link?.isOpen) return false;
    const caps = await this.link.getRouterRtpCapabilities();
    return JSON.stringify(caps) !== this.capsText;
  }

  // -------------------------------------------------------------------------
  // Join

  private newKeys(channelId: string, prevCallId: string | null): void {
    this.keys = { channelId, callId: randomId(), prevCallId };
  }

  /** A join: seat from the hub, then the room. */
  async start(prevCallId: string | null, stopwatch: JoinStopwatch): Promise<void> {
    this.newKeys(this.channel, prevCallId);
    this.mixer.init();
    if (this.deafened) this.mixer.setDeafened(true);
    stopwatch.mark('prep');
    const seat = await takeSeatCall(this.channel);
    stopwatch.mark('join');
    if (this.disposed) throw failedJoin('session ended while joining');
    this.attachUnload();
    await this.takeSeat(seat, stopwatch, false, 'joined');
  }

  private attachUnload(): void {
    if (this.unloadListener || typeof window === 'undefined') return;
    const fn = () => {
      this.sayGoodbye();
      this.dispose('disposed', 'person');
      this.handlers.unload();
    };
    this.unloadListener = fn;
    window.addEventListener('beforeunload', fn);
    window.addEventListener('pagehide', fn);
  }

  private peersFromSeat(seat: Seat): VoicePeer[] {
    return seat.peers.map((p) => ({
      userId: p.userId,
      displayName: p.displayName,
      isMuted: p.isMuted,
      isDeafened: p.isDeafened,
      volume: storedPeerVolume(p.userId),
      isScreenSharing: false,
      isCameraOn: false,
    }));
  }

  private newLink(endpoint: string): RoomLink {
    const link = new RoomLink(endpoint, this.socketFactory);
    link.onClosed = (code, reason) => this.onLinkClosed(link, code, reason);
    link.onNotification = (n) => this.onNotification(link, n);
    return link;
  }

  private async takeSeat(seat: Seat, sw: JoinStopwatch, onSocket: boolean, reason: string): Promise<void> {
    // 1. the place and a new call record
    this.place = { node: hostOf(seat.endpoint), region: seat.region };
    this.call = new CallRecord(this.keys, this.place, sw, reason, this.userId, seat.peers.map((p) => p.userId));
    this.call.micTrack = () => this.mic.track;
    this.call.gateOpenAtStart = this.mic.gateOpenTotalMs;
    this.micSettled = false;
    // 2. what the page shows while the room is entered
    this.peers = this.peersFromSeat(seat);
    this.handlers.report({
      activeVoiceChannelId: seat.channelId,
      voicePeers: this.peers,
      connectionStatus: 'connecting',
      isMuted: this.muted,
      isDeafened: this.deafened,
      roomRegion: seat.region,
    });

    // the microphone is asked for while the room is entered (it is produced in step 9)
    this.mic.prepare();

    // 3. the room
    let answer: JoinAnswer;
    if (onSocket && this.link?.isOpen) {
      answer = await this.link.move(seat.token);
    } else {
      this.link?.close();
      this.link = null;
      const link = this.newLink(seat.endpoint);
      this.link = link;
      await link.connect();
      try {
        answer = await link.join(seat.token, false);
      } catch (err) {
        link.close();
        throw err;
      }
    }
    if (this.disposed) {
      this.link?.leave();
      this.link?.close();
      throw failedJoin('session ended while joining');
    }
    sw.mark('socket');
    const link = this.link!;

    // 4. the room's own list
    if (answer.peers) {
      const known = new Map(this.peers.map((p) => [p.userId, p]));
      this.peers = answer.peers.map((p) => ({
        userId: p.peerId,
        displayName: p.name || known.get(p.peerId)?.displayName || '',
        isMuted: p.muted,
        isDeafened: p.deafened,
        volume: storedPeerVolume(p.peerId),
        isScreenSharing: false,
        isCameraOn: false,
      }));
      for (const p of this.peers) if (p.userId !== this.userId) this.call.peers.add(p.userId);
      const watchers: Record<string, string[]> = {};
      const lurkers: Record<string, { name: string; avatar: string | null }> = {};
      for (const w of [...answer.peers, ...(answer.lurkers ?? [])]) {
        for (const owner of w.watching) (watchers[owner] ??= []).push(w.peerId);
      }
      for (const l of answer.lurkers ?? []) lurkers[l.peerId] = { name: l.name, avatar: l.avatar };
      this.handlers.peerEvent({ type: 'watcherSnapshot', watchers, lurkers });
    }

    // 5. the device
    if (!answer.sendTransport || !answer.recvTransport) throw failedJoin('no transports in the answer');
    const capsText = JSON.stringify(answer.rtpCapabilities);
    if (!this.device || capsText !== this.capsText) {
      const loaded = await loadDevice(answer.rtpCapabilities);
      this.device = loaded.device;
      this.capsText = loaded.capsText;
    }
    // every link learns the device: a new node (or a new socket) knows nothing of the last one
    link.registerRtpCapabilities(this.device.rtpCapabilities);
    void hardwareDecodable(deviceVideoMimes(this.device))
      .then((mimes) => {
        if (mimes && this.link === link && link.isOpen) link.registerHardwareDecode(mimes);
      })
      .catch(() => undefined);
    if (this.disposed) throw failedJoin('session ended while joining');
    sw.mark('device');

    // 6. the transports
    const device = this.device;
    const send = device.createSendTransport({
      id: answer.sendTransport.id,
      iceParameters: answer.sendTransport.iceParameters as never,
      iceCandidates: answer.sendTransport.iceCandidates as never,
      dtlsParameters: answer.sendTransport.dtlsParameters as never,
    });
    const recv = device.createRecvTransport({
      id: answer.recvTransport.id,
      iceParameters: answer.recvTransport.iceParameters as never,
      iceCandidates: answer.recvTransport.iceCandidates as never,
      dtlsParameters: answer.recvTransport.dtlsParameters as never,
    });
    this.sendT = send;
    this.recvT = recv;
    this.connectedRoles.clear();
    for (const t of [send, recv]) {
      t.on('connect', ({ dtlsParameters }, ok, fail) => {
        const l = this.link;
        if (!l) return fail(new Error('no link'));
        l.connectTransport(t.id, dtlsParameters).then(ok, fail);
      });
    }
    send.on('produce', ({ kind, rtpParameters, appData }, ok, fail) => {
      const l = this.link;
      if (!l) return fail(new Error('no link'));
      l.produce(send.id, kind, rtpParameters, (appData as Record<string, unknown>) ?? {}).then((id) => ok({ id }), fail);
    });
    // 7. health
    send.on('connectionstatechange', (s) => this.onTransportState('send', send, s));
    recv.on('connectionstatechange', (s) => this.onTransportState('recv', recv, s));
    this.clearTimer('connectTimer');
    this.connectTimer = setTimeout(() => this.onConnectTimeout(), CONNECT_TIMEOUT_MS);
    sw.mark('transports');

    // 8. the room's producers
    const consumes: Promise<void>[] = [];
    const announced = new Map(answer.producers.map((p) => [p.producerId, p]));
    for (const [id, p] of this.earlyProducers) if (!announced.has(id)) announced.set(id, p);
    this.earlyProducers.clear();
    for (const p of announced.values()) {
      if (p.peerId === this.userId) continue;
      const c = this.takeProducer(p, false);
      if (c) consumes.push(c);
    }

    // 9. the microphone, without waiting
    const micStarted = performance.now();
    void this.mic
      .start(send, this.muted)
      .catch((err) => log.warn('microphone bring-up failed:', err))
      .finally(() => {
        if (this.disposed || this.sendT !== send) return;
        this.micSettled = true;
        const micless = !this.mic.available;
        if (this.call) this.call.mic = { ms: Math.round(performance.now() - micStarted), micless };
        if (micless) {
          this.muted = true;
          this.handlers.report({ isMuted: true });
          this.link?.setState(this.muted, this.deafened);
        }
        this.maybeSendJoinRow();
      });

    // 10. the consumes
    await Promise.all(consumes);
    if (this.disposed) throw failedJoin('session ended while joining');
    sw.mark('media');
    const bad = BAD_STATES.has(send.connectionState) || BAD_STATES.has(recv.connectionState);
    this.handlers.report({
      voicePeers: this.peers,
      isMuted: this.muted,
      isDeafened: this.deafened,
      ...(bad ? {} : { connectionStatus: 'connected' as const }),
    });

    // 11. seated
    const { marks } = sw.finish();
    const seatedMs = marks.media ?? 0;
    log.info(`seated in ${seatedMs}ms (${reason})`, marks);
    this.handlers.joinTimed?.('seated', seatedMs, marks as Record<string, number>);
    const fault = this.call.enterWaiting(this.peers.filter((p) => p.userId !== this.userId).length);
    if (fault) this.mediaFault(fault.transport, fault.phase);
    else {
      this.maybeSendJoinRow();
      if (this.call.row === 'waiting' && !this.connectTimer) this.startJoinDeadline();
    }

    // 12. the node learns our state
    if (this.muted || this.deafened) link.setState(this.muted, this.deafened);
  }

  private startJoinDeadline(): void {
    this.clearTimer('joinDeadline');
    this.joinDeadline = setTimeout(() => {
      this.joinDeadline = null;
      if (this.call?.row !== 'waiting') return;
      if (this.recvHealthy()) this.sendJoinRow();
      else this.mediaFault('recv', 'timeout');
    }, JOIN_DEADLINE_MS);
  }

  private maybeSendJoinRow(): void {
    if (this.call?.row !== 'waiting' || !this.micSettled || !this.recvHealthy()) return;
    this.sendJoinRow();
  }

  private sendJoinRow(): void {
    const call = this.call;
    if (!call || call.row !== 'waiting') return;
    this.clearTimer('joinDeadline');
    const at = call.sendConnected();
    log.info(`consuming in ${at}ms (${call.reason})`);
    this.handlers.joinTimed?.('consuming', at, call.stopwatch.finish().marks as Record<string, number>);
  }

  /** Registers a producer of the room; answers the consume of a microphone. */
  private takeProducer(p: ProducerInfo, live: boolean): Promise<void> | null {
    const type = typeof p.appData.type === 'string' ? p.appData.type : null;
    if (p.kind === 'video' || type === 'screenAudio') {
      const source = type === 'screen' ? 'screen' : type === 'screenAudio' ? 'screenAudio' : 'camera';
      this.videoProducers.set(p.producerId, { peerId: p.peerId, source });
      if (source === 'camera') {
        this.setPeerFlag(p.peerId, 'isCameraOn', true);
        if (live) this.handlers.peerEvent({ type: 'peerCamera', peerId: p.peerId, on: true });
        if (this.recvT) void this.cameras.register(p.peerId, p.producerId);
      } else if (source === 'screenAudio') {
        this.screens.registerAudioProducer(p.peerId, p.producerId);
      } else if (source === 'screen') {
        // a new screen producer replaces the one being watched: that watch ends and is picked up again
        if (this.screens.isWatching(p.peerId)) {
          this.screens.cleanup(p.peerId, 'producer-superseded');
          this.handlers.peerEvent({ type: 'watchInterrupted', peerId: p.peerId });
        }
        this.screens.registerVideoProducer(p.peerId, p.producerId, typeof p.appData.shareEpoch === 'number' ? p.appData.shareEpoch : null);
        const t = this.shareEndTimers.get(p.peerId);
        if (t) {
        clearTimeout(t);
        this.shareEndTimers.delete(p.peerId);
      }
        this.setPeerFlag(p.peerId, 'isScreenSharing', true);
        if (live) this.handlers.peerEvent({ type: 'peerScreenShare', peerId: p.peerId, sharing: true });
      }
      return null;
    }
    const link = this.link;
    if (!link) return null;
    // A microphone announced while the transports are still being made is consumed once they exist.
    if (!this.recvT) {
      this.earlyProducers.set(p.producerId, p);
      return null;
    }
    return this.receiver.consume(link, this.recvT, this.device, p.producerId, p.peerId).catch((err) => {
      log.warn('consumeExistingProducer failed:', err);
    });
  }

  private setPeerFlag(peerId: string, field: 'isCameraOn' | 'isScreenSharing', on: boolean): void {
    this.peers = this.peers.map((x) => (x.userId === peerId ? { ...x, [field]: on } : x));
  }

  // -------------------------------------------------------------------------
  // Transport health

  private sendHealthy(): boolean {
    const s = this.sendT?.connectionState;
    return s === 'connected' || (s === 'new' && !this.mic.hasProducer);
  }
  private recvHealthy(): boolean {
    const s = this.recvT?.connectionState;
    return s === 'new' || s === 'connected';
  }

  private onTransportState(role: Role, t: Transport, state: string): void {
    if (this.disposed || (role === 'send' ? this.sendT : this.recvT) !== t) return;
    if (state === 'connected') {
      this.carried = true;
      this.connectedRoles.add(role);
      const r = this.repairs.get(role);
      if (r) {
        log.info(`${role} transport repaired in place in ${Math.round(performance.now() - r.startedAt)}ms`);
        this.endRepair(role);
      }
      const otherHealthy = role === 'send' ? this.recvHealthy() : this.sendHealthy();
      if (otherHealthy) {
        this.clearTimer('graceTimer');
        this.clearTimer('connectTimer');
        this.handlers.report({ connectionStatus: 'connected', transportError: null });
        this.call?.recovered();
      }
      if (role === 'recv' && this.recvDisrupted) {
        this.recvDisrupted = false;
        this.screens.refreshKeyFrames();
        this.cameras.refreshKeyFrames();
      }
      this.maybeSendJoinRow();
      if (this.call?.row === 'waiting' && !this.connectTimer && !this.joinDeadline) this.startJoinDeadline();
      return;
    }
    if (state === 'failed') {
      this.clearTimer('connectTimer');
      this.clearTimer('graceTimer');
      this.mediaFault(role, 'failed');
      this.handlers.report({ connectionStatus: 'error', transportError: catalog().voice.errors.transportReconnecting });
      if (this.connectedRoles.has(role)) this.startRepair(role);
      else this.lose();
      return;
    }
    if (state === 'disconnected') {
      if (role === 'recv') this.recvDisrupted = true;
      if (!this.graceTimer) {
        this.graceTimer = setTimeout(() => {
          this.graceTimer = null;
          const bad = ([['send', this.sendT], ['recv', this.recvT]] as const).find(([, x]) => x && BAD_STATES.has(x.connectionState));
          if (!bad) return;
          this.mediaFault(bad[0], 'disconnected');
          const t = catalog().voice.errors;
          this.handlers.report({ connectionStatus: 'error', transportError: this.repairs.size ? t.transportReconnecting : t.transportFailed });
        }, DISCONNECT_GRACE_MS);
      }
      this.startRepair(role);
    }
  }

  private onConnectTimeout(): void {
    this.connectTimer = null;
    if (this.disposed) return;
    if (this.sendHealthy() && this.recvHealthy()) {
      this.maybeSendJoinRow();
      if (this.call?.row === 'waiting' && !this.joinDeadline) this.startJoinDeadline();
      return;
    }
    this.mediaFault(this.sendHealthy() ? 'recv' : 'send', 'timeout');
    this.handlers.report({ connectionStatus: 'error', transportError: catalog().voice.errors.timedOut });
  }

  private mediaFault(transport: FaultTransport, phase: FaultPhase): void {
    const call = this.call;
    if (!call) return;
    if (call.row === 'waiting') this.clearTimer('joinDeadline');
    call.fault(transport, phase);
  }

  // -------------------------------------------------------------------------
  // ICE repair in place

  private startRepair(role: Role): void {
    if (this.repairs.has(role) || this.disposed) return;
    const repair: Repair = {
      role,
      startedAt: performance.now(),
      asking: false,
      retry: null,
      deadline: setTimeout(() => {
        log.warn(`${role} transport ICE repair failed:`, 'no path by the deadline');
        this.endRepair(role);
        this.lose();
      }, ICE_REPAIR_DEADLINE_MS),
    };
    this.repairs.set(role, repair);
    void this.askRepair(role);
  }

  private async askRepair(role: Role): Promise<void> {
    const r = this.repairs.get(role);
    const t = role === 'send' ? this.sendT : this.recvT;
    const link = this.link;
    if (!r || r.asking || !t || !link?.isOpen) return;
    r.asking = true;
    try {
      const ice = await link.restartIce(t.id);
      if (this.repairs.get(role) !== r || t.closed) return;
      await t.restartIce({ iceParameters: ice as never });
    } catch (err) {
      if (this.repairs.get(role) !== r) return;
      if (err instanceof RoomLinkError) {
        log.warn(`${role} transport ICE repair failed:`, err);
        this.endRepair(role);
        if (t.connectionState === 'failed') this.lose();
        return;
      }
      r.retry = setTimeout(() => {
        r.retry = null;
        if (this.link?.isOpen) void this.askRepair(role);
      }, ICE_REPAIR_RETRY_MS);
    } finally {
      r.asking = false;
    }
  }

  private endRepair(role: Role): void {
    const r = this.repairs.get(role);
    if (!r) return;
    clearTimeout(r.deadline);
    if (r.retry) clearTimeout(r.retry);
    this.repairs.delete(role);
  }

  // -------------------------------------------------------------------------
  // The link

  private onLinkClosed(link: RoomLink, code: number, reason: string): void {
    if (this.disposed || link !== this.link) return;
    if (code === CloseCode.replaced) {
      log.warn(`room link replaced (${code} ${reason})`);
      this.handlers.peerEvent({ type: 'sessionDisplaced', channelId: this.channel });
      return;
    }
    if (code === CloseCode.identifyTimeout) {
      log.warn(`node socket closed for good (${code} ${reason})`);
      this.peerGone();
      return;
    }
    this.scheduleResume(0);
  }

  private peerGone(): void {
    if (this.peerGoneTimer) return;
    this.peerGoneTimer = setTimeout(() => {
      this.peerGoneTimer = null;
      if (this.disposed) return;
      this.mediaFault('link', 'peer-gone');
      this.connectionLost();
    }, PEER_GONE_MS);
  }

  private connectionLost(): void {
    this.handlers.report({ connectionStatus: 'error', transportError: catalog().voice.errors.connectionLost });
    this.lose();
  }

  private lost = false;
  /** The native share the lost link took down, for the rejoin to start again. */
  private lostShare: ShareHandoff | null = null;
  private lose(): void {
    if (this.disposed || this.lost) return;
    this.lost = true;
    // The node forgot the peer: its share transports went with it.
    if (this.screenSender.isNativeSharing) {
      this.lostShare = this.screenSender.extractHandoff();
      void this.screenSender.stop('unknown', { detail: 'voice link lost' });
    }
    this.handlers.report({ connectionStatus: 'error' });
    this.handlers.sessionLost();
  }

  private scheduleResume(n: number): void {
    this.clearTimer('resumeTimer');
    if (this.disposed) return;
    if (n >= RESUME_DELAYS_MS.length) {
      log.warn('node socket resume gave up');
      this.mediaFault('link', 'resume-failed');
      this.connectionLost();
      return;
    }
    this.resumeAttempt = n;
    this.resumeTimer = setTimeout(() => {
      this.resumeTimer = null;
      void this.resumeOnce(n);
    }, RESUME_DELAYS_MS[n]);
  }

  private async resumeOnce(n: number): Promise<void> {
    const started = performance.now();
    const current = this.link;
    let fresh: RoomLink | null = null;
    try {
      const found = await findSeatCall();
      if (this.disposed || this.link !== current) return;
      if ('displaced' in found) {
        this.handlers.peerEvent({ type: 'sessionDisplaced', channelId: this.channel });
        return;
      }
      if ('none' in found) {
        log.info('the server has no seat for us');
        this.nodeForgot();
        return;
      }
      fresh = this.newLink(found.seat.endpoint);
      await fresh.connect();
      const answer = await fresh.join(found.seat.token, true);
      if (this.disposed || this.link !== current) {
        fresh.close();
        return;
      }
      if (!answer.resumed) {
        fresh.close();
        log.warn('node socket reconnected but the peer was gone; rejoining');
        this.nodeForgot();
        return;
      }
      current?.close();
      this.link = fresh;
      this.resumeAttempt = 0;
      log.info(`node socket resumed in ${Math.round(performance.now() - started)}ms`);
      for (const role of this.repairs.keys()) void this.askRepair(role);
      this.reconcile(answer);
      fresh.setState(this.muted, this.deafened);
      if (this.lastBroadcast) fresh.speaking(this.lastBroadcast);
      this.screens.refreshKeyFrames();
      this.cameras.refreshKeyFrames();
    } catch (err) {
      fresh?.close();
      if (this.disposed || this.link !== current) return;
      log.warn(`node socket resume attempt ${n} failed:`, err);
      this.scheduleResume(n + 1);
    }
  }

  private nodeForgot(): void {
    this.mediaFault('link', 'node-forgot');
    this.connectionLost();
  }

  /** The roster and the consumers follow a resume answer. */
  private reconcile(answer: JoinAnswer): void {
    if (answer.peers) {
      const old = new Map(this.peers.map((p) => [p.userId, p]));
      this.peers = answer.peers.map((p) => ({
        ...(old.get(p.peerId) ?? { volume: storedPeerVolume(p.peerId), isScreenSharing: false, isCameraOn: false }),
        userId: p.peerId,
        displayName: p.name || old.get(p.peerId)?.displayName || '',
        isMuted: p.muted,
        isDeafened: p.deafened,
      }));
      for (const gone of old.keys()) {
        if (!this.peers.some((p) => p.userId === gone)) this.dropPeer(gone);
      }
    }
    const live = new Set(answer.producers.map((p) => p.producerId));
    for (const pid of this.receiver.producerIds()) if (!live.has(pid)) this.receiver.closeForProducer(pid);
    for (const [pid] of this.videoProducers) {
      if (live.has(pid)) continue;
      this.videoProducers.delete(pid);
      this.screens.noteProducerClosed(pid);
      this.cameras.noteProducerClosed(pid);
    }
    const has = (peer: string, source: VideoProducer['source']) => [...this.videoProducers.values()].some((v) => v.peerId === peer && v.source === source);
    for (const p of answer.producers) {
      if (p.peerId === this.userId || this.receiver.has(p.producerId) || this.videoProducers.has(p.producerId)) continue;
      void this.takeProducer(p, false);
    }
    this.peers = this.peers.map((p) => ({ ...p, isScreenSharing: has(p.userId, 'screen'), isCameraOn: has(p.userId, 'camera') }));
    this.handlers.peerEvent({ type: 'peersReconciled', peers: this.peers });
  }

  private dropPeer(peerId: string): void {
    const t = this.shareEndTimers.get(peerId);
    if (t) {
      clearTimeout(t);
      this.shareEndTimers.delete(peerId);
    }
    this.receiver.removePerson(peerId);
    this.screens.removeProducersFor(peerId);
    this.cameras.cleanup(peerId);
    for (const [pid, v] of [...this.videoProducers]) if (v.peerId === peerId) this.videoProducers.delete(pid);
    for (const [pid, p] of [...this.earlyProducers]) if (p.peerId === peerId) this.earlyProducers.delete(pid);
    this.applyFlags(peerId, 0);
    this.call?.peers.delete(peerId);
  }

  // -------------------------------------------------------------------------
  // Room notifications

  private onNotification(link: RoomLink, n: RoomNotification): void {
    if (this.disposed || link !== this.link) return;
    const d = n.data;
    const s = (v: unknown) => (typeof v === 'string' ? v : '');
    if (typeof d.roomId === 'string' && d.roomId !== this.channel) return;
    switch (n.event) {
      case 'peerRemoved': {
        const reason = s(d.reason);
        log.warn(`node removed our peer from the room (${reason})`);
        if (reason === 'displaced') this.handlers.peerEvent({ type: 'sessionDisplaced', channelId: this.channel });
        else this.peerGone();
        return;
      }
      case 'move': {
        log.info('the node handed our room over');
        const seat = seatFromNodeMove(d);
        if (seat) this.handlers.seatMoved(seat);
        return;
      }
      case 'peerJoined': {
        const peerId = s(d.peerId);
        if (!peerId || peerId === this.userId) return;
        this.call?.peers.add(peerId);
        this.peers = [
          ...this.peers.filter((p) => p.userId !== peerId),
          { userId: peerId, displayName: s(d.name), isMuted: d.muted === true, isDeafened: d.deafened === true, volume: storedPeerVolume(peerId), isScreenSharing: false, isCameraOn: false },
        ];
        this.handlers.peerEvent({ type: 'peerJoined', peerId, name: s(d.name) });
        this.handlers.peerEvent({ type: 'peerStateChanged', peerId, muted: d.muted === true, deafened: d.deafened === true });
        return;
      }
      case 'peerLeft': {
        const peerId = s(d.peerId);
        if (!peerId) return;
        this.dropPeer(peerId);
        this.peers = this.peers.filter((p) => p.userId !== peerId);
        this.handlers.peerEvent({ type: 'peerLeft', peerId });
        return;
      }
      case 'peerState': {
        const peerId = s(d.peerId);
        if (!peerId) return;
        this.peers = this.peers.map((p) => (p.userId === peerId ? { ...p, isMuted: d.muted === true, isDeafened: d.deafened === true } : p));
        this.handlers.peerEvent({ type: 'peerStateChanged', peerId, muted: d.muted === true, deafened: d.deafened === true });
        return;
      }
      case 'watching':
        this.handlers.peerEvent({
          type: 'watcherStateChanged',
          watcherId: s(d.peerId),
          ownerId: s(d.ownerId),
          on: d.on === true,
          lurk: d.lurk === true,
          name: s(d.name),
          avatar: typeof d.avatar === 'string' ? d.avatar : null,
        });
        return;
      case 'producerAdded': {
        const p = parseProducer(d);
        if (!p || p.peerId === this.userId) return;
        void this.takeProducer(p, true);
        return;
      }
      case 'producerClosed': {
        const producerId = s(d.producerId);
        this.earlyProducers.delete(producerId);
        this.receiver.closeForProducer(producerId);
        const watched = this.videoProducers.get(producerId);
        if (this.screens.noteProducerClosed(producerId) && watched) this.handlers.peerEvent({ type: 'watchInterrupted', peerId: watched.peerId });
        this.cameras.noteProducerClosed(producerId);
        const v = this.videoProducers.get(producerId);
        if (!v) return;
        this.videoProducers.delete(producerId);
        if (v.source === 'camera') {
          this.setPeerFlag(v.peerId, 'isCameraOn', false);
          this.handlers.peerEvent({ type: 'peerCamera', peerId: v.peerId, on: false });
        } else if (v.source === 'screen') {
          const prev = this.shareEndTimers.get(v.peerId);
          if (prev) clearTimeout(prev);
          this.shareEndTimers.set(
            v.peerId,
            setTimeout(() => {
              this.shareEndTimers.delete(v.peerId);
              if ([...this.videoProducers.values()].some((x) => x.peerId === v.peerId && x.source === 'screen')) return;
              this.setPeerFlag(v.peerId, 'isScreenSharing', false);
              this.handlers.peerEvent({ type: 'peerScreenShare', peerId: v.peerId, sharing: false });
              this.handlers.peerEvent({ type: 'clearWatcherBadges', ownerId: v.peerId });
            }, SHARE_END_MS),
          );
        }
        return;
      }
      case 'speaking':
        this.applyFlags(s(d.peerId), typeof d.flags === 'number' ? d.flags : 0);
        return;
      case 'advisory':
        if (d.kind !== 'audience') track('info', 'stream.advisory', undefined, { ...d }, { dedupe: false });
        if (this.browserShare.active) {
          const detail = (d.detail && typeof d.detail === 'object' ? d.detail : {}) as Record<string, unknown>;
          if (d.kind === 'codec-incompatible') void this.browserShare.moveCodec('down');
          else if (d.kind === 'codec-unconstrained') void this.browserShare.moveCodec('up');
          else if (d.kind === 'stream-undecodable') this.browserShare.onStreamUndecodable(typeof detail.producerId === 'string' ? detail.producerId : null);
        }
        else {
          const audience = advisoryAudience(d);
          if (audience) this.screenSender.noteNodeAudience(audience.count, audience.midDemand, audience.lowDemand);
        }
        this.adviseShare(d);
        this.handlers.advisory?.(d);
        return;
    }
  }

  /** The node's codec advisories to the sharer move the own share. */
  private adviseShare(d: Record<string, unknown>): void {
    if (d.role !== undefined && d.role !== 'sharer') return;
    const detail = (d.detail && typeof d.detail === 'object' ? d.detail : {}) as Record<string, unknown>;
    if (d.kind === 'codec-incompatible') void this.screenSender.onRoomCodecRejected().catch((err) => log.warn('room codec fallback failed:', err));
    else if (d.kind === 'codec-unconstrained') void this.screenSender.onRoomCodecUnconstrained().catch((err) => log.warn('room codec upgrade failed:', err));
    else if (d.kind === 'stream-undecodable') {
      void this.screenSender.onStreamUndecodable(typeof detail.producerId === 'string' ? detail.producerId : '').catch((err) => log.warn('undecodable share move failed:', err));
    }
  }

  // -------------------------------------------------------------------------
  // Speaking

  private applyFlags(peerId: string, flags: number): void {
    if (!peerId) return;
    const before = this.speakingFlags.get(peerId) ?? 0;
    if (before === flags) return;
    if (flags === 0) this.speakingFlags.delete(peerId);
    else this.speakingFlags.set(peerId, flags);
    this.reportSpeaking();
  }

  private reportSpeaking(): void {
    this.handlers.report({ speakingPeerIds: new Set(this.speakingFlags.keys()) });
  }

  /** The microphone gate's edges: the own flags, sent once per change. */
  applyTalkGate(open: boolean): void {
    if (this.disposed) return;
    const flags = open ? 1 : 0;
    if (flags === this.lastBroadcast) return;
    this.lastBroadcast = flags;
    if (this.userId) this.applyFlags(this.userId, flags);
    this.link?.speaking(flags);
  }

  // -------------------------------------------------------------------------
  // Mute and deafen

  async toggleMute(on: boolean, by?: string): Promise<void> {
    const seq = ++this.muteSeq;
    if (on && this.deafened) {
      this.deafened = false;
      this.receiver.setDeafened(false, this.link);
      this.mixer.setDeafened(false);
      this.handlers.report({ isDeafened: false });
      this.link?.setState(this.muted, false);
    }
    if (on && !this.mic.available) {
      const ok = await this.mic.retry(this.sendT);
      if (seq !== this.muteSeq || this.disposed) return;
      if (!ok) {
        this.muteTelemetry('voice.mute', on ? 'unmute' : 'mute', by);
        return;
      }
    }
    this.muted = !on;
    this.mic.setMuted(this.muted);
    this.handlers.report({ isMuted: this.muted });
    this.link?.setState(this.muted, this.deafened);
    this.handlers.muteChanged?.(this.muted, this.deafened);
    this.muteTelemetry('voice.mute', on ? 'unmute' : 'mute', by);
  }

  toggleDeafen(hear: boolean, by?: string): void {
    ++this.muteSeq;
    this.deafened = !hear;
    this.muted = this.deafened || !this.mic.available;
    this.mic.setMuted(this.muted);
    this.receiver.setDeafened(this.deafened, this.link);
    this.mixer.setDeafened(this.deafened);
    this.handlers.report({ isMuted: this.muted, isDeafened: this.deafened });
    this.link?.setState(this.muted, this.deafened);
    this.handlers.muteChanged?.(this.muted, this.deafened);
    this.muteTelemetry('voice.deafen', hear ? 'undeafen' : 'deafen', by);
  }

  private muteTelemetry(event: string, asked: string, by?: string): void {
    if (!by) return;
    track('info', event, undefined, { asked, by, muted: this.muted, deafened: this.deafened, channelId: this.keys.channelId, callId: this.keys.callId }, { dedupe: false });
  }

  setPeerVolume(userId: string, volume: number): void {
    this.mixer.setVolume(userId, volume);
  }

  setScreenAudioVolume(userId: string, volume: number): void {
    this.mixer.setScreenAudioVolume?.(userId, volume);
  }

  /** Meters this session's microphone worklet; null without one. */
  watchMicLevel(listener: (db: number, open: boolean) => void): (() => void) | null {
    return this.mic.watchLevel(listener);
  }

  /** The receive side's voice figures; null without a receive transport. */
  async voiceStats(): Promise<VoiceStats | null> {
    const recv = this.recvT;
    if (!recv || recv.closed) return null;
    const [transport, consumers] = await Promise.all([recv.getStats().catch(() => new Map() as RTCStatsReport), this.receiver.audioStats()]);
    return readVoiceStats(transport, consumers, this.mixer.outputLatencyMs?.() ?? null, Date.now());
  }

  /** The microphone's figures for the end-of-call row. */
  private micFigures(): { gateOpenMs: number; speechDb?: number } {
    const db = this.mic.speechDb;
    return { gateOpenMs: this.mic.gateOpenTotalMs, ...(db !== undefined ? { speechDb: db } : {}) };
  }

  /** Captures the microphone again ("Retry mic"). */
  async retryMic(): Promise<boolean> {
    const ok = await this.mic.retry(this.sendT);
    if (ok && !this.muted) this.mic.setMuted(false);
    return ok;
  }

  // -------------------------------------------------------------------------
  // Moves

  /** Moves to another channel: a new seat from the hub, applied as attempted. */
  async moveTo(channelId: string): Promise<boolean> {
    const sw = new JoinStopwatch();
    this.newKeys(channelId, this.keys.callId);
    const seat = await takeSeatCall(channelId);
    sw.mark('join');
    return this.applySeat(seat, { stopwatch: sw, attempted: true });
  }

  /** Applies a seat: on the open socket when it is on the same node, else over a new link. False: already seated there. */
  async applySeat(seat: Seat, o: { stopwatch?: JoinStopwatch; attempted?: boolean; rebuild?: boolean } = {}): Promise<boolean> {
    this.clearTimer('resumeTimer');
    this.clearTimer('peerGoneTimer');
    this.resumeAttempt = 0;
    this.lost = false;
    const onSocket = this.link?.isOpen === true && sameNode(this.link.endpoint, seat.endpoint);
    if (onSocket && seat.channelId === this.channel && !o.rebuild) return false;
    if (!o.attempted) this.newKeys(seat.channelId, this.keys.callId);
    this.call?.end(o.rebuild ? 'rebuilt' : seat.cause === 'migrated' || seat.cause === 'resume' ? seat.cause : 'moved', this.micFigures());
    this.detachMedia();
    this.channel = seat.channelId;
    await this.takeSeat(seat, o.stopwatch ?? new JoinStopwatch(), onSocket, seat.cause);
    return true;
  }

  /** Finds our seat again; null when displaced or forgotten. */
  async findSeat(): Promise<Seat | null> {
    const found: FoundSeat = await findSeatCall();
    if ('displaced' in found) {
      this.handlers.peerEvent({ type: 'sessionDisplaced', channelId: this.channel });
      return null;
    }
    if ('none' in found) {
      log.info('the server has no seat for us');
      this.nodeForgot();
      return null;
    }
    return found.seat;
  }

  private detachMedia(): void {
    this.clearTimer('connectTimer');
    this.clearTimer('joinDeadline');
    this.clearTimer('graceTimer');
    for (const role of [...this.repairs.keys()]) this.endRepair(role);
    for (const t of this.shareEndTimers.values()) clearTimeout(t);
    this.shareEndTimers.clear();
    this.receiver.dispose();
    this.screens.resetForSeat();
    this.cameras.dispose();
    // the send transport goes with the seat: the page's own video stops with it
    if (this.browserShare.active) void this.browserShare.stop('seat-moved');
    if (this.camera.on) void this.camera.stop();
    this.videoProducers.clear();
    this.earlyProducers.clear();
    this.mic.detach();
    this.clearSpeaking();
    this.sendT?.close();
    this.recvT?.close();
    this.sendT = null;
    this.recvT = null;
    this.recvDisrupted = false;
  }

  private clearSpeaking(): void {
    if (this.speakingFlags.size) {
      this.speakingFlags.clear();
      this.reportSpeaking();
    }
  }

  // -------------------------------------------------------------------------
  // Leaving

  sayGoodbye(): void {
    this.link?.leave();
  }

  /** The user leaves the channel: watches and the page's own share end now, while the call is still on record. */
  endMediaForLeave(): void {
    this.screens.cleanup(null, 'voice-left');
    if (this.browserShare.active) void this.browserShare.stop('voice-left');
  }

  dispose(reason: string, endedBy: 'system' | 'person' = 'system'): void {
    if (this.disposed) return;
    this.disposed = true;
    for (const k of ['resumeTimer', 'peerGoneTimer', 'connectTimer', 'joinDeadline', 'graceTimer'] as const) this.clearTimer(k);
    for (const role of [...this.repairs.keys()]) this.endRepair(role);
    for (const t of this.shareEndTimers.values()) clearTimeout(t);
    this.shareEndTimers.clear();
    this.call?.end(reason, this.micFigures());
    this.screenSender.dispose();
    this.browserShare.dispose();
    this.camera.dispose();
    this.screens.dispose();
    this.cameras.dispose();
    this.mic.dispose();
    if (this.lastBroadcast !== 0) this.link?.speaking(0);
    this.lastBroadcast = 0;
    this.speakingFlags.clear();
    if (this.unloadListener) {
      window.removeEventListener('beforeunload', this.unloadListener);
      window.removeEventListener('pagehide', this.unloadListener);
      this.unloadListener = null;
    }
    this.receiver.dispose();
    this.sendT?.close();
    this.recvT?.close();
    this.sendT = null;
    this.recvT = null;
    this.link?.close();
    this.link = null;
    this.mixer.dispose();
    this.device = null;
    deviceDropped();
    log.debug(`session disposed (${reason}, by ${endedBy})`);
  }

  private clearTimer(k: 'resumeTimer' | 'peerGoneTimer' | 'connectTimer' | 'joinDeadline' | 'graceTimer'): void {
    const t = this[k];
    if (t) clearTimeout(t);
    this[k] = null;
  }
}

/** A hand-off nobody resumed: a browser capture's tracks stop. */
export function dropShareHandoff(h: ShareHandoff | null): void {
  if (h?.kind === 'browser') for (const t of h.stream.getTracks()) t.stop();
}
