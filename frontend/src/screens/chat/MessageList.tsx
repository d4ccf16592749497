// The virtualised message list of a channel. It opens at the newest message,
// keeps the rows in view in place when older messages are put above them,
// follows new messages while at the bottom, and loads more near either end.
// The first two are the virtualiser's own end anchoring.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useVirtualizer, type Virtualizer } from '@tanstack/react-virtual';
import { useCatalog } from '../../lib/i18n/locale';
import { formatDaySeparator } from '../../lib/format/time';
import type { Message } from '../../lib/stores/types';
import { estimateRow, rowKey, rowLook } from './listModel';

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

const HEADER_KEY = 'history-start';

/**
 * A row's height as the resize observer reports it (read after the frame's
 * layout). A row just mounted has no report yet: it keeps the height held for
 * its key, or the estimate, until the report comes in the same frame, so a
 * new message costs no layout forced in the middle of React's commit.
 */
export function measureRow(el: Element, entry: ResizeObserverEntry | undefined, v: Virtualizer<HTMLDivElement, Element>): number {
  const box = entry?.borderBoxSize?.[0];
  if (box) return Math.round(box.blockSize);
  if (entry) return (el as HTMLElement).offsetHeight;
  const i = v.indexFromElement(el);
  return v.itemSizeCache.get(v.options.getItemKey(i)) ?? v.options.estimateSize(i);
}

export function MessageList(props: MessageListProps) {
  const { channelId, messages, hasMore, detached, selfId, flashId, onLoadOlder, onLoadNewer, onFlashDone, renderMessage, header, plain = false } = props;
  const t = useCatalog();
  const showHeader = !!header && !hasMore;
  // row i is message i - lead; the header, when shown, is row 0
  const lead = showHeader ? 1 : 0;
  const count = messages.length + lead;
  const scrollRef = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const [showNew, setShowNew] = useState(false);
  // The same functions while the messages stay the same: a new key function makes the virtualiser lay out every row again.
  const estimateSize = useCallback((i: number) => (i < lead ? 64 : estimateRow(messages, i - lead)), [messages, lead]);
  const getItemKey = useCallback((i: number) => (i < lead ? HEADER_KEY : rowKey(messages[i - lead]!)), [messages, lead]);
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scrollRef.current,
    estimateSize,
    getItemKey,
    overscan: 4,
    // a list opens at its newest rows: the first render already draws them
    initialOffset: () => (scrollRef.current ? scrollRef.current.scrollTop : Number.MAX_SAFE_INTEGER),
    // before the scroller exists its height is unknown: assume the window's, so the first pass draws a full screen of rows
    initialRect: { width: 0, height: typeof window === 'undefined' ? 0 : window.innerHeight },
    paddingStart: 8,
    paddingEnd: 8,
    anchorTo: 'end',
    // a window of older messages loads newer pages below the reader instead
    followOnAppend: !detached,
    scrollEndThreshold: AT_BOTTOM_PX,
    enabled: !plain,
    measureElement: measureRow,
    // a measurement re-renders with the next batch of updates, not at once inside the commit that caused it
    useFlushSync: false,
  });

  const scrollToEnd = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    // the virtualiser follows the rows measured on the way until the end holds
    if (plain) el.scrollTop = el.scrollHeight;
    else virtualizer.scrollToEnd();
    atBottom.current = true;
    setShowNew(false);
  }, [plain, virtualizer]);

  // Drawn without the virtualiser, what stays in place across a page put
  // above: the first row in view and its distance from the top.
  const anchor = useRef<{ key: string; offset: number } | null>(null);
  const prev = useRef<{ channelId: string; first: string | undefined; last: string | undefined; count: number } | null>(null);

  const noteAnchor = useCallback(() => {
    const el = scrollRef.current;
    if (!el || !plain) return;
    const first = [...el.querySelectorAll<HTMLElement>('[data-row-key]')].find((n) => n.offsetTop + n.offsetHeight > el.scrollTop);
    anchor.current = first ? { key: first.dataset.rowKey!, offset: first.offsetTop - el.scrollTop } : null;
  }, [plain]);

  useLayoutEffect(() => {
    const el = scrollRef.current;
    const before = prev.current;
    const first = messages[0] && rowKey(messages[0]);
    const last = messages.at(-1) && rowKey(messages.at(-1)!);
    prev.current = { channelId, first, last, count: messages.length };
    if (!el) return;
    if (!before || before.channelId !== channelId) {
      scrollToEnd();
      return;
    }
    const prepended = before.first !== first && before.count > 0 && messages.some((m) => rowKey(m) === before.first);
    if (prepended) {
      const key = anchor.current?.key;
      const node = plain && key ? el.querySelector<HTMLElement>(`[data-row-key="${CSS.escape(key)}"]`) : null;
      if (node) el.scrollTop = node.offsetTop - anchor.current!.offset;
      return;
    }
    if (last !== before.last && !detached) {
      const mine = messages.at(-1)?.authorId === selfId;
      if (atBottom.current || mine) scrollToEnd();
      else setShowNew(true);
    } else if (atBottom.current && plain) {
      scrollToEnd();
    }
  }, [messages, channelId, detached, selfId, plain, scrollToEnd]);

  const totalSize = virtualizer.getTotalSize();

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
    const idx = messages.findIndex((m) => m.id === flashId);
    if (idx < 0) return;
    atBottom.current = false;
    if (plain) scrollRef.current?.querySelector(`[data-row-key="${CSS.escape(rowKey(messages[idx]!))}"]`)?.scrollIntoView({ block: 'center' });
    else virtualizer.scrollToIndex(idx + lead, { align: 'center' });
    setFlashing(flashId);
    const timer = setTimeout(() => {
      setFlashing(null);
      onFlashDone?.();
    }, FLASH_MS);
    return () => clearTimeout(timer);
  }, [flashId, messages, lead, plain, virtualizer, onFlashDone]);

  /** Row `i`: the header, or a message with its day separator above it when it opens a day. */
  const draw = (i: number) => {
    if (i < lead) return header;
    const m = messages[i - lead]!;
    const look = rowLook(messages, i - lead);
    return (
      <>
        {look.newDay && <DaySeparator at={look.at} />}
        <div className={flashing === m.id ? 'msg-flash' : undefined} data-message-id={m.id}>
          {renderMessage(m, look.grouped)}
        </div>
      </>
    );
  };

  return (
    <div className="relative min-h-0 flex-1">
      <div ref={scrollRef} onScroll={onScroll} className="h-full overflow-y-auto overflow-x-hidden [overflow-anchor:none]" data-message-scroller>
        {plain ? (
          <div className="py-2">
            {Array.from({ length: count }, (_, i) => (
              <div key={getItemKey(i)} data-row-key={getItemKey(i)}>
                {draw(i)}
              </div>
            ))}
          </div>
        ) : (
          <div style={{ height: totalSize, position: 'relative', width: '100%' }}>
            {virtualizer.getVirtualItems().map((v) => (
              <div
                key={v.key}
                data-index={v.index}
                data-row-key={v.key}
                ref={virtualizer.measureElement}
                style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${v.start}px)` }}
              >
                {draw(v.index)}
              </div>
            ))}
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
