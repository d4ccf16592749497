// A screen share in the call view: the user's own (its start phase, the
// native preview or the browser capture) or another person's (watched or
// offered), with the watchers' faces, notices, diagnostics, the statistics
// overlay and the share controls.
import { useEffect, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { createLogger } from '../../lib/log/logger';
import { bindStreamTile, getLocalScreenStream, getScreenShareStream, setScreenAudioVolume, switchScreenShareSource, unbindStreamTile, useVideoSessionGeneration, watchScreenShare } from '../../lib/voice/watch/video';
import { disableNativePreview, enableNativePreview, getNativePreviewStream, stopScreenShare } from '../../lib/voice/voice';
import { useVoiceStore } from '../../lib/voice/voiceStore';
import { Avatar } from '../../ui/Avatar';
import { cx, IconButton } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import { EncodeStatsOverlay } from './EncodeStatsOverlay';
import { WatchStatsOverlay } from './WatchStatsOverlay';
import { toggleElementFullscreen } from '../../lib/media/fullscreen';

const log = createLogger('StreamTile');

export const FORMAT_NOTICE_MS = 6_000;
export const CONTROLS_HIDE_MS = 2_500;
export const MAX_FACES = 4;

export interface TileWatcher {
  userId: string;
  name: string;
  avatarUrl: string | null;
  avatarColor?: string;
  lurking: boolean;
}

export interface StreamTileProps {
  isLocal: boolean;
  peerId: string;
  displayName: string;
  isWatching: boolean;
  isNativeCapture: boolean;
  watchers: TileWatcher[];
  onToggleFocus?: () => void;
  onWatch?: () => void;
  onStopWatching?: () => void;
  contextMenuItems?: ReactNode;
  lurk?: boolean;
  caption?: string;
  onJoin?: () => void;
  onHide?: () => void;
}

/** A video element bound to a stream (re-bound when the stream or its tracks change). */
export function StreamVideo({ stream, muted = true, fill = false, version = 0 }: { stream: MediaStream | null; muted?: boolean; fill?: boolean; version?: number }) {
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const v = ref.current;
    if (!v) return;
    if (v.srcObject !== stream) v.srcObject = stream;
    if (stream) v.play().catch(() => undefined);
  }, [stream, version]);
  return <video ref={ref} muted={muted} autoPlay playsInline className={cx('h-full w-full bg-black', fill ? 'object-cover' : 'object-contain')} />;
}

function useFullscreenState(ref: React.RefObject<HTMLElement | null>): 'self' | 'other' | null {
  const [state, setState] = useState<'self' | 'other' | null>(null);
  useEffect(() => {
    const on = () => setState(!document.fullscreenElement ? null : document.fullscreenElement === ref.current ? 'self' : 'other');
    document.addEventListener('fullscreenchange', on);
    return () => document.removeEventListener('fullscreenchange', on);
  }, [ref]);
  return state;
}

function FormatNotice({ at }: { at: number | null }) {
  const t = useCatalog().voice.stream;
  const [, tick] = useState(0);
  const elapsed = at === null ? Infinity : Date.now() - at;
  useEffect(() => {
    if (elapsed >= FORMAT_NOTICE_MS) return;
    const id = setTimeout(() => tick((n) => n + 1), FORMAT_NOTICE_MS - elapsed);
    return () => clearTimeout(id);
  }, [at, elapsed]);
  if (elapsed >= FORMAT_NOTICE_MS) return null;
  return (
    <span className="notice-fade rounded-sm bg-black/70 px-2 py-0.5 text-caption text-white" style={{ animationDelay: `-${elapsed}ms` }} data-format-notice>
      {t.formatSwitched}
    </span>
  );
}

function WatcherFaces({ watchers }: { watchers: TileWatcher[] }) {
  if (!watchers.length) return null;
  const shown = watchers.slice(0, MAX_FACES);
  const rest = watchers.length - shown.length;
  return (
    <span className="flex items-center gap-1 rounded-sm bg-black/60 px-1.5 py-0.5 text-caption text-white" data-watcher-faces={watchers.length}>
      <Icon name="eye" size={14} />
      {shown.map((w) => (
        <span key={w.userId} className={cx(w.lurking && 'opacity-50')} title={w.lurking ? `${w.name} (lurking)` : w.name} data-watcher={w.userId}>
          <Avatar name={w.name} src={w.avatarUrl} size="xs" {...(w.avatarColor ? { colour: w.avatarColor } : {})} />
        </span>
      ))}
      {rest > 0 && <span data-watcher-rest>+{rest}</span>}
    </span>
  );
}

function DiagnosticsOverlay({ peerId, isWatching }: { peerId: string; isWatching: boolean }) {
  const t = useCatalog().voice.stream;
  const d = useVoiceStore((s) => s.streamDiagnostics[peerId]);
  if (!d) return null;
  if (!isWatching && !['error', 'switching', 'settling'].includes(d.state)) return null;
  const message = typeof d.message === 'string' ? d.message : null;
  let body: ReactNode;
  if (d.state === 'error') body = <span className="rounded-sm bg-black/70 px-3 py-1 text-ui text-danger">{message}</span>;
  else if (d.state === 'saturated') body = <span className="rounded-sm bg-black/70 px-3 py-1 text-ui text-white">{message ?? t.struggling}</span>;
  else
    body = (
      <>
        <Icon name="loader" size={28} className="animate-spin text-white" />
        {d.state !== 'settling' && <span className="rounded-sm bg-black/70 px-3 py-1 text-ui text-white">{d.state === 'switching' ? t.opening : t.reconnecting}</span>}
      </>
    );
  return (
    <div className="pointer-events-none absolute inset-0 flex flex-col items-center justify-center gap-2 bg-black/30" data-stream-diagnostic={d.state}>
      {body}
    </div>
  );
}

export function StreamTile(p: StreamTileProps) {
  const t = useCatalog().voice;
  const ref = useRef<HTMLDivElement>(null);
  const starting = useVoiceStore((s) => (p.isLocal ? s.screenShareStarting : null));
  const poster = useVoiceStore((s) => (p.isLocal ? s.screenSharePoster : null));
  const previewActive = useVoiceStore((s) => s.nativePreviewActive);
  const hasAudio = useVoiceStore((s) => s.screenShareHasAudio);
  const switchedAt = useVoiceStore((s) => s.screenShareFormatSwitchedAt);
  const watchedVersion = useVoiceStore((s) => s.watchedPeerIds.join(','));
  const audioVolume = useVoiceStore((s) => (s.watchedPeersWithAudio.includes(p.peerId) ? (s.screenAudioVolumes[p.peerId] ?? 1) : null));
  const [stats, setStats] = useState(false);
  const [controlsShown, setControlsShown] = useState(true);
  const fullscreen = useFullscreenState(ref);
  const generation = useVideoSessionGeneration();

  // a tile binds itself (to the current session) while it shows another person's stream
  useEffect(() => {
    if (p.isLocal || p.lurk) return;
    const token = bindStreamTile(p.peerId);
    return () => unbindStreamTile(p.peerId, token);
  }, [p.isLocal, p.lurk, p.peerId, generation]);

  // in its own fullscreen the controls hide after a while without pointer movement
  useEffect(() => {
    if (fullscreen !== 'self') return setControlsShown(true);
    let id = setTimeout(() => setControlsShown(false), CONTROLS_HIDE_MS);
    const wake = () => {
      setControlsShown(true);
      clearTimeout(id);
      id = setTimeout(() => setControlsShown(false), CONTROLS_HIDE_MS);
    };
    const el = ref.current;
    el?.addEventListener('pointermove', wake);
    el?.addEventListener('pointerdown', wake);
    return () => {
      clearTimeout(id);
      el?.removeEventListener('pointermove', wake);
      el?.removeEventListener('pointerdown', wake);
    };
  }, [fullscreen]);

  const ownNativeNoPreview = p.isLocal && p.isNativeCapture && !previewActive;
  const stream = p.isLocal ? (p.isNativeCapture ? getNativePreviewStream() : getLocalScreenStream()) : p.isWatching ? getScreenShareStream(p.peerId) : null;
  const showsVideo = (p.isLocal && !starting && !ownNativeNoPreview) || (!p.isLocal && p.isWatching);

  let body: ReactNode;
  if (p.isLocal && starting) {
    body = (
      <div className="flex h-full w-full flex-col items-center justify-center gap-2 bg-black" data-share-phase={starting.phase ?? 'connecting'}>
        {starting.poster && <img src={starting.poster} alt="" className="absolute inset-0 h-full w-full object-contain opacity-60" />}
        <Icon name="loader" size={28} className="animate-spin text-white" />
        <span className="relative text-ui text-white">{starting.phase === 'encoder' ? t.stream.phaseEncoder : t.stream.phaseConnecting}</span>
      </div>
    );
  } else if (ownNativeNoPreview) {
    body = (
      <button type="button" className="relative flex h-full w-full flex-col items-center justify-center gap-2 bg-black text-white" onClick={(e) => (e.stopPropagation(), void enableNativePreview())} data-show-preview>
        {poster && <img src={poster} alt="" className="absolute inset-0 h-full w-full object-contain opacity-30" />}
        <Icon name="monitor" size={32} className="relative" />
        <span className="relative text-ui font-semibold">{t.stream.sharingYourScreen}</span>
        <span className="relative text-caption underline">{t.stream.showPreview}</span>
      </button>
    );
  } else if (showsVideo) {
    body = <StreamVideo stream={stream} version={watchedVersion.length + (previewActive ? 1 : 0)} />;
  } else {
    body = (
      <div className="flex h-full w-full flex-col items-center justify-center gap-2 bg-black/80 text-white" data-start-watching>
        <Icon name="monitor" size={32} />
        <span className="text-ui font-semibold">{t.stream.startWatching}</span>
      </div>
    );
  }

  const onClick = () => {
    if (!p.isLocal && !p.isWatching && !p.lurk) {
      if (p.onWatch) p.onWatch();
      else void watchScreenShare(p.peerId);
      return;
    }
    p.onToggleFocus?.();
  };
  const stop = (e: MouseEvent) => e.stopPropagation();
  const bar = (!p.isLocal || !starting) && (fullscreen !== 'self' || controlsShown);
  const noAudio = p.isLocal && !p.isNativeCapture && !hasAudio && !starting;

  return (
    <div
      ref={ref}
      className={cx('group relative flex h-full w-full items-center justify-center overflow-hidden bg-black', fullscreen === 'self' ? 'rounded-none' : 'rounded-md')}
      onClick={onClick}
      data-stream-tile={p.peerId}
      data-local={p.isLocal ? 'true' : 'false'}
      data-watching={p.isWatching ? 'true' : 'false'}
    >
      {body}
      {!p.isLocal && <DiagnosticsOverlay peerId={p.peerId} isWatching={p.isWatching} />}
      {fullscreen !== 'self' && (
        <div className="absolute top-2 left-2 flex flex-wrap items-center gap-1" onClick={stop}>
          <WatcherFaces watchers={p.watchers} />
          {noAudio && (
            <button type="button" className="rounded-sm bg-black/70 px-2 py-0.5 text-caption text-white" title={t.stream.noAudioHint} onClick={() => void switchScreenShareSource()} data-no-audio>
              {t.stream.noAudio}
            </button>
          )}
          {p.isLocal && <FormatNotice at={switchedAt} />}
        </div>
      )}
      {stats && showsVideo && (p.isLocal ? <EncodeStatsOverlay /> : <WatchStatsOverlay peerId={p.peerId} />)}
      {bar && (
        <div
          className="absolute bottom-9 left-1/2 flex -translate-x-1/2 items-center gap-1 rounded-md bg-black/70 p-1 opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100 pointer-coarse:opacity-100"
          onClick={stop}
          data-tile-controls
        >
          {p.isLocal && p.isNativeCapture && previewActive && <IconButton icon="eye-off" label={t.stream.hidePreview} variant="overlay" onClick={() => void disableNativePreview()} />}
          {showsVideo && (
            <IconButton icon="grid" label={t.stream.stats} tooltip={p.isLocal ? t.stream.encodeStats : t.stream.streamStats} variant="overlay" pressed={stats} onClick={() => setStats(!stats)} data-tile-stats />
          )}
          {p.isLocal && p.onHide && (
            <IconButton
              icon="minimize"
              label={t.stream.hideTile}
              variant="overlay"
              onClick={() => {
                if (previewActive) void disableNativePreview();
                p.onHide?.();
              }}
            />
          )}
          {p.isLocal && !p.isNativeCapture && <IconButton icon="swap" label={t.controls.changeSource} variant="overlay" onClick={() => void switchScreenShareSource()} />}
          {p.isLocal && <IconButton icon="x" label={t.controls.stop} variant="overlay" tone="danger" onClick={() => void stopScreenShare()} data-tile-stop-share />}
          {p.onJoin && <IconButton icon="phone" label={t.lurk.join} variant="overlay" onClick={p.onJoin} />}
          {!p.isLocal && p.isWatching && audioVolume !== null && (
            <label className="flex items-center gap-1 px-1 text-white" title={t.tiles.screenAudio}>
              <Icon name={audioVolume === 0 ? 'volume-x' : 'volume-2'} size={16} />
              <input
                type="range"
                min={0}
                max={2}
                step={0.05}
                value={audioVolume}
                aria-label={t.tiles.screenAudio}
                className="w-20"
                onChange={(e) => setScreenAudioVolume(p.peerId, Number(e.target.value))}
                data-screen-audio-volume
              />
            </label>
          )}
          {!p.isLocal && p.isWatching && p.onStopWatching && <IconButton icon="eye-off" label={t.stream.stopWatching} variant="overlay" onClick={p.onStopWatching} data-tile-stop-watching />}
          {showsVideo && (
            <IconButton
              icon={fullscreen === 'self' ? 'shrink' : 'expand'}
              label={fullscreen === 'self' ? t.controls.exitFullscreen : t.controls.fullscreen}
              variant="overlay"
              onClick={() => void toggleElementFullscreen(ref.current).catch((err) => log.debug('fullscreen refused:', err))}
            />
          )}
        </div>
      )}
      {(fullscreen !== 'self' || controlsShown) && (
        <div className="absolute bottom-0 left-0 right-0 flex items-center gap-2 bg-gradient-to-t from-black/70 to-transparent px-2 py-1 text-caption text-white">
          <span className="truncate font-semibold" data-tile-name>
            {p.displayName}
          </span>
          {p.caption && <span className="truncate text-white/70">{p.caption}</span>}
          {fullscreen === 'self' && <WatcherFaces watchers={p.watchers} />}
        </div>
      )}
    </div>
  );
}
