// The rows of a message list: day separators and messages, each message
// marked grouped (drawn without avatar and name) when it continues its
// predecessor's run.
import { timestampMs } from '../../lib/stores/messageOrder';
import { MessageType, type Message } from '../../lib/stores/types';

export const GROUP_WINDOW_MS = 420_000;

export type ListRow =
  | { kind: 'day'; key: string; at: number }
  | { kind: 'message'; key: string; message: Message; grouped: boolean; at: number };

const sameDay = (a: number, b: number): boolean => {
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
};

const special = (m: Message): boolean => m.type === MessageType.CallEvent || m.type === MessageType.MemberJoined;
const importedName = (m: Message): string | null => {
  const v = (m as Message & { importedAuthor?: unknown }).importedAuthor;
  return typeof v === 'string' ? v : null;
};

/** Whether `m` is drawn without its header after `prev`. */
export function isGrouped(prev: Message | undefined, m: Message): boolean {
  if (!prev) return false;
  const a = timestampMs(prev.createdAt);
  const b = timestampMs(m.createdAt);
  return (
    sameDay(a, b) &&
    !special(prev) &&
    !special(m) &&
    prev.authorId === m.authorId &&
    importedName(prev) === importedName(m) &&
    !m.replyToMessageId &&
    b - a < GROUP_WINDOW_MS
  );
}

export function buildRows(messages: Message[]): ListRow[] {
  const rows: ListRow[] = [];
  let prev: Message | undefined;
  for (const m of messages) {
    const at = timestampMs(m.createdAt);
    if (!prev || !sameDay(timestampMs(prev.createdAt), at)) {
      const d = new Date(at);
      rows.push({ kind: 'day', key: `day-${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`, at });
    }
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
