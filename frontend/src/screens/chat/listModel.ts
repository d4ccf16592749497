// How each message of a list is drawn: whether a day separator goes above it
// and whether it is grouped (drawn without avatar and name) because it
// continues its predecessor's run. Worked out per row as rows are drawn, so a
// long channel costs nothing for the rows out of view.
import { timestampMs } from '../../lib/stores/messageOrder';
import { MessageType, type Message } from '../../lib/stores/types';

export const GROUP_WINDOW_MS = 420_000;

/**
 * A local calendar day as one number (for comparing days). Lists ask in time
 * order, so the bounds of the last day asked are kept: most calls are two
 * comparisons, and the clock's local rules (summer time) are read only when a
 * time leaves that day.
 */
let lastDay = { start: 0, end: 0, key: 0 };
export function dayOf(ms: number): number {
  if (ms >= lastDay.start && ms < lastDay.end) return lastDay.key;
  const d = new Date(ms);
  const y = d.getFullYear();
  const mo = d.getMonth();
  const day = d.getDate();
  lastDay = { start: new Date(y, mo, day).getTime(), end: new Date(y, mo, day + 1).getTime(), key: y * 10_000 + mo * 100 + day };
  return lastDay.key;
}

type Time = { at: number; day: number };

const timeCache = new WeakMap<Message, Time>();
function timeOf(m: Message): Time {
  let t = timeCache.get(m);
  if (!t) {
    const at = timestampMs(m.createdAt);
    t = { at, day: dayOf(at) };
    timeCache.set(m, t);
  }
  return t;
}

const special = (m: Message): boolean => m.type === MessageType.CallEvent || m.type === MessageType.MemberJoined;
const importedName = (m: Message): string | null => (typeof m.importedAuthor === 'string' && m.importedAuthor !== '' ? m.importedAuthor : null);

function follows(prev: Message, a: Time, m: Message, b: Time): boolean {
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

export interface RowLook {
  at: number;
  /** The first message of its local day: a separator goes above it. */
  newDay: boolean;
  grouped: boolean;
}

/** How message `i` of `messages` (oldest first) is drawn. */
export function rowLook(messages: readonly Message[], i: number): RowLook {
  const m = messages[i]!;
  const time = timeOf(m);
  const prev = messages[i - 1];
  if (!prev) return { at: time.at, newDay: true, grouped: false };
  const before = timeOf(prev);
  return { at: time.at, newDay: before.day !== time.day, grouped: follows(prev, before, m, time) };
}

/** A row's height before it is drawn, from what needs no time reading: a message by the previous author is likely grouped. */
export function estimateRow(messages: readonly Message[], i: number): number {
  const m = messages[i]!;
  return i > 0 && messages[i - 1]!.authorId === m.authorId && !m.replyToMessageId ? 28 : 64;
}

/** The key a message's row keeps from its optimistic send to its stored copy. */
export const rowKey = (m: Message): string => m.sendId ?? m.id;

/** The "who is typing" line's names for a channel, other users only. */
export function typingNames(typers: Record<string, number> | undefined, self: string | null, nameOf: (id: string) => string | null, now: number): (string | null)[] {
  if (!typers) return [];
  return Object.entries(typers)
    .filter(([id, exp]) => id !== self && exp > now)
    .map(([id]) => nameOf(id));
}
