// Search hits: the snippet around the match and the highlighted parts.

export const SNIPPET_LENGTH = 180;
/** A match past this offset gets a window that starts a little before it. */
const MATCH_START_LIMIT = 60;
const LEAD = 40;

/**
 * The content with runs of white space collapsed; a long text is cut to 180
 * characters, around the first case-insensitive match when it lies late.
 */
export function searchSnippet(content: string, query: string): string {
  const text = content.replace(/\s+/g, ' ').trim();
  if (text.length <= SNIPPET_LENGTH) return text;
  const q = query.trim().toLowerCase();
  const at = q ? text.toLowerCase().indexOf(q) : -1;
  if (at < MATCH_START_LIMIT) return `${text.slice(0, SNIPPET_LENGTH)}…`;
  const start = at - LEAD;
  return `…${text.slice(start, start + SNIPPET_LENGTH)}…`;
}

/** The text split into plain and matching parts (every case-insensitive occurrence). */
export function highlightParts(text: string, query: string): { text: string; match: boolean }[] {
  const q = query.trim().toLowerCase();
  if (!q) return [{ text, match: false }];
  const lower = text.toLowerCase();
  const parts: { text: string; match: boolean }[] = [];
  let from = 0;
  for (let at = lower.indexOf(q); at !== -1; at = lower.indexOf(q, at + q.length)) {
    if (at > from) parts.push({ text: text.slice(from, at), match: false });
    parts.push({ text: text.slice(at, at + q.length), match: true });
    from = at + q.length;
  }
  if (from < text.length) parts.push({ text: text.slice(from), match: false });
  return parts;
}
