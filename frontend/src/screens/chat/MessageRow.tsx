// One message in the list: header or gutter time, the replied message, the
// text with previews and attachments, reactions, the hover toolbar, the
// failed-send actions and the inline editor.
import { memo, useState, type ComponentType, type ReactNode } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { formatMessageTime, formatTimeOfDay, formatDurationWords } from '../../lib/format/time';
import { ImageBadge, MessageText, type TextContext } from '../../lib/markup/MessageText';
import { openLinkClick, webUrl } from '../../lib/desktop/opener';
import { emojiByName, normaliseEmoji } from '../../lib/markup/emoji';
import { timestampMs } from '../../lib/stores/messageOrder';
import { attachmentsOf, type Attachment } from '../../lib/stores/messageStore';
import { AudioPlayer, VideoPlayer } from './MediaPlayers';
import { MessageType, UserFlag, type Message } from '../../lib/stores/types';
import { useProfileStore } from '../../lib/stores/profileStore';
import { useAppStore } from '../../lib/stores/appStore';
import { useEmojiUsageStore } from '../../lib/stores/emojiUsageStore';
import { Avatar } from '../../ui/Avatar';
import { IconButton, TextButton, cx } from '../../ui/Button';
import { ContextMenu } from '../../ui/ContextMenu';
import { MenuItem } from '../../ui/Bits';
import { EditBox } from './EditBox';

export interface RowActions {
  reply: (m: Message) => void;
  react: (m: Message, emoji: string) => void;
  edit: (m: Message, content: string, keepAttachmentIds?: string[]) => Promise<void>;
  remove: (m: Message) => void;
  retry: (m: Message) => void;
  discard: (m: Message) => void;
  jumpTo: (messageId: string) => void;
  openThread: (m: Message) => void;
  dismissAside: (m: Message) => void;
  report: (m: Message) => void;
  removeEmbed: (m: Message, url: string) => void;
  /** Opens the reaction picker (the emoji picker's screen plugs in). */
  pickReaction?: (m: Message, at: HTMLElement) => void;
}

export interface RowProps {
  message: Message;
  grouped: boolean;
  selfId: string | null;
  canManage: boolean;
  editing: boolean;
  setEditing: (id: string | null) => void;
  actions: RowActions;
  text: TextContext;
  /** A reply inside the thread panel: no reply or thread actions. */
  inThread?: boolean;
}

/** The call-back and join actions of a call record; the calls screen plugs them in. */
let callActions: ComponentType<{ message: Message }> | null = null;
export function registerCallActions(component: ComponentType<{ message: Message }>): void {
  callActions = component;
}

/** The media viewer: opens a message's pictures and videos full screen at one of them. */
export interface MediaItem {
  kind: 'image' | 'video';
  url: string;
  fileName: string | null;
}
let mediaOpener: ((items: MediaItem[], index: number) => void) | null = null;
export function registerMediaViewer(open: (items: MediaItem[], index: number) => void): void {
  mediaOpener = open;
}

/** The pictures and videos of a message, in order. */
export function mediaItems(attachments: readonly Attachment[]): MediaItem[] {
  const out: MediaItem[] = [];
  for (const a of attachments) {
    const url = webUrl(a.url) ? a.url : null;
    const type = a.contentType ?? '';
    if (!url) continue;
    if (type.startsWith('image/')) out.push({ kind: 'image', url, fileName: a.fileName });
    else if (type.startsWith('video/')) out.push({ kind: 'video', url, fileName: a.fileName });
  }
  return out;
}

/** A name or avatar clicked: the person's profile card beside it. */
function openCard(userId: string, at: Element): void {
  if (!userId) return;
  const r = at.getBoundingClientRect();
  useAppStore.getState().openProfileModal(userId, { x: r.left, y: r.top, width: r.width, height: r.height });
}

/** Bodies drawn by later screens: bot cards and forms. */
const bodies: { card?: ComponentType<{ message: Message }>; form?: ComponentType<{ message: Message }> } = {};
export function registerMessageBody(kind: 'card' | 'form', component: ComponentType<{ message: Message }>): void {
  bodies[kind] = component;
}

// Formatted times per message time (and, for "today"/"yesterday" texts, per current day): Intl formatting is the row's dearest part.
const timeTexts = new Map<string, string>();
function timeText(kind: 'day' | 'clock', at: number, t: ReturnType<typeof useCatalog>): string {
  const key = `${kind}|${t.intlLocale ?? ''}|${kind === 'day' ? new Date().toDateString() : ''}|${at}`;
  let v = timeTexts.get(key);
  if (v === undefined) {
    if (timeTexts.size > 5_000) timeTexts.clear();
    v = kind === 'day' ? formatMessageTime(at, t) : formatTimeOfDay(at, t);
    timeTexts.set(key, v);
  }
  return v;
}

const emojiText = (e: string): string => {
  const m = /^:([A-Za-z0-9_+-]+):$/.exec(e);
  return (m && emojiByName(m[1]!)?.char) || e;
};

function Reactions({ m, selfId, onToggle }: { m: Message; selfId: string | null; onToggle: (emoji: string) => void }) {
  const profiles = useProfileStore((s) => s.profiles);
  if (!m.reactions.length) return null;
  const groups = new Map<string, string[]>();
  for (const r of m.reactions) {
    const k = normaliseEmoji(r.emoji);
    groups.set(k, [...(groups.get(k) ?? []), r.userId]);
  }
  return (
    <div className="mt-1 flex flex-wrap gap-1" data-reactions>
      {[...groups].map(([emoji, users]) => {
        const mine = !!selfId && users.includes(selfId);
        const names = users.map((u) => profiles[u]?.nickname ?? '…').join(', ');
        return (
          <button
            key={emoji}
            type="button"
            title={names}
            aria-pressed={mine}
            onClick={() => onToggle(emoji)}
            className={cx('flex h-6 items-center gap-1 rounded-md border px-1.5 text-label', mine ? 'border-primary bg-primary/15 text-on' : 'border-edge bg-control text-subtle hover:border-edge-soft')}
            data-reaction={emoji}
          >
            <span>{emojiText(emoji)}</span>
            <span className="font-semibold">{users.length}</span>
          </button>
        );
      })}
    </div>
  );
}

function AttachmentView({ a, onOpen }: { a: Attachment; onOpen?: () => void }) {
  const t = useCatalog();
  const url = webUrl(a.url) ? a.url : null;
  if (!url) return null;
  const type = a.contentType ?? '';
  const expired = a.expiresAt !== null && timestampMs(a.expiresAt) < Date.now();
  if (expired) return <div className="mt-1 text-label text-hint">{t.message.media.expired}</div>;
  if (type.startsWith('image/'))
    return (
      <a
        href={url}
        target="_blank"
        rel="noopener noreferrer nofollow"
        onClick={(e) => {
          if (!onOpen) return openLinkClick(e, url);
          e.preventDefault();
          onOpen();
        }}
        className="relative mt-1 block w-fit"
        data-attachment-image
      >
        <ImageBadge url={url} title={a.fileName ?? undefined} />
        <img
          src={url}
          alt={a.fileName ?? t.message.media.image}
          loading="lazy"
          style={a.width && a.height ? { aspectRatio: `${a.width} / ${a.height}`, width: Math.min(a.width, 400) } : undefined}
          className="max-h-[300px] max-w-[400px] rounded-lg object-contain"
        />
      </a>
    );
  if (type.startsWith('video/'))
    return (
      <span className="relative block w-fit">
        <VideoPlayer src={url} fileName={a.fileName} intrinsicWidth={a.width} intrinsicHeight={a.height} />
        {onOpen && (
          <span className="absolute top-3 right-2">
            <IconButton icon="maximize" variant="overlay" size="sm" label={t.message.media.fullSize} onClick={onOpen} />
          </span>
        )}
      </span>
    );
  if (type.startsWith('audio/')) return <AudioPlayer src={url} fileName={a.fileName} />;
  return (
    <a href={url} target="_blank" rel="noopener noreferrer nofollow" onClick={(e) => openLinkClick(e, url)} className="mt-1 flex w-fit items-center gap-2 rounded-lg border border-edge bg-card px-3 py-2 text-ui" data-file>
      <span className="font-medium text-primary">{a.fileName ?? t.message.media.file}</span>
      <span className="text-label text-hint">{a.sizeMb !== null ? t.message.media.megabytes(a.sizeMb.toFixed(a.sizeMb < 10 ? 1 : 0)) : t.message.media.unknownSize}</span>
    </a>
  );
}

interface Embed {
  url: string;
  title: string | null;
  description: string | null;
  siteName: string | null;
  image: string | null;
}

const textOr = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v : null);

/** The service's embeds whose address appears in the text (only web addresses). */
export function embedsOf(m: Message): Embed[] {
  const out: Embed[] = [];
  for (const e of m.embeds) {
    if (!e || typeof e !== 'object') continue;
    const r = e as Record<string, unknown>;
    const url = textOr(r.url);
    if (!url || !webUrl(url) || !m.content.includes(url) || out.some((x) => x.url === url)) continue;
    const image = textOr(r.image) ?? textOr(r.thumbnail) ?? textOr(r.imageUrl);
    out.push({ url, title: textOr(r.title), description: textOr(r.description), siteName: textOr(r.siteName) ?? textOr(r.site), image: image && webUrl(image) ? image : null });
  }
  return out;
}

function EmbedCard({ e, canRemove, onRemove }: { e: Embed; canRemove: boolean; onRemove: () => void }) {
  const t = useCatalog();
  return (
    <div className="relative mt-1 flex max-w-[480px] gap-3 rounded-lg border-l-4 border-primary bg-card p-3" data-embed>
      <div className="min-w-0 flex-1">
        {e.siteName && <div className="text-caption text-hint">{e.siteName}</div>}
        <a href={e.url} target="_blank" rel="noopener noreferrer nofollow" onClick={(ev) => openLinkClick(ev, e.url)} className="block font-semibold text-primary hover:underline">
          {e.title ?? e.url}
        </a>
        {e.description && <p className="mt-1 line-clamp-3 text-label text-subtle">{e.description}</p>}
      </div>
      {e.image && <img src={e.image} alt="" loading="lazy" className="h-16 w-16 shrink-0 rounded object-cover" />}
      {canRemove && <IconButton icon="x" size="xs" label={t.message.media.removeEmbed} className="absolute top-1 right-1" onClick={onRemove} />}
    </div>
  );
}

/** The last three thread replies, runs of one author together; opens the thread. */
export function threadRuns(replies: Message[]): { authorId: string; name: string | null; texts: string[] }[] {
  const runs: { authorId: string; name: string | null; texts: string[] }[] = [];
  for (const r of replies.slice(-3)) {
    const last = runs.at(-1);
    if (last && last.authorId === r.authorId) last.texts.push(r.content);
    else runs.push({ authorId: r.authorId, name: r.authorNickname, texts: [r.content] });
  }
  return runs;
}

function ThreadSummary({ m, onOpen }: { m: Message; onOpen: () => void }) {
  const t = useCatalog();
  return (
    <button type="button" onClick={onOpen} className="mt-1 flex w-full max-w-[480px] flex-col gap-0.5 rounded-lg border border-edge px-3 py-1.5 text-left hover:bg-control" data-thread-summary>
      <span className="text-label font-semibold text-primary">{t.chat.thread.replies(m.threadReplies.length)}</span>
      {threadRuns(m.threadReplies).map((run, i) => (
        <span key={i} className="truncate text-label text-subtle">
          <span className="font-semibold text-soft">{run.name ?? t.message.someone}</span> {run.texts.filter(Boolean).join(' · ')}
        </span>
      ))}
    </button>
  );
}

function ReplyLine({ m, onJump }: { m: Message; onJump: (id: string) => void }) {
  const t = useCatalog();
  const r = m.replyTo && typeof m.replyTo === 'object' ? (m.replyTo as Record<string, unknown>) : null;
  if (!m.replyToMessageId) return null;
  if (!r) return <div className="mb-0.5 pl-12 text-label text-hint italic">{t.message.row.originalDeleted}</div>;
  const name = typeof r.authorNickname === 'string' ? r.authorNickname : typeof r.name === 'string' ? r.name : t.message.someone;
  const text = typeof r.content === 'string' ? r.content : typeof r.text === 'string' ? r.text : '';
  return (
    <button type="button" onClick={() => onJump(m.replyToMessageId!)} className="mb-0.5 flex max-w-full items-center gap-1 pl-12 text-left text-label text-subtle hover:text-on" data-reply-line>
      <span className="font-semibold">@{name}</span>
      <span className="truncate">{text}</span>
    </button>
  );
}

function SpecialRow({ m, selfId }: { m: Message; selfId: string | null }) {
  const t = useCatalog();
  const at = timestampMs(m.createdAt);
  const CallActions = callActions;
  let body: ReactNode;
  if (m.type === MessageType.MemberJoined) body = t.message.joined(m.authorNickname ?? t.message.someone);
  else if (m.type === MessageType.CallEvent) {
    const call = ((m as Message & { call?: Record<string, unknown> }).call ?? {}) as Record<string, unknown>;
    // a live edit brings the hub's fields (state, caller, seconds) over the loaded ones
    const caller = typeof call.caller === 'string' ? call.caller : typeof call.callerId === 'string' ? call.callerId : m.authorId;
    const name = caller === selfId ? t.common.you : m.authorNickname ?? t.message.someone;
    const status = String(call.state ?? call.status ?? '');
    const seconds = typeof call.seconds === 'number' ? call.seconds : typeof call.durationSeconds === 'number' ? call.durationSeconds : null;
    const tail =
      status === 'missed'
        ? caller === selfId
          ? t.message.call.noAnswer
          : <span className="text-danger">{t.message.call.missed}</span>
        : status === 'ended' && seconds !== null
          ? formatDurationWords(seconds)
          : status === 'ongoing'
            ? t.message.call.ongoing
            : null;
    body = (
      <>
        {t.message.call.started(name)}
        {tail && <> · {tail}</>}
      </>
    );
  } else body = t.message.row.unknownKind;
  return (
    <div className="flex items-center gap-2 px-4 py-1 pl-16 text-ui text-subtle" data-special-row>
      <span>{body}</span>
      {m.type === MessageType.CallEvent && CallActions && <CallActions message={m} />}
      <span className="text-caption text-hint">{timeText('clock', at, t)}</span>
    </div>
  );
}

function MessageRowImpl({ message: m, grouped, selfId, canManage, editing, setEditing, actions, text, inThread = false }: RowProps) {
  const t = useCatalog();
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  // the toolbar is built while the pointer is over the row: a list draws dozens of rows and shows one toolbar
  const [hover, setHover] = useState(false);
  const quick = useEmojiUsageStore((s) => s.quickReactions);
  const author = useProfileStore((s) => s.profiles[m.authorId]);
  const masked = useProfileStore((s) => s.maskedIds.has(m.authorId));
  if (m.type !== MessageType.Default) return <SpecialRow m={m} selfId={selfId} />;
  const at = timestampMs(m.createdAt);
  const local = m.pending === true || m.failed === true;
  const own = !!selfId && m.authorId === selfId;
  const isBot = ((author?.flags ?? 0) & UserFlag.Quorl) !== 0;
  // a message imported from another service shows that service's author name, without avatar
  const imported = typeof m.importedAuthor === 'string' && m.importedAuthor !== '' ? m.importedAuthor : null;
  const name = masked ? t.profile.blocked : imported ?? m.authorNickname ?? author?.nickname ?? t.message.someone;
  const attachments = attachmentsOf(m);
  const toolbar = !local && m.aside !== true && !editing;
  const Card = m.card !== undefined ? bodies.card : undefined;
  const Form = m.form !== undefined ? bodies.form : undefined;

  const openMenu = (x: number, y: number) => {
    if (local || m.aside) return;
    setMenu({ x, y });
  };

  return (
    <div
      className={cx('group relative px-4 hover:bg-control/40', grouped ? 'py-0.5' : 'mt-3 pt-0.5 pb-0.5', m.pending && 'opacity-60', m.aside && 'mx-4 rounded-lg border border-dashed border-edge-soft')}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onContextMenu={(e) => {
        if (local || m.aside) return;
        e.preventDefault();
        openMenu(e.clientX, e.clientY);
      }}
      data-message-row
      data-pending={m.pending || undefined}
      data-failed={m.failed || undefined}
      data-grouped={grouped || undefined}
      data-masked={masked || undefined}
    >
      <ReplyLine m={m} onJump={actions.jumpTo} />
      {m.aside && <div className="pt-1 text-caption text-hint">{t.message.quorl.onlyYou}</div>}
      <div className="flex gap-3">
        <div className="w-10 shrink-0">
          {grouped ? (
            <span className="invisible block pt-0.5 text-right text-micro text-hint group-hover:visible">{timeText('clock', at, t)}</span>
          ) : imported ? null : (
            <button type="button" className="rounded-full" aria-label={name} onClick={(e) => openCard(m.authorId, e.currentTarget)}>
              <Avatar name={name} src={masked ? null : m.authorAvatarUrl ?? author?.avatarUrl ?? null} size="md" colour={masked ? undefined : author?.avatarColor ?? undefined} />
            </button>
          )}
        </div>
        <div className="min-w-0 flex-1 text-body text-on">
          {!grouped && (
            <div className="flex items-baseline gap-2">
              {imported ? (
                <span className="font-semibold" data-author data-imported>
                  {name}
                </span>
              ) : (
                <button type="button" className="font-semibold hover:underline" onClick={(e) => openCard(m.authorId, e.currentTarget)} data-author>
                  {name}
                </button>
              )}
              {isBot && !imported && <span className="rounded bg-primary-strong px-1 text-micro font-bold text-white">{t.ui.quorl}</span>}
              <time className="text-caption text-hint" dateTime={new Date(at).toISOString()}>
                {timeText('day', at, t)}
              </time>
            </div>
          )}
          {masked ? null : editing ? (
            <EditBox
              initial={m.content}
              files={attachments.filter((a) => a.id !== null).map((a) => ({ id: a.id!, name: a.fileName ?? t.message.media.file }))}
              onSave={(v, keep) => actions.edit(m, v, keep)}
              onCancel={() => setEditing(null)}
            />
          ) : Form ? (
            <Form message={m} />
          ) : Card ? (
            <Card message={m} />
          ) : (
            <>
              {m.content !== '' && <MessageText text={m.content} ctx={text} />}
              {m.isEdited && <span className="ml-1 text-caption text-hint">{t.message.row.edited}</span>}
              {embedsOf(m).map((e) => (
                <EmbedCard key={e.url} e={e} canRemove={own || canManage} onRemove={() => actions.removeEmbed(m, e.url)} />
              ))}
              {attachments.map((a, i) => {
                const media = mediaItems(attachments);
                const at = media.findIndex((x) => x.url === a.url);
                return <AttachmentView key={a.id ?? i} a={a} onOpen={mediaOpener && at >= 0 ? () => mediaOpener!(media, at) : undefined} />;
              })}
            </>
          )}
          {m.failed && (
            <div className="mt-1 flex items-center gap-2 text-label text-danger" data-failed-actions>
              <span>{t.message.row.failedToSend}</span>
              <TextButton onClick={() => actions.retry(m)}>{t.common.retry}</TextButton>
              <TextButton tone="danger" onClick={() => actions.discard(m)}>
                {t.common.delete}
              </TextButton>
            </div>
          )}
          {m.aside && (
            <TextButton tone="quiet" className="mt-1 text-label" onClick={() => actions.dismissAside(m)}>
              {t.message.quorl.dismiss}
            </TextButton>
          )}
          <Reactions m={m} selfId={selfId} onToggle={(e) => actions.react(m, e)} />
          {!inThread && m.threadReplies.length > 0 && <ThreadSummary m={m} onOpen={() => actions.openThread(m)} />}
        </div>
      </div>
      {toolbar && hover && (
        <div className="absolute -top-3 right-4 hidden items-center gap-0.5 rounded-md border border-edge bg-float p-0.5 shadow group-hover:flex" data-toolbar>
          {quick.map((e) => (
            <button key={e} type="button" title={e} aria-label={e} onClick={() => actions.react(m, e)} className="h-7 w-7 rounded hover:bg-control">
              {emojiText(e)}
            </button>
          ))}
          {actions.pickReaction && <IconButton icon="smile" label={t.message.actions.addReaction} onClick={(e) => actions.pickReaction!(m, e.currentTarget)} />}
          {!inThread && <IconButton icon="corner-up-left" label={t.common.reply} onClick={() => actions.reply(m)} />}
          <IconButton
            icon="more-horizontal"
            label={t.message.actions.more}
            onClick={(e) => {
              const r = e.currentTarget.getBoundingClientRect();
              openMenu(r.left, r.bottom);
            }}
          />
        </div>
      )}
      {menu && (
        <ContextMenu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          {!inThread && m.type === MessageType.Default && (
            <MenuItem onClick={() => (setMenu(null), actions.reply(m))}>{t.common.reply}</MenuItem>
          )}
          {!inThread && m.type === MessageType.Default && <MenuItem onClick={() => (setMenu(null), actions.openThread(m))}>{t.message.actions.openThread}</MenuItem>}
          {m.content !== '' && (
            <MenuItem onClick={() => (setMenu(null), void navigator.clipboard?.writeText(m.content).catch(() => undefined))}>{t.message.actions.copyText}</MenuItem>
          )}
          {own && <MenuItem onClick={() => (setMenu(null), setEditing(m.id))}>{t.message.actions.edit}</MenuItem>}
          {!own && <MenuItem onClick={() => (setMenu(null), actions.report(m))}>{t.message.actions.report}</MenuItem>}
          {(own || canManage) && (
            <MenuItem variant="danger" onClick={() => (setMenu(null), actions.remove(m))}>
              {t.message.actions.delete}
            </MenuItem>
          )}
        </ContextMenu>
      )}
    </div>
  );
}

export const MessageRow = memo(MessageRowImpl);
