// UI language: choice, storage and lookup of the message catalogs. English
// is part of the entry module; another language's catalog is its own chunk,
// loaded before the page mounts when it is the start language, and otherwise
// in idle time after the start, so that a later switch finds it at hand.
import { useSyncExternalStore } from 'react';
import { en } from './catalogs/en';
import type { Catalog } from './catalogs/types';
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

const loaded: Partial<Record<Language, Catalog>> = { en };
const loading = new Map<Language, Promise<Catalog>>();
const LOADERS: Record<Exclude<Language, 'en'>, () => Promise<Catalog>> = {
  'pt-BR': () => import('./catalogs/pt-BR').then((m) => m.ptBR),
  nb: () => import('./catalogs/nb').then((m) => m.nb),
  sv: () => import('./catalogs/sv').then((m) => m.sv),
};

/** Loads a language's catalog once; a failed load may be tried again. */
export function loadCatalog(lang: Language): Promise<Catalog> {
  const have = loaded[lang];
  if (have) return Promise.resolve(have);
  let p = loading.get(lang);
  if (!p) {
    p = LOADERS[lang as Exclude<Language, 'en'>]().then(
      (cat) => (loaded[lang] = cat),
      (err: unknown) => {
        loading.delete(lang);
        throw err;
      },
    );
    loading.set(lang, p);
  }
  return p;
}

/** The catalogs not loaded yet, one after the other (idle-time warm-up). */
export async function loadOtherCatalogs(): Promise<void> {
  for (const { code } of LANGUAGES) {
    try {
      await loadCatalog(code);
    } catch {
      // loaded on demand when the language is picked
    }
  }
}

export function currentLanguage(): Language {
  if (current === null) current = resolveLanguage(localStorageOrNull());
  return current;
}

/** The catalog of the current language, for code outside components. */
export function catalog(): Catalog {
  return catalogFor(currentLanguage());
}

/**
 * The catalog of a language. Until its chunk is in, a language reads English
 * (the start waits for the start language, so the page never shows this).
 */
export function catalogFor(lang: Language): Catalog {
  return loaded[lang] ?? en;
}

export function subscribeLanguage(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function setRootLang(lang: Language): void {
  if (typeof document !== 'undefined') document.documentElement.lang = lang;
}

let requested: Language | null = null;

function applyLanguage(lang: Language): void {
  current = lang;
  try {
    localStorageOrNull()?.setItem(LANGUAGE_KEY, lang);
  } catch {
    // a storage failure only loses the choice after a reload
  }
  setRootLang(lang);
  sendShellLabels(catalogFor(lang));
  for (const fn of [...listeners]) {
    try {
      fn();
    } catch {
      // one failing subscriber must not stop the others
    }
  }
}

/**
 * Makes `lang` the UI language. With its catalog at hand this happens at once;
 * otherwise once the catalog has loaded (the last language asked for wins, and
 * a failed load keeps the current language).
 */
export function setLanguage(lang: Language): Promise<void> {
  if (!isLanguage(lang)) return Promise.resolve();
  requested = lang;
  if (loaded[lang]) {
    applyLanguage(lang);
    return Promise.resolve();
  }
  return loadCatalog(lang).then(
    () => {
      if (requested === lang) applyLanguage(lang);
    },
    () => {
      // the language stays as it was
    },
  );
}

/** Before the mount: the start language's catalog (English is always there). */
export function loadStartCatalog(): Promise<unknown> {
  return loadCatalog(currentLanguage()).catch(() => undefined);
}

/** At start: set the root element's `lang` and send the shell labels once. */
export function applyLanguageAtStart(): void {
  const lang = currentLanguage();
  setRootLang(lang);
  sendShellLabels(catalogFor(lang));
}

/** The catalog for components; re-renders on a language change. */
export function useCatalog(): Catalog {
  const lang = useSyncExternalStore(subscribeLanguage, currentLanguage, currentLanguage);
  return catalogFor(lang);
}

/** Test seam: forget the cached choice. */
export function resetLanguageForTests(): void {
  current = null;
  requested = null;
  listeners.clear();
}
