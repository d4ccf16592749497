// Message windows per channel and the composer's reply, thread and highlight
// state. Paging, sending and editing are the message module's actions.
import { create } from 'zustand';
import { withKey } from './storage';
import type { Message } from './types';

export const MESSAGE_CHANNELS_MAX = 30;
export const MESSAGES_PER_CHANNEL_MAX = 500;

export interface MessageFields {
  messageCache: Record<string, Message[]>;
  messageHasMore: Record<string, boolean>;
  messageHasNewer: Record<string, boolean>;
  messageValidatedAt: Record<string, number>;
  messagesLoading: boolean;
  replyingTo: Message | null;
  activeThreadMessageId: string | null;
  flashMessageId: string | null;
  dmSendUnavailable: Record<string, true>;
}

export interface MessageState extends MessageFields {
  setReplyingTo: (m: Message | null) => void;
  openThread: (messageId: string) => void;
  closeThread: () => void;
  setFlashMessage: (id: string | null) => void;
  noteDmSendUnavailable: (channelId: string) => void;
  clearDmSendUnavailable: (channelId: string) => void;
  resetMessages: () => void;
}

export const initialMessageFields = (): MessageFields => ({
  messageCache: {},
  messageHasMore: {},
  messageHasNewer: {},
  messageValidatedAt: {},
  messagesLoading: false,
  replyingTo: null,
  activeThreadMessageId: null,
  flashMessageId: null,
  dmSendUnavailable: {},
});

export const useMessageStore = create<MessageState>()((set) => ({
  ...initialMessageFields(),
  setReplyingTo: (m) => set((s) => (s.replyingTo === m ? s : { replyingTo: m })),
  openThread: (id) => set((s) => (s.activeThreadMessageId === id ? s : { activeThreadMessageId: id })),
  closeThread: () => set((s) => (s.activeThreadMessageId === null ? s : { activeThreadMessageId: null })),
  setFlashMessage: (id) => set((s) => (s.flashMessageId === id ? s : { flashMessageId: id })),
  noteDmSendUnavailable: (id) => set((s) => (s.dmSendUnavailable[id] ? s : { dmSendUnavailable: withKey(s.dmSendUnavailable, id, true) })),
  clearDmSendUnavailable: (id) =>
    set((s) => (s.dmSendUnavailable[id] ? { dmSendUnavailable: withKey<true>(s.dmSendUnavailable, id, undefined) } : s)),
  resetMessages: () => set(initialMessageFields()),
}));
