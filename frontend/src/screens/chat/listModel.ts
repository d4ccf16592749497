// The rows of a message list: day separators and messages, each message
// marked grouped (drawn without avatar and name) when it continues its
// predecessor's run.
import { timestampMs } from '../../lib/stores/messageOrder';
import { MessageType, type Message } from '../../lib/stores/types';

export const GROUP_WINDOW_MS = 420_000;

export type ListRow =
  | { kind: 'day'; key: string; at: number }
  | { kind: 'message'; key: string; message: Message; grouped: boolean; at: number };

/** A local calendar day as one number (for comparing days). */
const dayOf = (ms: number): number => {
  const d = new Date(ms);
  return d.getFullYear() * 10_000 + d.getMonth() * 100 + d.getDate();
};

const timeCache = new WeakMap<Message, { at: number; day: number }>();
function timeOf(m: Message): { at: number; day: number } {
  let t = timeCache.get(m);
  if (!t) {
    const at = timestampMs(m.createdAt);
    t = { at, day: dayOf(at) };
    timeCache.set(m, t);
  }
  return t;
}

const special = (m: Message): boolean => m.type === MessageType.CallEvent || m.type === MessageType.MemberJoined;
const importedName = (m: Message): string | null => {
  const v = (m as Message & { importedAuthor?: unknown }).importedAuthor;
  return typeof v === 'string' ? v : null;
};

/** Whether `m` is drawn without its header after `prev`. */
export function isGrouped(prev: Message | undefined, m: Message): boolean {
  if (!prev) return false;
  const a = timeOf(prev);
  const b = timeOf(m);
  return (
    a.day === b.day &&
    !special(prev) &&
    !special(m) &&
    prev.authorId === m.authorId &&
    importedName(prev) === importedName(m) &&
    !m.replyToMessageId &&
    b.at - a.at < GROUP_WINDOW_MS
  );
}

export function buildRows(messages: Message[]): ListRow[] {
  const rows: ListRow[] = [];
  let prev: Message | undefined;
  for (const m of messages) {
    const { at, day } = timeOf(m);
    if (!prev || timeOf(prev).day !== day) rows.push({ kind: 'day', key: `day-${day}`, at });
    rows.push({ kind: 'message', key: m.sendId ?? m.id, message: m, grouped: isGrouped(prev, m), at });
    prev = m;
  }
  return rows;
}

/** The "who is typing" line's names for a channel, other users only. */
export function typingNames(typers: Record<string, number> | undefined, self: string | null, nameOf: (id: string) => string | null, now: number): (string | null)[] {
  if (!typers) return [];
  return Object.entries(typers)
    .filter(([id, exp]) => id !== self && exp > now)
    .map(([id]) => nameOf(id));
}
