// Calls: ringing people into a voice session (a direct conversation's channel
// or a server's voice channel), the incoming invitation and its answers, the
// ring on both sides with its time-out, adding people to a running call and
// call links.
import * as api from '../api/endpoints';
import { conversationFrom, selfId } from '../bootstrap/bootstrap';
import { postNotification } from '../desktop/notifications';
import { awaitCallChannel, isChannelRemoved } from '../hub/events/channelMarks';
import { hubCall, inviteCall } from '../hub/lobby';
import { dropHeldRing, ringOrHold } from '../hub/replayHold';
import { catalog } from '../i18n/locale';
import { inviteLink } from '../invites/invites';
import { createLogger } from '../log/logger';
import { navActions } from '../nav/navActions';
import { openDm, upsertDmConversation } from '../social/actions';
import { landServer } from '../servers/servers';
import { ringSettings } from '../sounds/sounds';
import { useAppStore } from '../stores/appStore';
import { useProfileStore } from '../stores/profileStore';
import { useServerStore } from '../stores/serverStore';
import { useSettingsStore } from '../stores/settingsStore';
import { useServerNoticeStore } from '../stores/toastStores';
import { useVoiceRosterStore } from '../stores/voiceRosterStore';
import type { DmConversation } from '../stores/types';
import { joinVoiceChannel } from '../voice/voice';
import { useVoiceStore } from '../voice/voiceStore';

const log = createLogger('Call');

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export const SWEEP_MS = 5_000;

// ---------------------------------------------------------------------------
// Invitations

export interface RosterInvite {
  channelId: string;
  inviteeId: string;
  inviteeDisplayName: string;
  inviteeAvatarUrl: string | null;
  inviterId: string | null;
  expiresAtMs: number;
}

export interface InvitePeer {
  userId: string;
  displayName: string;
  avatarUrl: string | null;
}

export interface PendingVoiceInvite {
  serverId: string | null;
  serverName: string;
  serverIconUrl: string | null;
  channelId: string;
  channelName: string;
  peers: InvitePeer[];
  inviterId: string | null;
  inviterNickname: string | null;
  inviterAvatarUrl: string | null;
}

/** The hub's `invite` event as the roster's entry and the parts the pending invite needs; null when unusable. */
export function parseInvite(d: Rec): { roster: RosterInvite; invite: PendingVoiceInvite } | null {
  const channelId = str(d.channel);
  const inviteeId = str(d.invitee);
  const expires = typeof d.expires === 'number' && Number.isFinite(d.expires) ? d.expires : null;
  if (!channelId || !inviteeId || expires === null) return null;
  const serverId = str(d.server);
  const server = serverId ? useServerStore.getState().servers.find((s) => s.id === serverId) : undefined;
  const peers = (Array.isArray(d.peers) ? d.peers : []).filter(isRec).flatMap((p) => {
    const userId = str(p.user);
    return userId ? [{ userId, displayName: str(p.name) ?? '', avatarUrl: str(p.avatar) }] : [];
  });
  return {
    roster: {
      channelId,
      inviteeId,
      inviteeDisplayName: str(d.inviteeName) ?? '',
      inviteeAvatarUrl: str(d.inviteeAvatar),
      inviterId: str(d.inviter),
      expiresAtMs: Math.floor(expires / 1000),
    },
    invite: {
      serverId,
      serverName: str(d.serverName) ?? server?.name ?? '',
      serverIconUrl: server?.iconUrl ?? null,
      channelId,
      channelName: str(d.channelName) ?? '',
      peers,
      inviterId: str(d.inviter),
      inviterNickname: str(d.inviterName),
      inviterAvatarUrl: str(d.inviterAvatar),
    },
  };
}

/** A stored invitation in page form (the bootstrap may hand the wire form). */
function rosterInvite(v: unknown, channelId: string): RosterInvite | null {
  if (!isRec(v)) return null;
  const inviteeId = str(v.inviteeId) ?? str(v.invitee);
  const expiresAtMs = typeof v.expiresAtMs === 'number' ? v.expiresAtMs : typeof v.expires === 'number' ? Math.floor(v.expires / 1000) : null;
  if (!inviteeId || expiresAtMs === null) return null;
  return {
    channelId,
    inviteeId,
    inviteeDisplayName: str(v.inviteeDisplayName) ?? str(v.inviteeName) ?? '',
    inviteeAvatarUrl: str(v.inviteeAvatarUrl) ?? str(v.inviteeAvatar),
    inviterId: str(v.inviterId) ?? str(v.inviter),
    expiresAtMs,
  };
}

/** The open invitations of a channel. */
export function openInvites(channelId: string, invites = useVoiceRosterStore.getState().voiceChannelInvites): RosterInvite[] {
  return (invites[channelId] ?? []).map((v) => rosterInvite(v, channelId)).filter((x): x is RosterInvite => x !== null);
}

function setChannelInvites(channelId: string, list: RosterInvite[]): void {
  useVoiceRosterStore.setState((s) => {
    const next = { ...s.voiceChannelInvites };
    if (list.length) next[channelId] = list;
    else delete next[channelId];
    return { voiceChannelInvites: next };
  });
}

export function pendingInvite(): PendingVoiceInvite | null {
  return (useAppStore.getState().pendingVoiceInvite as PendingVoiceInvite | null) ?? null;
}

const setPending = (invite: PendingVoiceInvite | null): void => useAppStore.getState().setPendingVoiceInvite(invite);

let sweepTimer: ReturnType<typeof setInterval> | null = null;

/** Removes expired invitations; stops once none remain. */
export function sweepInvites(now = Date.now()): void {
  const all = useVoiceRosterStore.getState().voiceChannelInvites;
  let changed = false;
  const next: Record<string, unknown[]> = {};
  for (const channelId of Object.keys(all)) {
    const list = openInvites(channelId, all);
    const live = list.filter((i) => i.expiresAtMs > now);
    if (live.length !== (all[channelId] ?? []).length) changed = true;
    if (live.length) next[channelId] = live;
  }
  if (changed) useVoiceRosterStore.setState({ voiceChannelInvites: next });
  if (Object.keys(next).length === 0) stopSweep();
}

function startSweep(): void {
  if (sweepTimer === null) sweepTimer = setInterval(() => sweepInvites(), SWEEP_MS);
}

function stopSweep(): void {
  if (sweepTimer !== null) clearInterval(sweepTimer);
  sweepTimer = null;
}

function fireRing(invite: PendingVoiceInvite): void {
  if (pendingInvite()?.channelId === invite.channelId) return;
  setPending(invite);
  const t = catalog().net.notify;
  const name = invite.inviterNickname || t.someone;
  const direct = invite.serverId === null;
  const place = invite.channelName || invite.serverName || t.aServer;
  void postNotification(direct ? t.incomingCall : t.voiceInvite, direct ? t.calling(name) : t.invitedToJoin(name, place), { type: 'incoming_call', channelId: invite.channelId }, invite.inviterAvatarUrl).catch(
    (err) => log.debug('call notification failed:', err),
  );
}

/** The hub's `invite`: an invitation to a call joins the roster; one to the user rings. */
export function onCallInvite(d: Rec): void {
  const parsed = parseInvite(d);
  if (!parsed || isChannelRemoved(parsed.roster.channelId)) return;
  const { roster, invite } = parsed;
  setChannelInvites(roster.channelId, [...openInvites(roster.channelId).filter((i) => i.inviteeId !== roster.inviteeId), roster]);
  startSweep();
  if (roster.inviteeId === selfId()) ringOrHold(roster.channelId, roster.expiresAtMs, () => fireRing(invite));
}

/** The hub's `invite.gone`: the invitation leaves the roster, and the user's ring stops. */
export function onCallInviteGone(d: Rec): void {
  const channelId = str(d.channel);
  const invitee = str(d.invitee);
  if (!channelId) return;
  setChannelInvites(channelId, openInvites(channelId).filter((i) => i.inviteeId !== invitee));
  if (invitee === selfId()) {
    dropHeldRing(channelId);
    if (pendingInvite()?.channelId === channelId) setPending(null);
  }
}

/** The hub's `call.moved` {from, to}: a conversation view showing the old call follows it (the voice module moves the seat). */
export function onCallMoved(d: Rec): void {
  const from = str(d.from);
  const to = str(d.to);
  const s = useServerStore.getState();
  if (from && to && !s.activeServerId && s.activeChannelId === from) openDm(to, '');
}

/** Catch-up or bootstrap replaced the roster's invitations: the sweep follows them. */
export function followRosterInvites(): void {
  if (Object.keys(useVoiceRosterStore.getState().voiceChannelInvites).length) startSweep();
}

// ---------------------------------------------------------------------------
// Ringing, answering

const inCallOk = (channelId: string): boolean => {
  const v = useVoiceStore.getState();
  return v.activeVoiceChannelId === channelId && v.connectionStatus !== 'error' && v.connectionStatus !== 'idle';
};

/** Rings a person into a channel (the active call by default). */
export async function ring(userId: string, channelId = useVoiceStore.getState().activeVoiceChannelId): Promise<void> {
  if (!channelId) return;
  try {
    await hubCall('invite', { user: userId, channel: channelId }, 'sendVoiceInvite');
  } catch (err) {
    log.error('SendVoiceInvite failed:', err);
  }
}

export const cancelRing = (userId: string, channelId: string): Promise<void> => inviteCall('invite.cancel', { user: userId, channel: channelId });

/** Opens the place of an invitation and joins it. */
export async function joinInvite(invite: Pick<PendingVoiceInvite, 'serverId' | 'serverName' | 'channelId' | 'inviterNickname'>): Promise<void> {
  const servers = useServerStore.getState();
  if (invite.serverId) {
    if (!servers.servers.some((s) => s.id === invite.serverId)) {
      // not a member yet: the ring itself lets the user into the server
      try {
        const landed = await landServer(await api.joinServerWithPass(invite.serverId), () => undefined);
        if (!landed) throw new Error('no server in the answer');
      } catch (err) {
        log.warn("the ring's pass didn't get us in:", err);
        useServerNoticeStore.getState().showServerNotice('invite-ended', catalog().app.serverNotice.inviteEnded, invite.serverName || catalog().net.notify.aServer);
        return;
      }
    }
    await navActions().openServer(invite.serverId, invite.channelId);
    // a call channel the page has not heard of yet opens once the service announces it
    awaitCallChannel(useServerStore.getState().activeChannelId === invite.channelId ? null : invite.channelId);
  } else {
    openDm(invite.channelId, invite.inviterNickname ?? '');
  }
  await joinVoiceChannel(invite.channelId);
}

export async function acceptInvite(): Promise<void> {
  const invite = pendingInvite();
  if (!invite) return;
  setPending(null);
  await joinInvite(invite);
}

export function declineInvite(): void {
  const invite = pendingInvite();
  if (!invite) return;
  setPending(null);
  void inviteCall('invite.decline', { channel: invite.channelId });
}

function missInvite(): void {
  const invite = pendingInvite();
  if (!invite) return;
  setPending(null);
  void inviteCall('invite.missed', { channel: invite.channelId });
}

const pairWith = (userId: string): DmConversation | undefined =>
  useServerStore.getState().dmConversations.find((c) => c.kind !== 'group' && c.otherUserId === userId);

/** The pair conversation with a person, created when missing. */
async function pairConversation(userId: string, failLine: string): Promise<DmConversation | null> {
  const held = pairWith(userId);
  if (held) return held;
  try {
    const record = await api.createDm(userId);
    const c = conversationFrom({ otherUserId: userId, ...record, channelId: record.channelId ?? record.id });
    if (!c) throw new Error('no conversation id');
    if (!c.otherUserId && c.kind !== 'group') c.otherUserId = userId;
    upsertDmConversation(c, record);
    return c;
  } catch (err) {
    log.error(failLine, err);
    return null;
  }
}

const nameOf = (userId: string): string => useProfileStore.getState().profiles[userId]?.nickname ?? '';

/** Calls a person: the pair conversation opens, the user joins its call and the person is rung. */
export async function callUser(userId: string): Promise<void> {
  const c = await pairConversation(userId, 'createDm failed:');
  if (!c) return;
  try {
    openDm(c.channelId, nameOf(userId));
    await joinVoiceChannel(c.channelId);
    if (inCallOk(c.channelId)) await ring(userId, c.channelId);
  } catch (err) {
    log.error('call failed:', err);
  }
}

/** Calls a group conversation: join, then ring every other member in turn. */
export async function callGroup(channelId: string): Promise<void> {
  const c = useServerStore.getState().dmConversations.find((x) => x.channelId === channelId);
  if (!c || c.kind !== 'group') return;
  try {
    await joinVoiceChannel(channelId);
    if (!inCallOk(channelId)) return;
    const self = selfId();
    for (const id of c.memberIds ?? []) if (id !== self) await ring(id, channelId);
  } catch (err) {
    log.error('group call failed:', err);
  }
}

/** Adds a person to the running call (see the rules per kind of call). */
export async function addToCall(userId: string): Promise<void> {
  const channelId = useVoiceStore.getState().activeVoiceChannelId;
  if (!channelId) return;
  const c = useServerStore.getState().dmConversations.find((x) => x.channelId === channelId);
  if (!c || (c.kind !== 'group' && c.otherUserId === userId)) return ring(userId, channelId);
  if (c.kind === 'group') {
    if (!(c.memberIds ?? []).includes(userId)) {
      try {
        await api.addGroupDmMembers(channelId, [userId]);
      } catch (err) {
        log.error('addGroupDmMembers failed:', err);
        return;
      }
    }
    return ring(userId, channelId);
  }
  try {
    const record = await api.expandDmCall(channelId, [userId]);
    const group = conversationFrom({ ...record, channelId: record.channelId ?? record.id, kind: 'group' });
    if (!group) throw new Error('no conversation id');
    upsertDmConversation(group, record);
    await ring(userId, group.channelId);
  } catch (err) {
    log.error('expandDmCall failed:', err);
  }
}

/** Call back from a missed call: join its channel, and when that worked, ring the inviter. */
export async function callBack(o: { channelId: string; serverId: string | null; serverName?: string; inviterId: string | null; inviterName?: string | null }): Promise<void> {
  await joinInvite({ serverId: o.serverId, serverName: o.serverName ?? '', channelId: o.channelId, inviterNickname: o.inviterName ?? null });
  if (o.inviterId && inCallOk(o.channelId)) await ring(o.inviterId, o.channelId);
}

// ---------------------------------------------------------------------------
// Call links

/** The link of a call code: the product site's address and the code. */
export const callLinkUrl = inviteLink;

/**
 * Copies a call's link. The clipboard write is started before the request so
 * it still counts as the user's gesture; a failed request cancels it.
 */
export async function copyCallLink(channelId: string): Promise<boolean> {
  let text: Promise<string>;
  const asked = api.getCallLink(channelId).then(callLinkUrl);
  try {
    if (typeof ClipboardItem !== 'undefined' && navigator.clipboard?.write) {
      text = asked;
      await navigator.clipboard.write([new ClipboardItem({ 'text/plain': text.then((t) => new Blob([t], { type: 'text/plain' })) })]);
    } else {
      await navigator.clipboard.writeText(await asked);
    }
    return true;
  } catch (err) {
    log.warn("couldn't get the call's link:", err);
    return false;
  }
}

/** Sends a call's link to a person, or rings them when the call is the user's active one. */
export async function sendCallLink(userId: string, channelId: string): Promise<void> {
  if (useVoiceStore.getState().activeVoiceChannelId === channelId) return ring(userId, channelId);
  try {
    const link = callLinkUrl(await api.getCallLink(channelId));
    const c = await pairConversation(userId, "couldn't send the call's link:");
    if (!c) return;
    openDm(c.channelId, nameOf(userId));
    const { useMessageStore } = await import('../stores/messageStore');
    await useMessageStore.getState().sendMessage({ channelId: c.channelId, content: link });
  } catch (err) {
    log.warn("couldn't send the call's link:", err);
  }
}

/** Takes a call link: lands its server or adds its conversation, then joins the call. */
export async function takeCallLink(code: string): Promise<void> {
  const r = await api.takeCallLink(code);
  const channelId = r.channelId;
  if (r.server) {
    await landServer(r.server, (id) => void navActions().openServer(id, channelId));
  } else if (r.conversation) {
    const c = conversationFrom({ ...r.conversation, channelId: r.conversation.channelId ?? r.conversation.id ?? channelId });
    if (c) {
      upsertDmConversation(c, r.conversation);
      openDm(c.channelId, c.otherUserId ? nameOf(c.otherUserId) : (c.name ?? ''));
    }
  }
  await joinVoiceChannel(channelId);
}

// ---------------------------------------------------------------------------
// The ring

type Role = 'receiver' | 'sender' | null;

let audio: HTMLAudioElement | null = null;
let ringTimer: ReturnType<typeof setTimeout> | null = null;
let timedOut = false;
let playing: Role = null;
let started = false;

const isDirect = (channelId: string): boolean => useServerStore.getState().dmConversations.some((c) => c.channelId === channelId);

/** The ring's role from the four stores. */
export function ringRole(): Role {
  if (pendingInvite()) return 'receiver';
  const channelId = useVoiceStore.getState().activeVoiceChannelId;
  if (!channelId || !isDirect(channelId)) return null;
  if (openInvites(channelId).length === 0) return null;
  const self = selfId();
  const others = (useVoiceRosterStore.getState().voiceChannelPeers[channelId] ?? []).filter((p) => p.userId !== self);
  return others.length === 0 ? 'sender' : null;
}

function element(file: string): HTMLAudioElement {
  if (audio && audio.dataset.file === file) return audio;
  audio?.pause();
  audio = new Audio(file);
  audio.dataset.file = file;
  audio.preload = 'auto';
  return audio;
}

function startRing(role: Exclude<Role, null>): void {
  const r = ringSettings();
  const el = element(r.file);
  el.loop = r.loop;
  el.currentTime = 0;
  const silent = role === 'receiver' && useSettingsStore.getState().doNotDisturb;
  if (!silent) {
    el.volume = Math.max(0, Math.min(1, r.level * useSettingsStore.getState().appVolume));
    el.play().catch((err) => log.debug('ring did not play:', err));
  }
  if (ringTimer !== null) clearTimeout(ringTimer);
  ringTimer = setTimeout(() => ringTimedOut(role), r.ringMs);
}

function stopRing(): void {
  if (ringTimer !== null) clearTimeout(ringTimer);
  ringTimer = null;
  if (audio) {
    audio.pause();
    audio.currentTime = 0;
  }
}

function ringTimedOut(role: Exclude<Role, null>): void {
  ringTimer = null;
  timedOut = true;
  evaluateRing();
  if (role === 'receiver') missInvite();
  else {
    const channelId = useVoiceStore.getState().activeVoiceChannelId;
    if (channelId) for (const i of openInvites(channelId)) void cancelRing(i.inviteeId, channelId);
  }
}

/** Re-evaluates the ring after any change of the stores it reads. */
export function evaluateRing(): void {
  const role = ringRole();
  if (role === null) timedOut = false;
  const effective = timedOut ? null : role;
  if (effective === playing) return;
  playing = effective;
  if (effective) startRing(effective);
  else stopRing();
}

/** Starts the ring controller once. */
export function initRingtone(): void {
  if (started) return;
  started = true;
  const again = () => evaluateRing();
  useAppStore.subscribe(again);
  useVoiceStore.subscribe(again);
  useServerStore.subscribe(again);
  useVoiceRosterStore.subscribe(() => {
    followRosterInvites();
    evaluateRing();
  });
  evaluateRing();
}

/** Sign-out: nothing rings, nothing pending, no sweep. */
export function resetCalls(): void {
  stopSweep();
  stopRing();
  playing = null;
  timedOut = false;
  setPending(null);
}
