import { describe, expect, it } from 'vitest';
import { catalogFor } from '../../lib/i18n/locale';
import { searchEntries } from './SettingsWindow';
import { entryMatches, searchWords } from './search';

const en = catalogFor('en');
const find = (query: string, registered = {}) => {
  const words = searchWords(query);
  return searchEntries(en, registered).filter((e) => entryMatches(e, en.settings.tabs[e.tab as keyof typeof en.settings.tabs], words)).map((e) => e.id);
};

describe('settings search', () => {
  it('every word must occur, case and accents aside, in the label, description, keywords or tab name', () => {
    expect(find('NOISE')).toEqual(['audio-noise']);
    expect(find('nöise filter')).toEqual(['audio-noise']);
    expect(find('voice microphone')).toEqual(expect.arrayContaining(['audio-input', 'audio-mic-volume']));
    expect(find('push talk')).toEqual(['keybind-pushToTalk']);
    expect(find('   ')).toEqual([]);
  });

  it('rows of other surfaces and rows nobody filled are not found', () => {
    // A browser page: no zoom, no launch at login, no clip recording.
    expect(find('zoom')).toEqual([]);
    expect(find('autostart')).toEqual([]);
    expect(find('blocked')).toEqual([]);
    expect(find('blocked', { 'general-blocked': () => null })).toEqual(['general-blocked']);
  });
});
