// Bot cards: the blocks a card is drawn from, pressing a card's actions
// through the hub, and the card events ("card.live", "card.counts").
import { hubCall } from '../hub/lobby';
import { useMessageStore } from '../stores/messageStore';
import { actionBusy, newRun, startSweep, useCommandRunStore, type Run } from './runs';

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);

export const BLOCK_KINDS = new Set(['text', 'fields', 'grid', 'media', 'gallery', 'section', 'progress', 'actions', 'pages', 'divider']);
export const ACTION_KINDS = new Set(['press', 'menu', 'tally', 'link']);

/** A card's blocks, or null when it is no card (not a list of known blocks, or an action of an unknown kind). */
export function cardBlocks(card: unknown): Rec[] | null {
  const blocks = Array.isArray(card) ? card : isRec(card) && Array.isArray(card.blocks) ? card.blocks : null;
  if (!blocks || blocks.length === 0) return null;
  for (const b of blocks) {
    if (!isRec(b) || typeof b.kind !== 'string' || !BLOCK_KINDS.has(b.kind)) return null;
    if (b.kind === 'actions') {
      if (!Array.isArray(b.actions)) return null;
      for (const a of b.actions) if (!isRec(a) || typeof a.kind !== 'string' || !ACTION_KINDS.has(a.kind)) return null;
    }
  }
  return blocks as Rec[];
}

/** The card with its tally counts set from `counts` (action id → count). */
export function withCounts(card: unknown, counts: Rec): unknown {
  const walk = (v: unknown): unknown => {
    if (Array.isArray(v)) return v.map(walk);
    if (!isRec(v)) return v;
    const out: Rec = {};
    for (const [k, x] of Object.entries(v)) out[k] = walk(x);
    if (out.kind === 'tally' && typeof out.id === 'string' && typeof counts[out.id] === 'number') out.count = counts[out.id];
    return out;
  };
  return walk(card);
}

/** The run an "act" answer started, if it names one. */
function runIn(answer: unknown): string | null {
  const id = typeof answer === 'string' ? answer : isRec(answer) ? answer.id ?? (isRec(answer.run) ? answer.run.id : undefined) : undefined;
  return typeof id === 'string' && id !== '' ? id : null;
}

/**
 * Presses a card action (one press per message and action at a time, and
 * none while a run it started is open); a tally's answered mark is set on the
 * message. Answers whether a tally mark is now on.
 */
export async function pressAction(
  channelId: string, quorlId: string, quorlName: string, messageId: string, action: string, value?: unknown, fromForm = false,
): Promise<boolean> {
  const msg = (useMessageStore.getState().messageCache[channelId] ?? []).find((m) => m.id === messageId);
  const current = Array.isArray(msg?.tallied) && (msg.tallied as string[]).includes(action);
  if (actionBusy(messageId, action)) return current;
  const tally = isTally(msg?.card, action);
  const runs = useCommandRunStore.getState();
  runs.pressed(messageId, action, tally ? { on: !current } : {});
  startSweep();
  let run: Run | undefined;
  try {
    const payload: Rec = { message: messageId, action };
    if (value !== undefined) payload.value = value;
    if (fromForm) Object.assign(payload, { quorl: quorlId, channel: channelId });
    const answer = await hubCall<unknown>('act', payload, 'pressAction');
    const on = isRec(answer) && answer.on === true;
    if (tally) {
      const press = useCommandRunStore.getState().lines[messageId]?.pressing[action];
      useMessageStore.getState().tallyAnswered(channelId, messageId, action, on, !press?.recounted);
    } else {
      const id = runIn(answer);
      if (id) run = newRun({ id, channelId, quorlId, quorlName, message: messageId, action });
    }
    return on;
  } finally {
    useCommandRunStore.getState().pressSettled(messageId, action, run);
  }
}

/** Sends a form's values to its bot (ignored while the same form action is pressed). */
export async function submitForm(
  channelId: string, quorlId: string, quorlName: string, formMessageId: string, action: string, values: Rec,
): Promise<void> {
  const line = useCommandRunStore.getState().lines[formMessageId];
  if (line && action in line.pressing) return;
  useCommandRunStore.getState().pressed(formMessageId, action, {});
  startSweep();
  let run: Run | undefined;
  try {
    const answer = await hubCall<unknown>('act', { message: formMessageId, action, quorl: quorlId, channel: channelId, values }, 'pressAction');
    const id = runIn(answer);
    if (id) run = newRun({ id, channelId, quorlId, quorlName, message: formMessageId, action });
  } finally {
    useCommandRunStore.getState().pressSettled(formMessageId, action, run);
  }
}

function isTally(card: unknown, action: string): boolean {
  return JSON.stringify(card ?? null).includes('"tally"') && (cardBlocks(card) ?? []).some((b) => Array.isArray(b.actions) && (b.actions as Rec[]).some((a) => a.kind === 'tally' && a.id === action));
}

/** The hub's card events. */
export function onCardEvent(type: 'card.live' | 'card.counts', d: Rec): void {
  const channelId = typeof d.channel === 'string' ? d.channel : '';
  const id = typeof d.id === 'string' ? d.id : '';
  if (!channelId || !id) return;
  const store = useMessageStore.getState();
  const held = (store.messageCache[channelId] ?? []).find((m) => m.id === id);
  if (!held) return;
  if (type === 'card.live' && d.card !== undefined) store.applyCallEventUpdate({ ...held, card: d.card });
  if (type === 'card.counts' && isRec(d.counts)) {
    store.applyCallEventUpdate({ ...held, card: withCounts(held.card, d.counts) });
    useCommandRunStore.getState().recounted(id);
  }
}
