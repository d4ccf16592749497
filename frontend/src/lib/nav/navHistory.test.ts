import { beforeEach, describe, expect, it, vi } from 'vitest';
import { initialServerFields, useServerStore } from '../stores/serverStore';
import { ChannelType, type Channel } from '../stores/types';
import { registerNavActions, resetNavActionsForTests } from './navActions';
import {
  applyPath,
  canonicalPath,
  isValidEntry,
  NAV_HISTORY_MAX,
  navHistory,
  navigateBack,
  navigateForward,
  recordNavigation,
  resetNavHistory,
  setAddressReplacer,
} from './navHistory';
import { parsePath, placeText } from './paths';

const ch = (id: string, serverId: string, type = ChannelType.Text): Channel => ({ id, serverId, name: id, type, roles: [] });
const server = (id: string) => ({ id, name: id, iconUrl: null, ownerId: 'me' });

let address: string[] = [];
beforeEach(() => {
  resetNavHistory();
  resetNavActionsForTests();
  address = [];
  setAddressReplacer((p) => address.push(p));
  useServerStore.setState({
    ...initialServerFields(),
    servers: [server('s1'), server('s2')],
    channelsCache: { s1: [ch('c1', 's1'), ch('v1', 's1', ChannelType.Voice)], s2: [ch('c9', 's2')] },
    dmConversations: [{ channelId: 'd1', otherUserId: 'u2', lastMessageAt: null, name: 'Ola' }],
  });
});

describe('paths', () => {
  it.each([
    ['/', { kind: 'home' }, 'home'],
    ['/servers/s1', { kind: 'server', serverId: 's1', channelId: null }, 'server s1'],
    ['/servers/s1/c1', { kind: 'server', serverId: 's1', channelId: 'c1' }, 'server s1 channel c1'],
    ['/servers/s1/clips/a%2Fb', { kind: 'serverClips', serverId: 's1', category: 'a/b' }, 'server s1 clips'],
    ['/servers/s1/lurking', { kind: 'serverLurk', serverId: 's1' }, 'server s1 lurking'],
    ['/dm/pending', { kind: 'dmPending' }, 'dm'],
    ['/dm/d1', { kind: 'dm', channelId: 'd1' }, 'dm d1'],
    ['/clips/%E0%A4%A', { kind: 'clips', category: '%E0%A4%A' }, 'clips'],
    ['/quorl/abc-DEF-9/', { kind: 'quorl', quorlId: 'abc-DEF-9' }, 'quorl'],
    ['/quorl/a_b', { kind: 'other', first: 'quorl' }, 'quorl'],
    ['/settings/x', { kind: 'other', first: 'settings' }, 'settings'],
  ])('%s', (path, place, text) => {
    expect(parsePath(path)).toEqual(place);
    expect(placeText(path)).toBe(text);
  });
});

describe('recording', () => {
  it('A, B, back, C drops B', async () => {
    recordNavigation('/');
    recordNavigation('/servers/s1/c1');
    await navigateBack();
    recordNavigation('/dm/d1');
    expect(navHistory()).toEqual({ entries: ['/', '/dm/d1'], position: 1 });
  });

  it('keeps the newest 100 places, ignores repeats and the signed-out and pending paths', () => {
    for (const p of ['/login', '/register', '/forgot-password', '/invite', '/continue', '/dm/pending']) recordNavigation(p);
    expect(navHistory().position).toBe(-1);
    for (let i = 0; i <= NAV_HISTORY_MAX; i++) recordNavigation(`/clips/c${i}`);
    recordNavigation(`/clips/c${NAV_HISTORY_MAX}`);
    const { entries, position } = navHistory();
    expect(entries).toHaveLength(NAV_HISTORY_MAX);
    expect(entries[0]).toBe('/clips/c1');
    expect(position).toBe(NAV_HISTORY_MAX - 1);
  });
});

describe('validity and canonical paths', () => {
  it.each([
    ['/servers/s1/c1', true],
    ['/servers/s1', true],
    ['/servers/s3', false],
    ['/servers/s1/gone', false],
    ['/servers/s1/v1', false],
    ['/servers/s1/clips', true],
    ['/servers/s1/lurking', false],
    ['/lurking', false],
    ['/dm/d1', true],
    ['/dm/d2', false],
    ['/', true],
    ['/admin', true],
    ['/clips/x', true],
    ['/login', false],
  ])('%s valid: %s', (path, valid) => {
    expect(isValidEntry(path)).toBe(valid);
  });

  it('a channel of a server whose list is not loaded counts; the voice channel one sits in counts', () => {
    useServerStore.setState({ channelsCache: {} });
    expect(isValidEntry('/servers/s2/anything')).toBe(true);
    useServerStore.setState({ channelsCache: { s1: [ch('v1', 's1', ChannelType.Voice)] } });
    registerNavActions({ voiceChannelId: () => 'v1', isLurking: () => true });
    expect(isValidEntry('/servers/s1/v1')).toBe(true);
    expect(isValidEntry('/lurking')).toBe(true);
  });

  it.each([
    [{ activeServerId: 's1', serverSection: 'clips', clipCategory: 'a b' }, '/servers/s1/clips/a%20b'],
    [{ activeServerId: 's1', serverSection: 'lurking' }, '/servers/s1/lurking'],
    [{ activeServerId: 's1', activeChannelId: 'c1' }, '/servers/s1/c1'],
    [{ activeServerId: 's1' }, '/servers/s1'],
    [{ pendingDm: { userId: 'u3' }, activeChannelId: 'd1' }, '/dm/pending'],
    [{ activeChannelId: 'd1' }, '/dm/d1'],
    [{ homeSection: 'clips', clipCategory: 'x' }, '/clips/x'],
    [{ homeSection: 'lurking' }, '/lurking'],
    [{}, '/'],
  ] as const)('%j gives %s', (state, path) => {
    useServerStore.setState(state as never);
    expect(canonicalPath()).toBe(path);
  });
});

describe('applying a path', () => {
  it('does not open a voice channel the user is not in', async () => {
    useServerStore.setState({ activeServerId: 's1', activeChannelId: 'c1', channels: useServerStore.getState().channelsCache.s1 ?? [] });
    await applyPath('/servers/s1/v1');
    expect(useServerStore.getState().activeChannelId).toBe('c1');
    registerNavActions({ voiceChannelId: () => 'v1' });
    await applyPath('/servers/s1/v1');
    expect(useServerStore.getState().activeChannelId).toBe('v1');
  });

  it('a failing store action leaves the state unchanged and does not throw', async () => {
    registerNavActions({
      openServer: () => Promise.reject(new Error('left')),
    });
    await expect(applyPath('/servers/s2/clips/x')).resolves.toBeUndefined();
    expect(useServerStore.getState()).toMatchObject({ activeServerId: null, serverSection: 'channels', clipCategory: null });
  });

  it('"/" does nothing on the initial load, and goes Home otherwise', async () => {
    useServerStore.setState({ activeServerId: 's1' });
    await applyPath('/', { initial: true });
    expect(useServerStore.getState().activeServerId).toBe('s1');
    await applyPath('/');
    expect(useServerStore.getState()).toMatchObject({ activeServerId: null, homeSection: 'social' });
  });

  it('an unknown conversation does not open', async () => {
    await applyPath('/dm/d404');
    expect(useServerStore.getState().activeChannelId).toBeNull();
    const openDm = vi.fn();
    registerNavActions({ openDm });
    await applyPath('/dm/d1');
    expect(openDm).toHaveBeenCalledWith('d1', 'Ola');
  });
});

describe('back and forward', () => {
  it('back after leaving a server skips every entry of that server', async () => {
    for (const p of ['/dm/d1', '/servers/s2/c9', '/servers/s2', '/servers/s1/c1']) {
      recordNavigation(p);
      await applyPath(p);
    }
    useServerStore.setState({ servers: [server('s1')] });
    await navigateBack();
    expect(navHistory().position).toBe(0);
    expect(useServerStore.getState().activeChannelId).toBe('d1');
    expect(address.at(-1)).toBe('/dm/d1');
    // Forward skips the left server's entries too.
    await navigateForward();
    expect(address.at(-1)).toBe('/servers/s1/c1');
    expect(useServerStore.getState()).toMatchObject({ activeServerId: 's1', activeChannelId: 'c1' });
    // Nothing further: a step off the end is silent.
    await navigateForward();
    expect(navHistory().position).toBe(3);
  });

  it('an entry whose store state reads back differently is replaced by the canonical path, and a duplicate neighbour goes', async () => {
    registerNavActions({ isLurking: () => false });
    for (const p of ['/', '/clips', '/servers/s1']) {
      recordNavigation(p);
      await applyPath(p);
    }
    // "/servers/s1" opens on its last channel, so the entry reads back as the channel.
    useServerStore.setState({ lastChannelByServer: { s1: 'c1' } });
    await navigateBack();
    await navigateForward();
    expect(address.at(-1)).toBe('/servers/s1/c1');
    expect(navHistory().entries).toEqual(['/', '/clips', '/servers/s1/c1']);
  });

  it('steps run one at a time in order', async () => {
    for (const p of ['/', '/clips/a', '/clips/b', '/clips/c']) recordNavigation(p);
    const slow = vi.fn(async (_section: string, category?: string | null) => {
      await new Promise((r) => setTimeout(r, 5));
      useServerStore.setState({ homeSection: 'clips', clipCategory: category ?? null });
    });
    registerNavActions({ goHome: slow });
    await Promise.all([navigateBack(), navigateBack(), navigateForward()]);
    expect(slow.mock.calls.map((c) => c[1])).toEqual(['b', 'a', 'b']);
    expect(navHistory().position).toBe(2);
  });
});
