// Message text as tokens: plain text, web links, mentions, custom emoji and
// ":name:" emoji. The renderer turns tokens into elements; nothing here ever
// becomes markup, so any text is safe to show.
import { emojiByName } from './emoji';
import { webUrl } from '../desktop/opener';

export type Token =
  | { kind: 'text'; text: string }
  | { kind: 'link'; url: string; text: string }
  | { kind: 'mention'; name: string; tag: string | null; text: string }
  | { kind: 'customEmoji'; name: string; id: string; text: string }
  | { kind: 'emoji'; name: string; char: string; text: string };

// One pass over the text; each alternative is linear, so huge inputs stay cheap.
const SCANNER = /(https?:\/\/[^\s<>]+)|<(a?):([A-Za-z0-9_]{1,64}):([0-9A-Za-z-]{36})>|:([A-Za-z0-9_+-]{1,64}):|(?<![\p{L}\p{N}_.@-])@([\p{L}\p{N}_.-]{1,64})(?:#(\d{4}))?/giu;

const TRAILING = new Set(['.', ',', '!', '?', ';', ':', "'", '"', ']', '}', '>', '»', '›', '’', '”']);

/** A link's text without the punctuation that ends the sentence around it. */
export function trimLink(raw: string): string {
  let url = raw;
  for (;;) {
    const last = url[url.length - 1];
    if (last === undefined) return url;
    if (TRAILING.has(last)) {
      url = url.slice(0, -1);
      continue;
    }
    if (last === ')') {
      const open = url.split('(').length - 1;
      const close = url.split(')').length - 1;
      if (close > open) {
        url = url.slice(0, -1);
        continue;
      }
    }
    return url;
  }
}


export function tokenize(text: string): Token[] {
  const out: Token[] = [];
  let plain = '';
  let at = 0;
  const flush = () => {
    if (plain) out.push({ kind: 'text', text: plain });
    plain = '';
  };
  SCANNER.lastIndex = 0;
  for (let m = SCANNER.exec(text); m; m = SCANNER.exec(text)) {
    plain += text.slice(at, m.index);
    at = m.index + m[0].length;
    const [whole, link, , ceName, ceId, emojiName, mention, tag] = m;
    if (link !== undefined) {
      const url = trimLink(link);
      // what was trimmed goes back to the text after the link
      at = m.index + url.length;
      SCANNER.lastIndex = at;
      if (webUrl(url)) {
        flush();
        out.push({ kind: 'link', url, text: url });
      } else {
        plain += url;
      }
    } else if (ceName !== undefined && ceId !== undefined) {
      flush();
      out.push({ kind: 'customEmoji', name: ceName, id: ceId, text: whole });
    } else if (emojiName !== undefined) {
      const hit = emojiByName(emojiName);
      if (hit) {
        flush();
        out.push({ kind: 'emoji', name: hit.name, char: hit.char, text: whole });
      } else {
        // ":a:b:" – the closing colon may open the next name
        plain += whole.slice(0, -1);
        at -= 1;
        SCANNER.lastIndex = at;
      }
    } else if (mention !== undefined) {
      flush();
      out.push({ kind: 'mention', name: mention, tag: tag ?? null, text: whole });
    }
  }
  plain += text.slice(at);
  flush();
  return out;
}

export const MAX_LARGE_EMOJI = 27;

/** Whether the text is only 1 to 27 emoji (white space aside), shown large. */
export function isOnlyEmoji(tokens: Token[]): boolean {
  let n = 0;
  for (const t of tokens) {
    if (t.kind === 'emoji' || t.kind === 'customEmoji') n++;
    else if (t.kind === 'text') {
      if (/[\p{L}\p{N}\p{P}]/u.test(t.text.replace(/[#*]/g, ''))) return false;
      for (const seg of graphemes(t.text)) {
        if (/^\s+$/u.test(seg)) continue;
        if (!/\p{Extended_Pictographic}|\p{Regional_Indicator}/u.test(seg)) return false;
        if (++n > MAX_LARGE_EMOJI) return false;
      }
    } else return false;
    if (n > MAX_LARGE_EMOJI) return false;
  }
  return n > 0;
}

let segmenter: Intl.Segmenter | null = null;

function* graphemes(text: string): Generator<string> {
  if (typeof Intl !== 'undefined' && 'Segmenter' in Intl) {
    segmenter ??= new Intl.Segmenter(undefined, { granularity: 'grapheme' });
    for (const s of segmenter.segment(text)) yield s.segment;
    return;
  }
  yield* Array.from(text);
}
