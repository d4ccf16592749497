import { beforeEach, describe, expect, it, vi } from 'vitest';
import { SESSION_KEYS, registerSignedOutNavigation, useAuthStore } from './authStore';
import { installSignOutReset, onAccountReset, resetAccountState } from './signOut';
import { useProfileStore } from './profileStore';
import { useServerStore } from './serverStore';
import { useMessageStore } from './messageStore';
import { useVoiceRosterStore } from './voiceRosterStore';
import { useAppStore } from './appStore';
import { useSettingsStore } from './settingsStore';
import { useDmCategoryStore } from './dmCategoryStore';
import { useTypingStore } from './typingStore';
import { useComposerDraftStore, useFormDraftStore, useNotificationStore, useQuorlApprovalStore, useSocialStore } from './accountStores';
import { replayHeld, replayHold } from '../hub/replayHold';

const LOCAL_SETTINGS = {
  selectedMicId: 'mic-1',
  micVolume: '0.5',
  uiZoom: '1.25',
  keybinds: '{"mute":"Ctrl+M"}',
  collapsedSections: '{"sec":true}',
  'tolva-theme-preset': 'sky',
  'tolva-surface-preset': 'white',
  emojiUsage: '{":fire:":3}',
  language: 'sv',
  gateway: 'https://gw.tolva.app/ws',
};

function signInAndUse(): void {
  useAuthStore.getState().applySession({
    token: 'tok-a', refreshToken: 'ref-a', userId: 'alice', nickname: 'Alice', avatarUrl: 'https://m/a.png?x=1',
    bannerUrl: null, bannerColor: '#111111', avatarColor: null, isGuest: false, flags: 4, email: 'a@x.test',
  });
  localStorage.setItem('tokenRefreshedAt', '123');
  localStorage.setItem('username', 'legacy');
  useAuthStore.getState().setCountry('NO');
  useAuthStore.getState().setVoiceRegion('eu');
  for (const [k, v] of Object.entries(LOCAL_SETTINGS)) localStorage.setItem(k, v);
  localStorage.setItem('pendingContinue', '{"challenge":"c","state":"s","at":1}');
  localStorage.setItem('tolva_gif_favourites', '[{"slug":"cat","file":{}}]');
  useAppStore.getState().setPendingInviteCode('inv');

  // roaming settings changed locally and not yet stored on the service
  const st = useSettingsStore.getState();
  st.setDoNotDisturb(true);
  st.setServerOrder(['s2', 's1']);
  st.setFavoriteServerId('s2');
  st.setServerNotificationPref('s1', 'muted');
  st.setAskCallQuality(false);
  st.setFeedbackPromptHistory({ prompted: [1, 2], ignoreRun: 3 });
  st.setServerGroups({ groups: [{ id: 'g', name: 'G', color: 'sky' }], assignments: { s1: 'g' } });
  localStorage.setItem('clientConfigDirty', '1');
  useDmCategoryStore.getState().hydrate({ categories: [{ id: 'work', name: 'Work' }], assignments: { bob: 'work' } });

  useProfileStore.getState().setProfile({ userId: 'bob', nickname: 'Bob', avatarUrl: null, bannerUrl: null, bannerColor: null, avatarColor: null, status: null, flags: 0, activity: null });
  useProfileStore.getState().addMasked('carol');
  useServerStore.setState({ servers: [{ id: 's1', name: 'S', iconUrl: null, ownerId: 'alice' }], activeServerId: 's1', unreadCounts: { c1: 3 }, bootstrapLoading: false });
  useMessageStore.setState({ messageCache: { c1: [] }, activeThreadMessageId: 'm1' });
  useVoiceRosterStore.getState().peerJoined('v1', { userId: 'bob', displayName: 'Bob', isStreaming: false, isCameraOn: false, avatarUrl: null });
  useSocialStore.getState().addBlocked({ userId: 'carol', nickname: 'C', avatarUrl: null, avatarColor: null, createdAt: 'now' });
  useNotificationStore.setState({ notifications: [{ id: 'n1' }] });
  useQuorlApprovalStore.setState({ quorlId: 'q1', approving: true });
  useComposerDraftStore.getState().setDraft('c1', 'half-written secret');
  useFormDraftStore.setState({ open: { channelId: 'c1', formId: 'f1' }, drafts: { f1: { inputs: { a: 1 }, changed: true } } });
  useTypingStore.getState().setTyping('c1', 'bob');
  useAppStore.setState({ chatConnectionState: 'reconnecting', selfSettingsTab: 'general', searchOpen: true });
  replayHold.start();
}

beforeEach(() => localStorage.clear());

describe('sign-out', () => {
  it('leaves nothing of the account behind and keeps the device settings', () => {
    const off = installSignOutReset();
    const steps = vi.fn();
    const offStep = onAccountReset(steps);
    const navigate = vi.fn();
    registerSignedOutNavigation(navigate);
    signInAndUse();

    useAuthStore.getState().logout();
    off();
    offStep();

    expect(steps).toHaveBeenCalledTimes(1);
    expect(navigate).toHaveBeenCalledTimes(1);
    for (const k of [...SESSION_KEYS, 'pendingInvite', 'pendingContinue', 'clientConfigDirty', 'tolva_gif_favourites']) {
      expect(localStorage.getItem(k), k).toBeNull();
    }
    for (const k of ['doNotDisturb', 'serverOrder', 'favoriteServerId', 'serverNotificationPrefs', 'askCallQuality', 'feedbackPromptHistory', 'serverGroups']) {
      expect(localStorage.getItem(k), k).toBeNull();
    }
    for (const [k, v] of Object.entries(LOCAL_SETTINGS)) expect(localStorage.getItem(k), k).toBe(v);

    expect(useAuthStore.getState()).toMatchObject({ token: null, userId: null, nickname: null, avatarUrl: null, flags: 0, email: null, country: null, voiceRegion: null });
    expect(useSettingsStore.getState()).toMatchObject({
      doNotDisturb: false, serverOrder: [], favoriteServerId: null, serverNotificationPrefs: {}, askCallQuality: true,
      feedbackPromptHistory: { prompted: [], ignoreRun: 0 }, serverGroups: { groups: [], assignments: {} },
    });
    expect(useDmCategoryStore.getState()).toMatchObject({ categories: [{ id: 'me' }, { id: 'all' }], assignments: {} });
    expect(useProfileStore.getState().profiles).toEqual({});
    expect(useProfileStore.getState().maskedIds.size).toBe(0);
    expect(useServerStore.getState()).toMatchObject({ servers: [], activeServerId: null, unreadCounts: {}, bootstrapLoading: true });
    expect(useMessageStore.getState()).toMatchObject({ messageCache: {}, activeThreadMessageId: null });
    expect(useVoiceRosterStore.getState().voiceChannelPeers).toEqual({});
    expect(useSocialStore.getState().blockedIds.size).toBe(0);
    expect(useNotificationStore.getState().notifications).toEqual([]);
    expect(useQuorlApprovalStore.getState()).toMatchObject({ quorlId: null, approving: false });
    expect(useComposerDraftStore.getState().drafts).toEqual({});
    expect(useFormDraftStore.getState()).toMatchObject({ open: null, drafts: {} });
    expect(useTypingStore.getState().typers).toEqual({});
    expect(useAppStore.getState()).toMatchObject({ chatConnectionState: 'connected', selfSettingsTab: null, pendingInviteCode: null, searchOpen: true });
    expect(replayHeld()).toBe(false);
  });

  it('the account reset before an update install keeps the session and the roaming settings', () => {
    signInAndUse();
    resetAccountState();
    expect(localStorage.getItem('token')).toBe('tok-a');
    expect(localStorage.getItem('clientConfigDirty')).toBe('1');
    expect(useSettingsStore.getState().doNotDisturb).toBe(true);
    expect(useServerStore.getState().servers).toEqual([]);
    expect(useComposerDraftStore.getState().drafts).toEqual({});
  });

  it('one failing step does not stop the rest of sign-out', () => {
    const off = installSignOutReset();
    const offStep = onAccountReset(() => {
      throw new Error('lurk end failed');
    });
    signInAndUse();
    useAuthStore.getState().logout();
    off();
    offStep();
    expect(localStorage.getItem('token')).toBeNull();
    expect(useServerStore.getState().servers).toEqual([]);
  });
});
