// How often the user picked each emoji: the frequent list and the quick reactions.
import { create } from 'zustand';
import { isRecord, readJson, writeJson } from './storage';

export const EMOJI_USAGE_KEY = 'emojiUsage';
export const EMOJI_USAGE_MAX = 120;
export const FREQUENT_MAX = 18;
export const QUICK_REACTIONS = 4;
export const QUICK_FALLBACK = [':thumbsup:', ':heart:', ':joy:', ':fire:'] as const;

/** One spelling per emoji: trimmed, and built-in ":name:" forms in lower case. */
export function normaliseEmoji(e: string): string {
  const t = e.trim();
  return /^:[^:\s]+:$/.test(t) ? t.toLowerCase() : t;
}

/** Stored counts with keys that name the same emoji summed. */
export function sanitizeEmojiUsage(v: unknown): Record<string, number> {
  if (!isRecord(v)) return {};
  const out: Record<string, number> = {};
  for (const [k, n] of Object.entries(v)) {
    if (typeof n !== 'number' || !Number.isFinite(n) || n <= 0) continue;
    const key = normaliseEmoji(k);
    if (key === '') continue;
    out[key] = (out[key] ?? 0) + n;
  }
  return out;
}

const ranked = (counts: Record<string, number>): string[] =>
  Object.entries(counts)
    .sort((a, b) => b[1] - a[1])
    .map(([e]) => e);

function derive(counts: Record<string, number>): { frequent: string[]; quickReactions: string[] } {
  const order = ranked(counts);
  const quick = order.slice(0, QUICK_REACTIONS);
  for (const e of QUICK_FALLBACK) if (quick.length < QUICK_REACTIONS && !quick.includes(e)) quick.push(e);
  return { frequent: order.slice(0, FREQUENT_MAX), quickReactions: quick };
}

export interface EmojiUsageState {
  frequent: string[];
  quickReactions: string[];
  recordEmojiUse: (emoji: string) => void;
}

export const useEmojiUsageStore = create<EmojiUsageState>()((set) => ({
  ...derive(readJson(EMOJI_USAGE_KEY, sanitizeEmojiUsage, {})),
  recordEmojiUse: (emoji) => {
    const key = normaliseEmoji(emoji);
    if (key === '') return;
    let counts = readJson(EMOJI_USAGE_KEY, sanitizeEmojiUsage, {});
    counts[key] = (counts[key] ?? 0) + 1;
    if (Object.keys(counts).length > EMOJI_USAGE_MAX) {
      counts = Object.fromEntries(ranked(counts).slice(0, EMOJI_USAGE_MAX).map((e) => [e, counts[e] as number]));
    }
    writeJson(EMOJI_USAGE_KEY, counts);
    set(derive(counts));
  },
}));
