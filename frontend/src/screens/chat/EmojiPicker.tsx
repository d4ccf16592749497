// The emoji picker: frequently used, each server's custom emoji and the
// built-in categories, with a search. The composer opens it as a popover,
// reactions in a floating box beside the message.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { BUILTIN_EMOJI, EMOJI_CATEGORIES, emojiByName, type BuiltinEmoji } from '../../lib/markup/emoji';
import { isCoarsePointer } from '../../lib/platform/platform';
import { useEmojiUsageStore } from '../../lib/stores/emojiUsageStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { IconButton } from '../../ui/Button';

export interface CustomEmoji {
  id: string;
  name: string;
  imageUrl: string | null;
  serverId: string | null;
  serverName: string | null;
}

const GROUP_KEYS = ['smileys', 'gestures', 'hearts', 'nature', 'food', 'activities', 'objects', 'symbols'] as const;

/** The page's custom-emoji table in its own order. */
export function customEmojiOf(list: readonly unknown[]): CustomEmoji[] {
  const out: CustomEmoji[] = [];
  for (const v of list) {
    if (typeof v !== 'object' || v === null) continue;
    const r = v as Record<string, unknown>;
    const str = (x: unknown) => (typeof x === 'string' && x !== '' ? x : null);
    const id = str(r.id);
    const name = str(r.name);
    if (!id || !name) continue;
    out.push({ id, name, imageUrl: str(r.imageUrl) ?? str(r.url), serverId: str(r.serverId), serverName: str(r.serverName) });
  }
  return out;
}

export type PickerItem = { kind: 'builtin'; emoji: BuiltinEmoji; text: string } | { kind: 'custom'; emoji: CustomEmoji; text: string };
export interface PickerSection {
  key: string;
  title: string;
  items: PickerItem[];
}

const builtin = (e: BuiltinEmoji): PickerItem => ({ kind: 'builtin', emoji: e, text: `:${e.name}:` });
const custom = (e: CustomEmoji): PickerItem => ({ kind: 'custom', emoji: e, text: `<:${e.name}:${e.id}>` });

/** The picker's sections for a query (trimmed and lower-cased here). */
export function pickerSections(
  query: string,
  frequent: readonly string[],
  emojis: readonly CustomEmoji[],
  texts: { frequent: string; standard: string; groups: Record<(typeof GROUP_KEYS)[number], string>; server: (e: CustomEmoji) => string },
): PickerSection[] {
  const q = query.trim().toLowerCase();
  const byServer = new Map<string, CustomEmoji[]>();
  for (const e of emojis) {
    if (q && !e.name.toLowerCase().includes(q)) continue;
    const key = e.serverId ?? '';
    byServer.set(key, [...(byServer.get(key) ?? []), e]);
  }
  const servers: PickerSection[] = [...byServer].map(([key, list]) => ({ key: `server:${key}`, title: texts.server(list[0]!), items: list.map(custom) }));
  if (q) {
    const standard = BUILTIN_EMOJI.filter((e) => e.name.includes(q) || e.keywords.toLowerCase().includes(q)).map(builtin);
    return [...servers, ...(standard.length ? [{ key: 'standard', title: texts.standard, items: standard }] : [])];
  }
  const known = new Map(emojis.map((e) => [e.id, e]));
  const usable: PickerItem[] = [];
  for (const f of frequent) {
    const c = /^<a?:([^:]+):([^>]+)>$/.exec(f);
    if (c) {
      const e = known.get(c[2]!);
      if (e) usable.push(custom(e));
      continue;
    }
    const n = /^:([^:\s]+):$/.exec(f);
    const b = n ? emojiByName(n[1]!) : undefined;
    if (b) usable.push(builtin(b));
  }
  const groups = EMOJI_CATEGORIES.map((c, i) => ({ key: GROUP_KEYS[i] ?? c.name, title: GROUP_KEYS[i] ? texts.groups[GROUP_KEYS[i]] : c.name, items: c.emoji.map(builtin) }));
  return [...(usable.length ? [{ key: 'frequent', title: texts.frequent, items: usable }] : []), ...servers, ...groups];
}

export function EmojiPicker({ onPick, record = true }: { onPick: (text: string) => void; record?: boolean }) {
  const t = useCatalog();
  const c = t.chat.emoji;
  const [q, setQ] = useState('');
  const frequent = useEmojiUsageStore((s) => s.frequent);
  const table = useServerStore((s) => s.availableEmojis);
  const emojis = useMemo(() => customEmojiOf(table), [table]);
  const sections = useMemo(
    () => pickerSections(q, frequent, emojis, { frequent: c.frequent, standard: c.standard, groups: c.groups, server: (e) => e.serverName ?? '' }),
    [q, frequent, emojis, c],
  );
  const pick = (item: PickerItem) => {
    if (record) useEmojiUsageStore.getState().recordEmojiUse(item.text);
    onPick(item.text);
  };
  return (
    <div className="flex h-full min-h-0 flex-col" data-emoji-picker>
      <input
        autoFocus={!isCoarsePointer}
        value={q}
        onChange={(e) => setQ(e.target.value)}
        placeholder={c.search}
        aria-label={c.search}
        className="m-2 h-9 shrink-0 rounded-md bg-control px-3 text-ui text-on outline-none placeholder:text-hint"
      />
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        {sections.length === 0 && <p className="py-6 text-center text-label text-hint">{c.none}</p>}
        {sections.map((s) => (
          <section key={s.key} data-emoji-section={s.key}>
            <h3 className="sticky top-0 bg-float py-1 text-caption font-semibold text-hint uppercase">{s.title}</h3>
            <div className="grid grid-cols-8 gap-0.5">
              {s.items.map((item) => (
                <button
                  key={`${s.key}-${item.text}`}
                  type="button"
                  title={item.kind === 'builtin' ? `:${item.emoji.name}:` : `:${item.emoji.name}:`}
                  aria-label={item.text}
                  onClick={() => pick(item)}
                  className="flex h-8 w-8 items-center justify-center rounded text-xl hover:bg-control"
                  data-emoji={item.text}
                >
                  {item.kind === 'builtin' ? item.emoji.char : item.emoji.imageUrl ? <img src={item.emoji.imageUrl} alt={item.emoji.name} className="h-6 w-6 object-contain" /> : item.emoji.name}
                </button>
              ))}
            </div>
          </section>
        ))}
      </div>
    </div>
  );
}

/** Closes on Escape and on a pointer press outside `box` and `anchor`, watched from the next tick. */
function useDismiss(box: React.RefObject<HTMLElement | null>, anchor: Element | null, onClose: () => void) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    const onDown = (e: PointerEvent) => {
      const el = e.target as Node;
      if (box.current?.contains(el) || anchor?.contains(el)) return;
      onClose();
    };
    const timer = setTimeout(() => {
      document.addEventListener('keydown', onKey);
      document.addEventListener('pointerdown', onDown, true);
    }, 0);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onDown, true);
    };
  }, [box, anchor, onClose]);
}

/** The composer's emoji button and its popover. */
export function ComposerEmojiButton({ onPick }: { onPick: (text: string) => void }) {
  const t = useCatalog();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLSpanElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const close = useMemo(() => () => setOpen(false), []);
  return (
    <span ref={button} className="mb-2">
      <IconButton icon="smile" label={t.chat.composer.emoji} pressed={open} onClick={() => setOpen((v) => !v)} data-emoji-button />
      {open && <ComposerPopover box={box} anchor={button.current} onClose={close} onPick={(e) => (onPick(e), setOpen(false))} />}
    </span>
  );
}

function ComposerPopover({ box, anchor, onClose, onPick }: { box: React.RefObject<HTMLDivElement | null>; anchor: Element | null; onClose: () => void; onPick: (e: string) => void }) {
  useDismiss(box, anchor, onClose);
  return (
    <div
      ref={box}
      className="absolute right-4 bottom-full z-30 mb-2 rounded-xl border border-edge bg-float shadow-2xl"
      style={{ width: 'min(20rem, calc(100vw - 2rem))', height: 'min(418px, 60vh)' }}
    >
      <EmojiPicker onPick={onPick} />
    </div>
  );
}

const GAP = 4;
const EDGE = 8;

/** Where the reaction box goes: above the anchor, else below, kept inside the viewport. */
export function reactionBoxPlace(anchor: { top: number; bottom: number; left: number }, box: { w: number; h: number }, view: { w: number; h: number }): { left: number; top: number } {
  const above = anchor.top - GAP - box.h;
  const top = above >= EDGE ? above : anchor.bottom + GAP;
  return {
    left: Math.max(EDGE, Math.min(anchor.left, view.w - box.w - EDGE)),
    top: Math.max(EDGE, Math.min(top, view.h - box.h - EDGE)),
  };
}

/** The reaction picker in a floating box beside its anchor. */
export function ReactionPicker({ anchor, onPick, onClose }: { anchor: HTMLElement; onPick: (emoji: string) => void; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const w = Math.min(320, globalThis.innerWidth - 16);
  const h = Math.min(418, globalThis.innerHeight - 16);
  useLayoutEffect(() => {
    const r = anchor.getBoundingClientRect();
    setPlace(reactionBoxPlace(r, { w, h }, { w: globalThis.innerWidth, h: globalThis.innerHeight }));
  }, [anchor, w, h]);
  useDismiss(box, anchor, onClose);
  return (
    <div ref={box} className="fixed z-50 rounded-xl border border-edge bg-float shadow-2xl" style={{ width: w, height: h, left: place?.left ?? -9999, top: place?.top ?? -9999 }} data-reaction-picker>
      <EmojiPicker record={false} onPick={(e) => (onPick(e), onClose())} />
    </div>
  );
}
