import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useServerStore } from '../stores/serverStore';
import { useVoiceRosterStore } from '../stores/voiceRosterStore';
import { useProfileStore } from '../stores/profileStore';
import { useSocialStore } from '../stores/accountStores';
import { resetChannelMarks } from '../hub/events/channelMarks';
import { handleEvent } from '../hub/events/handlers';

const answers = vi.hoisted(() => ({ bootstrap: null as unknown, release: null as null | (() => void) }));
vi.mock('../api/endpoints', async (orig) => ({
  ...(await orig<typeof import('../api/endpoints')>()),
  getBootstrap: vi.fn(
    () =>
      new Promise((resolve) => {
        answers.release = () => resolve(answers.bootstrap);
      }),
  ),
}));

import { configureCatchUp, fetchBootstrap, pendingBootstrap, resetBootstrapForTests } from './bootstrap';

const S = 'srv';
const base = () => ({
  servers: [{ id: S, name: 'Test', iconUrl: null, ownerId: 'o' }],
  channelServerMap: { a: S, b: S },
  unreadCounts: { a: 2, b: 0 },
  dmUnread: { d1: 0, d2: 3 },
  serverLayouts: { [S]: [{ type: 'channel', id: 'a' }, { type: 'channel', id: 'b' }] },
  dmConversations: [{ channelId: 'd2', otherUserId: 'u2', otherNickname: 'Two', otherPresence: 'online', kind: 'pair' }],
  friends: [{ userId: 'u3', nickname: 'Three', presence: 'away' }],
  pendingRequests: [{ requesterId: 'u4', requesterNickname: 'Four', createdAt: 't' }],
  sentRequests: [],
  blockedUsers: [{ userId: 'u5', nickname: 'Five', createdAt: 't' }],
  notifications: [{ id: 'n1' }],
  availableEmojis: [],
  voiceParticipants: { v1: [{ userId: 'u2', displayName: 'Two' }] },
});

async function run(answer: unknown, during?: () => void): Promise<void> {
  answers.bootstrap = answer;
  const p = fetchBootstrap(false);
  during?.();
  answers.release!();
  await p;
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('userId', 'me');
  useServerStore.getState().resetServer();
  useProfileStore.getState().reset();
  useSocialStore.getState().resetSocial();
  resetChannelMarks();
  resetBootstrapForTests();
  configureCatchUp({ ownVoiceSeat: () => null, goHome: () => useServerStore.setState({ activeServerId: null, activeChannelId: null }) });
});

describe('bootstrap', () => {
  it('fills servers, unread marks, conversations, profiles, social lists and the roster', async () => {
    useServerStore.setState({ unreadCounts: { d1: 5 } });
    await run(base());
    const s = useServerStore.getState();
    expect(s.servers.map((x) => x.id)).toEqual([S]);
    expect(s.unreadCounts).toEqual({ a: 2, d2: 3 });
    expect(s.channelServerMap).toEqual({ a: S, b: S });
    expect(s.bootstrapLoading).toBe(false);
    expect(s.dmConversations).toEqual([{ channelId: 'd2', otherUserId: 'u2', lastMessageAt: null, kind: 'pair' }]);
    const p = useProfileStore.getState().profiles;
    expect([p.u2?.presence, p.u3?.presence, p.u4?.nickname]).toEqual(['online', 'away', 'Four']);
    expect(useSocialStore.getState().blockedIds.has('u5')).toBe(true);
    expect(useVoiceRosterStore.getState().voiceChannelPeers.v1?.[0]?.userId).toBe('u2');
    await pendingBootstrap();
  });

  it('a channel created while it was under way survives; one deleted meanwhile stays deleted', async () => {
    await run(base());
    await run(base(), () => {
      handleEvent('channel', { id: 'c', server: S, name: 'new', new: true });
      handleEvent('channel.gone', { id: 'b', server: S });
    });
    const s = useServerStore.getState();
    expect(s.channelServerMap).toEqual({ a: S, c: S });
    // a later bootstrap that no longer lists the created channel removes it
    await run(base());
    expect(useServerStore.getState().channelServerMap).toEqual({ a: S, b: S });
  });

  it('without the active server the page goes home', async () => {
    useServerStore.setState({ activeServerId: 'gone', activeChannelId: 'x' });
    await run(base());
    expect(useServerStore.getState().activeServerId).toBeNull();
  });

  it('the user stays in the voice channel they sit in even when the answer lacks them', async () => {
    const me = { userId: 'me', displayName: 'Me', isStreaming: false, isCameraOn: false, avatarUrl: null };
    configureCatchUp({ ownVoiceSeat: () => ({ channelId: 'v2', peer: me }) });
    await run({ ...base(), voiceParticipants: { v1: [{ userId: 'me', displayName: 'Me' }, { userId: 'u2', displayName: 'Two' }] } });
    const peers = useVoiceRosterStore.getState().voiceChannelPeers;
    expect(peers.v1?.map((p) => p.userId)).toEqual(['u2']);
    expect(peers.v2?.map((p) => p.userId)).toEqual(['me']);
  });
});
