// Per-account stores whose actions belong to their domain modules: the inbox,
// friends and blocks, bot approval, bot form drafts and composer drafts. Each
// has its initial state and a reset for sign-out.
import { create } from 'zustand';
import { useProfileStore } from './profileStore';

export const INBOX_MAX = 50;

type InboxEntry = { id: string; [field: string]: unknown };

/**
 * When an inbox record was made, in epoch ms: REST records carry `createdAt`
 * (ISO text), hub records `at` in microseconds; neither reads as 0.
 */
export function inboxRecordMs(n: { [field: string]: unknown }): number {
  const t = typeof n.createdAt === 'string' && n.createdAt !== '' ? Date.parse(n.createdAt) : typeof n.at === 'number' ? Math.floor(n.at / 1000) : NaN;
  return Number.isFinite(t) ? t : 0;
}

/** The inbox in its kept form: newest first, at most INBOX_MAX entries. */
export function boundInbox(list: InboxEntry[]): InboxEntry[] {
  return [...list].sort((a, b) => inboxRecordMs(b) - inboxRecordMs(a)).slice(0, INBOX_MAX);
}

export interface NotificationState {
  notifications: { id: string; [field: string]: unknown }[];
  reset: () => void;
}
export const useNotificationStore = create<NotificationState>()((set) => ({
  notifications: [],
  reset: () => set({ notifications: [] }),
}));

export interface BlockedEntry {
  userId: string;
  nickname: string | null;
  avatarUrl: string | null;
  avatarColor: string | null;
  createdAt: string;
}
export interface SocialState {
  friends: { userId: string }[];
  pendingRequests: { requesterId: string; createdAt: string }[];
  sentRequests: { addresseeId: string; createdAt: string }[];
  blocked: BlockedEntry[];
  blockedIds: Set<string>;
  setBlocked: (list: BlockedEntry[]) => void;
  addBlocked: (entry: BlockedEntry) => void;
  removeBlocked: (userId: string) => void;
  resetSocial: () => void;
}
const initialSocial = () => ({ friends: [], pendingRequests: [], sentRequests: [], blocked: [], blockedIds: new Set<string>() });
const idsOf = (list: BlockedEntry[]) => new Set(list.map((b) => b.userId));
/** Blocked people show masked: the profile store keeps exactly them masked. */
export const useSocialStore = create<SocialState>()((set, get) => ({
  ...initialSocial(),
  setBlocked: (list) => {
    set({ blocked: list, blockedIds: idsOf(list) });
    useProfileStore.getState().setMasked(idsOf(list));
  },
  addBlocked: (entry) => {
    set((s) => {
      const blocked = [entry, ...s.blocked.filter((b) => b.userId !== entry.userId)];
      return {
        blocked,
        blockedIds: idsOf(blocked),
        friends: s.friends.filter((f) => f.userId !== entry.userId),
        pendingRequests: s.pendingRequests.filter((r) => r.requesterId !== entry.userId),
        sentRequests: s.sentRequests.filter((r) => r.addresseeId !== entry.userId),
      };
    });
    useProfileStore.getState().addMasked(entry.userId);
  },
  removeBlocked: (userId) => {
    const entry = get().blocked.find((b) => b.userId === userId);
    if (!entry) return;
    const blocked = get().blocked.filter((b) => b.userId !== userId);
    set({ blocked, blockedIds: idsOf(blocked) });
    const prev = useProfileStore.getState().profiles[userId];
    useProfileStore.getState().removeMasked(userId, {
      userId, nickname: entry.nickname, avatarUrl: entry.avatarUrl, avatarColor: entry.avatarColor,
      bannerUrl: null, bannerColor: null, status: null, flags: prev?.flags ?? 0, activity: null,
    });
  },
  resetSocial: () => {
    set(initialSocial());
    useProfileStore.getState().setMasked([]);
  },
}));

export interface QuorlApprovalFields {
  quorlId: string | null;
  quorl: unknown;
  /** The bot's load failure, as text. */
  failed: string | null;
  gone: boolean;
  /** Servers the user may add it to; null while loading. */
  serverIds: string[] | null;
  approving: boolean;
  refusal: string | null;
}
export const initialQuorlApproval = (): QuorlApprovalFields => ({
  quorlId: null, quorl: null, failed: null, gone: false, serverIds: null, approving: false, refusal: null,
});
export const useQuorlApprovalStore = create<QuorlApprovalFields>()(() => initialQuorlApproval());

export interface FormDraft {
  inputs: Record<string, unknown>;
  changed: boolean;
}
export interface FormDraftState {
  open: { channelId: string; formId: string } | null;
  drafts: Record<string, FormDraft>;
  reset: () => void;
}
export const useFormDraftStore = create<FormDraftState>()((set) => ({
  open: null,
  drafts: {},
  reset: () => set({ open: null, drafts: {} }),
}));

/** The composer's unsent text per channel (or "dm-" + user id); never persisted. */
export interface ComposerDraftState {
  drafts: Record<string, string>;
  setDraft: (key: string, text: string) => void;
  clearDraft: (key: string) => void;
  reset: () => void;
}
export const useComposerDraftStore = create<ComposerDraftState>()((set) => ({
  drafts: {},
  setDraft: (key, text) =>
    set((s) => {
      if (text.trim() === '') {
        if (!(key in s.drafts)) return s;
        const drafts = { ...s.drafts };
        delete drafts[key];
        return { drafts };
      }
      return s.drafts[key] === text ? s : { drafts: { ...s.drafts, [key]: text } };
    }),
  clearDraft: (key) =>
    set((s) => {
      if (!(key in s.drafts)) return s;
      const drafts = { ...s.drafts };
      delete drafts[key];
      return { drafts };
    }),
  reset: () => set({ drafts: {} }),
}));
