// UI language: choice, storage and lookup of the message catalogs.
import { useSyncExternalStore } from 'react';
import { catalogs, type Catalog } from './catalogs';
import { sendShellLabels } from '../shell/shellLabels';

export type Language = 'en' | 'pt-BR' | 'nb' | 'sv';

/** In display order; the first is the default. */
export const LANGUAGES: ReadonlyArray<{ code: Language; name: string }> = [
  { code: 'en', name: 'English' },
  { code: 'pt-BR', name: 'Português (Brasil)' },
  { code: 'nb', name: 'Norsk' },
  { code: 'sv', name: 'Svenska' },
];

export const ALL_LANGUAGES: readonly Language[] = LANGUAGES.map((l) => l.code);
/** The languages offered before Norwegian and Swedish existed. */
export const FIRST_LANGUAGES: readonly Language[] = ['en', 'pt-BR'];

export const LANGUAGE_KEY = 'language';

const TAG_TABLE: Record<string, Language> = { en: 'en', pt: 'pt-BR', nb: 'nb', nn: 'nb', no: 'nb', sv: 'sv' };

export function isLanguage(v: unknown): v is Language {
  return typeof v === 'string' && (ALL_LANGUAGES as readonly string[]).includes(v);
}

/** First system tag whose primary subtag maps to an allowed language; else "en". */
export function detectLocale(tags: readonly string[], allowed: readonly Language[] = ALL_LANGUAGES): Language {
  for (const tag of tags) {
    if (typeof tag !== 'string') continue;
    const primary = tag.split(/[-_]/)[0]?.toLowerCase() ?? '';
    const lang = TAG_TABLE[primary];
    if (lang && allowed.includes(lang)) return lang;
  }
  return 'en';
}

export function systemLanguages(): string[] {
  if (typeof navigator === 'undefined') return [];
  const list = Array.isArray(navigator.languages) ? [...navigator.languages] : [];
  if (navigator.language) list.push(navigator.language);
  return list;
}

/** The language the page starts in (reads and may write browser storage). */
export function resolveLanguage(
  storage: Pick<Storage, 'getItem' | 'setItem'> | null,
  tags: readonly string[] = systemLanguages(),
): Language {
  try {
    if (!storage) throw new Error('no storage');
    const stored = storage.getItem(LANGUAGE_KEY);
    if (isLanguage(stored)) return stored;
    if (storage.getItem('token') !== null || storage.getItem('whatsNewSeenVersion') !== null) {
      const lang = detectLocale(tags, FIRST_LANGUAGES);
      try {
        storage.setItem(LANGUAGE_KEY, lang);
      } catch {
        // keep going with the detected language
      }
      return lang;
    }
  } catch {
    // storage unreadable: fall through to a fresh detection
  }
  return detectLocale(tags, ALL_LANGUAGES);
}

function localStorageOrNull(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

let current: Language | null = null;
const listeners = new Set<() => void>();

export function currentLanguage(): Language {
  if (current === null) current = resolveLanguage(localStorageOrNull());
  return current;
}

/** The catalog of the current language, for code outside components. */
export function catalog(): Catalog {
  return catalogs[currentLanguage()];
}

export function catalogFor(lang: Language): Catalog {
  return catalogs[lang];
}

export function subscribeLanguage(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function setRootLang(lang: Language): void {
  if (typeof document !== 'undefined') document.documentElement.lang = lang;
}

export function setLanguage(lang: Language): void {
  if (!isLanguage(lang)) return;
  current = lang;
  try {
    localStorageOrNull()?.setItem(LANGUAGE_KEY, lang);
  } catch {
    // a storage failure only loses the choice after a reload
  }
  setRootLang(lang);
  sendShellLabels(catalogs[lang]);
  for (const fn of [...listeners]) {
    try {
      fn();
    } catch {
      // one failing subscriber must not stop the others
    }
  }
}

/** At start: set the root element's `lang` and send the shell labels once. */
export function applyLanguageAtStart(): void {
  const lang = currentLanguage();
  setRootLang(lang);
  sendShellLabels(catalogs[lang]);
}

/** The catalog for components; re-renders on a language change. */
export function useCatalog(): Catalog {
  const lang = useSyncExternalStore(subscribeLanguage, currentLanguage, currentLanguage);
  return catalogs[lang];
}

/** Test seam: forget the cached choice. */
export function resetLanguageForTests(): void {
  current = null;
  listeners.clear();
}
