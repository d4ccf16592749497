// Opening servers and channels: the server's roles, members and layout
// fetched alongside, the channel the user lands on, and the user's own place
// in a server.
import { loadFirstMemberPage, reloadChannels } from '../bootstrap/bootstrap';
import { markRead } from '../hub/lobby';
import { syncAddress } from '../nav/navHistory';
import { createLogger } from '../log/logger';
import { canAccessChannel } from '../permissions/permissions';
import { useMessageStore } from '../stores/messageStore';
import { useServerStore } from '../stores/serverStore';
import { ChannelType, type Channel, type Member } from '../stores/types';
import { channelsOf, hooks, log, quietly, selfId, store } from './common';
import { fetchServerLayout } from './layout';
import { defaultTextChannel } from './layoutModel';
import { ensureMembers } from './members';
import { fetchRoles } from './roles';

const channelLog = createLogger('Channels');

// ---------------------------------------------------------------------------
// Who the user is in a server

export function selfMember(serverId: string): Member | undefined {
  const id = selfId();
  return id ? store().membersCache[serverId]?.find((m) => m.userId === id) : undefined;
}

/**
 * Whether the user may enter (or see, for hidden ones) a channel. While the
 * user's member entry is not loaded the channel counts as enterable.
 */
export function channelEnterable(channel: Channel): boolean {
  if (!channel.access || channel.call !== undefined) return true;
  const s = store();
  const server = s.servers.find((x) => x.id === channel.serverId);
  if (server && server.ownerId === selfId()) return true;
  const me = selfMember(channel.serverId);
  if (!me) return true;
  return canAccessChannel(me, channel, s.rolesByServer[channel.serverId] ?? [], server?.ownerId);
}

// ---------------------------------------------------------------------------
// Opening servers and channels


function leaveChannel(channelId: string | null): void {
  if (!channelId) return;
  markRead(channelId).catch((err) => log.debug('read mark failed:', err));
}

function clearComposerContext(): void {
  const m = useMessageStore.getState();
  m.setReplyingTo(null);
  m.closeThread();
}

function clearUnread(channelId: string): void {
  const s = store();
  if (!s.unreadCounts[channelId]) return;
  const unreadCounts = { ...s.unreadCounts };
  delete unreadCounts[channelId];
  useServerStore.setState({ unreadCounts });
}

/**
 * The user's own member entry decides what the page offers; on a server with
 * more members than the first page holds it may be missing, so it is fetched.
 */
function ensureSelf(serverId: string): void {
  const id = selfId();
  if (id && store().membersCache[serverId] && !selfMember(serverId)) ensureMembers(serverId, [id]);
}

/** Roles, the first member page and the layout when not cached (failures ignored). */
function prefetchServer(serverId: string): void {
  const s = store();
  if (!s.rolesByServer[serverId]) void quietly('roles', () => fetchRoles(serverId));
  if (!s.membersCache[serverId]) void quietly('members', () => loadFirstMemberPage(serverId).then(() => ensureSelf(serverId)));
  if (!s.serverLayouts[serverId]) void quietly('layout', () => fetchServerLayout(serverId));
}

function showChannel(serverId: string, channel: Channel | null): void {
  const prev = store().activeChannelId;
  if (prev !== (channel?.id ?? null)) leaveChannel(prev);
  useServerStore.setState((s) => ({
    activeChannelId: channel?.id ?? null,
    serverSection: 'channels',
    serverLoading: false,
    ...(channel ? { lastChannelByServer: { ...s.lastChannelByServer, [serverId]: channel.id } } : {}),
  }));
  if (channel) {
    clearUnread(channel.id);
    if (channel.type === ChannelType.Text) void quietly('message window', async () => hooks.openWindow(channel.id));
  }
  syncAddress();
}

function pickChannel(serverId: string, wanted: string | null | undefined): Channel | null {
  const list = (channelsOf(serverId) ?? []).filter(channelEnterable);
  const s = store();
  if (wanted) {
    const c = list.find((x) => x.id === wanted);
    if (c && (c.type === ChannelType.Text || c.id === voiceChannelId())) return c;
  }
  return defaultTextChannel(s.serverLayouts[serverId], list, wanted ?? s.lastChannelByServer[serverId]);
}

let voiceChannelId: () => string | null = () => null;
export function configureVoiceLookup(fn: () => string | null): void {
  voiceChannelId = fn;
}

/** setActiveServer: opens a server on the given channel, else its last or default text channel. */
export async function setActiveServer(serverId: string, channelId?: string | null): Promise<void> {
  const before = store();
  // Once the servers are known, an address of a server the user is not in opens nothing.
  if (!before.bootstrapLoading && !before.servers.some((s) => s.id === serverId)) return;
  if (before.activeChannelId && before.activeServerId !== serverId) leaveChannel(before.activeChannelId);
  clearComposerContext();
  prefetchServer(serverId);
  const cached = before.channelsCache[serverId];
  useServerStore.setState({
    activeServerId: serverId,
    serverSection: 'channels',
    activeDmRecipient: null,
    pendingDm: null,
    channels: cached ?? [],
    members: before.membersCache[serverId] ?? [],
    activeChannelId: null,
    serverLoading: !cached,
  });
  if (cached && before.serverLayouts[serverId]) {
    showChannel(serverId, pickChannel(serverId, channelId));
    return;
  }
  syncAddress();
  const fetched = await Promise.allSettled([reloadChannels(serverId), before.serverLayouts[serverId] ? Promise.resolve() : fetchServerLayout(serverId)]);
  if (store().activeServerId !== serverId || store().activeChannelId) return;
  if (fetched[0].status === 'rejected') {
    log.warn('channels of the server failed to load:', fetched[0].reason);
    useServerStore.setState({ serverLoading: false });
    return;
  }
  showChannel(serverId, pickChannel(serverId, channelId));
}

/** setActiveChannel: nothing when it is open already, unknown or not enterable. */
export function setActiveChannel(channelId: string): void {
  const s = store();
  if (s.activeChannelId === channelId && s.serverSection === 'channels') return;
  const serverId = s.activeServerId;
  if (!serverId) return;
  const channel = (channelsOf(serverId) ?? []).find((c) => c.id === channelId);
  if (!channel || !channelEnterable(channel)) return;
  clearComposerContext();
  showChannel(serverId, channel);
}

/** The open channel left the list (deleted, gone, access lost): land on the server's default channel. */
export function landAfterChannelLoss(): void {
  const s = store();
  if (!s.activeServerId || !s.activeChannelId || s.serverLoading) return;
  if (s.channels.some((c) => c.id === s.activeChannelId)) return;
  if (s.dmConversations.some((d) => d.channelId === s.activeChannelId)) return;
  channelLog.info('the open channel left the list; landing elsewhere on its server');
  const serverId = s.activeServerId;
  useServerStore.setState({ activeChannelId: null });
  showChannel(serverId, pickChannel(serverId, null));
}
