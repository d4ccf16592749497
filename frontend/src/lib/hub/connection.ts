// One realtime hub connection for one sign-in: connect, resume with the group
// cursors, reconnect with a capped random back-off, follow the hub's close
// codes and move frames, calls with results. Every attempt carries the
// generation it was started in; work of an older generation gives up.
import { createLogger } from '../log/logger';
import {
  CLOSE_NORMAL,
  CLOSE_SESSION_OVER,
  CLOSE_TOKEN_REFUSED,
  CLOSE_TOO_MANY,
  CLOSE_TRY_LATER,
  CLOSE_VERSION_REFUSED,
  callErrorFrom,
  helloFrame,
  parseFrames,
  retryWaitMs,
  type Cursors,
  type ServerFrame,
} from './protocol';

const log = createLogger('Lobby', { persistFrom: 'warn', remoteFrom: 'info' });

export type ConnectionState = 'Disconnected' | 'Connecting' | 'Connected' | 'Reconnecting';
export type CameBack = 'fresh' | 'whole' | 'gap';
export type EndReason = 'stopped' | 'version' | 'session';

export class VersionRefused extends Error {
  override name = 'VersionRefused';
  constructor() {
    super('Lobby refused this version (4426)');
  }
}

export class SessionOver extends Error {
  override name = 'SessionOver';
  constructor() {
    super('Lobby session is over');
  }
}

export const NOT_CONNECTED = "Cannot send data if the connection is not in the 'Connected' State.";

export interface Turned {
  /** Groups the hub stopped following, with the number held at that moment. */
  left: { group: string; at: number }[];
  /** Groups the hub started following, with their current number. */
  followed: { group: string; head: number }[];
  epoch: unknown;
}

export type EventHandler = (payload: Record<string, unknown>, frame: ServerFrame) => void;

/** The socket the connection needs (the browser's WebSocket has it). */
export interface HubSocket {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number; reason: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

export interface LobbyOptions {
  /** The URL of the next socket. */
  url: () => string;
  /** The access token for hello (the empty text when none). */
  token: () => string;
  /** The ready frame's gateway (store it or drop the stored one). */
  pointed?: (gateway: unknown) => void;
  /** A socket never opened: drop the stored gateway. */
  unreached?: () => void;
  /** Wait before attempt `attempt` (0-based) under a ceiling in ms. */
  retryDelayMs: (attempt: number, ceilingMs: number) => number;
  /** The channel to name in hello. */
  view?: () => string | null;
  /** Refresh the token; true to go on (refreshed, or only offline). */
  tokenRefused: () => Promise<boolean>;
  /** The hub ended the session. */
  sessionOver: () => void;
  /** Resumed events are being replayed (start) / the replay is over (end). */
  replayHold?: { start: () => void; end: () => void };
  /** Called with the media base of avatars from each ready frame. */
  media?: (base: string | null) => void;
  createSocket?: (url: string) => HubSocket;
  now?: () => number;
}

interface Waiting {
  done: (v: unknown) => void;
  fail: (err: unknown) => void;
  turned?: (t: Turned) => void;
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export class LobbyConnection {
  state: ConnectionState = 'Disconnected';
  cameBack: CameBack = 'fresh';
  ended: EndReason | null = null;
  silenceMs = 30_000;
  retryCeiling = { cap: 5, later: 60, after: 30 };
  replayWindowMs = 120_000;
  epoch: unknown = undefined;
  mediaBase: string | null = null;

  private socket: HubSocket | null = null;
  private moving: HubSocket | null = null;
  private run = 0;
  private tokenWasRefused = false;
  private refreshed = false;
  private toldToWaitMs: number | null = null;
  private downSince = 0;
  private wake: (() => void) | null = null;
  private cutWait: (() => void) | null = null;
  private nextId = 1;
  private handlers = new Map<string, EventHandler[]>();
  private waiting = new Map<number, Waiting>();
  private turning: { left: Turned['left']; followed: Turned['followed'] } = { left: [], followed: [] };
  private upWaiters: { resolve: () => void; reject: (e: unknown) => void }[] = [];
  private cursors = new Map<string, number>();
  private lastHeardAt: number | null = null;
  private moveRunning = false;
  private gapListeners: ((group: string, held: number, n: number) => void)[] = [];
  private reconnectingListeners: ((err: unknown) => void)[] = [];
  private reconnectedListeners: (() => void)[] = [];
  private closedListeners: ((err?: VersionRefused) => void)[] = [];
  private readonly now: () => number;

  constructor(private readonly opts: LobbyOptions) {
    this.now = opts.now ?? (() => Date.now());
  }

  // -------------------------------------------------------------------------
  // Handlers and listeners

  on(type: string, handler: EventHandler): void {
    this.handlers.set(type, [...(this.handlers.get(type) ?? []), handler]);
  }

  off(type: string, handler?: EventHandler): void {
    if (!handler) {
      this.handlers.delete(type);
      return;
    }
    const left = (this.handlers.get(type) ?? []).filter((h) => h !== handler);
    if (left.length) this.handlers.set(type, left);
    else this.handlers.delete(type);
  }

  ongap(fn: (group: string, held: number, n: number) => void): void {
    this.gapListeners.push(fn);
  }
  onreconnecting(fn: (err: unknown) => void): void {
    this.reconnectingListeners.push(fn);
  }
  onreconnected(fn: () => void): void {
    this.reconnectedListeners.push(fn);
  }
  onclose(fn: (err?: VersionRefused) => void): void {
    this.closedListeners.push(fn);
  }

  /** The cursors held (a copy). */
  heldCursors(): Cursors {
    return Object.fromEntries(this.cursors);
  }

  // -------------------------------------------------------------------------
  // Life

  start(): Promise<void> {
    if (this.state === 'Disconnected' && !this.ended) {
      this.state = 'Connecting';
      this.downSince = this.now();
      void this.connectLoop(this.run, 0);
    }
    return this.whenUp();
  }

  whenUp(): Promise<void> {
    if (this.state === 'Connected') return Promise.resolve();
    if (this.ended) return Promise.reject(this.endedError());
    return new Promise((resolve, reject) => this.upWaiters.push({ resolve, reject }));
  }

  stop(): void {
    const was = this.state;
    this.end('stopped');
    const sock = this.socket;
    this.socket = null;
    this.closeQuietly(sock, CLOSE_NORMAL);
    this.closeQuietly(this.moving, CLOSE_NORMAL);
    this.moving = null;
    this.failWaiting(new Error('Lobby stopped'));
    if (was !== 'Disconnected') this.runListeners(this.closedListeners, undefined);
  }

  tryNow(): void {
    this.wake?.();
  }

  invoke(type: string, payload: unknown, turned?: (t: Turned) => void): Promise<unknown> {
    const sock = this.socket;
    if (this.state !== 'Connected' || !sock) return Promise.reject(new Error(NOT_CONNECTED));
    const id = this.nextId++;
    return new Promise((done, fail) => {
      this.waiting.set(id, { done, fail, turned });
      try {
        sock.send(JSON.stringify({ i: id, t: type, d: payload }));
      } catch (err) {
        this.waiting.delete(id);
        fail(err);
      }
    });
  }

  send(type: string, payload: unknown): void {
    const sock = this.socket;
    if (this.state !== 'Connected' || !sock) throw new Error(NOT_CONNECTED);
    sock.send(JSON.stringify({ t: type, d: payload }));
  }

  // -------------------------------------------------------------------------
  // Connect loop

  private endedError(): Error {
    if (this.ended === 'version') return new VersionRefused();
    if (this.ended === 'session') return new SessionOver();
    return new Error('Lobby stopped while connecting');
  }

  private ceilingMs(): number {
    const { cap, later, after } = this.retryCeiling;
    return (this.now() - this.downSince < after * 1000 ? cap : later) * 1000;
  }

  /** A wait that ending cuts short; `tryNow` cuts it too unless `firm`. */
  private wait(ms: number, firm: boolean): Promise<void> {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        if (this.wake === done) this.wake = null;
        if (this.cutWait === done) this.cutWait = null;
        resolve();
      };
      const timer = setTimeout(done, Math.max(0, ms));
      this.cutWait = done;
      if (!firm) this.wake = done;
    });
  }

  /** The wait before attempt n (n > 0): the token step, the hub's wait or the back-off. */
  private async pause(n: number): Promise<void> {
    if (this.tokenWasRefused && (await this.tokenStep())) return;
    if (this.toldToWaitMs !== null) {
      const ms = this.toldToWaitMs;
      this.toldToWaitMs = null;
      await this.wait(ms, true);
    } else {
      await this.wait(this.opts.retryDelayMs(n - 1, this.ceilingMs()), false);
    }
  }

  private async connectLoop(g: number, first: number): Promise<void> {
    const wasReconnecting = this.state === 'Reconnecting';
    for (let n = first; ; n++) {
      if (n > 0) await this.pause(n);
      if (g !== this.run) return;
      try {
        await this.open(g, null);
      } catch (err) {
        if (g !== this.run) return;
        if (n === 0) log.warn('connect failed, trying again until it is up', err);
        else log.debug(`connect attempt ${n + 1} failed:`, err);
        continue;
      }
      const waiters = this.upWaiters;
      this.upWaiters = [];
      for (const w of waiters) w.resolve();
      if (wasReconnecting) this.runListeners(this.reconnectedListeners, undefined);
      return;
    }
  }

  private async tokenStep(): Promise<boolean> {
    if (!this.tokenWasRefused || this.ended) return false;
    this.tokenWasRefused = false;
    if (this.refreshed) return false;
    this.refreshed = true;
    log.warn('the server refused the token; refreshing it');
    let ok = false;
    try {
      ok = await this.opts.tokenRefused();
    } catch (err) {
      log.warn('token refresh threw:', err);
    }
    if (!ok) this.end('session');
    return ok && !this.ended;
  }

  // -------------------------------------------------------------------------
  // One socket

  private createSocket(url: string): HubSocket {
    if (this.opts.createSocket) return this.opts.createSocket(url);
    return new WebSocket(url) as unknown as HubSocket;
  }

  private closeQuietly(sock: HubSocket | null, code: number): void {
    try {
      sock?.close(code);
    } catch {
      // already closed
    }
  }

  private open(g: number, old: HubSocket | null): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      let settled = false;
      const succeed = () => {
        if (settled) return;
        settled = true;
        resolve();
      };
      const failWith = (err: unknown) => {
        if (settled) return;
        settled = true;
        reject(err);
      };
      let opened = false;
      let ready = false;
      let wasInUse = false;
      let resuming = false;
      let silence: ReturnType<typeof setTimeout> | null = null;

      const ws = this.createSocket(this.opts.url());
      if (old) this.moving = ws;

      const armSilence = () => {
        if (silence !== null) clearTimeout(silence);
        const ms = this.silenceMs;
        silence = setTimeout(() => {
          silence = null;
          if (!ready) {
            failWith(new Error(`Server silent for ${ms} ms`));
            this.closeQuietly(ws, CLOSE_NORMAL);
          } else if (this.socket === ws) {
            this.socket = null;
            this.closeQuietly(ws, CLOSE_NORMAL);
            this.drop(new Error(`Server silent for ${ms} ms`));
          }
        }, ms);
      };

      ws.onopen = () => {
        if (g !== this.run) {
          this.closeQuietly(ws, CLOSE_NORMAL);
          return;
        }
        opened = true;
        armSilence();
        resuming = this.cursors.size > 0 && this.lastHeardAt !== null && this.now() - this.lastHeardAt <= this.replayWindowMs;
        const hello = helloFrame({
          cursors: resuming ? this.heldCursors() : null,
          epoch: this.epoch,
          view: this.opts.view?.() ?? null,
          token: this.opts.token(),
        });
        ws.send(JSON.stringify(hello));
        if (resuming && !old) this.opts.replayHold?.start();
      };

      ws.onmessage = (ev) => {
        if (g !== this.run) {
          this.closeQuietly(ws, CLOSE_NORMAL);
          return;
        }
        this.lastHeardAt = this.now();
        armSilence();
        const text = typeof ev.data === 'string' ? ev.data : '';
        const frames = parseFrames(text, () => log.warn('a line from the server that is not JSON, skipped'));
        for (const frame of frames) {
          if (g !== this.run) return;
          if (frame.t === 'ready' && !ready) {
            if (old && this.socket !== old) {
              this.closeQuietly(ws, CLOSE_NORMAL);
              failWith(new Error('Lobby socket let go'));
              return;
            }
            ready = true;
            wasInUse = true;
            this.takeReady(ws, frame, resuming, old);
            armSilence();
            succeed();
            continue;
          }
          const inUse = this.socket === ws;
          if (frame.t === 'move') {
            if (ready && inUse) void this.move(ws);
            continue;
          }
          const isResult = frame.t === undefined && num(frame.r) !== null;
          if (wasInUse && !inUse && !isResult) continue;
          if (isResult) this.settle(frame);
          else this.take(frame, ready && inUse);
        }
      };

      ws.onerror = () => {
        // the close event follows
      };

      ws.onclose = (ev) => {
        if (silence !== null) clearTimeout(silence);
        silence = null;
        if (this.moving === ws) this.moving = null;
        if (g !== this.run) {
          failWith(new Error('Lobby socket let go'));
          return;
        }
        if (!opened) this.opts.unreached?.();
        const code = ev.code;
        if (code === CLOSE_SESSION_OVER) this.sessionOver();
        else if (code === CLOSE_TOKEN_REFUSED) this.tokenWasRefused = true;
        else if (code === CLOSE_TRY_LATER || code === CLOSE_TOO_MANY) this.toldToWaitMs = retryWaitMs(ev.reason ?? '');
        if (code === CLOSE_VERSION_REFUSED) {
          this.versionRefused();
          failWith(new VersionRefused());
          return;
        }
        if (!ready) failWith(new Error(`Lobby socket closed before ready (${code})`));
        else if (this.socket === ws) {
          this.socket = null;
          this.drop(new Error(`Lobby socket closed (${code})`));
        }
      };
    });
  }

  private takeReady(ws: HubSocket, frame: ServerFrame, resuming: boolean, old: HubSocket | null): void {
    this.socket = ws;
    if (this.moving === ws) this.moving = null;
    this.state = 'Connected';
    const gaps = Array.isArray(frame.g) ? frame.g : [];
    this.cameBack = resuming ? (gaps.length ? 'gap' : 'whole') : 'fresh';
    const replay = num(frame.replay);
    if (replay !== null && replay >= 0) this.replayWindowMs = replay * 1000;
    const silence = num(frame.silence);
    if (silence !== null && silence > 0) this.silenceMs = silence * 1000;
    const retry = frame.retry as Record<string, unknown> | undefined;
    if (retry && typeof retry === 'object') {
      const cap = num(retry.cap);
      const later = num(retry.later);
      const after = num(retry.after);
      this.retryCeiling = {
        cap: cap !== null && cap > 0 ? cap : this.retryCeiling.cap,
        later: later !== null && later > 0 ? later : this.retryCeiling.later,
        after: after !== null && after >= 0 ? after : this.retryCeiling.after,
      };
    }
    this.refreshed = false;
    const hub = new Map<string, number>();
    if (frame.s && typeof frame.s === 'object') {
      for (const [group, n] of Object.entries(frame.s as Record<string, unknown>)) {
        const v = num(n);
        if (v !== null) hub.set(group, v);
      }
    }
    if (old && frame.e === this.epoch) {
      for (const [group, n] of hub) this.cursors.set(group, Math.max(this.cursors.get(group) ?? 0, n));
    } else {
      this.cursors = hub;
    }
    this.epoch = frame.e;
    this.turning = { left: [], followed: [] };
    this.mediaBase = typeof frame.media === 'string' && frame.media !== '' ? frame.media.replace(/\/+$/, '') : null;
    this.opts.media?.(this.mediaBase);
    this.opts.pointed?.(frame.gateway);
    if (old) {
      try {
        old.send(JSON.stringify({ t: 'moved' }));
      } catch {
        // the old socket is gone already
      }
    } else {
      this.opts.replayHold?.end();
    }
  }

  /** A follow, unfollow or event frame. */
  private take(frame: ServerFrame, live: boolean): void {
    const type = frame.t;
    if (typeof type !== 'string') return;
    if (type === 'ping') return;
    if (type === 'follow' || type === 'unfollow') {
      const group = typeof frame.c === 'string' || typeof frame.c === 'number' ? String(frame.c) : null;
      if (group === null) return;
      if (type === 'follow') {
        const n = num(frame.n) ?? 0;
        this.cursors.set(group, n);
        this.turning.followed.push({ group, head: n });
      } else {
        this.turning.left.push({ group, at: this.cursors.get(group) ?? 0 });
        this.cursors.delete(group);
      }
      return;
    }
    if (frame.c !== undefined && frame.n !== undefined) {
      const group = String(frame.c);
      const n = num(frame.n);
      if (n === null) return;
      const held = this.cursors.get(group);
      if (n <= (held ?? 0)) return;
      if (held !== undefined && n > held + 1 && live) {
        for (const fn of this.gapListeners) {
          try {
            fn(group, held, n);
          } catch (err) {
            log.error('gap listener threw:', err);
          }
        }
      }
      this.cursors.set(group, n);
    }
    this.dispatch(type, frame);
  }

  private dispatch(type: string, frame: ServerFrame): void {
    const payload = frame.d && typeof frame.d === 'object' ? (frame.d as Record<string, unknown>) : {};
    for (const h of this.handlers.get(type) ?? []) {
      try {
        h(payload, frame);
      } catch (err) {
        log.error(`handler for ${type} threw:`, err);
      }
    }
  }

  private settle(frame: ServerFrame): void {
    const id = num(frame.r) as number;
    const turned: Turned = { ...this.turning, epoch: this.epoch };
    this.turning = { left: [], followed: [] };
    const w = this.waiting.get(id);
    if (!w) return;
    this.waiting.delete(id);
    if (frame.e !== undefined && frame.e !== null) {
      w.fail(callErrorFrom(frame));
      return;
    }
    try {
      w.turned?.(turned);
    } catch (err) {
      log.error('call turn listener threw:', err);
    }
    w.done(frame.v);
  }

  // -------------------------------------------------------------------------
  // Drops, moves and ends

  private failWaiting(err: unknown): void {
    const all = [...this.waiting.values()];
    this.waiting.clear();
    for (const w of all) w.fail(err);
  }

  private runListeners<A>(list: ((a: A) => void)[], arg: A): void {
    for (const fn of [...list]) {
      try {
        fn(arg);
      } catch (err) {
        log.error('listener threw:', err);
      }
    }
  }

  private drop(err: Error): void {
    this.socket = null;
    this.closeQuietly(this.moving, CLOSE_NORMAL);
    this.moving = null;
    this.failWaiting(err);
    if (this.ended) return;
    this.state = 'Reconnecting';
    this.downSince = this.now();
    this.runListeners(this.reconnectingListeners, err);
    void this.connectLoop(this.run, 1);
  }

  private async move(from: HubSocket): Promise<void> {
    if (this.moveRunning) return;
    this.moveRunning = true;
    const g = this.run;
    try {
      for (let a = 0; ; a++) {
        if (g !== this.run || this.socket !== from) return;
        if (a > 0) {
          await this.pause(a);
          if (g !== this.run || this.socket !== from) return;
        }
        try {
          await this.open(g, from);
          this.runListeners(this.reconnectedListeners, undefined);
          return;
        } catch (err) {
          log.debug(`moving: try ${a + 1} failed:`, err);
        }
      }
    } finally {
      this.moveRunning = false;
    }
  }

  private end(reason: EndReason): void {
    if (!this.ended) this.ended = reason;
    this.run++;
    this.state = 'Disconnected';
    this.wake = null;
    const cut = this.cutWait;
    this.cutWait = null;
    cut?.();
    const waiters = this.upWaiters;
    this.upWaiters = [];
    const err = this.endedError();
    for (const w of waiters) w.reject(err);
  }

  private sessionOver(): void {
    if (this.ended) return;
    this.end('session');
    log.warn('the server says this session is over');
    try {
      this.opts.sessionOver();
    } catch (err) {
      log.error('session over handler threw:', err);
    }
  }

  private versionRefused(): void {
    log.warn('the server refused this version of /ws (4426); the line stays down');
    const was = this.state;
    this.end('version');
    this.socket = null;
    const err = new VersionRefused();
    this.failWaiting(err);
    if (was !== 'Disconnected') this.runListeners(this.closedListeners, err);
  }
}
