// Servers themselves: adding one (created or joined) and opening it, the
// custom emoji across them, renaming, handing over, leaving or deleting.
import * as api from '../api/endpoints';
import { connectionState, followServer } from '../hub/lobby';
import { createLogger } from '../log/logger';
import { useServerStore } from '../stores/serverStore';
import type { Server } from '../stores/types';
import { isRec, quietly, selfId, store, str, type Rec } from './common';

const hubLog = createLogger('ChatHub');

function serverFrom(r: Rec): Server | null {
  const id = str(r.id);
  if (!id) return null;
  const out: Server = { id, name: String(r.name ?? ''), iconUrl: str(r.iconUrl), ownerId: String(r.ownerId ?? '') };
  if (typeof r.inviteCode === 'string') out.inviteCode = r.inviteCode;
  if ('unread' in r) out.unread = r.unread;
  return out;
}

/** landServer: follows the server's live events, adds it, opens it and refreshes the custom emoji. */
export async function landServer(answer: unknown, open: (serverId: string) => void): Promise<Server | null> {
  const server = serverFrom(isRec(answer) ? (isRec(answer.server) ? answer.server : answer) : {});
  if (!server) return null;
  if (connectionState() !== 'Connected') hubLog.warn('chat hub never connected, no live events until reconnect:', server.id);
  await followServer(server.id);
  useServerStore.setState((s) => ({ servers: s.servers.some((x) => x.id === server.id) ? s.servers.map((x) => (x.id === server.id ? { ...x, ...server } : x)) : [...s.servers, server] }));
  open(server.id);
  void quietly('emoji', fetchAvailableEmojis);
  return server;
}

/** fetchAvailableEmojis: the custom emoji the user may use, across their servers. */
export async function fetchAvailableEmojis(): Promise<void> {
  const emojis = await api.getAvailableEmojis();
  useServerStore.setState({ availableEmojis: Array.isArray(emojis) ? emojis : [] });
}

export async function createServer(name: string): Promise<Rec> {
  const answer = await api.createServer(name.trim());
  return isRec(answer) ? answer : {};
}

export async function joinServer(code: string): Promise<Rec> {
  const answer = await api.joinServer(code);
  return isRec(answer) ? answer : {};
}

export async function renameServer(serverId: string, name: string): Promise<void> {
  const trimmed = name.trim();
  const server = store().servers.find((s) => s.id === serverId);
  if (!trimmed || !server || trimmed === server.name) return;
  await api.updateServer(serverId, trimmed, server.iconUrl);
  useServerStore.setState((s) => ({ servers: s.servers.map((x) => (x.id === serverId ? { ...x, name: trimmed } : x)) }));
}

export async function transferServerOwnership(serverId: string, newOwnerId: string): Promise<void> {
  await api.transferServerOwnership(serverId, newOwnerId);
  useServerStore.setState((s) => ({ servers: s.servers.map((x) => (x.id === serverId ? { ...x, ownerId: newOwnerId } : x)) }));
}

/** removeServer: deletes (owner) or leaves, then drops the server and goes Home. */
export async function removeServer(serverId: string, goHome: () => void): Promise<void> {
  const server = store().servers.find((s) => s.id === serverId);
  if (!server) return;
  if (server.ownerId === selfId()) await api.deleteServer(serverId);
  else await api.leaveServer(serverId);
  dropServer(serverId);
  goHome();
}

export function dropServer(serverId: string): void {
  useServerStore.setState((s) => {
    const channelServerMap: Record<string, string> = {};
    for (const [ch, sid] of Object.entries(s.channelServerMap)) if (sid !== serverId) channelServerMap[ch] = sid;
    const drop = <V>(o: Record<string, V>) => {
      const out = { ...o };
      delete out[serverId];
      return out;
    };
    return {
      servers: s.servers.filter((x) => x.id !== serverId),
      channelServerMap,
      channelsCache: drop(s.channelsCache),
      membersCache: drop(s.membersCache),
      memberPages: drop(s.memberPages),
      rolesByServer: drop(s.rolesByServer),
      serverLayouts: drop(s.serverLayouts),
    };
  });
}
