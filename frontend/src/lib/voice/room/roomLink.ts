// The signalling line to a voice node: one WebSocket per link, JSON requests
// matched to answers by id, notifications handed to the owner. The link never
// reconnects by itself; its owner decides what a close means.
import { AppError } from '../../api/errors';
import { catalog } from '../../i18n/locale';
import { createLogger } from '../../log/logger';

const log = createLogger('VoiceNode');

export const CONNECT_TIMEOUT_MS = 8_000;
export const REQUEST_TIMEOUT_MS = 10_000;

/** Close codes the node ends a link with. */
export const CloseCode = {
  /** The node dropped the link for good; the peer is gone. */
  identifyTimeout: 4000,
  /** Another connection of the same user took the seat. */
  replaced: 4003,
} as const;

/** A failed answer from the node. */
export class RoomLinkError extends Error {
  override name = 'RoomLinkError';
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.status = status;
  }
}

export type Json = Record<string, unknown>;

export interface RoomNotification {
  event: string;
  data: Json;
}

/** What a producer in a join, move or lurk answer (or `producerAdded`) says. */
export interface ProducerInfo {
  producerId: string;
  peerId: string;
  kind: 'audio' | 'video';
  appData: Json;
}

export interface TransportInfo {
  id: string;
  iceParameters: unknown;
  iceCandidates: unknown;
  dtlsParameters: unknown;
}

export interface RoomPeerInfo {
  peerId: string;
  name: string;
  muted: boolean;
  deafened: boolean;
  watching: string[];
}

export interface RoomLurkerInfo {
  peerId: string;
  name: string;
  avatar: string | null;
  watching: string[];
}

export interface JoinAnswer {
  peers?: RoomPeerInfo[];
  lurkers?: RoomLurkerInfo[];
  producers: ProducerInfo[];
  rtpCapabilities?: unknown;
  sendTransport?: TransportInfo;
  recvTransport?: TransportInfo;
  resumed?: boolean;
}

export interface ConsumeAnswer {
  consumerId: string;
  producerId: string;
  kind: 'audio' | 'video';
  rtpParameters: unknown;
}

export interface DecodableVideo {
  viewers: number;
  unknownViewers: number;
  decodableByAll: string[];
  hwDecodableByAll?: string[];
  h264ProfilesByAll?: string[];
}

/** The parts of a WebSocket the link uses (a real one in the page, a fake in tests). */
export interface LinkSocket {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: { code: number; reason: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  send(text: string): void;
  close(code?: number, reason?: string): void;
}

export type SocketFactory = (url: string) => LinkSocket;

const OPEN = 1;

const defaultFactory: SocketFactory = (url) => new WebSocket(url) as unknown as LinkSocket;

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
  timer: ReturnType<typeof setTimeout>;
  method: string;
}

const isRec = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const strs = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

function voiceError(kind: 'voiceFailed' | 'voiceLost', detail: string): AppError {
  return new AppError({ kind, message: catalog().errors.kind[kind], detail });
}

/** A producer description as the node sends it; the declared app data is JSON text. */
export function parseProducer(v: unknown): ProducerInfo | null {
  if (!isRec(v)) return null;
  const producerId = str(v.producerId);
  const peerId = str(v.peerId);
  if (!producerId || !peerId) return null;
  let appData: Json = {};
  if (isRec(v.appData)) appData = v.appData;
  else if (typeof v.appData === 'string' && v.appData !== '') {
    try {
      const parsed: unknown = JSON.parse(v.appData);
      if (isRec(parsed)) appData = parsed;
    } catch {
      appData = {};
    }
  }
  return { producerId, peerId, kind: v.kind === 'video' ? 'video' : 'audio', appData };
}

function parsePeer(v: unknown): RoomPeerInfo | null {
  if (!isRec(v) || !str(v.peerId)) return null;
  return { peerId: str(v.peerId), name: str(v.name), muted: v.muted === true, deafened: v.deafened === true, watching: strs(v.watching) };
}

function parseLurker(v: unknown): RoomLurkerInfo | null {
  if (!isRec(v) || !str(v.peerId)) return null;
  return { peerId: str(v.peerId), name: str(v.name), avatar: typeof v.avatar === 'string' ? v.avatar : null, watching: strs(v.watching) };
}

function parseTransport(v: unknown): TransportInfo | undefined {
  if (!isRec(v) || !str(v.id)) return undefined;
  return { id: str(v.id), iceParameters: v.iceParameters, iceCandidates: v.iceCandidates, dtlsParameters: v.dtlsParameters };
}

function parseJoin(v: unknown): JoinAnswer {
  const d = isRec(v) ? v : {};
  const out: JoinAnswer = {
    producers: (Array.isArray(d.producers) ? d.producers : []).map(parseProducer).filter((p): p is ProducerInfo => p !== null),
  };
  if (Array.isArray(d.peers)) out.peers = d.peers.map(parsePeer).filter((p): p is RoomPeerInfo => p !== null);
  if (Array.isArray(d.lurkers)) out.lurkers = d.lurkers.map(parseLurker).filter((p): p is RoomLurkerInfo => p !== null);
  if (d.rtpCapabilities !== undefined) out.rtpCapabilities = d.rtpCapabilities;
  const send = parseTransport(d.sendTransport);
  const recv = parseTransport(d.recvTransport);
  if (send) out.sendTransport = send;
  if (recv) out.recvTransport = recv;
  if (d.resumed === true) out.resumed = true;
  return out;
}

/** Whether two endpoints name the same node: same host (with port) and path. */
export function sameNode(a: string, b: string): boolean {
  try {
    const x = new URL(a);
    const y = new URL(b);
    return x.host === y.host && x.pathname === y.pathname;
  } catch {
    return a === b;
  }
}

export class RoomLink {
  readonly endpoint: string;
  /** Called when the node (not this client) closed the link. */
  onClosed: ((code: number, reason: string) => void) | null = null;
  onNotification: ((n: RoomNotification) => void) | null = null;

  private socket: LinkSocket | null = null;
  private used = false;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private closedByUs = false;
  private openedAt = 0;
  private readonly factory: SocketFactory;

  constructor(endpoint: string, factory: SocketFactory = defaultFactory) {
    this.endpoint = endpoint;
    this.factory = factory;
  }

  get isOpen(): boolean {
    return this.socket !== null && this.socket.readyState === OPEN;
  }

  connect(): Promise<void> {
    if (this.used) return Promise.reject(new Error('RoomLink already connected'));
    this.used = true;
    const started = performance.now();
    return new Promise<void>((resolve, reject) => {
      let settled = false;
      const socket = this.factory(this.endpoint);
      this.socket = socket;
      const timer = setTimeout(() => {
        if (settled) return;
        settled = true;
        log.warn(`connect timed out after ${CONNECT_TIMEOUT_MS}ms`, this.endpoint);
        this.closedByUs = true;
        this.socket = null;
        try {
          socket.close(1000, 'client closed');
        } catch {
          // already gone
        }
        reject(voiceError('voiceFailed', 'socket timed out'));
      }, CONNECT_TIMEOUT_MS);
      socket.onopen = () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        this.openedAt = performance.now();
        log.info(`connected ${this.endpoint} in ${Math.round(this.openedAt - started)}ms`);
        resolve();
      };
      // Errors are followed by a close, which decides.
      socket.onerror = () => undefined;
      socket.onmessage = (ev) => this.onMessage(ev.data);
      socket.onclose = (ev) => {
        if (this.socket === socket) this.socket = null;
        const code = typeof ev?.code === 'number' ? ev.code : 1006;
        const reason = typeof ev?.reason === 'string' ? ev.reason : '';
        const detail = reason ? `socket closed (${code} ${reason})` : `socket closed (${code})`;
        this.rejectAll(() => voiceError('voiceLost', detail));
        if (!settled) {
          settled = true;
          clearTimeout(timer);
          reject(voiceError('voiceLost', detail));
          return;
        }
        if (this.closedByUs) return;
        log.warn(`closed code=${code}${reason ? ` reason=${reason}` : ''} after ${Math.round(performance.now() - this.openedAt)}ms`);
        try {
          this.onClosed?.(code, reason);
        } catch (err) {
          log.error('close handler failed:', err);
        }
      };
    });
  }

  close(): void {
    this.closedByUs = true;
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      try {
        socket.close(1000, 'client closed');
      } catch {
        // already gone
      }
    }
    this.rejectAll(() => voiceError('voiceLost', 'socket closed'));
  }

  /** Sends a request and waits for its answer. */
  request<T = unknown>(method: string, data: Json = {}): Promise<T> {
    const socket = this.socket;
    if (!socket || socket.readyState !== OPEN) return Promise.reject(voiceError('voiceFailed', 'socket not open'));
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => {
        if (!this.pending.delete(id)) return;
        log.warn(`${method} timed out after ${REQUEST_TIMEOUT_MS}ms`);
        reject(voiceError('voiceFailed', `no answer to ${method}`));
      }, REQUEST_TIMEOUT_MS);
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject, timer, method });
      try {
        socket.send(JSON.stringify({ id, method, data }));
      } catch (err) {
        clearTimeout(timer);
        this.pending.delete(id);
        reject(voiceError('voiceFailed', `send failed: ${err instanceof Error ? err.message : String(err)}`));
      }
    });
  }

  /** Sends a request whose outcome nobody waits for. */
  fire(method: string, data: Json = {}): void {
    this.request(method, data).catch(() => undefined);
  }

  private rejectAll(err: () => AppError): void {
    const all = [...this.pending.values()];
    this.pending.clear();
    for (const p of all) {
      clearTimeout(p.timer);
      p.reject(err());
    }
  }

  private onMessage(raw: unknown): void {
    if (typeof raw !== 'string') return;
    let frame: unknown;
    try {
      frame = JSON.parse(raw);
    } catch {
      return;
    }
    if (!isRec(frame)) return;
    if (typeof frame.id === 'number') {
      const p = this.pending.get(frame.id);
      if (!p) return;
      this.pending.delete(frame.id);
      clearTimeout(p.timer);
      if (frame.ok === true) p.resolve(frame.data);
      else {
        const e = isRec(frame.error) ? frame.error : {};
        p.reject(new RoomLinkError(typeof e.message === 'string' ? e.message : 'Voice server request failed', typeof e.status === 'number' ? e.status : 500));
      }
      return;
    }
    if (typeof frame.event !== 'string' || !isRec(frame.data)) return;
    try {
      this.onNotification?.({ event: frame.event, data: frame.data });
    } catch (err) {
      log.error(`${frame.event} handler failed:`, err);
    }
  }

  // -------------------------------------------------------------------------
  // Methods

  async join(token: string, resume = false): Promise<JoinAnswer> {
    return parseJoin(await this.request('join', { token, resume }));
  }
  async move(token: string): Promise<JoinAnswer> {
    return parseJoin(await this.request('move', { token }));
  }
  async lurk(token: string): Promise<{ producers: ProducerInfo[] }> {
    return { producers: parseJoin(await this.request('lurk', { token })).producers };
  }
  leave(): void {
    this.fire('leave');
  }
  setState(muted: boolean, deafened: boolean): void {
    this.fire('setState', { muted, deafened });
  }
  speaking(flags: number): void {
    this.fire('speaking', { flags });
  }
  async connectTransport(transportId: string, dtlsParameters: unknown): Promise<void> {
    await this.request('connectTransport', { transportId, dtlsParameters });
  }
  async closeTransport(transportId: string): Promise<void> {
    await this.request('closeTransport', { transportId });
  }
  async restartIce(transportId: string): Promise<unknown> {
    const d = await this.request('restartIce', { transportId });
    return isRec(d) ? d.iceParameters : undefined;
  }
  async createPlainTransport(enableSrtp: boolean): Promise<{ id: string; ip: string; port: number; srtpParameters?: Json }> {
    const d = await this.request('createPlainTransport', { enableSrtp });
    const r = isRec(d) ? d : {};
    return { id: str(r.id), ip: str(r.ip), port: typeof r.port === 'number' ? r.port : 0, ...(isRec(r.srtpParameters) ? { srtpParameters: r.srtpParameters } : {}) };
  }
  async connectPlainTransport(transportId: string, keyBase64: string): Promise<void> {
    await this.request('connectPlainTransport', { transportId, srtpParameters: { cryptoSuite: 'AES_CM_128_HMAC_SHA1_80', keyBase64 } });
  }
  async produce(transportId: string, kind: 'audio' | 'video', rtpParameters: unknown, appData: Json = {}): Promise<string> {
    const d = await this.request('produce', { transportId, kind, rtpParameters, appData });
    return isRec(d) ? str(d.producerId) : '';
  }
  async closeProducers(sources: string[]): Promise<void> {
    await this.request('closeProducers', { sources });
  }
  async consume(transportId: string, producerId: string, rtpCapabilities: unknown, paused = true): Promise<ConsumeAnswer> {
    const d = await this.request('consume', { transportId, producerId, rtpCapabilities, paused });
    const r = isRec(d) ? d : {};
    return { consumerId: str(r.consumerId), producerId: str(r.producerId) || producerId, kind: r.kind === 'video' ? 'video' : 'audio', rtpParameters: r.rtpParameters };
  }
  async resumeConsumer(consumerId: string): Promise<void> {
    await this.request('resumeConsumer', { consumerId });
  }
  async pauseConsumer(consumerId: string): Promise<void> {
    await this.request('pauseConsumer', { consumerId });
  }
  closeConsumer(consumerId: string): void {
    this.fire('closeConsumer', { consumerId });
  }
  requestKeyFrame(consumerId: string): void {
    this.fire('requestKeyFrame', { consumerId });
  }
  reportStuckWatch(consumerId: string, stuck: boolean, software: boolean): void {
    this.fire('reportStuckWatch', { consumerId, stuck, software });
  }
  async setPreferredLayers(consumerId: string, spatialLayer: number, temporalLayer: number | null): Promise<void> {
    await this.request('setPreferredLayers', { consumerId, spatialLayer, temporalLayer });
  }
  async getRouterRtpCapabilities(): Promise<unknown> {
    const d = await this.request('getRouterRtpCapabilities');
    return isRec(d) ? d.rtpCapabilities : undefined;
  }
  registerRtpCapabilities(rtpCapabilities: unknown): void {
    this.fire('registerRtpCapabilities', { rtpCapabilities });
  }
  registerHardwareDecode(mimes: string[]): void {
    this.fire('registerHardwareDecode', { mimes });
  }
  async getDecodableVideo(): Promise<DecodableVideo> {
    const d = await this.request('getDecodableVideo', { scope: 'watchers' });
    const r = isRec(d) ? d : {};
    const out: DecodableVideo = {
      viewers: typeof r.viewers === 'number' ? r.viewers : 0,
      unknownViewers: typeof r.unknownViewers === 'number' ? r.unknownViewers : 0,
      decodableByAll: strs(r.decodableByAll),
    };
    if (Array.isArray(r.hwDecodableByAll)) out.hwDecodableByAll = strs(r.hwDecodableByAll);
    if (Array.isArray(r.h264ProfilesByAll)) out.h264ProfilesByAll = strs(r.h264ProfilesByAll);
    return out;
  }
}
