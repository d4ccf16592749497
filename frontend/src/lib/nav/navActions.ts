// The store operations that navigation drives. The server, conversation,
// voice, lurk and bot modules register their own (which also load from the
// service); until they do, these defaults move the stores' own fields.
import { useQuorlApprovalStore } from '../stores/accountStores';
import { useServerStore, type ServerFields } from '../stores/serverStore';

type Maybe<T> = T | Promise<T>;

export interface NavActions {
  /** Opens a server (optionally on a channel). */
  openServer: (serverId: string, channelId?: string | null) => Maybe<unknown>;
  openChannel: (channelId: string) => Maybe<unknown>;
  setServerSection: (section: 'channels' | 'clips' | 'lurking') => Maybe<unknown>;
  setClipCategory: (category: string | null) => Maybe<unknown>;
  goHome: (section: 'social' | 'clips' | 'lurking', category?: string | null) => Maybe<unknown>;
  openDm: (channelId: string, displayName: string) => Maybe<unknown>;
  openQuorlApproval: (quorlId: string) => Maybe<unknown>;
  /** Starts (or opens) the conversation with a person. */
  startDm: (userId: string) => Maybe<unknown>;
  /** Whether the user lurks a stream anywhere. */
  isLurking: () => boolean;
  /** The voice channel the user sits in. */
  voiceChannelId: () => string | null;
}

const server = () => useServerStore.getState();
const set = (patch: Partial<ServerFields>) => useServerStore.setState(patch);

export const defaultNavActions: NavActions = {
  openServer: (serverId, channelId = null) =>
    set({
      activeServerId: serverId,
      activeChannelId: channelId ?? server().lastChannelByServer[serverId] ?? null,
      serverSection: 'channels',
      activeDmRecipient: null,
      pendingDm: null,
    }),
  openChannel: (channelId) => set({ activeChannelId: channelId, serverSection: 'channels' }),
  setServerSection: (section) => set({ serverSection: section }),
  setClipCategory: (category) => set({ clipCategory: category }),
  goHome: (section, category = null) =>
    set({ activeServerId: null, activeChannelId: null, pendingDm: null, activeDmRecipient: null, homeSection: section, clipCategory: section === 'clips' ? category : server().clipCategory }),
  openDm: (channelId) => set({ activeServerId: null, activeChannelId: channelId, pendingDm: null }),
  openQuorlApproval: (quorlId) => useQuorlApprovalStore.setState({ quorlId }),
  startDm: (userId) => set({ activeServerId: null, activeChannelId: null, pendingDm: { userId } }),
  isLurking: () => false,
  voiceChannelId: () => null,
};

let actions: NavActions = defaultNavActions;

export function registerNavActions(partial: Partial<NavActions>): void {
  actions = { ...actions, ...partial };
}

export function navActions(): NavActions {
  return actions;
}

/** Test seam. */
export function resetNavActionsForTests(): void {
  actions = defaultNavActions;
}
