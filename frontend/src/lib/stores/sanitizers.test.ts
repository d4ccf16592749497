import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readSettings, sanitizeServerGroups, type SettingsFields } from './settingsStore';
import { sanitizeDmCategories } from './dmCategoryStore';
import { sanitizeEmojiUsage } from './emojiUsageStore';
import { readAuthFields } from './authStore';

beforeEach(() => localStorage.clear());
afterEach(() => localStorage.clear());

const DEFAULTS = (() => {
  localStorage.clear();
  return readSettings();
})();

describe('settings read back from storage', () => {
  // [key, stored text, field, value read]
  const cases: [string, string, keyof SettingsFields, unknown][] = [
    ['serverNotificationPrefs', '{', 'serverNotificationPrefs', {}],
    ['serverNotificationPrefs', '[1,2]', 'serverNotificationPrefs', {}],
    ['serverNotificationPrefs', '{"a":"muted","b":"loud","c":3}', 'serverNotificationPrefs', { a: 'muted' }],
    ['channelNotificationPrefs', 'null', 'channelNotificationPrefs', {}],
    ['collapsedSections', '{"s1":true,"s2":false,"s3":"true"}', 'collapsedSections', { s1: true }],
    ['openServerGroups', '"yes"', 'openServerGroups', {}],
    ['keybinds', '{"mute":"Ctrl+M","deafen":null,"x":5,"y":{}}', 'keybinds', { mute: 'Ctrl+M', deafen: null }],
    ['serverOrder', '["a",1,null,"b"]', 'serverOrder', ['a', 'b']],
    ['serverOrder', '{"0":"a"}', 'serverOrder', []],
    ['feedbackPromptHistory', '{"prompted":[1,"2",3,4,5,6,7,8,9,10,11,12],"ignoreRun":2.7}', 'feedbackPromptHistory', { prompted: [3, 4, 5, 6, 7, 8, 9, 10, 11, 12], ignoreRun: 2 }],
    ['feedbackPromptHistory', '{"ignoreRun":-4}', 'feedbackPromptHistory', { prompted: [], ignoreRun: 0 }],
    ['clipTracks', '{"game":false,"mic":"no"}', 'clipTracks', { game: false, friends: true, mic: true }],
    ['screenBitrate', '6', 'screenBitrate', 8],
    ['screenBitrate', '5', 'screenBitrate', 5],
    ['clipSeconds', '45', 'clipSeconds', 30],
    ['clipSeconds', '90', 'clipSeconds', 90],
    ['micGateDb', 'NaN', 'micGateDb', -55],
    ['micGateDb', '-40', 'micGateDb', -40],
    ['micSensitivity', 'loud', 'micSensitivity', 0.02],
    ['uiZoom', '7', 'uiZoom', 2],
    ['uiZoom', 'Infinity', 'uiZoom', 1],
    ['uiZoom', '0.1', 'uiZoom', 0.5],
    ['echoCancellation', 'nope', 'echoCancellation', true],
    ['echoCancellation', 'false', 'echoCancellation', false],
    ['doNotDisturb', '1', 'doNotDisturb', false],
    ['invisible', 'true', 'invisible', true],
    ['selectedMicId', '', 'selectedMicId', null],
    ['favoriteServerId', '', 'favoriteServerId', null],
  ];
  it.each(cases)('%s = %j', (key, stored, field, want) => {
    localStorage.setItem(key, stored);
    expect(readSettings()[field]).toEqual(want);
  });

  it('nothing stored gives every default', () => {
    expect(DEFAULTS).toMatchObject({
      micSensitivity: 0.02, micGateDb: -55, micVolume: 1, appVolume: 1, rnnoiseEnabled: true, echoCancellation: true,
      screenBitrate: 8, clipSeconds: 30, replayGameOnly: true, askCallQuality: true, uiZoom: 1, launchOnStartup: true,
      closeToTray: true, doNotDisturb: false, invisible: false, serverGroups: { groups: [], assignments: {} },
    });
  });

  it.each([
    [{}, true],
    [{ noiseSuppressionMode: 'webrtc' }, false],
    [{ noiseSuppressionMode: 'rnnoise' }, true],
    [{ noiseSuppressionEnabled: 'false' }, false],
    [{ rnnoiseEnabled: 'true', noiseSuppressionMode: 'webrtc' }, true],
    [{ rnnoiseEnabled: 'false' }, false],
  ])('noise suppression with %j is %s', (stored, want) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    expect(readSettings().rnnoiseEnabled).toBe(want);
  });

  it('legacy activity sharing fills both broadcast settings only when they are absent', () => {
    localStorage.setItem('broadcastActivity', 'true');
    expect(readSettings()).toMatchObject({ broadcastMusic: true, broadcastGame: true });
    localStorage.setItem('broadcastGame', 'false');
    expect(readSettings()).toMatchObject({ broadcastMusic: true, broadcastGame: false });
  });

  it('a storage that throws yields defaults', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readSettings()).toEqual(DEFAULTS);
    expect(readAuthFields()).toMatchObject({ token: null, userId: null, isGuest: false, flags: 0 });
  });
});

describe('structured values', () => {
  it('server groups: ids unique and non-empty, names cut, unknown colours and assignments dropped', () => {
    const got = sanitizeServerGroups({
      groups: [
        { id: 'g1', name: 'x'.repeat(40), color: 'sky' },
        { id: 'g1', name: 'dup', color: 'rose' },
        { id: '', name: 'empty' },
        { id: 'g2', name: 7, color: 'plaid' },
        'junk',
      ],
      assignments: { s1: 'g1', s2: 'nope', s3: 4 },
    });
    expect(got).toEqual({
      groups: [
        { id: 'g1', name: 'x'.repeat(32), color: 'sky' },
        { id: 'g2', name: '', color: 'rose' },
      ],
      assignments: { s1: 'g1' },
    });
    expect(sanitizeServerGroups('[')).toEqual({ groups: [], assignments: {} });
  });

  it('DM categories always hold the built-ins and only known assignments', () => {
    expect(sanitizeDmCategories(undefined).categories.map((c) => c.id)).toEqual(['me', 'all']);
    const got = sanitizeDmCategories({
      categories: [{ id: 'all', name: '' }, { id: 'work', name: 'Work' }, { id: 'work', name: 'again' }, { name: 'no id' }],
      assignments: { u1: 'work', u2: 'gone', u3: 'me' },
      collapsed: { work: true, all: true, gone: true, me: 'yes' },
    });
    expect(got).toEqual({
      categories: [{ id: 'me', name: '' }, { id: 'all', name: '' }, { id: 'work', name: 'Work' }],
      assignments: { u1: 'work' },
      collapsed: { work: true, all: true },
    });
  });

  it('emoji counts sum keys that name the same emoji and drop bad counts', () => {
    expect(sanitizeEmojiUsage({ ':Fire:': 2, ':fire:': 3, ' :joy: ': 1, ':x:': -1, ':y:': 'many' })).toEqual({ ':fire:': 5, ':joy:': 1 });
    expect(sanitizeEmojiUsage([':fire:'])).toEqual({});
  });

  it('the session read back: empty texts as null, images with the load-time version', () => {
    localStorage.setItem('token', 't');
    localStorage.setItem('nickname', '');
    localStorage.setItem('avatarUrl', 'https://m/a.png');
    localStorage.setItem('isGuest', 'true');
    localStorage.setItem('flags', 'x');
    const f = readAuthFields();
    expect(f).toMatchObject({ token: 't', nickname: null, isGuest: false, flags: 0, bannerUrl: null });
    expect(f.avatarUrl).toMatch(/^https:\/\/m\/a\.png\?v=\d+$/);
  });
});
