// Settings search: lower-cased, accents removed, split on white space; an
// entry matches when every word occurs in its label, description, keywords
// or tab name.

export interface SearchEntry {
  id: string;
  tab: string;
  label: string;
  description: string;
  keywords: string;
}

export function searchWords(text: string): string[] {
  return prepare(text).split(/\s+/).filter((w) => w !== '');
}

export function prepare(text: string): string {
  return text.toLowerCase().normalize('NFD').replace(/\p{M}/gu, '');
}

/** Whether the entry matches the query (an empty query matches nothing). */
export function entryMatches(entry: SearchEntry, tabName: string, words: readonly string[]): boolean {
  if (!words.length) return false;
  const hay = prepare([entry.label, entry.description, entry.keywords, tabName].join(' \n '));
  return words.every((w) => hay.includes(w));
}
