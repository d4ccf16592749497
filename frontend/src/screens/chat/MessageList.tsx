// The virtualised message list of a channel. It opens at the newest message,
// keeps the rows in view in place when older messages are put above them,
// follows new messages while at the bottom, and loads more near either end.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { useCatalog } from '../../lib/i18n/locale';
import { formatDaySeparator } from '../../lib/format/time';
import type { Message } from '../../lib/stores/types';
import { buildRows, type ListRow } from './listModel';

export const LOAD_EDGE_PX = 700;
export const AT_BOTTOM_PX = 80;
export const FLASH_MS = 2_000;

export interface MessageListProps {
  channelId: string;
  messages: Message[];
  hasMore: boolean;
  detached: boolean;
  selfId: string | null;
  flashId?: string | null;
  onLoadOlder: () => void;
  onLoadNewer: () => void;
  onFlashDone?: () => void;
  renderMessage: (m: Message, grouped: boolean) => ReactNode;
  /** Shown above the oldest message when the history is complete. */
  header?: ReactNode;
  /** Draws every row (no virtualisation): the benchmark's comparison. */
  plain?: boolean;
}

function DaySeparator({ at }: { at: number }) {
  const t = useCatalog();
  return (
    <div className="flex items-center gap-2 px-4 py-2 text-caption font-semibold text-hint" role="separator" data-day-separator>
      <span className="h-px flex-1 bg-edge" />
      {formatDaySeparator(at, t)}
      <span className="h-px flex-1 bg-edge" />
    </div>
  );
}

type Row = ListRow | { kind: 'header'; key: string };

export function MessageList(props: MessageListProps) {
  const { channelId, messages, hasMore, detached, selfId, flashId, onLoadOlder, onLoadNewer, onFlashDone, renderMessage, header, plain = false } = props;
  const t = useCatalog();
  const showHeader = !!header && !hasMore;
  const rows = useMemo<Row[]>(() => {
    const list: Row[] = buildRows(messages);
    return showHeader ? [{ kind: 'header', key: 'history-start' }, ...list] : list;
  }, [messages, showHeader]);
  const scrollRef = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const [showNew, setShowNew] = useState(false);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: (i) => (rows[i]?.kind === 'day' ? 36 : rows[i]?.kind === 'message' && (rows[i] as { grouped: boolean }).grouped ? 28 : 64),
    getItemKey: (i) => rows[i]?.key ?? i,
    overscan: 4,
    // a list opens at its newest rows: the first render already draws them
    initialOffset: () => (scrollRef.current ? scrollRef.current.scrollTop : Number.MAX_SAFE_INTEGER),
    // before the scroller exists its height is unknown: assume the window's, so the first pass draws a full screen of rows
    initialRect: { width: 0, height: typeof window === 'undefined' ? 0 : window.innerHeight },
    paddingStart: 8,
    paddingEnd: 8,
  });

  const scrollToEnd = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    // straight to the end; growth of the rows while at the bottom keeps it there (below)
    el.scrollTop = el.scrollHeight;
    atBottom.current = true;
    setShowNew(false);
  }, []);

  // What stays in place across a change of the rows: the first row in view and its distance from the top.
  const anchor = useRef<{ key: string; offset: number } | null>(null);
  const prev = useRef<{ channelId: string; first: string | undefined; last: string | undefined; count: number } | null>(null);

  const noteAnchor = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    if (plain) {
      const first = [...el.querySelectorAll<HTMLElement>('[data-row-key]')].find((n) => n.offsetTop + n.offsetHeight > el.scrollTop);
      anchor.current = first ? { key: first.dataset.rowKey!, offset: first.offsetTop - el.scrollTop } : null;
      return;
    }
    const item = virtualizer.getVirtualItems().find((v) => v.end > el.scrollTop);
    anchor.current = item ? { key: String(item.key), offset: item.start - el.scrollTop } : null;
  }, [plain, virtualizer]);

  useLayoutEffect(() => {
    const el = scrollRef.current;
    const before = prev.current;
    const first = rows.find((r) => r.kind === 'message')?.key;
    const last = rows.at(-1)?.key;
    prev.current = { channelId, first, last, count: rows.length };
    if (!el) return;
    if (!before || before.channelId !== channelId) {
      scrollToEnd();
      return;
    }
    const prepended = before.first !== first && before.count > 0 && rows.some((r) => r.key === before.first);
    if (prepended && anchor.current) {
      const idx = rows.findIndex((r) => r.key === anchor.current!.key);
      if (idx >= 0) {
        if (plain) {
          const node = el.querySelector<HTMLElement>(`[data-row-key="${CSS.escape(anchor.current.key)}"]`);
          if (node) el.scrollTop = node.offsetTop - anchor.current.offset;
        } else {
          const start = virtualizer.measurementsCache[idx]?.start;
          if (start !== undefined) el.scrollTop = start - anchor.current.offset;
        }
      }
      return;
    }
    if (last !== before.last && !detached) {
      const newest = rows.at(-1);
      const mine = newest?.kind === 'message' && newest.message.authorId === selfId;
      if (atBottom.current || mine) scrollToEnd();
      else setShowNew(true);
    } else if (atBottom.current) {
      scrollToEnd();
    }
    // the anchor follows every change
  }, [rows, channelId, detached, selfId, plain, scrollToEnd, virtualizer]);

  // While at the bottom, growth of the rows (images loading, edits) keeps the newest in view.
  const totalSize = virtualizer.getTotalSize();
  useLayoutEffect(() => {
    if (atBottom.current && scrollRef.current && !plain) scrollRef.current.scrollTop = scrollRef.current.scrollHeight;
  }, [totalSize, plain]);

  const onScroll = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    const fromBottom = el.scrollHeight - el.scrollTop - el.clientHeight;
    atBottom.current = fromBottom <= AT_BOTTOM_PX;
    if (atBottom.current) setShowNew(false);
    // only an older page is put above the rows in view
    if (hasMore) noteAnchor();
    if (el.scrollTop <= LOAD_EDGE_PX && hasMore) onLoadOlder();
    if (fromBottom <= LOAD_EDGE_PX && detached) onLoadNewer();
  }, [hasMore, detached, onLoadOlder, onLoadNewer, noteAnchor]);

  // A flash target goes to the middle, lights up and fades after 2 s.
  const [flashing, setFlashing] = useState<string | null>(null);
  useEffect(() => {
    if (!flashId) return;
    const idx = rows.findIndex((r) => r.kind === 'message' && r.message.id === flashId);
    if (idx < 0) return;
    atBottom.current = false;
    if (plain) scrollRef.current?.querySelector(`[data-row-key="${CSS.escape(rows[idx]!.key)}"]`)?.scrollIntoView({ block: 'center' });
    else virtualizer.scrollToIndex(idx, { align: 'center' });
    setFlashing(flashId);
    const timer = setTimeout(() => {
      setFlashing(null);
      onFlashDone?.();
    }, FLASH_MS);
    return () => clearTimeout(timer);
  }, [flashId, rows, plain, virtualizer, onFlashDone]);

  const draw = (row: Row) =>
    row.kind === 'header' ? (
      header
    ) : row.kind === 'day' ? (
      <DaySeparator at={row.at} />
    ) : (
      <div className={flashing === row.message.id ? 'msg-flash' : undefined} data-message-id={row.message.id}>
        {renderMessage(row.message, row.grouped)}
      </div>
    );

  return (
    <div className="relative min-h-0 flex-1">
      <div ref={scrollRef} onScroll={onScroll} className="h-full overflow-y-auto overflow-x-hidden [overflow-anchor:none]" data-message-scroller>
        {plain ? (
          <div className="py-2">
            {rows.map((row) => (
              <div key={row.key} data-row-key={row.key}>
                {draw(row)}
              </div>
            ))}
          </div>
        ) : (
          <div style={{ height: totalSize, position: 'relative', width: '100%' }}>
            {virtualizer.getVirtualItems().map((v) => {
              const row = rows[v.index]!;
              return (
                <div
                  key={v.key}
                  data-index={v.index}
                  data-row-key={row.key}
                  ref={virtualizer.measureElement}
                  style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${v.start}px)` }}
                >
                  {draw(row)}
                </div>
              );
            })}
          </div>
        )}
      </div>
      {showNew && (
        <button
          type="button"
          onClick={scrollToEnd}
          className="absolute bottom-3 left-1/2 -translate-x-1/2 rounded-full bg-primary-strong px-3 py-1 text-label font-semibold text-white shadow-lg"
          data-new-messages
        >
          {t.chat.list.newMessages}
        </button>
      )}
    </div>
  );
}
