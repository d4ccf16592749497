// UI state: open cards, dialogs and overlays, the shown hub connection state
// and invitations waiting for the user.
import { create } from 'zustand';
import { readKey, writeKey } from './storage';

export type ChatConnectionState = 'connected' | 'reconnecting';

export interface AnchorRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface AppFields {
  profileModalUser: string | null;
  profileModalAnchor: AnchorRect | null;
  fullProfileModalUserId: string | null;
  serverSettingsId: string | null;
  selfSettingsTab: string | null;
  report: unknown;
  chatConnectionState: ChatConnectionState;
  quickSwitcherOpen: boolean;
  searchOpen: boolean;
  pendingInviteCode: string | null;
  pendingFriendsTab: string | null;
  pendingVoiceInvite: unknown;
}

export interface AppState extends AppFields {
  openProfileModal: (userId: string, anchor?: AnchorRect | null) => void;
  closeProfileModal: () => void;
  openFullProfileModal: (userId: string) => void;
  closeFullProfileModal: () => void;
  openReport: (target: unknown) => void;
  closeReport: () => void;
  openServerSettings: (serverId: string) => void;
  closeServerSettings: () => void;
  openSelfSettings: (tab?: string) => void;
  closeSelfSettings: () => void;
  setPendingVoiceInvite: (invite: unknown) => void;
  setChatConnectionState: (state: ChatConnectionState) => void;
  setQuickSwitcherOpen: (open: boolean) => void;
  setSearchOpen: (open: boolean) => void;
  setPendingInviteCode: (code: string | null) => void;
  setPendingFriendsTab: (tab: string | null) => void;
  reset: () => void;
}

/** Runs when a profile card opens (the message module primes the conversation with that user). */
let profileOpened: ((userId: string) => void) | null = null;
export function onProfileModalOpened(fn: (userId: string) => void): void {
  profileOpened = fn;
}

const pendingInvite = (): string | null => {
  const v = readKey('pendingInvite');
  return v === null || v === '' ? null : v;
};

export const useAppStore = create<AppState>()((set, get) => ({
  profileModalUser: null,
  profileModalAnchor: null,
  fullProfileModalUserId: null,
  serverSettingsId: null,
  selfSettingsTab: null,
  report: null,
  chatConnectionState: 'connected',
  quickSwitcherOpen: false,
  searchOpen: false,
  pendingInviteCode: pendingInvite(),
  pendingFriendsTab: null,
  pendingVoiceInvite: null,

  openProfileModal: (userId, anchor = null) => {
    if (get().profileModalUser === userId) {
      set({ profileModalUser: null, profileModalAnchor: null });
      return;
    }
    set({ profileModalUser: userId, profileModalAnchor: anchor });
    profileOpened?.(userId);
  },
  closeProfileModal: () => set((s) => (s.profileModalUser === null ? s : { profileModalUser: null, profileModalAnchor: null })),
  openFullProfileModal: (userId) => {
    if (userId === readKey('userId')) set({ selfSettingsTab: 'profile', profileModalUser: null, profileModalAnchor: null });
    else set({ fullProfileModalUserId: userId });
  },
  closeFullProfileModal: () => set((s) => (s.fullProfileModalUserId === null ? s : { fullProfileModalUserId: null })),
  openReport: (target) => set({ report: target }),
  closeReport: () => set((s) => (s.report === null ? s : { report: null })),
  openServerSettings: (serverId) => set({ serverSettingsId: serverId }),
  closeServerSettings: () => set((s) => (s.serverSettingsId === null ? s : { serverSettingsId: null })),
  openSelfSettings: (tab = 'profile') => set({ selfSettingsTab: tab }),
  closeSelfSettings: () => set((s) => (s.selfSettingsTab === null ? s : { selfSettingsTab: null })),
  setPendingVoiceInvite: (invite) => set({ pendingVoiceInvite: invite }),
  setChatConnectionState: (state) => set((s) => (s.chatConnectionState === state ? s : { chatConnectionState: state })),
  setQuickSwitcherOpen: (open) =>
    set((s) => (s.quickSwitcherOpen === open ? s : open ? { quickSwitcherOpen: true, searchOpen: false } : { quickSwitcherOpen: false })),
  setSearchOpen: (open) =>
    set((s) => (s.searchOpen === open ? s : open ? { searchOpen: true, quickSwitcherOpen: false } : { searchOpen: false })),
  setPendingInviteCode: (code) => {
    writeKey('pendingInvite', code || null);
    set({ pendingInviteCode: code || null });
  },
  setPendingFriendsTab: (tab) => set({ pendingFriendsTab: tab }),
  reset: () =>
    set({
      profileModalUser: null,
      profileModalAnchor: null,
      fullProfileModalUserId: null,
      serverSettingsId: null,
      selfSettingsTab: null,
      report: null,
      chatConnectionState: 'connected',
      pendingInviteCode: null,
      pendingVoiceInvite: null,
    }),
}));
