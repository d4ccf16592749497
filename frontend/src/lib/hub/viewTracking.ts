// Which channel the hub treats as being viewed: the active channel while the
// app is visible (cleared after a minute hidden). View changes run one at a
// time; the follow and unfollow frames answering them tell whether anything
// was posted in a channel between leaving it and coming back.
import { createLogger } from '../log/logger';
import type { LobbyConnection, Turned } from './connection';

const log = createLogger('Lobby', { persistFrom: 'warn', remoteFrom: 'info' });

export const HIDDEN_VIEW_CLEAR_MS = 60_000;

export type ViewCount = 'no count' | 'other epoch' | 'unchanged' | 'moved';

interface LeaveRecord {
  group: string;
  at: number;
  epoch: unknown;
  since: number;
}
interface KeptFollow {
  channel: string;
  group: string;
  head: number;
  epoch: unknown;
  left: LeaveRecord | null;
}

type ConnLike = Pick<LobbyConnection, 'state' | 'invoke'>;

export interface ViewTrackerDeps {
  connection: () => ConnLike | null;
  now?: () => number;
  /** Runs when the app becomes visible again (the lobby's `tryLobbyNow`). */
  wake?: () => void;
}

export class ViewTracker {
  private active: string | null = null;
  private visible = true;
  private hiddenTimer: ReturnType<typeof setTimeout> | null = null;
  private wantedView: string | null = null;
  /** The hub's current view and when it began. */
  private current: string | null = null;
  private currentSince: number | null = null;
  private leaves = new Map<string, LeaveRecord>();
  private follow: KeptFollow | null = null;
  private queue: Promise<void> = Promise.resolve();
  private readonly now: () => number;

  constructor(private readonly deps: ViewTrackerDeps) {
    this.now = deps.now ?? (() => Date.now());
  }

  /** The channel hello should name. */
  wanted(): string | null {
    return this.wantedView;
  }

  /** The active channel (null: none). */
  setViewedChannel(channel: string | null): void {
    this.active = channel;
    if (this.visible) this.want(channel);
  }

  setAppVisible(visible: boolean): void {
    if (visible === this.visible) return;
    this.visible = visible;
    if (this.hiddenTimer !== null) clearTimeout(this.hiddenTimer);
    this.hiddenTimer = null;
    if (visible) {
      this.want(this.active);
      this.deps.wake?.();
      return;
    }
    this.hiddenTimer = setTimeout(() => {
      this.hiddenTimer = null;
      if (!this.visible) this.want(null);
    }, HIDDEN_VIEW_CLEAR_MS);
  }

  private want(channel: string | null): void {
    this.wantedView = channel;
    this.enqueue();
  }

  private enqueue(): void {
    this.queue = this.queue.then(() => this.change()).catch((err) => log.debug('view failed:', err));
  }

  /** Resolves when every queued view change has run. */
  viewSettled(): Promise<void> {
    return this.queue;
  }

  private async change(): Promise<void> {
    const target = this.wantedView;
    const conn = this.deps.connection();
    if (target === this.current || !conn || conn.state !== 'Connected') return;
    let answer: Turned | null = null;
    try {
      await conn.invoke('view', target ? { channel: target } : {}, (t) => {
        answer = t;
      });
    } catch (err) {
      log.debug('view failed:', err);
      answer = null;
    }
    const turned = answer as Turned | null;
    const leaving = this.current;
    if (leaving !== null) {
      if (turned && turned.left.length === 1 && this.currentSince !== null) {
        const left = turned.left[0]!;
        this.leaves.set(leaving, { group: left.group, at: left.at, epoch: turned.epoch, since: this.currentSince });
      } else {
        this.leaves.delete(leaving);
      }
    }
    this.current = target;
    this.currentSince = this.now();
    this.follow = null;
    if (target !== null) {
      const left = this.leaves.get(target) ?? null;
      this.leaves.delete(target);
      if (turned && turned.followed.length === 1) {
        const f = turned.followed[0]!;
        this.follow = { channel: target, group: f.group, head: f.head, epoch: turned.epoch, left };
      }
    }
  }

  /** The channel the hub currently views for this page (null: none). */
  viewing(): string | null {
    return this.current;
  }

  /** When the hub's current view of a channel began, or null when it does not view it. */
  viewStartedAt(channel: string): number | null {
    return this.current === channel ? this.currentSince : null;
  }

  /** Whether a cached window of the viewed channel, validated at `validatedAt`, still matches. */
  viewCountCheck(channel: string, validatedAt: number | null | undefined): ViewCount {
    const f = this.follow;
    if (!f || f.channel !== channel || this.current !== channel || !f.left) return 'no count';
    if (f.epoch !== f.left.epoch) return 'other epoch';
    if (f.group !== f.left.group || validatedAt === null || validatedAt === undefined || validatedAt < f.left.since) return 'no count';
    return f.left.at === f.head ? 'unchanged' : 'moved';
  }

  /** After each (re)connect: hello named the wanted view, which is now the hub's. */
  afterConnect(namedInHello: string | null): void {
    this.current = namedInHello;
    this.currentSince = this.now();
    if (namedInHello !== null) this.leaves.delete(namedInHello);
    this.follow = null;
    if (this.wantedView !== this.current) this.enqueue();
  }

  /** After a gap: the current view starts again now and its kept follow is dropped. */
  afterGap(): void {
    if (this.current !== null) this.currentSince = this.now();
    this.follow = null;
  }

  stop(): void {
    if (this.hiddenTimer !== null) clearTimeout(this.hiddenTimer);
    this.hiddenTimer = null;
  }
}
