import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, render } from '@testing-library/react';
import { createElement } from 'react';
import {
  ALL_LANGUAGES,
  catalog,
  currentLanguage,
  detectLocale,
  FIRST_LANGUAGES,
  resetLanguageForTests,
  resolveLanguage,
  setLanguage,
  useCatalog,
} from './locale';
import { installFakeShell, removeFakeShell } from '../../test/fakeShell.js';
import { resetShellForTests } from '../desktop/bridge';
import { catalogs } from './catalogs';

function memoryStorage(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init));
  return {
    getItem: (k: string) => (m.has(k) ? m.get(k)! : null),
    setItem: (k: string, v: string) => void m.set(k, v),
    map: m,
  };
}

beforeEach(() => {
  localStorage.clear();
  resetLanguageForTests();
  resetShellForTests();
  removeFakeShell();
});
afterEach(() => removeFakeShell());

describe('detectLocale', () => {
  it.each([
    [['nn-NO', 'en-US'], ALL_LANGUAGES, 'nb'],
    [['nn-NO', 'en-US'], FIRST_LANGUAGES, 'en'],
    [['no'], ALL_LANGUAGES, 'nb'],
    [['pt_PT'], ALL_LANGUAGES, 'pt-BR'],
    [['SV-fi'], ALL_LANGUAGES, 'sv'],
    [['de-DE', 'fr'], ALL_LANGUAGES, 'en'],
    [['de-DE', 'sv-SE', 'en'], FIRST_LANGUAGES, 'en'],
    [[], ALL_LANGUAGES, 'en'],
  ] as const)('%j among %j → %s', (tags, allowed, want) => {
    expect(detectLocale(tags, allowed)).toBe(want);
  });
});

describe('resolveLanguage', () => {
  it('a fresh installation follows the system and stores nothing', () => {
    const s = memoryStorage();
    expect(resolveLanguage(s, ['nn-NO', 'en-US'])).toBe('nb');
    expect(s.map.has('language')).toBe(false);
  });

  it('an older installation (token or whatsNewSeenVersion) only gets the first languages, and keeps it', () => {
    const s = memoryStorage({ token: 't' });
    expect(resolveLanguage(s, ['nn-NO', 'en-US'])).toBe('en');
    expect(s.map.get('language')).toBe('en');
    const s2 = memoryStorage({ whatsNewSeenVersion: '8.0.0' });
    expect(resolveLanguage(s2, ['pt-BR'])).toBe('pt-BR');
    expect(s2.map.get('language')).toBe('pt-BR');
  });

  it('a stored choice wins; an unknown stored code is ignored', () => {
    expect(resolveLanguage(memoryStorage({ language: 'sv' }), ['pt-BR'])).toBe('sv');
    expect(resolveLanguage(memoryStorage({ language: 'de' }), ['nb'])).toBe('nb');
  });

  it('unreadable storage detects among all languages', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {},
    };
    expect(resolveLanguage(broken, ['sv'])).toBe('sv');
    expect(resolveLanguage(null, ['nb'])).toBe('nb');
  });
});

describe('setLanguage', () => {
  it('stores the choice, sets lang, re-renders components and sends the shell labels', async () => {
    const shell = installFakeShell();
    function Title() {
      return createElement('h1', null, useCatalog().settings.window.title);
    }
    const view = render(createElement(Title));
    expect(view.container.textContent).toBe(catalog().settings.window.title);
    // Swedish is not loaded yet: the switch happens once its catalog is in
    const switched = setLanguage('sv');
    expect(currentLanguage()).not.toBe('sv');
    await act(() => switched);
    expect(view.container.textContent).toBe('Inställningar');
    expect(document.documentElement.lang).toBe('sv');
    expect(localStorage.getItem('language')).toBe('sv');
    expect(currentLanguage()).toBe('sv');
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.callsOf('set_shell_labels').at(-1)?.args).toEqual({
      labels: { open: 'Öppna Tolva', quit: 'Avsluta', settings: 'Inställningar …', edit: 'Redigera', view: 'Visa', window: 'Fönster' },
    });
    view.unmount();
  });

  it('outside the shell no labels are sent and nothing breaks', async () => {
    await expect(setLanguage('nb')).resolves.toBeUndefined();
    expect(catalog().common.cancel).toBe('Avbryt');
  });

  it('the last language asked for wins while catalogs load; a loaded one switches at once', async () => {
    const first = setLanguage('pt-BR');
    const second = setLanguage('nb');
    await Promise.all([first, second]);
    expect(currentLanguage()).toBe('nb');
    expect(document.documentElement.lang).toBe('nb');
    void setLanguage('pt-BR');
    expect(currentLanguage()).toBe('pt-BR'); // loaded by the first call: no wait
    expect(catalog().common.cancel).toBe(catalogs['pt-BR'].common.cancel);
  });
});
