import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const lobby = vi.hoisted(() => ({ markRead: vi.fn(async () => undefined), followServer: vi.fn(async () => undefined) }));
vi.mock('../lobby', () => ({ markRead: lobby.markRead, followServer: lobby.followServer, hubMediaBase: () => 'https://m.test' }));

import { useAuthStore } from '../../stores/authStore';
import { useNotificationStore, useSocialStore } from '../../stores/accountStores';
import { useMessageStore } from '../../stores/messageStore';
import { useProfileStore } from '../../stores/profileStore';
import { useServerStore } from '../../stores/serverStore';
import { useSettingsStore } from '../../stores/settingsStore';
import { replayHold, clearReplayHold } from '../replayHold';
import type { Member, Message } from '../../stores/types';
import { FOLD_MS, configureEventHooks, handleEvent, registerHubHandlers, resetEventState, type PageNotification } from './handlers';
import { onHub } from './onHub';
import { awaitCallChannel } from './channelMarks';

const S = 'srv';
const US = 1_700_000_000_000_000;
let raised: PageNotification[];
let looking: string | null;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('userId', 'me');
  useAuthStore.setState({ userId: 'me', token: 't' });
  useServerStore.getState().resetServer();
  useSocialStore.getState().resetSocial();
  useProfileStore.getState().reset();
  useNotificationStore.getState().reset();
  useSettingsStore.setState({ serverNotificationPrefs: {}, channelNotificationPrefs: {} });
  resetEventState();
  clearReplayHold();
  raised = [];
  looking = null;
  configureEventHooks({ notify: (n) => void raised.push(n), lookingAt: (ch) => ch === looking, hubView: () => null });
  useServerStore.setState({
    servers: [{ id: S, name: 'Test', iconUrl: null, ownerId: 'o' }],
    channelServerMap: { a: S, b: S },
    channels: [
      { id: 'a', serverId: S, name: 'general', type: 0, roles: [] },
      { id: 'b', serverId: S, name: 'random', type: 0, roles: [] },
    ],
    activeServerId: S,
  });
  lobby.markRead.mockClear();
});
afterEach(() => vi.useRealTimers());

const msg = (id: string, channel: string, author: string, text = 'hi', at = US) => ({ id, channel, author, name: author.toUpperCase(), text, at });
const unread = (s: ReturnType<typeof useServerStore.getState>) => s.unreadCounts;

describe('messages', () => {
  it('another user’s message counts unread and notifies; the user’s own does neither; a looked-at channel is marked read', () => {
    useMessageStore.setState({ messageCache: { a: [] } });
    handleEvent('message', msg('m1', 'a', 'bob'));
    expect(unread(useServerStore.getState())).toEqual({ a: 1 });
    expect(raised).toEqual([{ title: 'Test · #general', body: 'BOB: hi', payload: { type: 'server_message', serverId: S, channelId: 'a' }, icon: null }]);
    expect(useMessageStore.getState().messageCache.a?.map((m: Message) => m.id)).toEqual(['m1']);
    handleEvent('message', msg('m1', 'a', 'bob', 'edited'));
    expect(useMessageStore.getState().messageCache.a?.map((m) => m.content)).toEqual(['edited']);

    handleEvent('message', msg('m2', 'b', 'me'));
    expect(unread(useServerStore.getState()).b).toBeUndefined();
    looking = 'a';
    handleEvent('message', msg('m3', 'a', 'bob'));
    expect(lobby.markRead).toHaveBeenCalledWith('a', 'm3');
    expect(unread(useServerStore.getState()).a).toBe(1);
    expect(raised).toHaveLength(1);
  });

  it('a removed channel ignores messages; a blocked author counts but does not notify; "mentions" only does not notify', () => {
    handleEvent('channel.gone', { id: 'b', server: S });
    handleEvent('message', msg('m1', 'b', 'bob'));
    expect(unread(useServerStore.getState())).toEqual({});
    useSocialStore.getState().addBlocked({ userId: 'eve', nickname: 'Eve', avatarUrl: null, avatarColor: null, createdAt: '' });
    handleEvent('message', msg('m2', 'a', 'eve'));
    useSettingsStore.setState({ serverNotificationPrefs: { [S]: 'mentions' } });
    handleEvent('message', msg('m3', 'a', 'bob'));
    expect(unread(useServerStore.getState())).toEqual({ a: 2 });
    expect(raised).toEqual([]);
    handleEvent('channel', { id: 'b', server: S, name: 'random', new: true });
    handleEvent('message', msg('m4', 'b', 'bob'));
    expect(unread(useServerStore.getState()).b).toBe(1);
  });
});

describe('channels', () => {
  it.each([
    ['the awaited call channel opens', 'v1', { call: {} }, 'v1'],
    ['a call channel nobody waits for stays closed', 'other', { call: {} }, 'a'],
    ['a plain voice channel stays closed', 'v1', {}, 'a'],
  ])('announced: %s', (_what, awaited, extra, open) => {
    useServerStore.setState({ activeChannelId: 'a' });
    awaitCallChannel(awaited);
    handleEvent('channel', { id: 'v1', server: S, name: 'Call', type: 'voice', new: true, ...extra });
    expect(useServerStore.getState().channels.some((c) => c.id === 'v1')).toBe(true);
    expect(useServerStore.getState().activeChannelId).toBe(open);
  });
});

describe('unread marks and the fold', () => {
  it('two channels of one server within the fold raise one notification; a channel read meanwhile drops out', () => {
    vi.useFakeTimers();
    const entry = (channel: string, name: string, at = US) => ({ channel, server: S, at, name, last: { author: 'bob', name: 'Bob', text: 'yo' } });
    handleEvent('unread', entry('a', 'general'));
    handleEvent('unread', entry('b', 'random'));
    vi.advanceTimersByTime(FOLD_MS);
    expect(raised.map((n) => [n.title, n.body])).toEqual([['Test', 'Bob: #general, #random']]);

    handleEvent('read', { channel: 'a', at: US + 10 });
    handleEvent('read', { channel: 'b', at: US + 10 });
    raised = [];
    handleEvent('unread', entry('a', 'general', US + 20));
    handleEvent('unread', entry('b', 'random', US + 20));
    handleEvent('read', { channel: 'a', at: US + 30 });
    vi.advanceTimersByTime(FOLD_MS);
    expect(raised.map((n) => [n.title, n.body])).toEqual([['Test · #random', 'Bob: yo']]);
  });

  it('stale, own, viewed and replayed entries', () => {
    vi.useFakeTimers();
    handleEvent('read', { channel: 'a', at: US });
    handleEvent('unread', { channel: 'a', server: S, at: US, last: { author: 'bob' } });
    handleEvent('unread', { channel: 'b', server: S, at: US, last: { author: 'me' } });
    expect(unread(useServerStore.getState())).toEqual({});
    replayHold.start();
    handleEvent('unread', { channel: 'b', server: S, at: US, last: { author: 'bob' } });
    replayHold.end();
    vi.advanceTimersByTime(FOLD_MS);
    expect(unread(useServerStore.getState())).toEqual({ b: 1 });
    expect(raised).toEqual([]);
  });

  it('a digest whose only author is the user changes nothing; others add their counts', () => {
    handleEvent('digest', { server: S, channels: [{ channel: 'a', at: US, authors: [['me', 3]] }] });
    expect(unread(useServerStore.getState())).toEqual({});
    useProfileStore.getState().setProfile({ userId: 'bob', nickname: 'Bob', avatarUrl: null, bannerUrl: null, bannerColor: null, avatarColor: null, status: null, flags: 0, presence: 'online', activity: null });
    handleEvent('digest', { server: S, channels: [{ channel: 'a', at: US, authors: [['bob', 2], ['me', 3]], last: { name: 'Bob', text: 'x' } }], presence: { bob: 'away' } });
    expect(unread(useServerStore.getState())).toEqual({ a: 2 });
    expect(raised).toEqual([{ title: 'Test · #general', body: 'Bob: x', payload: { type: 'server_message', serverId: S, channelId: 'a' }, icon: null, options: { messages: 2 } }]);
    expect(useProfileStore.getState().profiles.bob?.presence).toBe('away');
    // the user's own message is last: the fallback names the count
    handleEvent('digest', { server: S, channels: [{ channel: 'b', at: US, authors: [['me', 1], ['bob', 1]], last: { name: 'Me', text: 'x' } }] });
    expect(raised[1]).toMatchObject({ title: 'Test · #random', body: '1 new message' });
  });

  it('a mention in a muted server counts but raises nothing', () => {
    useSettingsStore.setState({ serverNotificationPrefs: { [S]: 'muted' } });
    handleEvent('notification', { id: 'n1', type: 'mention', server: S, payload: { channelId: 'a', authorNickname: 'Bob', preview: 'hey' } });
    expect(useServerStore.getState().mentionCounts).toEqual({ a: 1 });
    expect(useNotificationStore.getState().notifications.map((n) => n.id)).toEqual(['n1']);
    expect(raised).toEqual([]);
  });
});

describe('people and servers', () => {
  it('a status-only person event leaves cached members and messages alone; a new name reaches them', () => {
    const member: Member = { userId: 'bob', nickname: 'Bob', avatarUrl: null, bannerUrl: null, bannerColor: null, avatarColor: null, status: null, flags: 0, activity: null, roleIds: [] };
    useProfileStore.getState().setProfile({ ...member });
    useServerStore.setState({ members: [member], membersCache: { [S]: [member] } });
    const cache = useServerStore.getState().membersCache;
    handleEvent('person', { user: 'bob', name: 'Bob', status: 'busy' });
    expect(useProfileStore.getState().profiles.bob?.status).toBe('busy');
    expect(useServerStore.getState().membersCache).toBe(cache);
    handleEvent('person', { user: 'bob', name: 'Robert', status: 'busy' });
    expect(useServerStore.getState().members[0]?.nickname).toBe('Robert');
  });

  it('roles: a role missing from the list is deleted from members before reordering', () => {
    const m: Member = { userId: 'bob', nickname: 'Bob', avatarUrl: null, bannerUrl: null, bannerColor: null, avatarColor: null, status: null, flags: 0, activity: null, roleIds: ['r1', 'r2'] };
    useServerStore.setState({ members: [m], rolesByServer: { [S]: [] } });
    handleEvent('roles', { server: S, roles: [{ id: 'r2', name: 'Two', position: 2, admin: true }, { id: 'r3', name: 'Three' }] });
    const s = useServerStore.getState();
    expect(s.rolesByServer[S]?.map((r) => [r.id, r.position, r.isAdministrator])).toEqual([['r2', 2, true], ['r3', 0, false]]);
    expect(s.members[0]?.roleIds).toEqual(['r2']);
  });

  it('server.gone of the active server goes home; a new server is followed and appended once', async () => {
    handleEvent('server', { id: 'n', name: 'New', new: true });
    await vi.waitFor(() => expect(useServerStore.getState().servers.map((s) => s.id)).toEqual([S, 'n']));
    expect(lobby.followServer).toHaveBeenCalledWith('n');
    handleEvent('server.gone', { id: S, why: 'left' });
    expect(useServerStore.getState().activeServerId).toBeNull();
    expect(useServerStore.getState().servers.map((s) => s.id)).toEqual(['n']);
  });
});

describe('registration', () => {
  it('registering twice keeps one handler per type', () => {
    const handlers = new Map<string, unknown[]>();
    const conn = {
      on: (t: string, h: unknown) => handlers.set(t, [...(handlers.get(t) ?? []), h]),
      off: (t: string) => handlers.delete(t),
    };
    registerHubHandlers(conn as never);
    registerHubHandlers(conn as never);
    expect(handlers.size).toBe(44);
    expect([...handlers.values()].every((l) => l.length === 1)).toBe(true);
  });
});

describe('subscriptions', () => {
  it('an event reaches its subscribers in order after the stores took it in, a message with a run reaches the bots, and an unsubscribed one hears nothing', () => {
    const heard: string[] = [];
    const offs = [
      onHub('channel', (d) => heard.push(`first ${String(d.id)} ${useServerStore.getState().channels.some((c) => c.id === d.id)}`)),
      onHub('channel', (d) => heard.push(`second ${String(d.id)}`)),
      onHub('message.run', (d) => heard.push(`run ${String(d.id)}`)),
      onHub('voice.moved', () => heard.push('moved')),
    ];
    handleEvent('channel', { id: 'c', server: S, name: 'new', new: true });
    handleEvent('message', { ...msg('m9', 'a', 'bot'), run: { id: 'r1' } });
    handleEvent('message', msg('m10', 'a', 'bob'));
    offs[3]!();
    handleEvent('voice.moved', { seat: {} });
    handleEvent('no.such.event', {});
    for (const off of offs) off();
    expect(heard).toEqual(['first c true', 'second c', 'run m9']);
  });
});
