// The message field at the bottom of the chat area: sending, drafts per
// channel, the typing notice, attachments (picked, pasted or dropped), the
// reply bar and mention and emoji completion.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent, type ComponentType, type DragEvent, type KeyboardEvent } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { AppError, errorText } from '../../lib/api/errors';
import { emojiByName, emojiCharsToNames, BUILTIN_EMOJI } from '../../lib/markup/emoji';
import { sendTyping, findMembers } from '../../lib/hub/lobby';
import { useMessageStore } from '../../lib/stores/messageStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { useProfileStore } from '../../lib/stores/profileStore';
import type { Member } from '../../lib/stores/types';
import { confirm } from '../../ui/confirm';
import { isCoarsePointer } from '../../lib/platform/platform';
import { IconButton, cx } from '../../ui/Button';
import { ComposerEmojiButton } from './EmojiPicker';
import {
  ATTACHMENTS_MAX,
  TEMPORARY_DAYS,
  TEXT_MAX,
  TypingTimer,
  clearDraft,
  draftOf,
  prepareSend,
  storeDraft,
  takeFiles,
  uploadAll,
} from './composerModel';

export const MENTION_TRIGGER = /(?:^|[^\p{L}\p{N}_.@-])@([\p{L}\p{N}_.-]*(?:#\d{0,4})?)$/u;
export const EMOJI_TRIGGER = /(?:^|\s):([A-Za-z0-9_+-]{2,})$/;
const SUGGESTIONS_MAX = 8;
const NO_MEMBERS: Member[] = [];

type Suggestion = { kind: 'mention' | 'emoji' | 'command'; id: string; label: string; insert: string; hint?: string };

/** A complete ":name:" of a built-in emoji just typed becomes the emoji itself. */
export function completeEmoji(text: string, caret: number): { text: string; caret: number } | null {
  const m = /:([A-Za-z0-9_+-]{2,}):$/.exec(text.slice(0, caret));
  const hit = m ? emojiByName(m[1]!) : undefined;
  if (!m || !hit) return null;
  const from = caret - m[0].length;
  return { text: text.slice(0, from) + hit.char + text.slice(caret), caret: from + hit.char.length };
}

/**
 * Bot commands ("/name …") in server channels; the bot screens plug in the
 * runner. `picked` is the completion the user chose for this line (its id),
 * `inThread` says the line would go into an open thread.
 */
export type CommandOutcome = { ran: true } | { ran: false; notice: string; reason: string } | null;
export type CommandLineContext = { picked: string | null; inThread: boolean };
let commandRunner: ((channelId: string, text: string, ctx: CommandLineContext) => Promise<CommandOutcome>) | null = null;
export function setCommandRunner(fn: typeof commandRunner): void {
  commandRunner = fn;
}

/** Completion of "/name" at the start of the field; `onLoaded` runs when a list still loading arrives. */
export type CommandCompletion = { id: string; name: string; hint: string };
let commandCompleter: ((channelId: string, prefix: string, onLoaded: () => void) => CommandCompletion[]) | null = null;
export function setCommandCompleter(fn: typeof commandCompleter): void {
  commandCompleter = fn;
}
export const COMMAND_TRIGGER = /^\/(\S*)$/;

/** Menus beside the field (the clip menu, the GIF picker); the clips screens plug them in. */
export type ComposerTools = ComponentType<{ onUploadFile: () => void }>;
let composerTools: ComposerTools | null = null;
export function setComposerTools(component: ComposerTools | null): void {
  composerTools = component;
}

function useMentionCandidates(channelId: string, serverId: string | null) {
  const members = useServerStore((s) => (serverId ? s.membersCache[serverId] ?? s.members : NO_MEMBERS));
  const messages = useMessageStore((s) => s.messageCache[channelId]);
  const profiles = useProfileStore((s) => s.profiles);
  return useMemo(() => {
    const seen = new Set<string>();
    const out: { id: string; name: string }[] = [];
    const add = (id: string, name: string | null | undefined) => {
      if (!name || seen.has(id)) return;
      seen.add(id);
      out.push({ id, name });
    };
    for (const m of [...(messages ?? [])].reverse()) add(m.authorId, m.authorNickname ?? profiles[m.authorId]?.nickname);
    for (const m of members) add(m.userId, m.nickname);
    return out;
  }, [members, messages, profiles]);
}

export interface ComposerProps {
  /** The channel, or for a conversation not yet created the draft key ("dm-" + user id). */
  channelId: string;
  serverId: string | null;
  placeholder: string;
  onEditLast: () => void;
  /** Creates the conversation on the first send and answers its channel. */
  createChannel?: () => Promise<string>;
  /** Arrow Up while a thread is open: edit the user's last reply there. */
  onEditLastReply?: () => void;
}

export function Composer({ channelId, serverId, placeholder, onEditLast, createChannel, onEditLastReply }: ComposerProps) {
  const t = useCatalog();
  const [text, setText] = useState(() => draftOf(channelId));
  const [files, setFiles] = useState<File[]>([]);
  const [notice, setNotice] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [suggest, setSuggest] = useState<{ items: Suggestion[]; at: number; from: number } | null>(null);
  const [remote, setRemote] = useState<{ id: string; name: string }[]>([]);
  const field = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const replyingTo = useMessageStore((s) => s.replyingTo);
  const dmUnavailable = useMessageStore((s) => !!s.dmSendUnavailable[channelId]);
  const channelRef = useRef(channelId);
  const textRef = useRef(text);
  textRef.current = text;
  const typing = useMemo(() => new TypingTimer(() => sendTyping(channelRef.current)), []);
  const candidates = useMentionCandidates(channelId, serverId);
  const lastCommand = useRef<{ text: string; reason: string } | null>(null);
  // the command chosen in the completion popup, and a submit still under way
  const pickedCommand = useRef<string | null>(null);
  const submitting = useRef(false);

  // Switching channel keeps the text as the old channel's draft and brings back the new one's.
  useEffect(() => {
    channelRef.current = channelId;
    setText(draftOf(channelId));
    setFiles([]);
    setNotice(null);
    setSuggest(null);
    pickedCommand.current = null;
    typing.reset();
    if (!isCoarsePointer) field.current?.focus();
    return () => {
      const exists = !!useMessageStore.getState().messageCache[channelId] || useServerStore.getState().channels.some((c) => c.id === channelId);
      storeDraft(channelId, textRef.current, exists);
    };
  }, [channelId, typing]);

  useEffect(() => {
    if (replyingTo && !isCoarsePointer) field.current?.focus();
  }, [replyingTo]);

  // The field grows with its lines (up to its maximum height, then it scrolls).
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${el.scrollHeight}px`;
  }, [text]);

  // Coming back to the window puts the caret here when nothing else has it.
  useEffect(() => {
    if (isCoarsePointer) return undefined;
    const back = () => {
      const active = document.activeElement;
      if (!active || active === document.body) field.current?.focus();
    };
    window.addEventListener('focus', back);
    return () => window.removeEventListener('focus', back);
  }, []);

  const refreshSuggestions = useCallback(
    (value: string, caret: number) => {
      const before = value.slice(0, caret);
      const c = serverId && commandCompleter ? COMMAND_TRIGGER.exec(before) : null;
      if (c && commandCompleter) {
        const again = () => {
          const el = field.current;
          if (el && el.value === value && document.activeElement === el) refreshRef.current(value, el.selectionStart ?? value.length);
        };
        const items = commandCompleter(channelId, c[1]!, again)
          .slice(0, SUGGESTIONS_MAX)
          .map((x): Suggestion => ({ kind: 'command', id: x.id, label: `/${x.name}`, hint: x.hint, insert: `/${x.name} ` }));
        setSuggest(items.length ? { items, at: 0, from: 0 } : null);
        return;
      }
      const m = MENTION_TRIGGER.exec(before);
      if (m) {
        const typed = m[1]!.split('#')[0]!.toLowerCase();
        const pool = [...candidates, ...remote.filter((r) => !candidates.some((c) => c.id === r.id))];
        const items = pool
          .filter((c) => c.name.toLowerCase().startsWith(typed))
          .slice(0, SUGGESTIONS_MAX)
          .map((c): Suggestion => ({ kind: 'mention', id: c.id, label: c.name, insert: `@${c.name} ` }));
        setSuggest(items.length ? { items, at: 0, from: caret - m[1]!.length - 1 } : null);
        return;
      }
      const e = EMOJI_TRIGGER.exec(before);
      if (e) {
        const typed = e[1]!.toLowerCase();
        const items = BUILTIN_EMOJI.filter((x) => x.name.startsWith(typed))
          .slice(0, SUGGESTIONS_MAX)
          .map((x): Suggestion => ({ kind: 'emoji', id: x.name, label: `${x.char} :${x.name}:`, insert: `:${x.name}: ` }));
        setSuggest(items.length ? { items, at: 0, from: caret - typed.length - 1 } : null);
        return;
      }
      setSuggest(null);
    },
    [candidates, remote, serverId, channelId],
  );
  const refreshRef = useRef(refreshSuggestions);
  refreshRef.current = refreshSuggestions;

  // The service's member search fills the list 100 ms after the last key (server channels only).
  useEffect(() => {
    if (!serverId || !suggest || suggest.items[0]?.kind !== 'mention' || suggest.items.length >= SUGGESTIONS_MAX) return;
    const q = text.slice(suggest.from + 1, field.current?.selectionStart ?? text.length).split('#')[0]!;
    const timer = setTimeout(() => {
      void findMembers(serverId, q).then((list) => {
        const found = list
          .map((x) => (x && typeof x === 'object' ? (x as Record<string, unknown>) : {}))
          .map((x) => ({ id: String(x.user ?? x.userId ?? ''), name: String(x.name ?? x.nickname ?? '') }))
          .filter((x) => x.id && x.name);
        if (found.length) setRemote(found);
      });
    }, 100);
    return () => clearTimeout(timer);
  }, [serverId, suggest, text]);

  const pick = (s: Suggestion) => {
    if (!suggest) return;
    const caret = field.current?.selectionStart ?? text.length;
    const next = text.slice(0, suggest.from) + s.insert + text.slice(caret);
    if (s.kind === 'command') pickedCommand.current = s.id;
    setText(next);
    setSuggest(null);
    requestAnimationFrame(() => {
      const pos = suggest.from + s.insert.length;
      field.current?.setSelectionRange(pos, pos);
      field.current?.focus();
    });
  };

  const offerFiles = async (offered: File[]) => {
    if (!offered.length) return;
    const intake = takeFiles(offered, files.length);
    const problems: string[] = [];
    const limit = '5 GB';
    if (intake.tooBig.length === 1) problems.push(t.chat.composer.tooBigOne(limit));
    else if (intake.tooBig.length > 1) problems.push(t.chat.composer.tooBigMany(intake.tooBig.length, limit));
    if (intake.overCap) problems.push(t.chat.composer.overCap(ATTACHMENTS_MAX));
    setNotice(problems.length ? problems.join(' ') : null);
    let staged = intake.staged;
    if (intake.temporary.length) {
      const one = intake.temporary.length === 1;
      const days = t.chat.tempUpload.days(TEMPORARY_DAYS);
      const ok = await confirm({
        title: one ? t.chat.tempUpload.titleOne : t.chat.tempUpload.titleMany,
        message: one ? t.chat.tempUpload.bodyOne(days) : t.chat.tempUpload.bodyMany(days),
        confirmLabel: t.chat.tempUpload.uploadFor(days),
      });
      if (ok) staged = [...staged, ...intake.temporary];
    }
    if (staged.length) setFiles((f) => [...f, ...staged].slice(0, ATTACHMENTS_MAX));
  };

  // One press, one send: a second Enter while the first is still being handled does nothing.
  const submit = async () => {
    if (sending || submitting.current) return;
    submitting.current = true;
    try {
      await submitNow();
    } finally {
      submitting.current = false;
    }
  };

  const submitNow = async () => {
    const typed = emojiCharsToNames(text).trim();
    if (typed === '' && files.length === 0) return;
    const reply = useMessageStore.getState().replyingTo;
    if (serverId && typed.startsWith('/') && files.length === 0 && commandRunner) {
      const again = lastCommand.current;
      if (!(again && again.text === typed)) {
        const inThread = !!useMessageStore.getState().activeThreadMessageId && !createChannel;
        const outcome = await commandRunner(channelId, typed, { picked: pickedCommand.current, inThread });
        if (outcome?.ran) {
          setText('');
          clearDraft(channelId);
          lastCommand.current = null;
          pickedCommand.current = null;
          return;
        }
        if (outcome && !outcome.ran) {
          lastCommand.current = { text: typed, reason: outcome.reason };
          setNotice(outcome.notice);
          return;
        }
      }
    }
    const prepared = prepareSend(typed, files);
    if (!prepared.ok) {
      setNotice(prepared.problem === 'overCap' ? t.chat.composer.overCap(ATTACHMENTS_MAX) : t.chat.composer.tooLong(TEXT_MAX));
      return;
    }
    setSending(true);
    setNotice(null);
    try {
      let target = channelId;
      if (createChannel) {
        try {
          target = await createChannel();
        } catch {
          setNotice(t.chat.composer.startFailed);
          return;
        }
      }
      let uploaded: Awaited<ReturnType<typeof uploadAll>> = [];
      if (prepared.files.length) {
        try {
          uploaded = await uploadAll(target, prepared.files);
        } catch (err) {
          setNotice(err instanceof AppError && err.status === 400 ? errorText(err) : prepared.files.length > 1 ? t.chat.composer.uploadFailedMany : t.chat.composer.uploadFailedOne);
          return;
        }
      }
      const thread = useMessageStore.getState().activeThreadMessageId;
      if (thread && !createChannel) {
        // a thread reply: the field and attachments come back when the send fails
        const keptText = text;
        const keptFiles = files;
        setText('');
        setFiles([]);
        clearDraft(channelId);
        typing.reset();
        try {
          await useMessageStore.getState().sendThreadReply(thread, { channelId: target, content: prepared.text, attachments: uploaded });
        } catch (err) {
          setText(keptText);
          setFiles(keptFiles);
          setNotice(errorText(err));
        }
        return;
      }
      setText('');
      setFiles([]);
      clearDraft(channelId);
      typing.reset();
      lastCommand.current = null;
      useMessageStore.getState().setReplyingTo(null);
      useMessageStore.getState().clearDmSendUnavailable(channelId);
      void useMessageStore.getState().sendMessage({
        channelId: target,
        content: prepared.text,
        attachments: uploaded,
        replyToMessageId: reply?.id ?? null,
        replyTo: reply ? { id: reply.id, authorNickname: reply.authorNickname, content: reply.content, authorId: reply.authorId } : null,
      });
    } finally {
      setSending(false);
    }
  };

  /** A picked emoji goes in at the caret: a built-in one as its character, a custom one in its text form. */
  const insertEmoji = (form: string) => {
    const name = /^:([^:\s]+):$/.exec(form)?.[1];
    const insert = (name && emojiByName(name)?.char) || form;
    const el = field.current;
    const at = el ? el.selectionStart ?? text.length : text.length;
    const end = el ? el.selectionEnd ?? at : at;
    const next = text.slice(0, at) + insert + text.slice(end);
    setText(next);
    requestAnimationFrame(() => {
      if (!el) return;
      el.focus();
      el.setSelectionRange(at + insert.length, at + insert.length);
    });
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (suggest) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const n = suggest.items.length;
        setSuggest({ ...suggest, at: (suggest.at + (e.key === 'ArrowDown' ? 1 : n - 1)) % n });
        return;
      }
      if (e.key === 'Enter' || e.key === 'Tab') {
        e.preventDefault();
        const chosen = suggest.items[suggest.at]!;
        // a command typed out in full runs on Enter rather than being completed again
        if (e.key === 'Enter' && chosen.kind === 'command' && text.trim().toLowerCase() === chosen.label.toLowerCase()) {
          pickedCommand.current = chosen.id;
          setSuggest(null);
          void submit();
          return;
        }
        pick(chosen);
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        setSuggest(null);
        return;
      }
    }
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      void submit();
    } else if (e.key === 'Escape') {
      const m = useMessageStore.getState();
      if (m.activeThreadMessageId) m.closeThread();
      else m.setReplyingTo(null);
    } else if (e.key === 'ArrowUp' && text === '' && files.length === 0) {
      e.preventDefault();
      if (useMessageStore.getState().activeThreadMessageId && onEditLastReply) onEditLastReply();
      else onEditLast();
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const pasted = Array.from(e.clipboardData.files);
    if (pasted.length) {
      e.preventDefault();
      void offerFiles(pasted);
    }
    // text pastes into the plain field as plain text
  };

  const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer.types).includes('Files');
  const onDrop = (e: DragEvent) => {
    setDragging(false);
    if (!hasFiles(e)) return;
    e.preventDefault();
    void offerFiles(Array.from(e.dataTransfer.files));
  };

  const replyName = replyingTo ? replyingTo.authorNickname ?? t.message.someone : null;
  const Tools = composerTools;

  return (
    <div
      className="relative shrink-0 px-4 pb-4"
      onDragOver={(e) => {
        if (!hasFiles(e)) return;
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={onDrop}
      data-composer
    >
      {dmUnavailable && <div className="mb-1 rounded-md bg-danger/15 px-3 py-1 text-label text-danger">{t.chat.composer.dmUnavailable}</div>}
      {notice && (
        <div className="mb-1 flex items-center gap-2 rounded-md bg-control px-3 py-1 text-label text-danger" role="alert" data-composer-notice>
          <span className="flex-1">{notice}</span>
          <IconButton icon="x" size="xs" label={t.common.dismiss} onClick={() => setNotice(null)} />
        </div>
      )}
      {suggest && (
        <ul className="absolute right-4 bottom-full left-4 mb-1 rounded-lg border border-edge bg-float p-1 shadow-lg" role="listbox" data-suggestions>
          {suggest.items.map((s, i) => (
            <li key={s.id} role="option" aria-selected={i === suggest.at}>
              <button
                type="button"
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => pick(s)}
                className={cx('w-full rounded px-2 py-1 text-left text-ui', i === suggest.at ? 'bg-control text-on' : 'text-subtle')}
              >
                {s.label}
                {s.hint && <span className="text-label text-hint"> {s.hint}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className={cx('rounded-xl bg-control', dragging && 'outline-2 outline-dashed outline-primary')}>
        {replyName && (
          <div className="flex items-center gap-2 border-b border-edge px-3 py-1 text-label text-subtle" data-reply-bar>
            <span className="flex-1 truncate">{t.chat.composer.replyingTo(replyName)}</span>
            <IconButton icon="x" size="xs" label={t.common.cancel} onClick={() => useMessageStore.getState().setReplyingTo(null)} />
          </div>
        )}
        {files.length > 0 && (
          <div className="flex flex-wrap gap-2 px-3 pt-2" data-staged>
            {files.map((f, i) => (
              <span key={`${f.name}-${i}`} className="flex items-center gap-1 rounded-md bg-card px-2 py-1 text-label">
                <span className="max-w-[12rem] truncate">{f.name}</span>
                <IconButton icon="x" size="xs" label={t.message.media.remove(f.name)} onClick={() => setFiles((l) => l.filter((_, k) => k !== i))} />
              </span>
            ))}
          </div>
        )}
        {dragging && <div className="px-3 pt-2 text-label text-primary">{t.chat.composer.dropToAttach}</div>}
        <div className="flex items-end gap-1 px-2">
          <IconButton icon="paperclip" label={t.chat.composer.attach} className="mb-2" onClick={() => picker.current?.click()} />
          <input
            ref={picker}
            type="file"
            multiple
            hidden
            onChange={(e) => {
              void offerFiles(Array.from(e.target.files ?? []));
              e.target.value = '';
            }}
          />
          <textarea
            ref={field}
            value={text}
            rows={1}
            placeholder={placeholder}
            aria-label={placeholder}
            onChange={(e) => {
              const wasBlank = text.trim() === '';
              const caret = e.target.selectionStart ?? e.target.value.length;
              const done = completeEmoji(e.target.value, caret);
              if (done) {
                e.target.value = done.text;
                e.target.setSelectionRange(done.caret, done.caret);
              }
              setText(e.target.value);
              if (!e.target.value.startsWith('/')) pickedCommand.current = null;
              if (notice && !files.length) setNotice(null);
              typing.changed(wasBlank, e.target.value);
              refreshSuggestions(e.target.value, e.target.selectionStart ?? e.target.value.length);
              if (dmUnavailable) useMessageStore.getState().clearDmSendUnavailable(channelId);
            }}
            onKeyDown={onKeyDown}
            onPaste={onPaste}
            onBlur={() => setSuggest(null)}
            className="max-h-[40vh] min-h-11 flex-1 resize-none bg-transparent py-2.5 text-body text-on outline-none placeholder:text-hint"
            data-composer-field
          />
          <ComposerEmojiButton onPick={insertEmoji} />
          {Tools && <Tools onUploadFile={() => picker.current?.click()} />}
          <IconButton icon="send" label={t.chat.composer.send} className="mb-2" disabled={sending} onClick={() => void submit()} />
        </div>
      </div>
    </div>
  );
}

/** The editing target for Arrow Up: the user's last message in the channel with text or attachments. */
export function lastOwnMessageId(channelId: string, selfId: string | null): string | null {
  if (!selfId) return null;
  const list = useMessageStore.getState().messageCache[channelId] ?? [];
  for (let i = list.length - 1; i >= 0; i--) {
    const m = list[i]!;
    if (m.authorId === selfId && !m.pending && !m.failed && (m.content !== '' || m.attachments.length > 0)) return m.id;
  }
  return null;
}

/** Sends a link (a GIF, a shared clip) to the open channel: into the open thread, else as a reply when one is being written. */
export async function sendLinkMessage(url: string): Promise<void> {
  const channelId = useServerStore.getState().activeChannelId;
  if (!channelId) return;
  const m = useMessageStore.getState();
  if (m.activeThreadMessageId) {
    await m.sendThreadReply(m.activeThreadMessageId, { channelId, content: url });
    return;
  }
  const reply = m.replyingTo;
  m.setReplyingTo(null);
  await m.sendMessage({
    channelId,
    content: url,
    replyToMessageId: reply?.id ?? null,
    replyTo: reply ? { id: reply.id, authorNickname: reply.authorNickname, content: reply.content, authorId: reply.authorId } : null,
  });
}
