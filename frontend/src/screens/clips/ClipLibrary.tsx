// The clip library: the user's shared clips with the quota meter, grouped by
// game or in one grid; each card plays, copies its link, trims again and
// deletes. Also the composer's clip menu.
import { useEffect, useRef, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { createLogger } from '../../lib/log/logger';
import { deleteClip } from '../../lib/api/endpoints';
import { canRecordClips, canTrimClips } from '../../lib/platform/capabilities';
import { inDesktopShell } from '../../lib/platform/platform';
import { formatMediaTime, formatRelativeAge } from '../../lib/format/time';
import { useSettingsStore } from '../../lib/stores/settingsStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { useAppStore } from '../../lib/stores/appStore';
import { navActions } from '../../lib/nav/navActions';
import { audioTrackCount, audioTrackNames, linkOf, useClipEditorStore, useClipLibraryStore, type ClipRecord } from '../../lib/clips/clips';
import { folderLabel, groupClips, meterOf } from '../../lib/clips/library';
import { blockAlignedBlob } from '../../lib/clips/blockUpload';
import { Icon } from '../../ui/Icon';
import { IconButton, TextButton, cx } from '../../ui/Button';
import { VideoPlayer } from '../chat/MediaPlayers';

const log = createLogger('Clips');
const PROBE_MS = 15_000;

/** The file's duration from its metadata in a detached video element; null on failure or after 15 s. */
function probeDuration(blob: Blob): Promise<number | null> {
  return new Promise((resolve) => {
    const url = URL.createObjectURL(blob);
    const v = document.createElement('video');
    const done = (d: number | null) => {
      clearTimeout(timer);
      URL.revokeObjectURL(url);
      v.removeAttribute('src');
      resolve(d);
    };
    const timer = setTimeout(() => done(null), PROBE_MS);
    v.preload = 'metadata';
    v.onloadedmetadata = () => done(Number.isFinite(v.duration) && v.duration > 0 ? v.duration : null);
    v.onerror = () => done(null);
    v.src = url;
  });
}

/** Downloads an uploaded clip and opens the editor on it, replacing it when shared. */
export async function retrimClip(c: ClipRecord): Promise<void> {
  const res = await fetch(c.url);
  if (!res.ok) throw new Error(`fetch failed: ${res.status}`);
  const blob = blockAlignedBlob(new Uint8Array(await res.arrayBuffer()), 'video/mp4');
  const durationSeconds = (await probeDuration(blob)) ?? c.durationSeconds;
  if (!durationSeconds) throw new Error('unreadable duration');
  // one entry per audio track of the file, so that each can be dropped
  const tracks = await audioTrackCount(blob).catch(() => null);
  useClipEditorStore.getState().openClipEditor({
    blob,
    audioTracks: tracks === 0 ? [] : audioTrackNames(tracks),
    durationSeconds,
    game: c.game,
    localPath: null,
    suggestedName: c.name,
    replacesId: c.id,
  });
}

function useCopied(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  return [
    copied,
    (text) =>
      void navigator.clipboard?.writeText(text).then(
        () => {
          setCopied(true);
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => setCopied(false), 2_000);
        },
        () => undefined,
      ),
  ];
}

export function ClipCard({ clip }: { clip: ClipRecord }) {
  const t = useCatalog();
  const [playing, setPlaying] = useState(false);
  const [loading, setLoading] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [copied, copy] = useCopied();
  const meta = [
    clip.durationSeconds ? formatMediaTime(clip.durationSeconds) : '',
    formatRelativeAge(clip.createdAt, t),
    clip.views > 0 ? t.clips.saved.views(clip.views) : '',
    clip.likes > 0 ? `${clip.likes} ♥` : '',
  ].filter((s) => s !== '');
  const retrim = async () => {
    setLoading(true);
    try {
      await retrimClip(clip);
    } catch (err) {
      log.warn('re-edit failed to load clip:', err);
    } finally {
      setLoading(false);
    }
  };
  const remove = async () => {
    setDeleting(true);
    try {
      await deleteClip(clip.id);
      useClipLibraryStore.getState().removeUploaded(clip.id);
    } catch (err) {
      log.warn('deleting the clip failed:', err);
      setDeleting(false);
    }
  };
  return (
    <div className="overflow-hidden rounded-lg bg-card" data-clip-card={clip.id}>
      <div className="relative aspect-video bg-black">
        {playing || !clip.thumbnailUrl ? (
          <VideoPlayer src={clip.url} fileName={clip.name} fill autoPlay={playing} />
        ) : (
          <button type="button" className="group h-full w-full" onClick={() => setPlaying(true)} aria-label={t.clips.saved.play}>
            <img src={clip.thumbnailUrl} alt="" className="h-full w-full object-cover" loading="lazy" />
            <span className="absolute inset-0 flex items-center justify-center bg-black/20 text-white group-hover:bg-black/40">
              <Icon name="play" size={36} />
            </span>
          </button>
        )}
      </div>
      <div className="flex items-center gap-1 px-3 py-2">
        <div className="min-w-0 flex-1">
          <div className="truncate text-ui font-medium" data-clip-name>
            {clip.name ?? t.clips.saved.untitled}
          </div>
          <div className="truncate text-label text-hint">{meta.join(' · ')}</div>
        </div>
        {canTrimClips && (
          <IconButton icon="scissors" label={t.clips.saved.retrim} disabled={loading} className={cx(loading && 'animate-pulse')} onClick={() => void retrim()} data-clip-retrim />
        )}
        <IconButton icon={copied ? 'check' : 'copy'} label={t.clips.saved.copyLink} onClick={() => copy(linkOf(clip))} />
        <IconButton icon="trash" label={t.clips.saved.delete} tone="danger" disabled={deleting} onClick={() => void remove()} data-clip-delete />
      </div>
    </div>
  );
}

/** Cards are drawn once they come within 200 px of the visible area. */
function LazyCard({ clip }: { clip: ClipRecord }) {
  const [shown, setShown] = useState(typeof IntersectionObserver === 'undefined');
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (shown || !box.current) return undefined;
    const io = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && setShown(true), { rootMargin: '200px' });
    io.observe(box.current);
    return () => io.disconnect();
  }, [shown]);
  if (shown) return <ClipCard clip={clip} />;
  return (
    <div ref={box} className="flex aspect-video items-center justify-center rounded-lg bg-card text-hint">
      <Icon name="play" size={28} />
    </div>
  );
}

const GRID = 'grid gap-3 [grid-template-columns:repeat(auto-fill,minmax(20rem,1fr))]';

function QuotaMeter({ count, limit }: { count: number; limit: number }) {
  const t = useCatalog();
  const m = meterOf(count, limit);
  const colour = m.tone === 'danger' ? 'bg-danger' : m.tone === 'warning' ? 'bg-warning' : 'bg-primary-strong';
  return (
    <div className="flex flex-col gap-1" data-clip-quota={m.tone}>
      <div className="flex justify-between text-label text-subtle">
        <span>{t.clips.panel.quota}</span>
        <span>
          {count} / {limit}
        </span>
      </div>
      <div className="h-1.5 overflow-hidden rounded-full bg-control">
        <div className={cx('h-full', colour)} style={{ width: `${m.fill * 100}%` }} />
      </div>
      {m.full && <div className="text-label text-danger">{t.clips.panel.libraryFull}</div>}
    </div>
  );
}

function folderIcon(key: string) {
  return key === 'Desktop' ? 'monitor' : key === 'Other' ? 'folder' : 'gamepad';
}

/** Recounts how many columns the grid shows whenever it resizes. */
function useColumns(): [React.RefObject<HTMLDivElement | null>, number] {
  const ref = useRef<HTMLDivElement>(null);
  const [n, setN] = useState(1);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    const count = () => setN(Math.max(1, getComputedStyle(el).gridTemplateColumns.split(' ').filter(Boolean).length));
    const ro = new ResizeObserver(count);
    ro.observe(el);
    count();
    return () => ro.disconnect();
  }, []);
  return [ref, n];
}

export function ClipLibraryPage() {
  const t = useCatalog();
  const p = t.clips.panel;
  const uploaded = useClipLibraryStore((s) => s.uploaded);
  const failed = useClipLibraryStore((s) => s.uploadedError);
  const quota = useClipLibraryStore((s) => s.quota);
  const staged = useClipLibraryStore((s) => s.staged);
  const grouped = useSettingsStore((s) => s.clipsCategorized);
  const category = useServerStore((s) => s.clipCategory);
  const [gridRef, columns] = useColumns();

  useEffect(() => {
    const lib = useClipLibraryStore.getState();
    void lib.refreshUploaded();
    void lib.refreshStaged();
  }, []);

  const groups = uploaded ? groupClips(uploaded) : [];
  const folderName = (key: string) => {
    const l = folderLabel(key);
    if (l.kind === 'name') return l.name;
    return l.kind === 'desktop' ? t.clips.folders.desktop : t.clips.folders.other;
  };
  const setCategory = (c: string | null) => void navActions().setClipCategory(c);
  const open = grouped && category ? groups.find((g) => g.key === category) : undefined;

  let body: React.ReactNode;
  if (open) {
    body = (
      <>
        <TextButton onClick={() => setCategory(null)} className="flex items-center gap-1 self-start">
          <Icon name="chevron-left" size={16} /> {p.allClips}
        </TextButton>
        <div className="flex items-center gap-2 text-heading">
          <Icon name={folderIcon(open.key)} size={20} /> {folderName(open.key)} <span className="text-label text-hint">{t.clips.count(open.clips.length)}</span>
        </div>
        <div className={GRID}>
          {open.clips.map((c) => (
            <LazyCard key={c.id} clip={c} />
          ))}
        </div>
      </>
    );
  } else {
    const list = uploaded ?? [];
    body = (
      <>
        {quota && list.length > 0 && <QuotaMeter count={list.length} limit={quota.limit} />}
        {failed && (
          <div className="flex items-center gap-2 text-ui text-danger" data-clips-failed>
            {staged.length ? p.savedLoadFailed : t.clips.loadFailed}
            <TextButton onClick={() => void useClipLibraryStore.getState().refreshUploaded()}>{t.common.retry}</TextButton>
          </div>
        )}
        {uploaded === null && !failed && staged.length === 0 && <div className="text-ui text-hint">{t.common.loading}</div>}
        {uploaded !== null && list.length === 0 && staged.length === 0 && (
          <div className="flex flex-col items-center gap-2 py-12 text-center" data-clips-welcome>
            <Icon name="scissors" size={40} />
            <div className="text-heading">{t.clips.welcome.empty}</div>
            {!canRecordClips && <div className="text-ui text-subtle">{t.clips.welcome.onWindows}</div>}
            {!canRecordClips && !inDesktopShell && <div className="text-label text-hint">{t.clips.welcome.getApp}</div>}
          </div>
        )}
        {list.length > 0 && (
          <>
            <div className="flex items-center gap-2">
              <span className="flex-1 text-label font-semibold text-subtle uppercase">{grouped ? p.latest : staged.length ? p.saved : ''}</span>
              <IconButton
                icon={grouped ? 'grid' : 'folder'}
                label={grouped ? p.showAll : p.groupByGame}
                onClick={() => {
                  useSettingsStore.getState().setClipsCategorized(!grouped);
                  if (grouped) setCategory(null);
                }}
              />
            </div>
            {grouped ? (
              <>
                <div ref={gridRef} className={GRID}>
                  {list.slice(0, columns).map((c) => (
                    <LazyCard key={c.id} clip={c} />
                  ))}
                </div>
                <div className="text-label font-semibold text-subtle uppercase">{p.byGame}</div>
                <div className="grid gap-3 [grid-template-columns:repeat(auto-fill,minmax(16rem,1fr))]">
                  {groups.map((g) => (
                    <button key={g.key} type="button" onClick={() => setCategory(g.key)} className="flex items-center gap-3 rounded-lg bg-card p-3 text-left hover:bg-control" data-clip-folder={g.key}>
                      <Icon name={folderIcon(g.key)} size={24} />
                      <span className="min-w-0 flex-1 truncate text-ui">{folderName(g.key)}</span>
                      <span className="text-label text-hint">{t.clips.count(g.clips.length)}</span>
                    </button>
                  ))}
                </div>
              </>
            ) : (
              <div className={GRID} data-clip-grid>
                {list.map((c) => (
                  <LazyCard key={c.id} clip={c} />
                ))}
              </div>
            )}
          </>
        )}
      </>
    );
  }

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-clip-library>
      <button type="button" className="flex h-12 shrink-0 items-center gap-2 border-b border-edge px-4 text-left text-heading font-semibold" title={t.clips.view.settings} onClick={() => useAppStore.getState().openSelfSettings('clips')}>
        <Icon name="scissors" size={18} /> {t.clips.view.title}
      </button>
      <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto p-4">{body}</div>
    </div>
  );
}

/** The composer's clip menu: upload a file, or pick a shared clip to post. */
export function ClipAttachMenu({ onUploadFile, onSelectClip }: { onUploadFile: () => void; onSelectClip: (clip: ClipRecord) => void }) {
  const t = useCatalog();
  const uploaded = useClipLibraryStore((s) => s.uploaded);
  const failed = useClipLibraryStore((s) => s.uploadedError);
  useEffect(() => {
    if (useClipLibraryStore.getState().uploaded === null) void useClipLibraryStore.getState().refreshUploaded();
  }, []);
  return (
    <div className="flex w-80 flex-col gap-2 p-2" data-clip-attach>
      <button type="button" onClick={onUploadFile} className="flex items-center gap-2 rounded-md px-2 py-1.5 text-left text-ui hover:bg-control">
        <Icon name="paperclip" size={16} /> {t.clips.attach.upload}
      </button>
      <div className="px-2 text-label font-semibold text-subtle uppercase">{t.clips.attach.yourClips}</div>
      {uploaded === null && !failed && <Icon name="loader" size={18} className="mx-auto animate-spin" />}
      {failed && uploaded === null && <div className="px-2 text-label text-danger">{t.clips.loadFailed}</div>}
      {uploaded !== null && uploaded.length === 0 && <div className="px-2 text-label text-hint">{t.clips.attach.empty}</div>}
      {uploaded !== null && uploaded.length > 0 && (
        <div className="grid max-h-72 grid-cols-3 gap-2 overflow-y-auto">
          {uploaded.map((c) => (
            <button key={c.id} type="button" onClick={() => onSelectClip(c)} className="flex flex-col gap-1 rounded-md p-1 text-left hover:bg-control" data-clip-pick={c.id}>
              <span className="flex aspect-video items-center justify-center overflow-hidden rounded bg-black text-white">
                {c.thumbnailUrl ? <img src={c.thumbnailUrl} alt="" className="h-full w-full object-cover" /> : <Icon name="play" size={18} />}
              </span>
              <span className="truncate text-label">{c.name ?? t.clips.clip}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
