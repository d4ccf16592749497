// Keeps a video attachment playing: a watchdog that notices a decoder that
// delivers no frames or a load that never produces metadata and rebuilds the
// element's pipeline once before giving up, retries after media errors, and
// the fallback when nothing helps (the player then offers a download).
import { createLogger } from '../log/logger';
import { track } from '../telemetry/telemetry';

const log = createLogger('VideoPlayer');

export const WATCHDOG_MS = 2_000;
const MIN_ADVANCE_S = 0.5;
const NO_METADATA_REBUILD = 5;
const NO_METADATA_FATAL = 10;
const RETRY_DELAYS_MS = [2_000, 6_000];
const MEDIA_ERR_SRC_NOT_SUPPORTED = 4;

type Quality = { totalVideoFrames: number; droppedVideoFrames: number };
type Video = HTMLVideoElement & { getVideoPlaybackQuality?: () => Quality };

export class VideoGuard {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private framesAtArm = 0;
  private positionAtArm = 0;
  private noMetadataPasses = 0;
  private retries = 0;
  private rebuiltOnce = false;
  private recoveryPending = false;
  private playRebuildTried = false;
  private wasPlaying = false;
  failed = false;
  /** While the duration probe runs the watchdog waits. */
  probing = false;

  constructor(
    private readonly el: Video,
    private readonly fileName: string,
    private readonly onFailed: () => void,
    private readonly visible: () => boolean = () => document.visibilityState === 'visible',
  ) {}

  private send(level: 'info' | 'warn' | 'error', event: string, message: string, details: Record<string, unknown> = {}): void {
    track(level, event, message, { fileName: this.fileName, ...details });
  }

  /** Plays; a refusal rebuilds the pipeline once, the second one fails the player. */
  async play(): Promise<void> {
    if (this.failed) return;
    try {
      await this.el.play();
    } catch (err) {
      if (this.failed) return;
      const e = err instanceof Error ? err : new Error(String(err));
      if (!this.playRebuildTried) {
        this.playRebuildTried = true;
        log.warn('play failed — rebuilding pipeline:', err);
        this.send('warn', 'chat.video.play_rejected', e.message, { error: e.name, readyState: this.el.readyState, networkState: this.el.networkState });
        this.rebuild();
      } else {
        log.warn('play failed:', err);
        this.send('error', 'chat.video.play_rejected_fatal', e.message, { error: e.name });
        this.fail();
      }
    }
  }

  /** Playback started: watch it. */
  started(): void {
    this.wasPlaying = true;
    this.arm();
  }

  arm(): void {
    this.disarm();
    if (this.failed || !this.el.getVideoPlaybackQuality) return;
    this.framesAtArm = this.el.getVideoPlaybackQuality().totalVideoFrames;
    this.positionAtArm = this.el.currentTime;
    this.timer = setTimeout(() => this.check(), WATCHDOG_MS);
  }

  disarm(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private check(): void {
    this.timer = null;
    const el = this.el;
    if (this.failed || el.paused || el.ended || !el.isConnected) return;
    if (this.probing) return this.arm();
    if (!this.visible()) {
      this.send('info', 'chat.video.watchdog_hidden', 'page hidden while playing');
      return this.arm();
    }
    const q = el.getVideoPlaybackQuality!();
    if (q.totalVideoFrames > this.framesAtArm) {
      this.retries = 0;
      this.noMetadataPasses = 0;
      if (this.recoveryPending) {
        this.recoveryPending = false;
        this.send('info', 'chat.video.pipeline_recovered', 'rebuild restored frame delivery');
      }
      return;
    }
    const advance = el.currentTime - this.positionAtArm;
    if (advance < MIN_ADVANCE_S) {
      if (el.readyState === HTMLMediaElement.HAVE_NOTHING) {
        this.noMetadataPasses += 1;
        if (this.noMetadataPasses >= NO_METADATA_FATAL) {
          log.warn('load stuck after rebuild');
          this.send('error', 'chat.video.load_stuck_fatal', 'rebuild never produced metadata', { networkState: el.networkState, passes: this.noMetadataPasses });
          return this.fail();
        }
        if (this.noMetadataPasses === NO_METADATA_REBUILD) {
          log.warn('no metadata after play — rebuilding pipeline');
          this.send('warn', 'chat.video.load_stuck', 'no metadata after play — rebuilding media pipeline', { networkState: el.networkState, passes: this.noMetadataPasses });
          this.rebuild();
        }
      } else this.noMetadataPasses = 0;
      return this.arm();
    }
    const details = {
      totalVideoFrames: q.totalVideoFrames, droppedVideoFrames: q.droppedVideoFrames, clockAdvance: advance.toFixed(2),
      readyState: el.readyState, networkState: el.networkState, rebuiltOnce: this.rebuiltOnce,
    };
    if (this.rebuiltOnce) {
      log.warn('pipeline rebuild did not restore frames');
      this.send('error', 'chat.video.no_frames_fatal', 'rebuild did not restore frame delivery', details);
      return this.fail();
    }
    this.rebuiltOnce = true;
    this.recoveryPending = true;
    log.warn('clock advancing with zero decoded frames — rebuilding pipeline');
    this.send('warn', 'chat.video.no_frames', 'playing with zero decoded frames — rebuilding media pipeline', details);
    this.rebuild();
  }

  /** Reloads the element and resumes at the same position. */
  rebuild(): void {
    const el = this.el;
    const at = el.currentTime;
    const resume = () => {
      el.removeEventListener('loadedmetadata', resume);
      if (this.failed) return;
      if (Number.isFinite(at) && at > 0 && (!Number.isFinite(el.duration) || at <= el.duration)) el.currentTime = at;
      el.play().catch((err: unknown) => {
        if (this.failed) return;
        const e = err instanceof Error ? err : new Error(String(err));
        this.send('error', 'chat.video.play_rejected_fatal', e.message, { error: e.name, phase: 'rebuild' });
        this.fail();
      });
    };
    el.addEventListener('loadedmetadata', resume);
    el.load();
  }

  /** The element reported an error. */
  errored(): void {
    this.disarm();
    if (this.failed) return;
    const el = this.el;
    const code = el.error?.code ?? 0;
    const details = { code, message: el.error?.message ?? '', readyState: el.readyState, networkState: el.networkState, retries: this.retries };
    if (code === MEDIA_ERR_SRC_NOT_SUPPORTED || this.retries >= RETRY_DELAYS_MS.length) {
      this.send('error', 'chat.video.error_fatal', details.message || 'media error', details);
      return this.fail();
    }
    const delay = RETRY_DELAYS_MS[this.retries]!;
    this.retries += 1;
    this.send('warn', 'chat.video.error', details.message || 'media error', details);
    const advanced = el.currentTime > 0;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (!el.isConnected || this.failed) return;
      if (this.wasPlaying || advanced) this.rebuild();
      else el.load();
    }, delay);
  }

  /** Gives up: the decoder is released and the player shows its fallback. */
  fail(): void {
    if (this.failed) return;
    this.failed = true;
    this.dispose();
    this.el.pause();
    this.el.removeAttribute('src');
    this.el.load();
    this.onFailed();
  }

  dispose(): void {
    this.disarm();
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }
}
