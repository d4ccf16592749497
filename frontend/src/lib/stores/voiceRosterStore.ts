// Who sits in which voice channel (for every channel the page can see).
import { create } from 'zustand';

export interface RosterPeer {
  userId: string;
  displayName: string;
  isStreaming: boolean;
  isCameraOn: boolean;
  avatarUrl: string | null;
}

export interface VoiceRosterFields {
  voiceChannelPeers: Record<string, RosterPeer[]>;
  voiceChannelInvites: Record<string, unknown[]>;
  voiceChannelActiveSince: Record<string, number>;
}

export interface VoiceRosterState extends VoiceRosterFields {
  peerJoined: (channelId: string, peer: RosterPeer) => void;
  peerLeft: (channelId: string, userId: string) => void;
  reset: () => void;
}

const initial = (): VoiceRosterFields => ({ voiceChannelPeers: {}, voiceChannelInvites: {}, voiceChannelActiveSince: {} });

export const useVoiceRosterStore = create<VoiceRosterState>()((set) => ({
  ...initial(),
  peerJoined: (channelId, peer) =>
    set((s) => {
      const list = s.voiceChannelPeers[channelId] ?? [];
      const rest = list.filter((p) => p.userId !== peer.userId);
      return { voiceChannelPeers: { ...s.voiceChannelPeers, [channelId]: [...rest, peer] } };
    }),
  peerLeft: (channelId, userId) =>
    set((s) => {
      const list = s.voiceChannelPeers[channelId];
      if (!list?.some((p) => p.userId === userId)) return s;
      const next = { ...s.voiceChannelPeers };
      const rest = list.filter((p) => p.userId !== userId);
      if (rest.length) next[channelId] = rest;
      else delete next[channelId];
      return { voiceChannelPeers: next };
    }),
  reset: () => set(initial()),
}));
