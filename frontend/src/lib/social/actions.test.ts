import { beforeEach, describe, expect, it, vi } from 'vitest';
import { AppError } from '../api/errors';

const api = vi.hoisted(() => ({
  acceptFriendRequest: vi.fn(),
  getFriends: vi.fn(),
  getPendingRequests: vi.fn(),
  blockUser: vi.fn(),
  clearNotifications: vi.fn(),
  markNotificationsRead: vi.fn(),
  getDmConversations: vi.fn(),
  getDmUnreadCounts: vi.fn(),
}));
vi.mock('../api/endpoints', async (orig) => ({ ...(await orig<typeof import('../api/endpoints')>()), ...api }));

import { useNotificationStore, useSocialStore } from '../stores/accountStores';
import { useProfileStore } from '../stores/profileStore';
import { useServerStore } from '../stores/serverStore';
import { useMessageStore } from '../stores/messageStore';
import { acceptRequest, block, clearInbox, fetchDmConversations, markChannelRead, primePairConversation } from './actions';

const person = (userId: string, nickname: string) => ({ userId, nickname, avatarUrl: null, bannerUrl: null, bannerColor: null, avatarColor: null, status: null, flags: 0, activity: null });

beforeEach(() => {
  vi.clearAllMocks();
  useSocialStore.getState().resetSocial();
  useProfileStore.getState().reset();
  useNotificationStore.getState().reset();
  useServerStore.getState().resetServer();
});

describe('friends and blocks', () => {
  it('a request withdrawn elsewhere (409) refreshes requests and friends, then fails', async () => {
    useSocialStore.setState({ pendingRequests: [{ requesterId: 'b', createdAt: '' }] });
    api.acceptFriendRequest.mockRejectedValue(new AppError({ kind: 'rule', status: 409, message: 'gone' }));
    api.getPendingRequests.mockResolvedValue([]);
    api.getFriends.mockResolvedValue([person('c', 'Cy')]);
    await expect(acceptRequest('b')).rejects.toThrow('gone');
    expect(useSocialStore.getState().pendingRequests).toEqual([]);
    expect(useSocialStore.getState().friends).toEqual([{ userId: 'c' }]);
  });

  it('blocking a friend removes them from friends and both request lists, and masks them', async () => {
    useProfileStore.getState().setProfile(person('b', 'Bo'));
    useSocialStore.setState({ friends: [{ userId: 'b' }], pendingRequests: [{ requesterId: 'b', createdAt: '' }], sentRequests: [{ addresseeId: 'b', createdAt: '' }] });
    api.blockUser.mockResolvedValue(undefined);
    await block('b');
    const s = useSocialStore.getState();
    expect([s.friends, s.pendingRequests, s.sentRequests]).toEqual([[], [], []]);
    expect(s.blocked[0]).toMatchObject({ userId: 'b', nickname: 'Bo' });
    expect(useProfileStore.getState().profiles.b?.nickname).toBe('Blocked user');
    useSocialStore.getState().removeBlocked('b');
    expect(useProfileStore.getState().profiles.b?.nickname).toBe('Bo');
  });
});

describe('conversations', () => {
  it('loads conversations newest first with their unread counts; zero removes a count', async () => {
    useServerStore.setState({ unreadCounts: { d1: 4, d2: 1 } });
    api.getDmConversations.mockResolvedValue([
      { channelId: 'd1', otherUserId: 'a', otherNickname: 'Ann', lastMessageAt: '2026-01-01T00:00:00Z' },
      { channelId: 'd2', otherUserId: 'b', otherNickname: 'Bo', lastMessageAt: '2026-01-02T00:00:00Z' },
    ]);
    api.getDmUnreadCounts.mockResolvedValue({ d1: 2, d2: 0 });
    await fetchDmConversations();
    const s = useServerStore.getState();
    expect(s.dmConversations.map((c) => c.channelId)).toEqual(['d2', 'd1']);
    expect(s.unreadCounts).toEqual({ d1: 2 });
    expect(useProfileStore.getState().profiles.a?.nickname).toBe('Ann');
  });

  it('a profile card primes the pair conversation with that person, and only that one', async () => {
    api.getDmConversations.mockResolvedValue([
      { channelId: 'd1', otherUserId: 'a', lastMessageAt: '2026-01-01T00:00:00Z' },
      { channelId: 'g1', kind: 'group', name: 'G', members: [{ userId: 'a' }], lastMessageAt: '2026-01-02T00:00:00Z' },
    ]);
    api.getDmUnreadCounts.mockResolvedValue({});
    await fetchDmConversations();
    const prime = vi.spyOn(useMessageStore.getState(), 'primeChannel').mockImplementation(() => {});
    primePairConversation('a');
    primePairConversation('nobody');
    expect(prime.mock.calls).toEqual([['d1']]);
    prime.mockRestore();
  });

  it('a failed list counts as empty', async () => {
    api.getDmConversations.mockRejectedValue(new Error('offline'));
    api.getDmUnreadCounts.mockRejectedValue(new Error('offline'));
    await fetchDmConversations();
    expect(useServerStore.getState().dmConversations).toEqual([]);
  });
});

describe('inbox', () => {
  const rec = (id: string, channelId: string, readAt: string | null = null) => ({ id, type: 'mention', serverId: 's', createdAt: '2026-01-01T00:00:00Z', readAt, payload: { channelId, messageId: 'm' } });

  it('opening a channel reads only its unread mentions', () => {
    api.markNotificationsRead.mockResolvedValue(undefined);
    useNotificationStore.setState({ notifications: [rec('1', 'c'), rec('2', 'other'), rec('3', 'c', '2026-01-02T00:00:00Z')] });
    markChannelRead('c');
    expect(api.markNotificationsRead).toHaveBeenCalledWith(['1']);
    expect(useNotificationStore.getState().notifications.map((n) => !!n.readAt)).toEqual([true, false, true]);
    markChannelRead('c');
    expect(api.markNotificationsRead).toHaveBeenCalledTimes(1);
  });

  it('clearing while offline brings the entries back', async () => {
    const list = [rec('1', 'c')];
    useNotificationStore.setState({ notifications: list });
    api.clearNotifications.mockRejectedValue(new Error('offline'));
    clearInbox();
    expect(useNotificationStore.getState().notifications).toEqual([]);
    await vi.waitFor(() => expect(useNotificationStore.getState().notifications).toEqual(list));
  });
});
