// Servers, channels, members, roles, direct conversations and unread state.
// The domain modules own the actions that talk to the service; this module
// owns the state, its reset and the rule that a channel without unread
// messages has no mention count either.
import { create } from 'zustand';
import { useMessageStore } from './messageStore';
import { useVoiceRosterStore } from './voiceRosterStore';
import type { Channel, DmConversation, LayoutNode, Member, Role, Server } from './types';

export interface MemberPage {
  groups: { id: string; count: number }[];
  listed: number;
  next: number | null;
}

export interface ServerFields {
  servers: Server[];
  channels: Channel[];
  members: Member[];
  activeServerId: string | null;
  activeChannelId: string | null;
  homeSection: 'social' | 'clips' | 'lurking';
  serverSection: 'channels' | 'clips' | 'lurking';
  clipCategory: string | null;
  unreadCounts: Record<string, number>;
  mentionCounts: Record<string, number>;
  channelServerMap: Record<string, string>;
  lastChannelByServer: Record<string, string>;
  serverLayouts: Record<string, LayoutNode[]>;
  channelsCache: Record<string, Channel[]>;
  membersCache: Record<string, Member[]>;
  memberPages: Record<string, MemberPage>;
  dmConversations: DmConversation[];
  activeDmRecipient: string | null;
  pendingDm: { userId: string } | null;
  availableEmojis: unknown[];
  rolesByServer: Record<string, Role[]>;
  roleCounts: Record<string, Record<string, number>>;
  serverLoading: boolean;
  bootstrapLoading: boolean;
}

export interface ServerState extends ServerFields {
  resetServer: () => void;
}

export const initialServerFields = (): ServerFields => ({
  servers: [],
  channels: [],
  members: [],
  activeServerId: null,
  activeChannelId: null,
  homeSection: 'social',
  serverSection: 'channels',
  clipCategory: null,
  unreadCounts: {},
  mentionCounts: {},
  channelServerMap: {},
  lastChannelByServer: {},
  serverLayouts: {},
  channelsCache: {},
  membersCache: {},
  memberPages: {},
  dmConversations: [],
  activeDmRecipient: null,
  pendingDm: null,
  availableEmojis: [],
  rolesByServer: {},
  roleCounts: {},
  serverLoading: false,
  bootstrapLoading: true,
});

export const useServerStore = create<ServerState>()((set) => ({
  ...initialServerFields(),
  resetServer: () => {
    set(initialServerFields());
    useMessageStore.getState().resetMessages();
    useVoiceRosterStore.getState().reset();
  },
}));

// A channel whose unread count went to zero (or away) keeps no mention count.
useServerStore.subscribe((s, prev) => {
  if (s.unreadCounts === prev.unreadCounts) return;
  const stale = Object.keys(s.mentionCounts).filter((id) => (prev.unreadCounts[id] ?? 0) > 0 && !s.unreadCounts[id]);
  if (!stale.length) return;
  const mentionCounts = { ...s.mentionCounts };
  for (const id of stale) delete mentionCounts[id];
  useServerStore.setState({ mentionCounts });
});

const NO_ROLES: Role[] = [];

/** The cached member list of a server, or undefined. */
export function useMembersForServer(serverId: string | null | undefined): Member[] | undefined {
  return useServerStore((s) => (serverId ? s.membersCache[serverId] : undefined));
}

/** A server's roles, highest first, or a shared empty list. */
export function useRolesForServer(serverId: string | null | undefined): Role[] {
  return useServerStore((s) => (serverId ? s.rolesByServer[serverId] ?? NO_ROLES : NO_ROLES));
}
