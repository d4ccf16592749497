// Bot cards: the blocks a card is drawn from, pressing a card's actions
// through the hub, and the card events ("card.live", "card.counts").
import { hubCall } from '../hub/lobby';
import { useMessageStore } from '../stores/messageStore';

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

const pressing = new Set<string>();
/** Presses whose counts a "card.counts" event already moved. */
const recounted = new Set<string>();

/**
 * Presses a card action (one press per message and action at a time); a
 * tally's answered mark is set on the message. Answers whether a tally mark
 * is now on.
 */
export async function pressAction(channelId: string, messageId: string, action: string, value?: unknown): Promise<boolean> {
  const key = `${messageId}\n${action}`;
  const msg = (useMessageStore.getState().messageCache[channelId] ?? []).find((m) => m.id === messageId);
  const current = Array.isArray(msg?.tallied) && (msg.tallied as string[]).includes(action);
  if (pressing.has(key)) return current;
  pressing.add(key);
  recounted.delete(messageId);
  try {
    const payload: Rec = { message: messageId, action };
    if (value !== undefined) payload.value = value;
    const answer = await hubCall<unknown>('act', payload, 'pressAction');
    const on = isRec(answer) && answer.on === true;
    if (isTally(msg?.card, action)) useMessageStore.getState().tallyAnswered(channelId, messageId, action, on, !recounted.has(messageId));
    return on;
  } finally {
    pressing.delete(key);
  }
}

function isTally(card: unknown, action: string): boolean {
  return JSON.stringify(card ?? null).includes('"tally"') && (cardBlocks(card) ?? []).some((b) => Array.isArray(b.actions) && (b.actions as Rec[]).some((a) => a.kind === 'tally' && a.id === action));
}

/** The hub's card events. */
export function onCardEvent(type: string, d: Rec): void {
  const channelId = typeof d.channel === 'string' ? d.channel : '';
  const id = typeof d.id === 'string' ? d.id : '';
  if (!channelId || !id) return;
  const store = useMessageStore.getState();
  const held = (store.messageCache[channelId] ?? []).find((m) => m.id === id);
  if (!held) return;
  if (type === 'card.live' && d.card !== undefined) store.applyCallEventUpdate({ ...held, card: d.card });
  if (type === 'card.counts' && isRec(d.counts)) {
    store.applyCallEventUpdate({ ...held, card: withCounts(held.card, d.counts) });
    if (pressingMessage(id)) recounted.add(id);
  }
}

const pressingMessage = (id: string) => [...pressing].some((k) => k.startsWith(`${id}\n`));
