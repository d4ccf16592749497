// Adding a bot to a server: what the bot asks for, the grant the user gives
// (what it hears, what it does, its server permissions, and where it reads),
// the servers the user may add it to, and the request that adds it.
import * as api from '../api/endpoints';
import { AppError, errorText } from '../api/errors';
import { pendingBootstrap } from '../bootstrap/bootstrap';
import { catalog } from '../i18n/locale';
import type { Catalog } from '../i18n/catalogs';
import { createLogger } from '../log/logger';
import { isAdministrator, Permission, PERMISSION_ROWS } from '../permissions/permissions';
import { useQuorlApprovalStore } from '../stores/accountStores';
import { useAuthStore } from '../stores/authStore';
import { useServerStore } from '../stores/serverStore';
import { useServerNoticeStore } from '../stores/toastStores';
import { ChannelType, type Channel, type LayoutNode, type Member, type Role, type Server } from '../stores/types';
import { navActions } from '../nav/navActions';
import { fetchRoles } from '../servers/roles';
import { channelsInLayoutOrder } from '../servers/layoutModel';

const log = createLogger('Quorls');

export const HEARS = ['shape', 'members', 'messages', 'voice'] as const;
export const DOES = ['post', 'react', 'commands'] as const;
export type Hears = (typeof HEARS)[number];
export type Does = (typeof DOES)[number];

export interface Grant {
  hears: Hears[];
  does: Does[];
  permissions: number;
}
export interface Asks extends Grant {
  requiredHears: Hears[];
  requiredDoes: Does[];
}
export type Ask = { group: 'hears'; name: Hears } | { group: 'does'; name: Does } | { group: 'permissions'; bit: number };
export interface Approval extends Grant {
  quorl: string;
  channels?: string[];
}
export interface QuorlPage {
  id: string;
  name: string;
  avatarUrl: string | null;
  ownerName: string | null;
  servers: number;
  asks: Asks;
}

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const inOrder = <T extends string>(all: readonly T[], v: unknown): T[] => (Array.isArray(v) ? all.filter((x) => v.includes(x)) : []);
const PERMISSION_MASK = PERMISSION_ROWS.reduce((a, r) => a | r.bit, 0);

/** What a bot (its page, or its entry in a server) asks for. */
export function asksOf(bot: unknown): Asks {
  const r = isRec(bot) ? bot : {};
  return {
    hears: inOrder(HEARS, r.hears),
    does: inOrder(DOES, r.does),
    permissions: (Number(r.permissions) || 0) & PERMISSION_MASK,
    requiredHears: inOrder(HEARS, r.requiredHears),
    requiredDoes: inOrder(DOES, r.requiredDoes),
  };
}

/** The grant a dialog starts from: everything asked. */
export function grantOf(bot: unknown): Grant {
  const a = asksOf(bot);
  return { hears: a.hears, does: a.does, permissions: a.permissions };
}

export function quorlPageOf(v: unknown): QuorlPage | null {
  if (!isRec(v) || typeof v.id !== 'string') return null;
  return {
    id: v.id,
    name: typeof v.name === 'string' ? v.name : v.id,
    avatarUrl: typeof v.avatarUrl === 'string' ? v.avatarUrl : null,
    ownerName: typeof v.ownerName === 'string' ? v.ownerName : null,
    servers: Number(v.servers) || 0,
    asks: asksOf(v),
  };
}

export function isGranted(grant: Grant, ask: Ask): boolean {
  if (ask.group === 'permissions') return (grant.permissions & ask.bit) === ask.bit;
  return ask.group === 'hears' ? grant.hears.includes(ask.name) : grant.does.includes(ask.name);
}

export function isRequired(asks: Asks, ask: Ask): boolean {
  return ask.group === 'hears' ? asks.requiredHears.includes(ask.name) : ask.group === 'does' ? asks.requiredDoes.includes(ask.name) : false;
}

/** The grant with one ask switched, in the fixed order. */
export function toggled(grant: Grant, ask: Ask): Grant {
  const on = !isGranted(grant, ask);
  if (ask.group === 'permissions') return { ...grant, permissions: on ? grant.permissions | ask.bit : grant.permissions & ~ask.bit };
  if (ask.group === 'hears') return { ...grant, hears: HEARS.filter((h) => (h === ask.name ? on : grant.hears.includes(h))) };
  return { ...grant, does: DOES.filter((d) => (d === ask.name ? on : grant.does.includes(d))) };
}

/** Every ask of a bot as a list (hears, does, then permissions in the table's order). */
export function asksList(asks: Grant): Ask[] {
  return [
    ...asks.hears.map((name): Ask => ({ group: 'hears', name })),
    ...asks.does.map((name): Ask => ({ group: 'does', name })),
    ...PERMISSION_ROWS.filter((r) => (asks.permissions & r.bit) === r.bit).map((r): Ask => ({ group: 'permissions', bit: r.bit })),
  ];
}

export function askWord(t: Catalog, ask: Ask): string {
  if (ask.group !== 'permissions') return t.quorls.approval.asks[ask.name];
  const row = PERMISSION_ROWS.find((r) => r.bit === ask.bit);
  return row ? t.servers.roles.permissions[row.key] : String(ask.bit);
}

/** Kicking, banning and managing roles reach the whole server whatever channels the bot reads. */
export function reachesWholeServer(grant: Grant): boolean {
  return (grant.permissions & (Permission.KickMembers | Permission.BanMembers | Permission.ManageRoles)) !== 0;
}

export function approvalOf(id: string, grant: Grant, channels: string[] | null): Approval {
  const out: Approval = { quorl: id, hears: grant.hears, does: grant.does, permissions: grant.permissions };
  if (channels) out.channels = channels;
  return out;
}

/** Whether the user may add bots to the server: its owner, or holding a role marked administrator. */
export function administers(server: Server, userId: string, roles: readonly Role[], member: Pick<Member, 'userId' | 'roleIds'> | null): boolean {
  if (server.ownerId === userId) return true;
  if (!roles.some((r) => r.isAdministrator)) return false;
  return isAdministrator(member, roles, null);
}

export function channelsInOrder(channels: readonly Channel[], layout: readonly LayoutNode[] | undefined): Channel[] {
  return channelsInLayoutOrder(layout, channels);
}
export function textChannelsInOrder(channels: readonly Channel[], layout: readonly LayoutNode[] | undefined): Channel[] {
  return channelsInOrder(channels, layout).filter((c) => c.type === ChannelType.Text);
}

/** A server's text channels in layout order (from the held lists when there are some). */
export async function loadChannels(serverId: string): Promise<Channel[]> {
  const s = useServerStore.getState();
  const held = s.channelsCache[serverId] ?? (s.activeServerId === serverId && s.channels.length ? s.channels : null);
  const channels = held ?? ((await api.getChannels(serverId)) as unknown as Channel[]);
  const layout = s.serverLayouts[serverId] ?? ((await api.getServerLayout(serverId)) as LayoutNode[] | null) ?? undefined;
  return textChannelsInOrder(channels, layout);
}

// ---------------------------------------------------------------------------
// The dialog's state

const set = (patch: Partial<ReturnType<typeof useQuorlApprovalStore.getState>>) => useQuorlApprovalStore.setState(patch);
const stillOpen = (id: string) => useQuorlApprovalStore.getState().quorlId === id;

async function memberOf(serverId: string, userId: string): Promise<Member | null> {
  const cached = useServerStore.getState().membersCache[serverId]?.find((m) => m.userId === userId);
  if (cached) return cached;
  const list = await api.getMembersById(serverId, [userId]);
  const hit = list.find((m) => m.userId === userId || m.user === userId);
  if (!hit) return null;
  return { ...(hit as unknown as Member), userId, roleIds: Array.isArray(hit.roleIds) ? (hit.roleIds as string[]) : [] };
}

/** The servers the user may add a bot to (a server whose check fails is left out). */
export async function serversToAddTo(): Promise<string[]> {
  await pendingBootstrap();
  const userId = useAuthStore.getState().userId;
  if (!userId) return [];
  const out: string[] = [];
  for (const server of useServerStore.getState().servers) {
    try {
      if (server.ownerId === userId) {
        out.push(server.id);
        continue;
      }
      if (!useServerStore.getState().rolesByServer[server.id]) await fetchRoles(server.id);
      const roles = useServerStore.getState().rolesByServer[server.id] ?? [];
      if (!roles.some((r) => r.isAdministrator)) continue;
      if (administers(server, userId, roles, await memberOf(server.id, userId))) out.push(server.id);
    } catch {
      // a server that cannot be checked is not offered
    }
  }
  return out;
}

export async function loadApproval(id: string): Promise<void> {
  useQuorlApprovalStore.setState({ quorlId: id, quorl: null, failed: null, gone: false, serverIds: null, approving: false, refusal: null });
  const bot = api.getQuorl(id).then(
    (q) => stillOpen(id) && set({ quorl: q }),
    (err) => {
      log.warn(`couldn't load quorl ${id}:`, err);
      if (stillOpen(id)) set({ failed: errorText(err), gone: err instanceof AppError && err.kind === 'notFound' });
    },
  );
  const servers = serversToAddTo().then((ids) => {
    log.info(`approval for quorl ${id}: ${ids.length} servers to add it to`);
    if (stillOpen(id)) set({ serverIds: ids });
  });
  await Promise.all([bot, servers]);
}

export function openQuorlApproval(id: string): Promise<void> {
  return loadApproval(id);
}

export function closeQuorlApproval(): void {
  useQuorlApprovalStore.setState({ quorlId: null, quorl: null, failed: null, gone: false, serverIds: null, approving: false, refusal: null });
}

export function forgetRefusal(): void {
  if (useQuorlApprovalStore.getState().refusal !== null) set({ refusal: null });
}

/** Adds the bot; answers whether it was added (a refusal stays in the state). */
export async function approveQuorl(bot: QuorlPage, server: Server, approval: Approval): Promise<boolean> {
  set({ approving: true, refusal: null });
  try {
    await api.addQuorl(server.id, approval as unknown as Record<string, unknown>);
  } catch (err) {
    log.warn(`couldn't add quorl ${bot.id} to server ${server.id}:`, err);
    set({ refusal: errorText(err), approving: false });
    return false;
  }
  log.info(`added quorl ${bot.id} to server ${server.id}`);
  closeQuorlApproval();
  useServerNoticeStore.getState().showServerNotice('quorl-added', server.name, catalog().quorls.approval.added(bot.name));
  void navActions().openServer(server.id);
  return true;
}
