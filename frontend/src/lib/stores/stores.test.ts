import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useProfileStore, PROFILE_CAP } from './profileStore';
import { useTypingStore, typingSweepRunning } from './typingStore';
import { useAppStore } from './appStore';
import { useDownloadToastStore } from './toastStores';
import { useServerStore } from './serverStore';
import { useEmojiUsageStore } from './emojiUsageStore';
import type { Profile } from './types';

const profile = (userId: string, extra: Partial<Profile> = {}): Profile => ({
  userId,
  nickname: `N ${userId}`,
  avatarUrl: `https://m/${userId}`,
  bannerUrl: null,
  bannerColor: null,
  avatarColor: '#123456',
  status: 'here',
  flags: 0,
  presence: 'online',
  activity: null,
  ...extra,
});

beforeEach(() => {
  localStorage.clear();
  useProfileStore.getState().reset();
});
afterEach(() => vi.useRealTimers());

describe('profiles', () => {
  it('a masked user keeps the masked form; only presence comes through', () => {
    const s = useProfileStore.getState();
    s.setProfile(profile('u1'));
    s.addMasked('u1');
    s.setProfile(profile('u1', { nickname: 'Real', presence: 'dnd', activity: { kind: 'words', text: 'hi' } }));
    s.setProfiles([profile('u1', { nickname: 'Again', presence: 'away' })]);
    s.setActivity('u1', { kind: 'words', text: 'x' });
    expect(useProfileStore.getState().profiles.u1).toMatchObject({
      nickname: 'Blocked user', avatarUrl: null, avatarColor: null, status: null, activity: null, presence: 'away',
    });
    s.removeMasked('u1', profile('u1', { nickname: 'Back', presence: 'offline' }));
    expect(useProfileStore.getState().profiles.u1).toMatchObject({ nickname: 'Back', presence: 'away' });
  });

  it('incoming data never lowers the own presence or replaces the own activity', () => {
    localStorage.setItem('userId', 'me');
    const s = useProfileStore.getState();
    s.setProfile(profile('me', { presence: 'dnd', activity: { kind: 'game', name: 'Chess' } }));
    s.setProfile(profile('other'));
    s.applyPresence([
      { userId: 'me', presence: 'offline', activity: null },
      { userId: 'other', presence: 'away' },
    ]);
    const { presence, ...withoutPresence } = profile('me', { nickname: 'Me2' });
    void presence;
    s.setProfiles([withoutPresence]);
    const got = useProfileStore.getState().profiles;
    expect(got.me).toMatchObject({ nickname: 'Me2', presence: 'dnd', activity: { kind: 'game', name: 'Chess' } });
    expect(got.other?.presence).toBe('away');
  });

  it('an unchanged batch notifies nobody; a changed one builds a new map', () => {
    const s = useProfileStore.getState();
    s.setProfiles([profile('a'), profile('b')]);
    const before = useProfileStore.getState().profiles;
    const seen = vi.fn();
    const off = useProfileStore.subscribe(seen);
    s.setProfiles([profile('a'), profile('b', { bannerColor: null })]);
    expect(seen).not.toHaveBeenCalled();
    s.setPresence('a', 'away');
    expect(seen).toHaveBeenCalledTimes(1);
    expect(useProfileStore.getState().profiles).not.toBe(before);
    expect(before.a?.presence).toBe('online');
    off();
  });

  it('above the cap, the oldest offline profiles go; online and masked ones stay', () => {
    const s = useProfileStore.getState();
    s.setProfiles([profile('keep-online'), profile('masked', { presence: 'offline' })]);
    s.addMasked('masked');
    const many = Array.from({ length: PROFILE_CAP }, (_, i) => profile(`p${i}`, { presence: i % 2 ? 'offline' : undefined }));
    s.setProfiles(many);
    const ids = Object.keys(useProfileStore.getState().profiles);
    expect(ids).toHaveLength(PROFILE_CAP);
    expect(ids).toEqual(expect.arrayContaining(['keep-online', 'masked', `p${PROFILE_CAP - 1}`]));
    expect(ids).not.toContain('p0');
    expect(ids).not.toContain('p1');
  });
});

describe('typing', () => {
  it('keeps the later expiry and sweeps itself away after 8 s', () => {
    vi.useFakeTimers();
    const s = useTypingStore.getState();
    s.setTyping('c1', 'u1');
    vi.advanceTimersByTime(3000);
    s.setTyping('c1', 'u1');
    expect(Object.keys(useTypingStore.getState().typers.c1 ?? {})).toEqual(['u1']);
    vi.advanceTimersByTime(6000);
    expect(useTypingStore.getState().typers.c1?.u1).toBeDefined();
    vi.advanceTimersByTime(3000);
    expect(useTypingStore.getState().typers).toEqual({});
    expect(typingSweepRunning()).toBe(false);
  });
});

describe('UI state', () => {
  it('the same profile card again closes it; quick switcher and search exclude each other', () => {
    const s = useAppStore.getState();
    s.openProfileModal('u1');
    s.openProfileModal('u1');
    expect(useAppStore.getState().profileModalUser).toBeNull();
    s.setSearchOpen(true);
    s.setQuickSwitcherOpen(true);
    expect(useAppStore.getState()).toMatchObject({ quickSwitcherOpen: true, searchOpen: false });
    s.setSearchOpen(true);
    expect(useAppStore.getState()).toMatchObject({ quickSwitcherOpen: false, searchOpen: true });
  });

  it('the own full profile opens the own settings instead', () => {
    localStorage.setItem('userId', 'me');
    useAppStore.getState().openFullProfileModal('me');
    expect(useAppStore.getState()).toMatchObject({ selfSettingsTab: 'profile', fullProfileModalUserId: null });
  });

  it('a stale download toast id changes nothing', () => {
    vi.useFakeTimers();
    const t = useDownloadToastStore.getState();
    const first = t.startDownloadToast('a.txt', 'u1');
    const second = t.startDownloadToast('b.txt', 'u2');
    t.completeDownloadToast(first);
    t.setDownloadProgress(first, 0.5);
    expect(useDownloadToastStore.getState().toast).toMatchObject({ id: second, phase: 'downloading', progress: null });
    t.completeDownloadToast(second);
    vi.advanceTimersByTime(8000);
    expect(useDownloadToastStore.getState().toast).toBeNull();
  });
});

describe('unread and mentions', () => {
  it('a channel whose unread count goes to zero loses its mention count', () => {
    useServerStore.setState({ unreadCounts: { a: 2, b: 1 }, mentionCounts: { a: 1, b: 1 } });
    useServerStore.setState({ unreadCounts: { a: 0, b: 1 } });
    expect(useServerStore.getState().mentionCounts).toEqual({ b: 1 });
    useServerStore.getState().resetServer();
    expect(useServerStore.getState()).toMatchObject({ unreadCounts: {}, mentionCounts: {}, bootstrapLoading: true });
  });
});

describe('emoji usage', () => {
  it('counts, keeps 120, and fills quick reactions from the defaults', () => {
    const s = useEmojiUsageStore.getState();
    s.recordEmojiUse(':fire:');
    s.recordEmojiUse(':Fire:');
    s.recordEmojiUse(':wave:');
    expect(useEmojiUsageStore.getState()).toMatchObject({
      frequent: [':fire:', ':wave:'],
      quickReactions: [':fire:', ':wave:', ':thumbsup:', ':heart:'],
    });
    localStorage.setItem('emojiUsage', JSON.stringify(Object.fromEntries(Array.from({ length: 130 }, (_, i) => [`:e${i}:`, i + 2]))));
    s.recordEmojiUse(':new:');
    const stored = JSON.parse(localStorage.getItem('emojiUsage') ?? '{}') as Record<string, number>;
    expect(Object.keys(stored)).toHaveLength(120);
    expect(stored[':new:']).toBeUndefined();
    expect(useEmojiUsageStore.getState().frequent).toHaveLength(18);
    expect(useEmojiUsageStore.getState().frequent[0]).toBe(':e129:');
  });
});
