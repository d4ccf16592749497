// The open thread, docked above the composer: its parent, the replies
// (oldest first, grouped by author), editing, the reply menu and reactions.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { create } from 'zustand';
import { catalog, useCatalog } from '../../lib/i18n/locale';
import { errorText } from '../../lib/api/errors';
import type { TextContext } from '../../lib/markup/MessageText';
import { timestampMs } from '../../lib/stores/messageOrder';
import { useMessageStore } from '../../lib/stores/messageStore';
import { useEmojiUsageStore } from '../../lib/stores/emojiUsageStore';
import { normaliseEmoji } from '../../lib/markup/emoji';
import type { Message } from '../../lib/stores/types';
import { useProfileStore } from '../../lib/stores/profileStore';
import { Avatar } from '../../ui/Avatar';
import { IconButton } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import { confirm } from '../../ui/confirm';
import { MessageRow, type RowActions } from './MessageRow';
import { ReactionPicker } from './EmojiPicker';
import { ContextMenu } from '../../ui/ContextMenu';
import { MenuItem } from '../../ui/Bits';
import { download } from '../../ui/download';

export const THREAD_GROUP_MS = 420_000;
/** An attachment's menu opens at the pointer, but at least this far from the right and bottom edges. */
export const MENU_RIGHT_PX = 168;
export const MENU_BOTTOM_PX = 80;

export function attachmentMenuPlace(x: number, y: number, view: { w: number; h: number }): { x: number; y: number } {
  return { x: Math.min(x, view.w - MENU_RIGHT_PX), y: Math.min(y, view.h - MENU_BOTTOM_PX) };
}
export const STICK_PX = 150;
const NO_REPLIES: Message[] = [];

/** Whether a reply is drawn grouped with the one before it. */
export function groupedWithPrevious(prev: Message | undefined, m: Message): boolean {
  if (!prev || prev.authorId !== m.authorId) return false;
  return Math.abs(timestampMs(m.createdAt) - timestampMs(prev.createdAt)) < THREAD_GROUP_MS;
}

/** The reply being edited (the composer's Arrow Up picks the user's last one). */
export const useThreadEditStore = create<{ editing: string | null }>()(() => ({ editing: null }));

/** The user's last reply with text or attachments in the open thread. */
export function lastOwnReplyId(channelId: string, selfId: string | null): string | null {
  const m = useMessageStore.getState();
  const parent = m.messageCache[channelId]?.find((x) => x.id === m.activeThreadMessageId);
  if (!parent || !selfId) return null;
  for (let i = parent.threadReplies.length - 1; i >= 0; i--) {
    const r = parent.threadReplies[i]!;
    if (r.authorId === selfId && (r.content !== '' || r.attachments.length > 0)) return r.id;
  }
  return null;
}

export function ThreadPanel({ channelId, selfId, canManage, text }: { channelId: string; selfId: string | null; canManage: boolean; text: TextContext }) {
  const t = useCatalog();
  const threadId = useMessageStore((s) => s.activeThreadMessageId);
  const parent = useMessageStore((s) => (s.activeThreadMessageId ? s.messageCache[channelId]?.find((m) => m.id === s.activeThreadMessageId) : undefined));
  const flashId = useMessageStore((s) => s.flashMessageId);
  const replies = parent?.threadReplies ?? NO_REPLIES;
  const editing = useThreadEditStore((s) => s.editing);
  const author = useProfileStore((s) => (parent ? s.profiles[parent.authorId] : undefined));
  const [error, setError] = useState<string | null>(null);
  const [picker, setPicker] = useState<{ m: Message; at: HTMLElement } | null>(null);
  const [fileMenu, setFileMenu] = useState<{ x: number; y: number; url: string; name: string | null } | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const stick = useRef(true);

  useEffect(() => {
    useThreadEditStore.setState({ editing: null });
    setError(null);
  }, [threadId]);

  // Sticks to the bottom while the user is near it; a flashed reply is brought to the middle.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const target = flashId && flashId !== threadId ? el.querySelector<HTMLElement>(`[data-reply-id="${CSS.escape(flashId)}"]`) : null;
    if (target) {
      stick.current = false;
      el.scrollTop = target.offsetTop - el.clientHeight / 2 + target.offsetHeight / 2;
    } else {
      stick.current = true;
      el.scrollTop = el.scrollHeight;
    }
  }, [threadId, flashId]);
  const hasParent = parent !== undefined;
  useEffect(() => {
    const el = scroller.current;
    const inner = content.current;
    if (!el || !inner || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => {
      if (stick.current) el.scrollTop = el.scrollHeight;
    });
    ro.observe(inner);
    return () => ro.disconnect();
  }, [threadId, hasParent]);

  const setEditing = useCallback((id: string | null) => useThreadEditStore.setState({ editing: id }), []);
  const actions = useMemo<RowActions>(() => {
    const store = () => useMessageStore.getState();
    const guard = (p: Promise<unknown>) => p.catch((err) => setError(errorText(err)));
    const pid = threadId ?? '';
    return {
      reply: () => undefined,
      openThread: () => undefined,
      react: (m, e) => {
        if (!selfId) return;
        useEmojiUsageStore.getState().recordEmojiUse(normaliseEmoji(e));
        void guard(store().toggleReaction(pid, e, selfId, m.id));
      },
      edit: async (m, content, keep) => {
        const trimmed = content.trim();
        const kept = keep ?? m.attachments.map((a) => String((a as { id?: unknown }).id ?? ''));
        if (trimmed === m.content && keep === undefined) return;
        if (trimmed === '' && kept.length === 0) return;
        await store().editThreadReply(channelId, pid, m.id, trimmed, keep);
      },
      remove: (m) => {
        void confirm({ title: catalog().chat.thread.deleteReply, danger: true, confirmLabel: catalog().common.delete }).then((ok) => {
          if (ok) void guard(store().deleteThreadReply(channelId, pid, m.id));
        });
      },
      retry: () => undefined,
      discard: () => undefined,
      jumpTo: (id) => void store().jumpToMessage(channelId, id),
      dismissAside: () => undefined,
      report: () => undefined,
      removeEmbed: (m, url) => void guard(store().removeEmbed(channelId, m.id, url)),
      pickReaction: (m, at) => setPicker({ m, at }),
    };
  }, [channelId, threadId, selfId]);

  if (!threadId || !parent) return null;
  const parentName = parent.authorNickname ?? author?.nickname ?? t.message.someone;
  const imported = (parent as Message & { imported?: string }).imported;
  return (
    <div className="mx-4 mb-2 flex flex-col overflow-hidden rounded-xl border border-edge bg-panel" style={{ maxHeight: 'min(20rem, 40vh)' }} data-thread-panel={threadId}>
      <div className="flex shrink-0 items-center gap-2 border-b border-edge px-3 py-1.5">
        <Icon name="message-square" size={16} className="text-hint" />
        <span className="text-label font-semibold text-on">{t.chat.thread.title}</span>
        <button
          type="button"
          title={t.chat.thread.jumpToMessage}
          onClick={() => void useMessageStore.getState().jumpToMessage(channelId, parent.id)}
          className="flex min-w-0 flex-1 items-center gap-1.5 rounded px-1 text-left text-label text-subtle hover:bg-control"
          data-thread-parent
        >
          {!imported && <Avatar name={parentName} src={parent.authorAvatarUrl ?? author?.avatarUrl} size="xs" />}
          <span className="shrink-0 font-semibold">{imported ?? parentName}</span>
          <span className="truncate">{parent.content}</span>
        </button>
        <IconButton icon="x" size="xs" label={t.chat.thread.close} onClick={() => useMessageStore.getState().closeThread()} />
      </div>
      {error && (
        <div className="px-3 py-1 text-label text-danger" role="alert" onClick={() => setError(null)}>
          {error}
        </div>
      )}
      <div
        ref={scroller}
        className="min-h-0 flex-1 overflow-y-auto py-1"
        onContextMenuCapture={(e) => {
          const el = (e.target as Element).closest?.('[data-attachment-image], [data-file], video');
          const url = el ? (el.getAttribute('href') ?? el.getAttribute('src')) : null;
          if (!el || !url) return;
          e.preventDefault();
          e.stopPropagation();
          const at = attachmentMenuPlace(e.clientX, e.clientY, { w: globalThis.innerWidth, h: globalThis.innerHeight });
          setFileMenu({ ...at, url, name: el.querySelector('img')?.getAttribute('alt') ?? null });
        }}
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= STICK_PX;
        }}
        data-thread-scroller
      >
        <div ref={content}>
          {replies.length === 0 ? (
            <p className="px-4 py-3 text-label text-hint">{t.chat.thread.noReplies}</p>
          ) : (
            replies.map((r, i) => (
              <div key={r.id} data-reply-id={r.id} className={flashId === r.id ? 'msg-flash' : undefined}>
                <MessageRow message={r} grouped={groupedWithPrevious(replies[i - 1], r)} selfId={selfId} canManage={canManage} editing={editing === r.id} setEditing={setEditing} actions={actions} text={text} inThread />
              </div>
            ))
          )}
        </div>
      </div>
      {fileMenu && (
        <ContextMenu x={fileMenu.x} y={fileMenu.y} onClose={() => setFileMenu(null)}>
          <MenuItem onClick={() => (setFileMenu(null), void download(fileMenu.url, fileMenu.name ?? undefined))}>{t.chat.thread.download}</MenuItem>
          <MenuItem onClick={() => (setFileMenu(null), void navigator.clipboard?.writeText(fileMenu.url).catch(() => undefined))}>{t.chat.thread.copyLink}</MenuItem>
        </ContextMenu>
      )}
      {picker && <ReactionPicker anchor={picker.at} onPick={(e) => actions.react(picker.m, e)} onClose={() => setPicker(null)} />}
    </div>
  );
}
