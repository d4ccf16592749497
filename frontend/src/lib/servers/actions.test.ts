import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const api = vi.hoisted(() => ({
  updateServerLayout: vi.fn(),
  updateRole: vi.fn(),
  getMembersPage: vi.fn(),
  getMembersById: vi.fn(),
  getRoles: vi.fn(async () => []),
  getServerLayout: vi.fn(async () => []),
  deleteChannel: vi.fn(),
  kickMember: vi.fn(),
}));
vi.mock('../api/endpoints', async (orig) => ({ ...(await orig<typeof import('../api/endpoints')>()), ...api }));
vi.mock('../hub/lobby', async (orig) => ({ ...(await orig<typeof import('../hub/lobby')>()), markRead: vi.fn(async () => undefined) }));

import { AppError } from '../api/errors';
import { useAuthStore } from '../stores/authStore';
import { useServerStore } from '../stores/serverStore';
import { useSettingsStore } from '../stores/settingsStore';
import { ChannelType, type Channel, type LayoutNode, type Member, type Role } from '../stores/types';
import { removeChannel } from './channels';
import { useServerErrorStore } from './common';
import { pruneRemovedSections, saveServerLayout } from './layout';
import { ensureMembers, ID_BATCH_MS, kickMember, loadMoreMembers, resetMemberLookups } from './members';
import { setActiveChannel, setActiveServer } from './open';
import { roleOrdering, updateRole } from './roles';

const S = 's1';
const ch = (id: string, extra: Partial<Channel> = {}): Channel => ({ id, serverId: S, name: id, type: ChannelType.Text, roles: [], ...extra });
const role = (id: string, extra: Partial<Role> = {}): Role => ({ id, name: id, color: null, permissions: 0, isAdministrator: false, position: 1, isDefault: false, isHoisted: false, ...extra });
const member = (userId: string, roleIds: string[] = []): Member =>
  ({ userId, nickname: userId, avatarUrl: null, bannerUrl: null, bannerColor: null, avatarColor: null, status: null, flags: 0, activity: null, presence: 'online', roleIds });
const fail = () => new AppError({ kind: 'notAllowed', message: 'Not allowed here', status: 403 });

beforeEach(() => {
  useServerStore.getState().resetServer();
  useServerErrorStore.getState().clear();
  useAuthStore.setState({ userId: 'me' });
  resetMemberLookups();
  for (const f of Object.values(api)) f.mockReset();
});
afterEach(() => vi.useRealTimers());

describe('layout and role edits', () => {
  it('a failed layout save brings the previous layout back and shows the error', async () => {
    const before: LayoutNode[] = [{ type: 'channel', id: 'a' }, { type: 'channel', id: 'b' }];
    const after: LayoutNode[] = [{ type: 'channel', id: 'b' }, { type: 'channel', id: 'a' }];
    useServerStore.setState({ serverLayouts: { [S]: before } });
    let reject!: (e: unknown) => void;
    api.updateServerLayout.mockReturnValue(new Promise((_, r) => (reject = r)));
    const saving = saveServerLayout(S, after);
    expect(useServerStore.getState().serverLayouts[S]).toBe(after);
    reject(fail());
    expect(await saving).toBe(false);
    expect(useServerStore.getState().serverLayouts[S]).toBe(before);
    expect(useServerErrorStore.getState().error).toBe('Not allowed here');
  });

  it('a layout event that arrives while saving is not overwritten by the revert', async () => {
    const theirs: LayoutNode[] = [{ type: 'channel', id: 'z' }];
    api.updateServerLayout.mockImplementation(async () => {
      useServerStore.setState({ serverLayouts: { [S]: theirs } });
      throw fail();
    });
    await saveServerLayout(S, [{ type: 'channel', id: 'a' }]);
    expect(useServerStore.getState().serverLayouts[S]).toBe(theirs);
  });

  it('a failed role update restores exactly the changed values', async () => {
    useServerStore.setState({ rolesByServer: { [S]: [role('r', { name: 'old', permissions: 2, isHoisted: true })] } });
    api.updateRole.mockRejectedValue(fail());
    const pending = updateRole(S, 'r', { permissions: 6, isHoisted: false });
    expect(useServerStore.getState().rolesByServer[S]![0]).toMatchObject({ permissions: 6, isHoisted: false });
    expect(await pending).toBe(false);
    expect(useServerStore.getState().rolesByServer[S]![0]).toMatchObject({ name: 'old', permissions: 2, isHoisted: true });
    expect(api.updateRole).toHaveBeenCalledWith(S, 'r', { permissions: 6, hoisted: false });
  });

  it('role positions count down from the number of roles', () => {
    expect(roleOrdering(['a', 'b', 'c'], 4)).toEqual([
      { id: 'a', position: 4 },
      { id: 'b', position: 3 },
      { id: 'c', position: 2 },
    ]);
  });
});

describe('opening servers and channels', () => {
  const channels = [ch('v', { type: ChannelType.Voice }), ch('locked', { access: 'locked', roles: ['vip'] }), ch('open')];
  const layout: LayoutNode[] = [{ type: 'channel', id: 'v' }, { type: 'channel', id: 'locked' }, { type: 'channel', id: 'open' }];

  it('lands on the first text channel the user may enter, and a locked one cannot be opened', async () => {
    useServerStore.setState({
      servers: [{ id: S, name: 'S', iconUrl: null, ownerId: 'owner' }],
      channelsCache: { [S]: channels },
      serverLayouts: { [S]: layout },
      rolesByServer: { [S]: [role('everyone', { isDefault: true, position: 0 }), role('vip')] },
      membersCache: { [S]: [member('me')] },
      memberPages: { [S]: { groups: [], listed: 1, next: null } },
      unreadCounts: { open: 3 },
    });
    await setActiveServer(S);
    const s = useServerStore.getState();
    expect(s.activeChannelId).toBe('open');
    expect(s.unreadCounts.open).toBeUndefined();
    setActiveChannel('locked');
    expect(useServerStore.getState().activeChannelId).toBe('open');
    // with the role it opens
    useServerStore.setState({ membersCache: { [S]: [member('me', ['vip'])] } });
    setActiveChannel('locked');
    expect(useServerStore.getState().activeChannelId).toBe('locked');
  });

  it('deleting a channel removes it from lists, layout and unread counts', async () => {
    useServerStore.setState({
      activeServerId: S,
      channels,
      channelsCache: { [S]: channels },
      serverLayouts: { [S]: layout },
      channelServerMap: { v: S, locked: S, open: S },
      unreadCounts: { open: 2 },
    });
    api.deleteChannel.mockResolvedValue(undefined);
    await removeChannel(S, 'open');
    const s = useServerStore.getState();
    expect(s.channels.map((c) => c.id)).toEqual(['v', 'locked']);
    expect(s.serverLayouts[S]!.map((n) => n.id)).toEqual(['v', 'locked']);
    expect(s.unreadCounts).toEqual({});
    expect(s.channelServerMap.open).toBeUndefined();
  });
});

describe('members', () => {
  it('pages one request at a time, replaces known members and stops at the end', async () => {
    const first = Array.from({ length: 100 }, (_, i) => member(`u${i}`));
    useServerStore.setState({ activeServerId: S, membersCache: { [S]: first }, memberPages: { [S]: { groups: [{ id: 'offline', count: 150 }], listed: 100, next: 100 } } });
    let resolve!: (v: unknown) => void;
    api.getMembersPage.mockReturnValue(new Promise((r) => (resolve = r)));
    const a = loadMoreMembers(S);
    const b = loadMoreMembers(S);
    expect(a).toBe(b);
    expect(api.getMembersPage).toHaveBeenCalledTimes(1);
    expect(api.getMembersPage).toHaveBeenCalledWith(S, 100);
    const page = [{ ...member('u5'), nickname: 'renamed' }, ...Array.from({ length: 49 }, (_, i) => member(`v${i}`))];
    resolve({ members: page, groups: [{ id: 'offline', count: 150 }] });
    await a;
    const s = useServerStore.getState();
    expect(s.membersCache[S]).toHaveLength(149);
    expect(s.membersCache[S]!.find((m) => m.userId === 'u5')?.nickname).toBe('renamed');
    expect(s.members).toBe(s.membersCache[S]);
    expect(s.memberPages[S]!.next).toBeNull();
    await loadMoreMembers(S);
    expect(api.getMembersPage).toHaveBeenCalledTimes(1);
  });

  it('unknown people are fetched by id after 50 ms, 100 per request, each once per server', async () => {
    vi.useFakeTimers();
    useServerStore.setState({ membersCache: { [S]: [] } });
    api.getMembersById.mockResolvedValue([]);
    const ids = Array.from({ length: 150 }, (_, i) => `p${i}`);
    ensureMembers(S, ids.slice(0, 80));
    ensureMembers(S, ids);
    ensureMembers(S, ['p1']);
    expect(api.getMembersById).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(ID_BATCH_MS);
    expect(api.getMembersById.mock.calls.map((c) => c[1].length)).toEqual([100, 50]);
    ensureMembers(S, ['p3']);
    await vi.advanceTimersByTimeAsync(ID_BATCH_MS);
    expect(api.getMembersById).toHaveBeenCalledTimes(2);
  });

  it("on a large server the user's own entry is fetched when the first page lacks it", async () => {
    vi.useFakeTimers();
    api.getMembersPage.mockResolvedValue({ members: [member('u1')], groups: [{ id: 'online', count: 500 }] });
    api.getMembersById.mockResolvedValue([member('me', ['mods'])]);
    useServerStore.setState({ servers: [{ id: S, name: 'S', iconUrl: null, ownerId: 'owner' }], channelsCache: { [S]: [] }, serverLayouts: { [S]: [] }, rolesByServer: { [S]: [] } });
    await setActiveServer(S);
    await vi.advanceTimersByTimeAsync(ID_BATCH_MS);
    expect(api.getMembersById).toHaveBeenCalledWith(S, ['me']);
    expect(useServerStore.getState().membersCache[S]!.find((m) => m.userId === 'me')?.roleIds).toEqual(['mods']);
  });

  it('a failed kick keeps the member and shows the error; a kick removes them', async () => {
    useServerStore.setState({ activeServerId: S, members: [member('x')], membersCache: { [S]: [member('x')] } });
    api.kickMember.mockRejectedValueOnce(fail());
    expect(await kickMember(S, 'x')).toBe(false);
    expect(useServerStore.getState().membersCache[S]).toHaveLength(1);
    expect(useServerErrorStore.getState().error).toBe('Not allowed here');
    api.kickMember.mockResolvedValueOnce(undefined);
    expect(await kickMember(S, 'x')).toBe(true);
    expect(useServerStore.getState().membersCache[S]).toEqual([]);
    expect(useServerStore.getState().members).toEqual([]);
  });
});

describe('collapsed sections', () => {
  it('only sections removed from a layout lose their collapsed state', () => {
    const sec = (id: string): LayoutNode => ({ type: 'section', id, name: id, children: [] });
    useSettingsStore.getState().pruneCollapsedSections([]);
    for (const id of ['a', 'b', 'other']) useSettingsStore.getState().toggleSectionCollapsed(id);
    const prev = { s1: [sec('a'), sec('b')], s2: [sec('other')] };
    // s2's layout is simply not loaded any more; s1 lost section b
    pruneRemovedSections(prev, { s1: [sec('a')] });
    expect(Object.keys(useSettingsStore.getState().collapsedSections).sort()).toEqual(['a', 'other']);
  });
});
