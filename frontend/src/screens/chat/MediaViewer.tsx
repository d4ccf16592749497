// Pictures and videos of a message full screen: stepping between them, a
// zoomable picture (wheel, pinch, double click, drag) and swipes.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type WheelEvent } from 'react';
import { create } from 'zustand';
import { useCatalog } from '../../lib/i18n/locale';
import { openLink } from '../../lib/desktop/opener';
import { IconButton } from '../../ui/Button';
import { download } from '../../ui/download';
import { registerBackHandler } from '../../ui/backHandlers';
import type { MediaItem } from './MessageRow';
import { VideoPlayer } from './MediaPlayers';

export const ZOOM_MIN = 1;
export const ZOOM_MAX = 10;
export const WHEEL_STEP = 1.15;
export const DOUBLE_ZOOM = 2.5;
export const SWIPE_PX = 60;
export const CLICK_SLOP_PX = 2;
/** A click waits this long for a second one (a double click zooms instead of closing). */
export const DOUBLE_CLICK_MS = 250;

export interface View {
  zoom: number;
  x: number;
  y: number;
}
export const IDENTITY: View = { zoom: 1, x: 0, y: 0 };

/** The next item, wrapping around. */
export const stepIndex = (index: number, count: number, dir: -1 | 1): number => (count <= 0 ? 0 : (index + dir + count) % count);

/** Keeps the picture's edges from leaving the frame (offsets are from the centre). */
export function clampView(v: View, frame: { w: number; h: number }): View {
  const zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, v.zoom));
  const maxX = (frame.w * (zoom - 1)) / 2;
  const maxY = (frame.h * (zoom - 1)) / 2;
  return { zoom, x: Math.max(-maxX, Math.min(maxX, v.x)), y: Math.max(-maxY, Math.min(maxY, v.y)) };
}

/** Zooms by `factor` keeping `point` (relative to the frame's centre) where it is. */
export function zoomAt(v: View, factor: number, point: { x: number; y: number }, frame: { w: number; h: number }): View {
  const zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, v.zoom * factor));
  const k = zoom / v.zoom;
  return clampView({ zoom, x: point.x - (point.x - v.x) * k, y: point.y - (point.y - v.y) * k }, frame);
}

/** What a finished swipe at zoom 1 does. */
export function swipeOutcome(dx: number, dy: number): 'next' | 'previous' | 'close' | null {
  if (Math.abs(dx) > SWIPE_PX && Math.abs(dx) > Math.abs(dy)) return dx < 0 ? 'next' : 'previous';
  if (Math.abs(dy) > SWIPE_PX) return 'close';
  return null;
}

interface ViewerState {
  items: MediaItem[];
  index: number;
}
export const useMediaViewerStore = create<ViewerState>()(() => ({ items: [], index: 0 }));
export const openMediaViewer = (items: MediaItem[], index: number): void => useMediaViewerStore.setState({ items, index });
const closeViewer = () => useMediaViewerStore.setState({ items: [], index: 0 });
const step = (dir: -1 | 1) => useMediaViewerStore.setState((s) => ({ index: stepIndex(s.index, s.items.length, dir) }));

function ZoomablePicture({ item, onClose, onSwipe }: { item: MediaItem; onClose: () => void; onSwipe: (dir: -1 | 1) => void }) {
  const frame = useRef<HTMLDivElement>(null);
  const [view, setView] = useState<View>(IDENTITY);
  const pointers = useRef(new Map<number, { x: number; y: number }>());
  const gesture = useRef<{ start: { x: number; y: number }; view: View; moved: number; pinch: number | null; mid: { x: number; y: number } | null } | null>(null);
  const closing = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => setView(IDENTITY), [item.url]);
  useEffect(() => () => void (closing.current && clearTimeout(closing.current)), []);
  const size = () => {
    const r = frame.current?.getBoundingClientRect();
    return { w: r?.width ?? 1, h: r?.height ?? 1, left: r?.left ?? 0, top: r?.top ?? 0 };
  };
  const local = (x: number, y: number) => {
    const s = size();
    return { x: x - s.left - s.w / 2, y: y - s.top - s.h / 2 };
  };
  const onWheel = (e: WheelEvent) => {
    const s = size();
    setView((v) => zoomAt(v, e.deltaY < 0 ? WHEEL_STEP : 1 / WHEEL_STEP, local(e.clientX, e.clientY), s));
  };
  const onDown = (e: ReactPointerEvent) => {
    if (e.pointerType === 'mouse' && e.button !== 0) return;
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    pointers.current.set(e.pointerId, { x: e.clientX, y: e.clientY });
    const pts = [...pointers.current.values()];
    const pinch = pts.length === 2 ? Math.hypot(pts[0]!.x - pts[1]!.x, pts[0]!.y - pts[1]!.y) : null;
    const mid = pts.length === 2 ? { x: (pts[0]!.x + pts[1]!.x) / 2, y: (pts[0]!.y + pts[1]!.y) / 2 } : null;
    gesture.current = { start: { x: e.clientX, y: e.clientY }, view, moved: gesture.current?.moved ?? 0, pinch, mid };
  };
  const onMove = (e: ReactPointerEvent) => {
    const g = gesture.current;
    if (!g || !pointers.current.has(e.pointerId)) return;
    pointers.current.set(e.pointerId, { x: e.clientX, y: e.clientY });
    const s = size();
    const pts = [...pointers.current.values()];
    if (pts.length === 2 && g.pinch && g.mid) {
      const d = Math.hypot(pts[0]!.x - pts[1]!.x, pts[0]!.y - pts[1]!.y);
      const mid = { x: (pts[0]!.x + pts[1]!.x) / 2, y: (pts[0]!.y + pts[1]!.y) / 2 };
      const zoomed = zoomAt(g.view, d / g.pinch, local(g.mid.x, g.mid.y), s);
      setView(clampView({ ...zoomed, x: zoomed.x + mid.x - g.mid.x, y: zoomed.y + mid.y - g.mid.y }, s));
      g.moved = Infinity;
      return;
    }
    const dx = e.clientX - g.start.x;
    const dy = e.clientY - g.start.y;
    g.moved = Math.max(g.moved, Math.hypot(dx, dy));
    if (g.view.zoom > 1) setView(clampView({ ...g.view, x: g.view.x + dx, y: g.view.y + dy }, s));
  };
  const onUp = (e: ReactPointerEvent) => {
    const g = gesture.current;
    pointers.current.delete(e.pointerId);
    if (pointers.current.size > 0 || !g) return;
    gesture.current = null;
    if (g.moved <= CLICK_SLOP_PX) {
      if (closing.current) clearTimeout(closing.current);
      closing.current = e.detail < 2 ? setTimeout(onClose, DOUBLE_CLICK_MS) : null;
      return;
    }
    if (g.view.zoom === 1 && g.pinch === null) {
      const outcome = swipeOutcome(e.clientX - g.start.x, e.clientY - g.start.y);
      if (outcome === 'close') onClose();
      else if (outcome) onSwipe(outcome === 'next' ? 1 : -1);
    }
  };
  return (
    <div
      ref={frame}
      className="relative flex h-full w-full touch-none items-center justify-center overflow-hidden select-none"
      onWheel={onWheel}
      onPointerDown={onDown}
      onPointerMove={onMove}
      onPointerUp={onUp}
      onPointerCancel={onUp}
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={() => setView((v) => (v.zoom === 1 ? { zoom: DOUBLE_ZOOM, x: 0, y: 0 } : IDENTITY))}
      data-zoom={view.zoom.toFixed(2)}
    >
      <img
        src={item.url}
        alt={item.fileName ?? ''}
        draggable={false}
        className="max-h-full max-w-full object-contain"
        style={{ transform: `translate(${view.x}px, ${view.y}px) scale(${view.zoom})`, transformOrigin: 'center' }}
        data-viewer-image
      />
    </div>
  );
}

export function MediaViewer() {
  const t = useCatalog();
  const items = useMediaViewerStore((s) => s.items);
  const index = useMediaViewerStore((s) => s.index);
  const open = items.length > 0;
  const item = items[Math.min(index, items.length - 1)];
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') closeViewer();
      else if (items.length > 1 && e.key === 'ArrowLeft') step(-1);
      else if (items.length > 1 && e.key === 'ArrowRight') step(1);
    };
    document.addEventListener('keydown', onKey);
    const unback = registerBackHandler(() => (closeViewer(), true));
    return () => {
      document.removeEventListener('keydown', onKey);
      unback();
    };
  }, [open, items.length]);
  if (!open || !item) return null;
  const many = items.length > 1;
  return (
    <div className="fixed inset-0 z-[60] flex flex-col" style={{ background: 'rgb(0 0 0 / 0.8)' }} role="dialog" aria-label={item.fileName ?? t.message.media.image} data-media-viewer data-ignore-swipe>
      <div className="flex shrink-0 items-center gap-2 p-3 text-ui text-white">
        <span className="flex-1 truncate">{item.fileName ?? ''}</span>
        {many && <span data-viewer-counter>{`${index + 1} / ${items.length}`}</span>}
        <IconButton icon="download" variant="overlay" label={t.message.media.download} onClick={() => void download(item.url, item.fileName ?? undefined)} />
        <IconButton icon="link" variant="overlay" label={t.message.media.openInBrowser} onClick={() => void openLink(item.url)} />
        <IconButton icon="x" variant="overlay" label={t.common.close} onClick={closeViewer} />
      </div>
      <div className="relative min-h-0 flex-1">
        {item.kind === 'video' ? (
          <div className="flex h-full items-center justify-center" onClick={closeViewer}>
            <div onClick={(e) => e.stopPropagation()}>
              <VideoPlayer key={item.url} src={item.url} fileName={item.fileName} fill autoPlay />
            </div>
          </div>
        ) : (
          <ZoomablePicture item={item} onClose={closeViewer} onSwipe={step} />
        )}
        {many && (
          <>
            <span className="absolute top-1/2 left-3 -translate-y-1/2">
              <IconButton icon="chevron-left" variant="overlay" size="lg" shape="round" label={t.message.media.previous} onClick={() => step(-1)} data-viewer-previous />
            </span>
            <span className="absolute top-1/2 right-3 -translate-y-1/2">
              <IconButton icon="chevron-right" variant="overlay" size="lg" shape="round" label={t.common.next} onClick={() => step(1)} data-viewer-next />
            </span>
          </>
        )}
      </div>
    </div>
  );
}
