// The clip editor: a range on the clip's timeline, audio tracks on or off, a
// title, a poster frame, and the upload with its progress; the share link
// goes to the clipboard once the upload has finished.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { errorText } from '../../lib/api/errors';
import { createLogger } from '../../lib/log/logger';
import { useSettingsStore } from '../../lib/stores/settingsStore';
import {
  TITLE_MAX,
  afterShare,
  dragEnd,
  dragStart,
  initialKeep,
  linkOf,
  makeUploadFile,
  mixClipAudio,
  needsMix,
  rangeLabel,
  trackKind,
  uploadClip,
  uploadFileName,
  useClipEditorStore,
  useClipLibraryStore,
  type ClipDraft,
} from '../../lib/clips/clips';
import { copyWhenKnown } from '../servers/invite';
import { Dialog } from '../../ui/Dialog';
import { Button, IconButton, cx } from '../../ui/Button';

const log = createLogger('Clips');

type PreviewResult = { ok: true; blob: Blob } | { ok: false; error: unknown };

const POSTER_SEEK_WAIT_MS = 2_000;

/** Draws the frame at the range's start as a JPEG; null on any failure. */
async function capturePoster(v: HTMLVideoElement | null, start: number): Promise<Blob | null> {
  try {
    if (!v || !v.videoWidth || !Number.isFinite(v.duration)) return null;
    const at = Math.min(start + 0.1, Math.max(0, v.duration - 0.05));
    if (Math.abs(v.currentTime - at) > 0.02) {
      await new Promise<void>((resolve) => {
        const done = () => (clearTimeout(timer), v.removeEventListener('seeked', done), v.removeEventListener('error', done), resolve());
        const timer = setTimeout(done, POSTER_SEEK_WAIT_MS);
        v.addEventListener('seeked', done);
        v.addEventListener('error', done);
        v.currentTime = at;
      });
    }
    const canvas = document.createElement('canvas');
    canvas.width = v.videoWidth;
    canvas.height = v.videoHeight;
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    ctx.drawImage(v, 0, 0, canvas.width, canvas.height);
    return await new Promise<Blob | null>((resolve) => canvas.toBlob((b) => resolve(b), 'image/jpeg', 0.82));
  } catch (err) {
    log.warn('poster capture failed:', err);
    return null;
  }
}

const editable = (el: EventTarget | null) => el instanceof HTMLElement && (el.isContentEditable || el.tagName === 'INPUT' || el.tagName === 'TEXTAREA');

export function ClipEditor({ draft }: { draft: ClipDraft }) {
  const t = useCatalog();
  const e = t.clips.editor;
  const close = useClipEditorStore((s) => s.closeClipEditor);
  const duration = Math.max(1, draft.durationSeconds);
  const staged = draft.localPath !== null;
  const [range, setRange] = useState<[number, number]>([0, duration]);
  const [title, setTitle] = useState('');
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const [playhead, setPlayhead] = useState(0);
  const [keep, setKeep] = useState(() => initialKeep(draft.audioTracks, useSettingsStore.getState().clipTracks));
  const [preview, setPreview] = useState<{ blob: Blob; url: string } | null>(null);
  const [mixing, setMixing] = useState(false);
  const [mixFailed, setMixFailed] = useState(false);
  const [size, setSize] = useState({ w: 1920, h: 1080 });
  const video = useRef<HTMLVideoElement>(null);
  const bar = useRef<HTMLDivElement>(null);
  const abort = useRef<AbortController | null>(null);
  const mixSeq = useRef(0);
  const previewUrl = useRef<string | null>(null);
  /** The preview file being made (a running remix), which a share waits for. */
  const pending = useRef<Promise<PreviewResult> | null>(null);
  /** Settles once the video element has read the preview file's header, or failed to. */
  const previewLoaded = useRef<{ url: string; settle: () => void; settled: Promise<void> } | null>(null);
  const restore = useRef<{ at: number; play: boolean } | null>(null);
  const scrubbing = useRef<'start' | 'end' | 'bar' | null>(null);
  const rangeRef = useRef(range);
  rangeRef.current = range;

  const buildPreview = useCallback(
    (flags: boolean[]) => {
      const seq = ++mixSeq.current;
      let p: Promise<PreviewResult>;
      if (needsMix(flags)) {
        setMixing(true);
        p = mixClipAudio(draft.blob, flags).then(
          (blob): PreviewResult => ({ ok: true, blob }),
          (error: unknown): PreviewResult => ({ ok: false, error }),
        );
      } else p = Promise.resolve({ ok: true, blob: draft.blob });
      pending.current = p;
      void p.then((r) => {
        if (seq !== mixSeq.current) return;
        setMixing(false);
        if (!r.ok) log.warn('mix failed, previewing the file as is:', r.error);
        setMixFailed(!r.ok);
        const blob = r.ok ? r.blob : draft.blob;
        if (previewUrl.current) URL.revokeObjectURL(previewUrl.current);
        const url = URL.createObjectURL(blob);
        previewUrl.current = url;
        let settle!: () => void;
        const settled = new Promise<void>((resolve) => (settle = resolve));
        previewLoaded.current = { url, settle, settled };
        setPreview({ blob, url });
      });
    },
    [draft.blob],
  );

  useEffect(() => {
    buildPreview(keep);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- built once on opening; the toggles rebuild it themselves
  }, []);
  useEffect(
    () => () => {
      // late remixes of a closed editor are dropped too
      mixSeq.current++;
      if (previewUrl.current) URL.revokeObjectURL(previewUrl.current);
    },
    [],
  );
  useEffect(() => () => abort.current?.abort(), []);

  const toggleTrack = (i: number) => {
    const next = keep.map((k, j) => (j === i ? !k : k));
    setKeep(next);
    const kind = trackKind(draft.audioTracks[i] ?? '');
    if (kind) useSettingsStore.getState().setClipTrack(kind, next[i]!);
    const v = video.current;
    restore.current = v ? { at: v.currentTime, play: !v.paused } : null;
    buildPreview(next);
  };

  const previewSettled = (v: HTMLVideoElement) => {
    if (previewLoaded.current && v.src === previewLoaded.current.url) previewLoaded.current.settle();
  };

  const togglePlay = () => {
    const v = video.current;
    if (!v) return;
    const [start, end] = rangeRef.current;
    if (v.paused) {
      if (v.currentTime >= end || v.currentTime < start) v.currentTime = start;
      void v.play().catch(() => undefined);
    } else v.pause();
  };

  const timeAt = (clientX: number) => {
    const r = bar.current?.getBoundingClientRect();
    if (!r || r.width <= 0) return 0;
    return Math.min(1, Math.max(0, (clientX - r.left) / r.width)) * duration;
  };
  const seekTo = (s: number) => {
    setPlayhead(s);
    if (video.current) video.current.currentTime = s;
  };
  const onPointer = (ev: ReactPointerEvent, phase: 'down' | 'move' | 'up') => {
    if (phase === 'down') {
      const handle = (ev.target as HTMLElement).dataset.handle as 'start' | 'end' | undefined;
      scrubbing.current = handle ?? 'bar';
      (ev.currentTarget as HTMLElement).setPointerCapture?.(ev.pointerId);
    }
    const what = scrubbing.current;
    if (!what) return;
    if (phase === 'up') {
      scrubbing.current = null;
      return;
    }
    const at = timeAt(ev.clientX);
    const [start, end] = rangeRef.current;
    if (what === 'start') {
      const s = dragStart(at, end);
      setRange([s, end]);
      seekTo(s);
    } else if (what === 'end') {
      const en = dragEnd(at, start, duration);
      setRange([start, en]);
      seekTo(en);
    } else seekTo(at);
  };

  const share = async () => {
    if (busy || !pending.current) return;
    const name = title.trim();
    let giveLink!: (link: string) => void;
    let noLink!: (err: unknown) => void;
    const link = new Promise<string>((resolve, reject) => ((giveLink = resolve), (noLink = reject)));
    const copied = copyWhenKnown(link).then(
      () => true,
      () => false,
    );
    setBusy(true);
    setError(null);
    video.current?.pause();
    const ctl = new AbortController();
    abort.current = ctl;
    try {
      // A share started while the remix runs waits for it: the upload is of
      // the file with the chosen tracks, never of the one before.
      let made: PreviewResult;
      for (;;) {
        const waitingFor: Promise<PreviewResult> = pending.current!;
        made = await waitingFor;
        if (waitingFor === pending.current) break;
      }
      if (!made.ok) throw made.error;
      const [start, end] = rangeRef.current;
      const file = await makeUploadFile(made.blob, start, end, duration, uploadFileName(name, draft));
      if (ctl.signal.aborted) throw new DOMException('Upload aborted', 'AbortError');
      // The poster and the size come from the element, which may still be
      // reading the file a remix has just made.
      const loaded = previewLoaded.current;
      if (loaded) await Promise.race([loaded.settled, new Promise((resolve) => setTimeout(resolve, POSTER_SEEK_WAIT_MS))]);
      const poster = await capturePoster(video.current, start);
      const v = video.current;
      const rec = await uploadClip(
        file,
        {
          game: draft.game,
          name: name || draft.suggestedName || null,
          durationSeconds: Math.round(end - start),
          poster,
          width: v?.videoWidth || null,
          height: v?.videoHeight || null,
          replacesId: draft.replacesId,
        },
        (p) => setProgress((old) => (old === null || p > old ? p : old)),
        ctl.signal,
      );
      await afterShare(rec, draft);
      giveLink(linkOf(rec));
      if (!(await copied)) log.warn('share link never reached the clipboard');
      close();
    } catch (err) {
      noLink(err);
      if ((err as { name?: string })?.name !== 'AbortError') setError(errorText(err));
    } finally {
      abort.current = null;
      setBusy(false);
      setProgress(null);
    }
  };

  // Space plays and pauses outside text fields; Enter does nothing there.
  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      if (editable(ev.target)) return;
      if (ev.key === ' ') {
        ev.preventDefault();
        togglePlay();
      } else if (ev.key === 'Enter') ev.preventDefault();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  });

  const onTitleKey = (ev: ReactKeyboardEvent<HTMLInputElement>) => {
    if (ev.key !== 'Enter' || ev.nativeEvent.isComposing) return;
    ev.preventDefault();
    if (busy) return;
    if (staged && !draft.suggestedName && title.trim() === '') return;
    void share();
  };

  const onTime = () => {
    const v = video.current;
    if (!v) return;
    setPlayhead(v.currentTime);
    const [start, end] = rangeRef.current;
    if (!v.paused && !scrubbing.current && (v.currentTime >= end || v.currentTime < start - 0.25)) v.currentTime = start;
  };

  const [start, end] = range;
  const needTitle = staged && !draft.suggestedName && title.trim() === '';
  const shareLabel = busy ? (progress !== null ? e.uploading(Math.round(progress * 100)) : e.sharing) : e.share;
  const pct = (s: number) => `${(s / duration) * 100}%`;

  return (
    <Dialog
      open
      size="lg"
      title={staged ? e.titleStaged : e.titleTrim}
      onClose={() => {
        abort.current?.abort();
        close();
      }}
    >
      <div className="flex flex-col gap-3" data-clip-editor>
        <div className="mx-auto w-full overflow-hidden rounded-lg bg-black" style={{ aspectRatio: `${size.w} / ${size.h}`, maxHeight: '50vh', maxWidth: `calc(50vh * ${size.w / size.h})` }}>
          {preview && (
            <video
              ref={video}
              src={preview.url}
              className="h-full w-full"
              playsInline
              onClick={togglePlay}
              onPlay={() => setPlaying(true)}
              onPause={() => setPlaying(false)}
              onTimeUpdate={onTime}
              onError={(ev) => previewSettled(ev.currentTarget)}
              onLoadedMetadata={(ev) => {
                const v = ev.currentTarget;
                previewSettled(v);
                if (v.videoWidth && v.videoHeight) setSize({ w: v.videoWidth, h: v.videoHeight });
                const r = restore.current;
                restore.current = null;
                v.currentTime = r ? r.at : rangeRef.current[0];
                if (r?.play) void v.play().catch(() => undefined);
              }}
              data-clip-video
            />
          )}
        </div>
        <div className="flex items-center gap-2">
          <IconButton icon={playing ? 'pause' : 'play'} label={playing ? e.pause : e.playSelection} onClick={togglePlay} />
          <div
            ref={bar}
            className="relative h-10 flex-1 cursor-pointer touch-none rounded-md bg-control"
            onPointerDown={(ev) => onPointer(ev, 'down')}
            onPointerMove={(ev) => onPointer(ev, 'move')}
            onPointerUp={(ev) => onPointer(ev, 'up')}
            onPointerCancel={(ev) => onPointer(ev, 'up')}
            data-clip-range
          >
            <div className="absolute inset-y-0 rounded-md bg-primary-strong/25 outline-2 outline-primary" style={{ left: pct(start), width: pct(end - start) }} />
            <div className="absolute inset-y-0 w-0.5 bg-on" style={{ left: pct(playhead) }} />
            <div data-handle="start" className="absolute inset-y-0 w-3 -translate-x-1/2 cursor-ew-resize rounded bg-primary-strong" style={{ left: pct(start) }} />
            <div data-handle="end" className="absolute inset-y-0 w-3 -translate-x-1/2 cursor-ew-resize rounded bg-primary-strong" style={{ left: pct(end) }} />
          </div>
          <span className="w-36 text-right text-label text-subtle tabular-nums" data-clip-range-label>
            {rangeLabel(start, end)}
          </span>
        </div>
        {draft.audioTracks.length > 0 && (
          <div className={cx('flex flex-wrap items-center gap-2', mixing && 'animate-pulse')} data-clip-tracks>
            {draft.audioTracks.length > 1 && <span className="text-label text-subtle">{e.audio}</span>}
            {draft.audioTracks.map((name, i) => {
              const kind = trackKind(name);
              const label = kind ? e.tracks[kind] : draft.audioTracks.length > 1 ? `${e.audio} ${i + 1}` : e.audio;
              return (
                <button
                  key={i}
                  type="button"
                  aria-pressed={keep[i]}
                  title={e.toggleTrack(label.toLowerCase())}
                  disabled={busy}
                  onClick={() => toggleTrack(i)}
                  className={cx('rounded-md px-3 py-1 text-label', keep[i] ? 'bg-primary-strong text-white' : 'bg-control text-hint line-through')}
                  data-clip-track={i}
                >
                  {label}
                </button>
              );
            })}
            {mixFailed && <span className="text-label text-danger">{e.mixFailed}</span>}
          </div>
        )}
        <input
          value={title}
          maxLength={TITLE_MAX}
          onChange={(ev) => setTitle(ev.target.value)}
          onKeyDown={onTitleKey}
          placeholder={draft.suggestedName ?? (staged ? e.placeholderStaged : e.placeholderOptional)}
          className="rounded-md bg-control px-3 py-2 text-body text-on outline-none placeholder:text-hint"
          data-clip-title
        />
        {error && (
          <div role="alert" className="text-label text-danger" data-clip-error>
            {error}
          </div>
        )}
        <div className="flex justify-end gap-2">
          {staged && !busy && (
            <Button
              variant="ghost"
              onClick={() => {
                useClipLibraryStore.getState().removeStaged(draft.localPath!);
                close();
              }}
            >
              {e.discard}
            </Button>
          )}
          <Button variant="secondary" onClick={() => (busy ? abort.current?.abort() : close())} data-clip-cancel>
            {busy ? e.cancelUpload : t.common.cancel}
          </Button>
          <Button onClick={() => void share()} disabled={busy || mixing || !preview || needTitle} data-clip-share>
            {shareLabel}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

/** Shows one editor while a draft is open; every opening starts a fresh one. */
export function ClipEditorHost() {
  const draft = useClipEditorStore((s) => s.draft);
  const seq = useClipEditorStore((s) => s.openSeq);
  return draft ? <ClipEditor key={seq} draft={draft} /> : null;
}
