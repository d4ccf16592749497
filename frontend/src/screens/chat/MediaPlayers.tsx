// The audio and video players of attachments: play and pause, a seek bar, the
// time, mute with a volume slider (each player kind remembers its volume),
// one medium playing at a time, durations found for files that declare none,
// and for video a recovering pipeline, fullscreen and a download offer when
// the file cannot be played here.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { createLogger } from '../../lib/log/logger';
import { toggleElementFullscreen } from '../../lib/media/fullscreen';
import {
  AUDIO_VOLUME_KEY, VIDEO_VOLUME_KEY, claimPlayback, formatTime, initialVolume, mediaDuration, muteToggled, probeDuration, releasePlayback,
  videoBox, volumeIcon, volumeSet, type VolumeState,
} from '../../lib/media/playback';
import { VideoGuard } from '../../lib/media/videoGuard';
import { isCoarsePointer } from '../../lib/platform/platform';
import { IconButton, TextButton, cx } from '../../ui/Button';
import { download } from '../../ui/download';
import { Icon } from '../../ui/Icon';

const audioLog = createLogger('AudioPlayer');
const POPOVER_HIDE_MS = 250;

/** The mute button with the volume slider above it (shown on hover or right-click). */
function VolumeControl({ state, onChange, onMute }: { state: VolumeState; onChange: (v: number) => void; onMute: () => void }) {
  const t = useCatalog();
  const [shown, setShown] = useState(false);
  const hide = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (hide.current) clearTimeout(hide.current);
  }, []);
  const show = () => {
    if (hide.current) clearTimeout(hide.current);
    hide.current = null;
    setShown(true);
  };
  const silent = state.muted || state.volume === 0;
  return (
    <div
      className="relative"
      onPointerEnter={show}
      onPointerLeave={() => {
        hide.current = setTimeout(() => setShown(false), POPOVER_HIDE_MS);
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        show();
      }}
    >
      {shown && (
        <div className="absolute bottom-full left-1/2 mb-1 flex h-24 w-8 -translate-x-1/2 items-center justify-center rounded-md bg-float shadow">
          <input
            type="range"
            min={0}
            max={1}
            step={0.01}
            value={state.muted ? 0 : state.volume}
            onChange={(e) => onChange(Number(e.target.value))}
            aria-label={t.message.player.mute}
            className="h-2 w-20 [transform:rotate(-90deg)]"
            data-player-volume
          />
        </div>
      )}
      <IconButton icon={volumeIcon(state)} size="xs" label={silent ? t.message.player.unmute : t.message.player.mute} onClick={onMute} data-player-mute />
    </div>
  );
}

/** The shared controls: play, seek bar, time, volume, and whatever `extra` a player adds. */
function Controls(p: {
  playing: boolean; position: number; duration: number; volume: VolumeState; probing: boolean;
  onToggle: () => void; onSeek: (s: number) => void; onVolume: (v: number) => void; onMute: () => void; extra?: ReactNode;
}) {
  const t = useCatalog();
  return (
    <div className="flex items-center gap-2">
      <IconButton icon={p.playing ? 'pause' : 'play'} size="xs" label={p.playing ? t.message.player.pause : t.message.player.play} onClick={p.onToggle} data-player-toggle />
      <input
        type="range"
        min={0}
        max={p.duration || 0}
        step="any"
        value={Math.min(p.position, p.duration || 0)}
        disabled={p.probing || !p.duration}
        onChange={(e) => p.onSeek(Number(e.target.value))}
        aria-label={t.message.media.attachment}
        className="min-w-16 flex-1 accent-[var(--color-primary)]"
        data-player-seek
      />
      <span className="shrink-0 text-caption tabular-nums text-subtle" data-player-time>
        {formatTime(p.position)} / {formatTime(p.duration)}
      </span>
      <VolumeControl state={p.volume} onChange={p.onVolume} onMute={p.onMute} />
      {p.extra}
    </div>
  );
}

/** Position, duration, playing and probing of an element, kept in React state. */
function useMediaState(ref: React.RefObject<HTMLMediaElement | null>, key: string) {
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);
  const [probing, setProbing] = useState(false);
  const [volume, setVolume] = useState(() => initialVolume(key));
  const probingRef = useRef(false);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.volume = volume.volume;
    el.muted = volume.muted;
  }, [ref, volume]);
  const startProbe = () => {
    const el = ref.current;
    if (!el || probingRef.current) return Promise.resolve();
    probingRef.current = true;
    setProbing(true);
    return new Promise<void>((done) => {
      probeDuration(el, (d) => {
        probingRef.current = false;
        setProbing(false);
        setPosition(0);
        setDuration(d);
        done();
      });
    });
  };
  const seek = (s: number) => {
    const el = ref.current;
    if (!el || probingRef.current) return;
    const to = Math.min(Math.max(0, s), duration);
    el.currentTime = to;
    setPosition(to);
  };
  const media = {
    onTimeUpdate: (e: React.SyntheticEvent<HTMLMediaElement>) => {
      if (!probingRef.current) setPosition(e.currentTarget.currentTime);
    },
    onDurationChange: (e: React.SyntheticEvent<HTMLMediaElement>) => {
      if (!probingRef.current) setDuration(mediaDuration(e.currentTarget));
    },
    onPause: () => setPlaying(false),
    onEnded: () => setPlaying(false),
  };
  return {
    playing, setPlaying, position, duration, setDuration, probing, probingRef, startProbe, seek, media,
    volume,
    setVolumeTo: (v: number) => setVolume((s) => volumeSet(key, s, v)),
    toggleMute: () => setVolume((s) => muteToggled(key, s)),
  };
}

function CantPlay({ text, url, fileName, children }: { text: string; url: string; fileName: string | null; children?: ReactNode }) {
  const t = useCatalog();
  return (
    <div className="mt-1 flex w-fit items-center gap-3 rounded-lg border border-edge bg-card px-3 py-2" data-player-failed>
      <Icon name="file" className="h-6 w-6 text-hint" />
      <div className="flex flex-col">
        {children}
        <span className="text-label text-subtle">{text}</span>
      </div>
      <TextButton className="text-label" onClick={() => void download(url, fileName ?? undefined)}>
        {t.message.media.downloadFile}
      </TextButton>
    </div>
  );
}

export function AudioPlayer({ src, fileName = null }: { src: string; fileName?: string | null }) {
  const t = useCatalog();
  const ref = useRef<HTMLAudioElement>(null);
  const m = useMediaState(ref, AUDIO_VOLUME_KEY);
  const [failed, setFailed] = useState(false);

  // the source is attached while mounted and detached after (releasing the element's resources)
  useEffect(() => {
    const el = ref.current;
    if (!el || failed) return undefined;
    el.src = src;
    el.load();
    return () => {
      el.pause();
      releasePlayback(el);
      el.removeAttribute('src');
      el.load();
    };
  }, [src, failed]);

  if (failed) return <CantPlay text={t.message.player.cantPlayAudio} url={src} fileName={fileName} />;
  const toggle = () => {
    const el = ref.current;
    if (!el) return;
    if (!el.paused) return el.pause();
    el.play().catch((err: unknown) => {
      audioLog.warn('play failed:', err);
      setFailed(true);
    });
  };
  return (
    <div className="mt-1 w-full max-w-[400px] rounded-lg border border-edge bg-card px-3 py-2" data-audio-player>
      {fileName && <div className="mb-1 truncate text-label font-medium text-on">{fileName}</div>}
      <audio
        ref={ref}
        preload="metadata"
        onLoadedMetadata={(e) => {
          const el = e.currentTarget;
          if (!Number.isFinite(el.duration)) void m.startProbe();
          else m.setDuration(mediaDuration(el));
        }}
        onPlay={(e) => {
          claimPlayback(e.currentTarget);
          m.setPlaying(true);
        }}
        onError={() => setFailed(true)}
        {...m.media}
      />
      <Controls
        playing={m.playing} position={m.position} duration={m.duration} volume={m.volume} probing={m.probing}
        onToggle={toggle} onSeek={m.seek} onVolume={m.setVolumeTo} onMute={m.toggleMute}
      />
    </div>
  );
}

export interface VideoPlayerProps {
  src: string;
  fileName?: string | null;
  intrinsicWidth?: number | null;
  intrinsicHeight?: number | null;
  fill?: boolean;
  autoPlay?: boolean;
  onPlaybackStart?: () => void;
}

export function VideoPlayer({ src, fileName = null, intrinsicWidth = null, intrinsicHeight = null, fill = false, autoPlay = false, onPlaybackStart }: VideoPlayerProps) {
  const t = useCatalog();
  const ref = useRef<HTMLVideoElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const m = useMediaState(ref, VIDEO_VOLUME_KEY);
  const [failed, setFailed] = useState(false);
  const [hover, setHover] = useState(false);
  const [fullscreen, setFullscreen] = useState(false);
  const deferredProbe = useRef(false);
  const guard = useMemo(() => ({ current: null as VideoGuard | null }), []);

  useEffect(() => {
    const el = ref.current;
    if (!el || failed) return undefined;
    const g = new VideoGuard(el, fileName ?? '', () => setFailed(true));
    guard.current = g;
    el.src = src;
    el.load();
    return () => {
      g.dispose();
      guard.current = null;
      el.pause();
      releasePlayback(el);
      el.removeAttribute('src');
      el.load();
    };
  }, [src, failed, fileName, guard]);

  useEffect(() => {
    const on = () => {
      const self = !!box.current && document.fullscreenElement === box.current;
      setFullscreen(self);
      if (!self && box.current) box.current.style.height = '';
    };
    document.addEventListener('fullscreenchange', on);
    return () => document.removeEventListener('fullscreenchange', on);
  }, []);

  if (failed) {
    return (
      <CantPlay text={t.message.player.cantPlayVideo} url={src} fileName={fileName}>
        <span className="text-ui font-medium text-on">{fileName ?? t.message.media.video}</span>
      </CantPlay>
    );
  }

  const toggle = async () => {
    const el = ref.current;
    const g = guard.current;
    if (!el || !g || m.probingRef.current) return;
    if (!el.paused) return el.pause();
    if (deferredProbe.current) {
      deferredProbe.current = false;
      g.probing = true;
      await m.startProbe();
      g.probing = false;
    }
    await g.play();
  };
  const toggleFullscreen = () => {
    const el = box.current;
    if (!el) return;
    if (!document.fullscreenElement) el.style.height = `${el.getBoundingClientRect().height}px`;
    toggleElementFullscreen(el).catch(() => {
      el.style.height = '';
    });
  };

  const size = videoBox(intrinsicWidth, intrinsicHeight, fill);
  const style: React.CSSProperties = fullscreen
    ? { width: '100%', height: '100%' }
    : size && 'aspect' in size
      ? { aspectRatio: size.aspect, width: '100%' }
      : size
        ? { width: size.width, height: size.height }
        : {};
  const controls = hover || isCoarsePointer || !m.playing;
  return (
    <div
      ref={box}
      className={cx('relative mt-1 overflow-hidden rounded-lg bg-black', fullscreen ? 'flex items-center' : 'w-fit')}
      onPointerEnter={() => setHover(true)}
      onPointerLeave={() => setHover(false)}
      data-video-player
    >
      <video
        ref={ref}
        preload="metadata"
        playsInline
        autoPlay={autoPlay}
        style={style}
        className={cx('block object-contain', fullscreen ? 'h-screen w-full' : !size ? (fill ? 'max-h-[60vh] max-w-full' : 'max-h-[320px] max-w-[384px]') : '')}
        onClick={() => void toggle()}
        onLoadedMetadata={(e) => {
          const el = e.currentTarget;
          el.volume = m.volume.volume;
          el.muted = m.volume.muted;
          if (Number.isFinite(el.duration)) m.setDuration(mediaDuration(el));
          else if (autoPlay) void m.startProbe();
          else deferredProbe.current = true;
        }}
        onPlay={(e) => {
          claimPlayback(e.currentTarget);
          m.setPlaying(true);
          guard.current?.started();
          onPlaybackStart?.();
        }}
        onPause={() => {
          m.setPlaying(false);
          guard.current?.disarm();
        }}
        onEnded={() => {
          m.setPlaying(false);
          guard.current?.disarm();
        }}
        onError={() => guard.current?.errored()}
        onTimeUpdate={m.media.onTimeUpdate}
        onDurationChange={m.media.onDurationChange}
      />
      <div className={cx('absolute inset-x-0 bottom-0 bg-gradient-to-t from-black/80 to-transparent px-2 pt-4 pb-1 text-white transition-opacity', controls ? 'opacity-100' : 'opacity-0')}>
        <Controls
          playing={m.playing} position={m.position} duration={m.duration} volume={m.volume} probing={m.probing}
          onToggle={() => void toggle()} onSeek={m.seek} onVolume={m.setVolumeTo} onMute={m.toggleMute}
          extra={
            <IconButton
              icon={fullscreen ? 'shrink' : 'expand'}
              size="xs"
              label={fullscreen ? t.message.player.exitFullscreen : t.message.player.fullscreen}
              onClick={toggleFullscreen}
              data-player-fullscreen
            />
          }
        />
      </div>
    </div>
  );
}
