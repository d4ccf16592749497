// Channel edits: creating (placed in its section, with the section's access),
// renaming, deleting and access changes.
import * as api from '../api/endpoints';
import { channelFrom, removeChannel as dropChannelLocally } from '../bootstrap/bootstrap';
import { markChannelCreated } from '../hub/events/channelMarks';
import { useServerStore } from '../stores/serverStore';
import { ChannelType, type Channel } from '../stores/types';
import { channelsOf, isRec, store } from './common';
import { saveServerLayout } from './layout';
import { normaliseLayout, placeChannel, sectionAccess } from './layoutModel';
import { setActiveChannel } from './open';

export async function createChannel(serverId: string, name: string, type: ChannelType, sectionId: string | null): Promise<Channel | null> {
  const trimmed = name.trim();
  if (!trimmed) return null;
  const s = store();
  const all = channelsOf(serverId) ?? [];
  const nodes = normaliseLayout(s.serverLayouts[serverId], all);
  const section = sectionId ? nodes.find((n) => n.type === 'section' && n.id === sectionId) : undefined;
  const inSection = section && section.type === 'section' ? all.filter((c) => section.children.some((x) => x.id === c.id)) : [];
  const access = sectionAccess(inSection);
  const extra = access.access ? { access: access.access, roles: access.roles } : {};
  const answer = await api.createChannel(serverId, trimmed, type, extra);
  const channel = channelFrom(isRec(answer) ? answer : {}, serverId);
  if (!channel) return null;
  markChannelCreated(channel.id);
  useServerStore.setState((st) => {
    const add = (l: Channel[]) => [...l.filter((x) => x.id !== channel.id), channel];
    return {
      channelServerMap: { ...st.channelServerMap, [channel.id]: serverId },
      channelsCache: { ...st.channelsCache, [serverId]: add(st.channelsCache[serverId] ?? []) },
      ...(st.activeServerId === serverId ? { channels: add(st.channels) } : {}),
    };
  });
  if (sectionId) await saveServerLayout(serverId, placeChannel(normaliseLayout(store().serverLayouts[serverId], channelsOf(serverId) ?? []), channel.id, sectionId));
  if (channel.type === ChannelType.Text && store().activeServerId === serverId) setActiveChannel(channel.id);
  return channel;
}

/** Renames a channel; an empty name cancels. */
export async function renameChannel(serverId: string, channelId: string, name: string): Promise<void> {
  const trimmed = name.trim();
  const current = (channelsOf(serverId) ?? []).find((c) => c.id === channelId);
  if (!trimmed || !current || current.name === trimmed) return;
  await api.updateChannel(serverId, channelId, trimmed);
  const rename = (l: Channel[]) => l.map((c) => (c.id === channelId ? { ...c, name: trimmed } : c));
  useServerStore.setState((s) => ({
    channels: rename(s.channels),
    ...(s.channelsCache[serverId] ? { channelsCache: { ...s.channelsCache, [serverId]: rename(s.channelsCache[serverId]!) } } : {}),
  }));
}

/** Deletes a channel with its history at once, then drops it locally. */
export async function removeChannel(serverId: string, channelId: string): Promise<void> {
  await api.deleteChannel(serverId, channelId);
  dropChannelLocally(channelId, serverId);
}

export async function setChannelAccess(serverId: string, channelIds: string[], access: 'open' | 'locked' | 'hidden', roles: string[]): Promise<void> {
  await api.setChannelAccess(serverId, channelIds, access, roles);
  const ids = new Set(channelIds);
  const apply = (l: Channel[]) =>
    l.map((c) => {
      if (!ids.has(c.id)) return c;
      const out: Channel = { ...c, roles: access === 'open' ? [] : [...roles] };
      if (access === 'open') delete out.access;
      else out.access = access;
      return out;
    });
  useServerStore.setState((s) => ({
    channels: apply(s.channels),
    ...(s.channelsCache[serverId] ? { channelsCache: { ...s.channelsCache, [serverId]: apply(s.channelsCache[serverId]!) } } : {}),
  }));
}
