// The chat service's REST operations, one named function each.
import { catalog } from '../i18n/locale';
import { API_BASE_URL } from '../config/settings';
import * as A from './answers';
import { api, apiUpload, refreshSession, registerAuthFailureHandler, registerTokenRefreshedHandler, sessionEnded, type ApiOptions } from './client';
import { AppError, type ErrorTable } from './errors';

export { api, refreshSession, registerAuthFailureHandler, registerTokenRefreshedHandler, sessionEnded, API_BASE_URL };

export const FEEDBACK_MAX_LENGTH = 4_000;
export const MEMBER_PAGE = 100;

type Id = string | number;
type Json = A.Json;

/**
 * One path segment. Ids can arrive from links any web page can open, so each
 * is percent-encoded as a single segment, and the dot segments (which URL
 * parsing would resolve, encoded or not) are refused.
 */
export function seg(id: Id): string {
  const s = String(id);
  if (s === '' || s === '.' || s === '..') {
    throw new AppError({ kind: 'notFound', message: catalog().errors.kind.notFound, detail: `invalid id ${JSON.stringify(s)}` });
  }
  return encodeURIComponent(s);
}

/** Builds a path whose every interpolated value is one encoded segment. */
export function path(strings: TemplateStringsArray, ...ids: Id[]): string {
  let out = strings[0] ?? '';
  ids.forEach((id, i) => {
    out += seg(id) + (strings[i + 1] ?? '');
  });
  return out;
}

/** "?k=v&…" from the defined values, or "". */
export function query(params: Record<string, string | number | boolean | null | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) q.append(k, String(v));
  const s = q.toString();
  return s ? `?${s}` : '';
}

const json = (body: unknown) => JSON.stringify(body);
const t = () => catalog();

/** A call whose answer is decoded to its shape (an answer that does not fit is an AppError). */
async function call<T>(shape: A.Shape<T>, p: string, options: ApiOptions = {}): Promise<T> {
  return A.decodeAnswer(shape, await api<unknown>(p, options), `${(options.method ?? 'GET').toUpperCase()} ${p}`);
}
async function get<T>(shape: A.Shape<T>, p: string, quiet = false): Promise<T> {
  return call(shape, p, quiet ? { quiet } : {});
}
async function upload<T = Json>(p: string, form: FormData, errors: ErrorTable, signal?: AbortSignal, shape: A.Shape<T> = A.changed as A.Shape<T>): Promise<T> {
  return A.decodeAnswer(shape, await apiUpload<unknown>(p, form, errors, signal), `POST ${p} (upload)`);
}

// ---------------------------------------------------------------------------
// Sign-in calls (used by the sign-in store; under /api/auth/, so a 401 there
// never triggers a refresh)

export interface SignInAnswer extends Json {
  token: string;
  refreshToken?: string;
  userId: string;
}

export async function login(username: string, password: string, deviceName: string): Promise<SignInAnswer> {
  return call(A.signIn, '/api/auth/login', { method: 'POST', body: json({ username, password, deviceName }), errors: t().auth.refused.login });
}
export async function register(fields: { username: string; email: string; password: string; deviceName: string; arrival: unknown }): Promise<SignInAnswer> {
  return call(A.signIn, '/api/auth/register', {
    method: 'POST',
    body: json({ username: fields.username, email: fields.email, password: fields.password, acceptedTerms: true, deviceName: fields.deviceName, arrival: fields.arrival }),
    errors: t().auth.refused.register,
  });
}
export async function createGuestAccount(nickname: string, deviceName: string, arrival: unknown): Promise<SignInAnswer> {
  return call(A.signIn, '/api/auth/guest', {
    method: 'POST',
    body: json({ nickname, acceptedTerms: true, deviceName, arrival }),
    errors: t().auth.refused.createGuestAccount,
  });
}
export async function enroll(email: string, password: string, username: string): Promise<SignInAnswer> {
  return call(A.signIn, '/api/auth/enroll', { method: 'POST', body: json({ email, password, username }), errors: t().auth.refused.enroll });
}
export async function resetPassword(email: string, code: string, newPassword: string): Promise<SignInAnswer> {
  return call(A.signIn, '/api/auth/reset-password', {
    method: 'POST',
    body: json({ email, token: code.trim().toUpperCase(), newPassword }),
    errors: t().auth.refused.resetPassword,
  });
}
export async function forgotPassword(email: string): Promise<void> {
  await api('/api/auth/forgot-password', { method: 'POST', body: json({ email }) });
}
export async function redeemHandoff(code: string, verifier: string, deviceName: string): Promise<SignInAnswer> {
  return call(A.signIn, '/api/auth/handoff/redeem', { method: 'POST', body: json({ code, verifier, deviceName }), quiet: true });
}
/** Ends the session on the service; sent with the platform fetch, failures ignored. */
export async function logout(token: string | null): Promise<void> {
  try {
    await fetch(`${API_BASE_URL}/api/auth/logout`, {
      method: 'POST',
      headers: token ? { Authorization: `Bearer ${token}` } : {},
    });
  } catch {
    // the local sign-out goes on regardless
  }
}

// ---------------------------------------------------------------------------
// Session and account

export async function checkUsername(name: string): Promise<string> {
  const r = await call(A.usernameCheck, `/api/auth/username${query({ name })}`, { quiet: true });
  return r?.available ? '' : t().net.account.usernameTaken;
}
export async function issueHandoff(challenge: string): Promise<string> {
  const r = await call(A.code, '/api/auth/handoff', { method: 'POST', body: json({ challenge }), errors: t().auth.refused.handoff });
  return r.code;
}
export async function changePassword(currentPassword: string, newPassword: string): Promise<void> {
  await api('/api/auth/change-password', { method: 'POST', body: json({ currentPassword, newPassword }), errors: t().net.account.changePassword });
}
export const getDeleteAccountPreview = () => get(A.record, '/api/users/me/delete-preview');
export async function deleteMyAccount(): Promise<void> {
  await api('/api/users/me', { method: 'DELETE', errors: t().net.account.deleteMyAccount });
}
export async function requestDataExport(): Promise<void> {
  await api('/api/users/me/export', { method: 'POST', errors: t().net.account.requestDataExport });
}
export async function getTermsHtml(): Promise<string> {
  return (await get(A.terms, '/api/terms')).html;
}
export async function acceptTerms(): Promise<void> {
  await api('/api/terms/accept', { method: 'POST' });
}
export const getClientConfig = () => get(A.record, '/api/users/me/client-config');
export async function putClientConfig(config: Json, origin: string): Promise<void> {
  await api(`/api/users/me/client-config${query({ origin })}`, { method: 'PUT', body: json(config) });
}
export async function getAllowLurking(): Promise<boolean> {
  const me = await get(A.lurkSetting, '/api/users/me', true);
  return me?.allowLurking !== false;
}
export async function setAllowLurking(allowLurking: boolean): Promise<void> {
  await api('/api/users/me/lurking', { method: 'PATCH', body: json({ allowLurking }) });
}

// ---------------------------------------------------------------------------
// Bootstrap

export const getBootstrap = () => get(A.record, '/api/bootstrap');
export const getBootstrapServers = () => get(A.record, '/api/bootstrap/servers');

// ---------------------------------------------------------------------------
// Profile

export const getUserProfile = async (userId: Id) => get(A.record, path`/api/users/${userId}`);
export async function updateNickname(nickname: string): Promise<Json> {
  return call(A.changed, '/api/users/me/nickname', { method: 'PATCH', body: json({ nickname }), errors: t().net.profile.updateNickname });
}
export async function updateColors(bannerColor: string | null, avatarColor: string | null): Promise<Json> {
  return call(A.changed, '/api/users/me/colors', { method: 'PATCH', body: json({ bannerColor, avatarColor }) });
}
export async function updateStatus(status: string | null): Promise<string | null> {
  const r = await call(A.status, '/api/users/me/status', { method: 'PATCH', body: json({ status }), errors: t().net.profile.updateStatus });
  return r?.status ?? null;
}
export const getDefaultAvatars = () => get(A.strings, '/api/users/default-avatars');
export async function setDefaultAvatar(url: string): Promise<Json> {
  return call(A.changed, '/api/users/me/avatar/default', { method: 'PATCH', body: json({ url }), errors: t().net.profile.setDefaultAvatar });
}
export async function uploadAvatar(file: Blob, bannerColor?: string | null, signal?: AbortSignal): Promise<Json> {
  const form = new FormData();
  form.append('file', file);
  if (bannerColor) form.append('bannerColor', bannerColor);
  return upload('/api/users/me/avatar', form, t().net.profile.uploadAvatar, signal);
}
export async function uploadBanner(file: Blob, signal?: AbortSignal): Promise<Json> {
  const form = new FormData();
  form.append('file', file);
  return upload('/api/users/me/banner', form, t().net.profile.uploadBanner, signal);
}
export const searchUsers = (q: string) => get(A.records, `/api/users/search${query({ q })}`);

// ---------------------------------------------------------------------------
// Servers

export async function createServer(name: string): Promise<Json> {
  return call(A.changed, '/api/servers', { method: 'POST', body: json({ name, iconUrl: null }) });
}
export async function updateServer(serverId: Id, name: string, iconUrl: string | null): Promise<Json> {
  return call(A.changed, path`/api/servers/${serverId}`, { method: 'PUT', body: json({ name, iconUrl }), errors: t().net.servers.updateServer });
}
export async function getJoinNotice(serverId: Id): Promise<A.JoinNotice | null> {
  return (await get(A.serverWithNotice, path`/api/servers/${serverId}`))?.joinNotice ?? null;
}
export async function saveJoinNotice(
  serverId: Id,
  server: { name: string; iconUrl: string | null },
  joinNotice: { on: boolean; channel: string | null },
): Promise<A.JoinNotice | null> {
  const r = await call(A.serverWithNotice, path`/api/servers/${serverId}`, {
    method: 'PUT',
    body: json({ name: server.name, iconUrl: server.iconUrl, joinNotice }),
    errors: t().net.servers.updateServer,
  });
  return r?.joinNotice ?? null;
}
export async function uploadServerIcon(serverId: Id, file: Blob, signal?: AbortSignal): Promise<Json> {
  const form = new FormData();
  form.append('file', file);
  return upload(path`/api/servers/${serverId}/icon`, form, t().net.servers.uploadServerIcon, signal);
}
export async function deleteServer(serverId: Id): Promise<void> {
  await api(path`/api/servers/${serverId}`, { method: 'DELETE', errors: t().net.servers.deleteServer });
}
export async function transferServerOwnership(serverId: Id, newOwnerId: Id): Promise<Json> {
  return call(A.changed, path`/api/servers/${serverId}/transfer-ownership`, {
    method: 'POST',
    body: json({ newOwnerId }),
    errors: t().net.servers.transferServerOwnership,
  });
}
export async function leaveServer(serverId: Id): Promise<void> {
  await api(path`/api/servers/${serverId}/leave`, { method: 'DELETE', errors: t().net.servers.leaveServer });
}
export async function getInvitePreview(code: string): Promise<Json> {
  return call(A.record, path`/api/servers/invite/${code}/preview`, { errors: t().net.servers.getInvitePreview });
}
export async function joinServer(code: string): Promise<Json> {
  return call(A.changed, path`/api/servers/join/${code}`, { method: 'POST', errors: t().net.servers.joinServer });
}
export async function joinServerWithPass(serverId: Id): Promise<Json> {
  return call(A.changed, path`/api/servers/${serverId}/join`, { method: 'POST', errors: t().net.servers.joinServerWithPass });
}
export const getMutualServers = async (userId: Id) => get(A.records, path`/api/servers/mutual/${userId}`);
export async function getServerLayout(serverId: Id): Promise<unknown> {
  return (await get(A.layout, path`/api/servers/${serverId}/layout`))?.nodes ?? null;
}
export async function updateServerLayout(serverId: Id, nodes: unknown): Promise<void> {
  await api(path`/api/servers/${serverId}/layout`, { method: 'PUT', body: json({ nodes }), errors: t().net.servers.updateServerLayout });
}
export const searchServerMessages = async (serverId: Id, q: string, limit = 50) =>
  get(A.records, path`/api/servers/${serverId}/search` + query({ q, limit }));

// ---------------------------------------------------------------------------
// Channels and voice

interface ChannelRecord extends Json {
  type?: unknown;
  access?: unknown;
  roles?: unknown;
}

export async function getChannels(serverId: Id): Promise<ChannelRecord[]> {
  const list: ChannelRecord[] = await get(A.records, path`/api/servers/${serverId}/channels`);
  return list
    .filter((c) => c.type === 0 || c.type === 1)
    .map((c) => {
      const out: ChannelRecord = { ...c };
      if (out.access !== 'locked' && out.access !== 'hidden') delete out.access;
      if (out.roles === undefined || out.roles === null) delete out.roles;
      return out;
    });
}
export async function createChannel(serverId: Id, name: string, type = 0, extra: Json = {}): Promise<Json> {
  return call(A.changed, path`/api/servers/${serverId}/channels`, {
    method: 'POST',
    body: json({ name, type, ...extra }),
    errors: t().net.channels.createChannel,
  });
}
export async function updateChannel(serverId: Id, channelId: Id, name: string): Promise<void> {
  await api(path`/api/servers/${serverId}/channels/${channelId}`, { method: 'PUT', body: json({ name }), errors: t().net.channels.updateChannel });
}
export async function setChannelAccess(serverId: Id, channels: string[], access: 'open' | 'locked' | 'hidden', roles: string[]): Promise<void> {
  await api(path`/api/servers/${serverId}/channels/access`, {
    method: 'PUT',
    body: json({ channels, access, roles: access === 'open' ? [] : roles }),
    errors: t().net.channels.setChannelAccess,
  });
}
export async function deleteChannel(serverId: Id, channelId: Id): Promise<void> {
  await api(path`/api/servers/${serverId}/channels/${channelId}`, { method: 'DELETE', errors: t().net.channels.deleteChannel });
}
export const getVoiceParticipants = async (serverId: Id) => get(A.record, path`/api/servers/${serverId}/channels/voice-participants`);
export async function adminMoveVoiceParticipant(serverId: Id, userId: Id, targetChannelId: Id): Promise<void> {
  await api(path`/api/servers/${serverId}/channels/voice-admin/move`, {
    method: 'POST',
    body: json({ userId, targetChannelId }),
    errors: t().net.channels.adminMoveVoiceParticipant,
  });
}
export async function adminDisconnectVoiceParticipant(serverId: Id, userId: Id): Promise<void> {
  await api(path`/api/servers/${serverId}/channels/voice-admin/disconnect`, {
    method: 'POST',
    body: json({ userId }),
    errors: t().net.channels.adminDisconnectVoiceParticipant,
  });
}
export async function leaveVoice(channelId: Id): Promise<void> {
  await api(path`/api/voice/channels/${channelId}/leave`, { method: 'POST' });
}
export async function getLurkPass(channelId: Id, sharerId: Id, signal?: AbortSignal): Promise<{ endpoint: string; token: string }> {
  return call(A.lurkPass, path`/api/voice/channels/${channelId}/lurk`, { method: 'POST', body: json({ sharerId }), errors: t().net.channels.lurkStream, signal });
}
export const getVoiceRegions = () => get(A.records, '/api/voice/regions', true);
export async function getCallLink(channelId: Id): Promise<string> {
  return (await call(A.code, path`/api/calls/${channelId}/link`, { method: 'POST', errors: t().net.callLinks.getCallLink })).code;
}
export async function getCallLinkPreview(code: string): Promise<Json> {
  return call(A.record, path`/api/calls/link/${code}`, { errors: t().net.callLinks.getCallLinkPreview });
}
export async function takeCallLink(code: string): Promise<A.CallLinkTaken> {
  return call(A.callLinkTaken, path`/api/calls/link/${code}/take`, { method: 'POST', errors: t().net.callLinks.takeCallLink });
}

// ---------------------------------------------------------------------------
// Members, roles and bans

export const getMembersPage = async (serverId: Id, offset: number) =>
  get(A.record, path`/api/servers/${serverId}/members` + query({ limit: MEMBER_PAGE, offset }));
export const getMembersById = async (serverId: Id, ids: readonly string[]) =>
  get(A.records, path`/api/servers/${serverId}/members` + query({ ids: ids.join(',') }), true);
export const getMemberPresence = async (serverId: Id) => get(A.record, path`/api/servers/${serverId}/members/presence`);
export async function kickMember(serverId: Id, userId: Id): Promise<void> {
  await api(path`/api/servers/${serverId}/members/${userId}`, { method: 'DELETE', errors: t().net.members.kickMember });
}
export async function setMemberRoles(serverId: Id, userId: Id, roleIds: string[]): Promise<unknown> {
  return call(A.anything, path`/api/servers/${serverId}/members/${userId}/roles`, { method: 'PUT', body: json({ roleIds }), errors: t().net.members.setMemberRoles });
}
export const getRoles = async (serverId: Id) => get(A.records, path`/api/servers/${serverId}/roles`);
export async function createRole(serverId: Id, fields: Json): Promise<Json> {
  const role = await call(A.changed, path`/api/servers/${serverId}/roles`, { method: 'POST', body: json(fields), errors: t().net.roles.createRole });
  return { ...role, memberCount: 0 };
}
export async function updateRole(serverId: Id, roleId: Id, changes: Json): Promise<Json> {
  return call(A.changed, path`/api/servers/${serverId}/roles/${roleId}`, { method: 'PATCH', body: json(changes), errors: t().net.roles.updateRole });
}
export async function deleteRole(serverId: Id, roleId: Id): Promise<void> {
  await api(path`/api/servers/${serverId}/roles/${roleId}`, { method: 'DELETE', errors: t().net.roles.deleteRole });
}
export async function reorderRoles(serverId: Id, ordering: unknown): Promise<Json[]> {
  return call(A.records, path`/api/servers/${serverId}/roles/positions`, { method: 'PUT', body: json({ ordering }), errors: t().net.roles.reorderRoles });
}
export const getBans = async (serverId: Id) => get(A.records, path`/api/servers/${serverId}/bans`);
export async function banMember(serverId: Id, userId: Id, reason?: string | null): Promise<void> {
  await api(path`/api/servers/${serverId}/bans/${userId}`, { method: 'PUT', body: json({ reason: reason || null }), errors: t().net.bans.banMember });
}
export async function unbanMember(serverId: Id, userId: Id): Promise<void> {
  await api(path`/api/servers/${serverId}/bans/${userId}`, { method: 'DELETE', errors: t().net.bans.unbanMember });
}

// ---------------------------------------------------------------------------
// Invites

export const getInvites = async (serverId: Id) => get(A.records, path`/api/servers/${serverId}/invites`);
export async function getPermanentInvite(serverId: Id): Promise<string> {
  return (await call(A.code, path`/api/servers/${serverId}/invites/permanent`, { method: 'POST', errors: t().net.invites.getPermanentInvite })).code;
}
export async function createInvite(serverId: Id, expiresInMinutes: number | null, maxUses: number | null): Promise<Json> {
  return call(A.changed, path`/api/servers/${serverId}/invites`, { method: 'POST', body: json({ expiresInMinutes, maxUses }), errors: t().net.invites.createInvite });
}
export async function deleteInvite(serverId: Id, inviteId: Id): Promise<void> {
  await api(path`/api/servers/${serverId}/invites/${inviteId}`, { method: 'DELETE', errors: t().net.invites.deleteInvite });
}

// ---------------------------------------------------------------------------
// Messages and files

export async function getMessages(
  channelId: Id,
  opts: { limit?: number; before?: string; after?: string; revalidate?: boolean } = {},
): Promise<Json[]> {
  return get(A.records, 
    path`/api/channels/${channelId}/messages` + query({ limit: opts.limit ?? 50, before: opts.before, after: opts.after }),
    opts.revalidate === true,
  );
}
export const getMessagesAround = async (channelId: Id, messageId: Id) =>
  get(A.messagesAround, path`/api/channels/${channelId}/messages/around/${messageId}`);
/** An edit; the attachment fields go only when attachments were removed or added (absent: keep them as they are). */
export interface MessageEdit {
  content: string;
  keepAttachmentIds?: string[];
  addAttachments?: unknown[];
}
export async function editMessage(channelId: Id, messageId: Id, edit: MessageEdit): Promise<Json> {
  return call(A.changed, path`/api/channels/${channelId}/messages/${messageId}`, { method: 'PATCH', body: json(edit), errors: t().net.messages.editMessage });
}
export async function deleteMessage(channelId: Id, messageId: Id): Promise<void> {
  await api(path`/api/channels/${channelId}/messages/${messageId}`, { method: 'DELETE', errors: t().net.messages.deleteMessage });
}
export async function editThreadReply(channelId: Id, messageId: Id, replyId: Id, edit: MessageEdit): Promise<Json> {
  return call(A.changed, path`/api/channels/${channelId}/messages/${messageId}/replies/${replyId}`, {
    method: 'PATCH',
    body: json(edit),
    errors: t().net.messages.editThreadReply,
  });
}
export async function deleteThreadReply(channelId: Id, messageId: Id, replyId: Id): Promise<void> {
  await api(path`/api/channels/${channelId}/messages/${messageId}/replies/${replyId}`, { method: 'DELETE', errors: t().net.messages.deleteThreadReply });
}
export async function removeEmbed(channelId: Id, messageId: Id, url: string, replyId?: Id): Promise<void> {
  const p =
    replyId === undefined
      ? path`/api/channels/${channelId}/messages/${messageId}/embeds`
      : path`/api/channels/${channelId}/messages/${messageId}/replies/${replyId}/embeds`;
  await api(p, { method: 'DELETE', body: json({ url }), errors: t().net.messages.removeEmbed });
}
export async function markChannelRead(channelId: Id, upTo?: Id): Promise<void> {
  await api(path`/api/channels/${channelId}/read` + query({ upTo: upTo === undefined ? undefined : String(upTo) }), { method: 'PUT', quiet: true });
}
export const searchChannelMessages = async (channelId: Id, q: string, limit = 50) =>
  get(A.records, path`/api/channels/${channelId}/search` + query({ q, limit }));
export async function uploadChannelFile(channelId: Id, file: Blob, signal?: AbortSignal): Promise<Json> {
  const form = new FormData();
  form.append('file', file);
  return upload(path`/api/channels/${channelId}/messages/upload-file`, form, t().net.uploads.uploadChannelFile, signal);
}
export async function beginDirectUpload(
  channelId: Id,
  file: { name: string; type: string; size: number },
): Promise<{ uploadUrl: string; tempUploadId: string }> {
  return call(A.directUpload, path`/api/channels/${channelId}/messages/direct-upload/begin`, {
    method: 'POST',
    body: json({ fileName: file.name, contentType: file.type || 'application/octet-stream', sizeBytes: file.size }),
    errors: t().net.uploads.beginDirectUpload,
  });
}
export async function commitDirectUpload(channelId: Id, tempUploadId: Id): Promise<Json> {
  return call(A.changed, path`/api/channels/${channelId}/messages/direct-upload/${tempUploadId}/commit`, {
    method: 'POST',
    errors: t().net.uploads.commitDirectUpload,
  });
}
/** Puts a file's blocks to the storage URL the service gave (the block uploader is the caller's). */
export type BlockUploader = (uploadUrl: string, file: Blob, signal?: AbortSignal) => Promise<void>;
export async function uploadToBlob(channelId: Id, file: File, uploadBlocks: BlockUploader, signal?: AbortSignal): Promise<Json> {
  const begun = await beginDirectUpload(channelId, file);
  await uploadBlocks(begun.uploadUrl, file, signal);
  return commitDirectUpload(channelId, begun.tempUploadId);
}

// ---------------------------------------------------------------------------
// Direct messages

export const getDmConversations = () => get(A.records, '/api/dms');
export const getDmUnreadCounts = () => get(A.counts, '/api/dms/unread');
export async function createDm(otherUserId: Id): Promise<Json> {
  return call(A.changed, '/api/dms', { method: 'POST', body: json({ otherUserId }), errors: t().net.dm.createDm });
}
export async function openExistingDm(otherUserId: Id): Promise<Json> {
  return call(A.changed, '/api/dms/open', { method: 'POST', body: json({ otherUserId }), errors: t().net.dm.openExistingDm });
}
export async function closeDmConversation(channelId: Id): Promise<void> {
  await api(path`/api/dms/${channelId}`, { method: 'DELETE' });
}
export async function addGroupDmMembers(channelId: Id, userIds: string[]): Promise<void> {
  await api(path`/api/dms/${channelId}/members`, { method: 'POST', body: json({ userIds }), errors: t().net.dm.addGroupDmMembers });
}
export async function leaveGroupDm(channelId: Id): Promise<void> {
  await api(path`/api/dms/${channelId}/members/me`, { method: 'DELETE' });
}
export async function renameGroupDm(channelId: Id, name: string): Promise<Json> {
  return call(A.changed, path`/api/dms/${channelId}/name`, { method: 'PUT', body: json({ name }), errors: t().net.dm.renameGroupDm });
}
export async function expandDmCall(channelId: Id, inviteeIds: string[]): Promise<Json> {
  return call(A.changed, path`/api/dms/${channelId}/expand-call`, { method: 'POST', body: json({ inviteeIds }), errors: t().net.dm.expandDmCall });
}

// ---------------------------------------------------------------------------
// Emoji

export const getAvailableEmojis = () => get(A.records, '/api/emojis/available');
export const getServerEmojis = async (serverId: Id) => get(A.records, path`/api/servers/${serverId}/emojis`);
export async function uploadEmoji(serverId: Id, name: string, file: Blob, signal?: AbortSignal): Promise<Json | null> {
  const form = new FormData();
  form.append('name', name);
  form.append('file', file);
  return upload(path`/api/servers/${serverId}/emojis`, form, t().net.emoji.uploadEmoji, signal, A.maybeRecord);
}
export async function deleteEmoji(serverId: Id, emojiId: Id): Promise<void> {
  await api(path`/api/servers/${serverId}/emojis/${emojiId}`, { method: 'DELETE', errors: t().net.emoji.deleteEmoji });
}
export async function resolveEmojis(ids: string[]): Promise<Json[]> {
  return call(A.records, '/api/emojis/resolve', { method: 'POST', body: json({ ids }) });
}

// ---------------------------------------------------------------------------
// Friends, blocks and reports

export const getFriends = () => get(A.records, '/api/friendships/friends');
export const getPendingRequests = () => get(A.records, '/api/friendships/requests');
export async function sendFriendRequest(addresseeId: Id): Promise<void> {
  await api('/api/friendships/request', { method: 'POST', body: json({ addresseeId }), errors: t().net.social.sendFriendRequest });
}
export async function acceptFriendRequest(userId: Id): Promise<void> {
  await api(path`/api/friendships/${userId}/accept`, { method: 'POST', errors: t().net.social.acceptFriendRequest });
}
export async function declineFriendRequest(userId: Id): Promise<void> {
  await api(path`/api/friendships/${userId}/decline`, { method: 'POST', errors: t().net.social.declineFriendRequest });
}
export async function removeFriend(userId: Id): Promise<void> {
  await api(path`/api/friendships/${userId}`, { method: 'DELETE', errors: t().net.social.removeFriend });
}
export async function blockUser(userId: Id): Promise<void> {
  await api(path`/api/blocks/${userId}`, { method: 'POST', errors: t().net.social.blockUser });
}
export async function unblockUser(userId: Id): Promise<void> {
  await api(path`/api/blocks/${userId}`, { method: 'DELETE' });
}
export async function reportMessage(messageId: Id, reason: string, comment: string): Promise<void> {
  await api('/api/support/message-report', { method: 'POST', body: json({ messageId, reason, comment }), errors: t().net.social.reportMessage });
}
export async function reportQuorl(quorlId: Id, reason: string, comment: string): Promise<void> {
  await api('/api/support/quorl-report', { method: 'POST', body: json({ quorlId, reason, comment }), errors: t().net.social.reportQuorl });
}

// ---------------------------------------------------------------------------
// Notifications inbox

export const getNotifications = () => get(A.records, '/api/notifications');
export async function markNotificationsRead(ids: string[] | null): Promise<void> {
  await api('/api/notifications/read', { method: 'POST', body: json({ ids }) });
}
export async function dismissNotification(notificationId: Id): Promise<void> {
  await api(path`/api/notifications/${notificationId}`, { method: 'DELETE' });
}
export async function clearNotifications(): Promise<void> {
  await api('/api/notifications', { method: 'DELETE' });
}

// ---------------------------------------------------------------------------
// Clips

export const getClips = () => get(A.records, '/api/clips');
export const getClipQuota = () => get(A.record, '/api/clips/quota');
export async function deleteClip(clipId: Id): Promise<void> {
  await api(path`/api/clips/${clipId}`, { method: 'DELETE', errors: t().net.clips.deleteClip });
}
export interface ClipUpload {
  contentType?: string | null;
  sizeBytes: number;
  name?: string | null;
  game?: string | null;
  replacesId?: string | null;
}
export async function beginClipUpload(c: ClipUpload): Promise<{ uploadUrl: string; uploadId: string }> {
  return call(A.clipUpload, '/api/clips/direct-upload/begin', {
    method: 'POST',
    body: json({ contentType: c.contentType ?? null, sizeBytes: c.sizeBytes, name: c.name ?? null, game: c.game ?? null, replacesId: c.replacesId ?? null }),
    errors: t().net.clips.uploadClip,
  });
}
export interface ClipCommit {
  name?: string | null;
  game?: string | null;
  durationSeconds?: number | null;
  width?: number | null;
  height?: number | null;
  thumbnail?: Blob | null;
}
export async function commitClipUpload(uploadId: Id, c: ClipCommit, signal?: AbortSignal): Promise<Json> {
  const form = new FormData();
  for (const key of ['name', 'game', 'durationSeconds', 'width', 'height'] as const) {
    const v = c[key];
    if (v !== undefined && v !== null && v !== '') form.append(key, String(v));
  }
  if (c.thumbnail) form.append('thumbnail', c.thumbnail, 'poster.jpg');
  return upload(path`/api/clips/direct-upload/${uploadId}/commit`, form, t().net.clips.commitClipUpload, signal);
}
export async function uploadClip(
  clip: Blob,
  meta: Omit<ClipUpload, 'sizeBytes'> & ClipCommit,
  uploadBlocks: BlockUploader,
  signal?: AbortSignal,
): Promise<Json> {
  const begun = await beginClipUpload({ ...meta, contentType: meta.contentType ?? (clip.type || null), sizeBytes: clip.size });
  await uploadBlocks(begun.uploadUrl, clip, signal);
  return commitClipUpload(begun.uploadId, meta, signal);
}

// ---------------------------------------------------------------------------
// Bots

export const getServerCommands = async (serverId: Id) => get(A.records, path`/api/servers/${serverId}/commands`);
export async function getServerQuorls(serverId: Id): Promise<Json[]> {
  return call(A.records, path`/api/servers/${serverId}/quorls`, { errors: t().net.quorls.getServerQuorls });
}
export async function addQuorl(serverId: Id, approval: Json): Promise<void> {
  await api(path`/api/servers/${serverId}/quorls`, { method: 'POST', body: json(approval), errors: t().net.quorls.addQuorl });
}
export async function changeServerQuorl(serverId: Id, quorlId: Id, grants: Json): Promise<Json> {
  return call(A.changed, path`/api/servers/${serverId}/quorls/${quorlId}`, { method: 'PATCH', body: json(grants), errors: t().net.quorls.changeServerQuorl });
}
export async function removeServerQuorl(serverId: Id, quorlId: Id): Promise<void> {
  await api(path`/api/servers/${serverId}/quorls/${quorlId}`, { method: 'DELETE', errors: t().net.quorls.removeServerQuorl });
}
export async function getQuorl(quorlId: Id): Promise<Json> {
  return call(A.record, path`/api/quorls/${quorlId}`, { errors: t().net.quorls.getQuorl });
}
export const getQuorlHere = async (serverId: Id, quorlId: Id) => get(A.record, path`/api/servers/${serverId}/quorls/${quorlId}`);

// ---------------------------------------------------------------------------
// Feedback

export interface Feedback extends Json {
  kind: string;
  message: string;
  appVersion: string;
  platform: string;
}
export async function submitFeedback(feedback: Feedback): Promise<void> {
  const max = feedback.kind === 'call' ? 500 : FEEDBACK_MAX_LENGTH;
  const body = { ...feedback, message: feedback.message.trim().slice(0, max) };
  await api('/api/feedback', { method: 'POST', body: json(body), errors: t().net.account.submitFeedback });
}
export async function getPulseDue(): Promise<boolean> {
  return (await get(A.pulse, '/api/feedback/pulse', true))?.due === true;
}
export async function submitPulse(rating: 1 | 3 | 5 | null, message: string, appVersion: string, platform: string): Promise<void> {
  await api('/api/feedback/pulse', {
    method: 'POST',
    body: json({ rating, message: message.slice(0, 500), appVersion, platform }),
    errors: t().net.account.submitPulse,
  });
}

// ---------------------------------------------------------------------------
// Operator page

// The operator page is English only: its refusals are its own texts.
const GONE_ACCOUNT = 'That account is gone.';
const GONE_NODE = "That media node isn't registered.";
export const ADMIN_ERRORS = {
  setUserFlag: { 400: 'That account is deleted.', 404: GONE_ACCOUNT },
  setDebugTelemetry: { 404: GONE_ACCOUNT },
  setQuorlSuspended: { 404: 'That quorl is gone.' },
  deleteUser: { 400: "The admin account can't be deleted.", 404: GONE_ACCOUNT },
  updateSupportTicket: { 404: 'That ticket is gone.' },
  sendAccessInvite: {
    400: "That ticket isn't an Android early-access request.",
    404: 'That ticket is gone.',
    502: "The invite didn't send. The ticket is still open.",
  },
  drainMediaNode: { 404: GONE_NODE },
  removeMediaNode: { 404: GONE_NODE, 409: "Some rooms couldn't move, so the node stays, draining." },
} as const;

export const adminGetUsers = (page = 1, pageSize = 50, q?: string) => get(A.record, `/api/admin/users${query({ page, pageSize, q: q || undefined })}`);
export async function adminDeleteUser(userId: Id): Promise<void> {
  await api(path`/api/admin/users/${userId}`, { method: 'DELETE', errors: ADMIN_ERRORS.deleteUser });
}
export async function adminSetUserFlag(userId: Id, flag: string | number, enabled: boolean): Promise<Json> {
  return call(A.changed, path`/api/admin/users/${userId}/flags`, { method: 'PATCH', body: json({ flag, enabled }), errors: ADMIN_ERRORS.setUserFlag });
}
export async function adminSetDebugTelemetry(userId: Id, enabled: boolean): Promise<Json> {
  return call(A.changed, path`/api/admin/users/${userId}/debug-telemetry`, { method: 'PUT', body: json({ enabled }), errors: ADMIN_ERRORS.setDebugTelemetry });
}
export const adminGetBusiestQuorls = () => get(A.records, '/api/admin/quorls/busiest');
export async function adminSetQuorlSuspended(quorlId: Id, suspended: boolean): Promise<Json> {
  return call(A.changed, path`/api/admin/quorls/${quorlId}/suspended`, { method: 'PUT', body: json({ suspended }), errors: ADMIN_ERRORS.setQuorlSuspended });
}
export const adminGetFeedback = (page = 1, pageSize = 25, kind?: string) =>
  get(A.record, `/api/admin/feedback${query({ page, pageSize, kind: kind || undefined })}`);
export const adminGetSupportTickets = (page = 1, pageSize = 25, status?: string, kind?: string) =>
  get(A.record, `/api/admin/support${query({ page, pageSize, status: status || undefined, kind: kind || undefined })}`);
export async function adminUpdateSupportTicket(ticketId: Id, changes: Json): Promise<Json> {
  return call(A.changed, path`/api/admin/support/${ticketId}`, { method: 'PATCH', body: json(changes), errors: ADMIN_ERRORS.updateSupportTicket });
}
export async function adminSendAccessInvite(ticketId: Id): Promise<void> {
  await api(path`/api/admin/support/${ticketId}/invite`, { method: 'POST', errors: ADMIN_ERRORS.sendAccessInvite });
}
export const adminGetMediaNodes = () => get(A.records, '/api/admin/media-nodes');
export async function adminDrainMediaNode(nodeId: Id): Promise<Json> {
  return call(A.changed, path`/api/admin/media-nodes/${nodeId}/drain`, { method: 'POST', errors: ADMIN_ERRORS.drainMediaNode });
}
export async function adminUndrainMediaNode(nodeId: Id): Promise<void> {
  await api(path`/api/admin/media-nodes/${nodeId}/undrain`, { method: 'POST', errors: ADMIN_ERRORS.drainMediaNode });
}
export async function adminRemoveMediaNode(nodeId: Id): Promise<Json> {
  return call(A.changed, path`/api/admin/media-nodes/${nodeId}`, { method: 'DELETE', errors: ADMIN_ERRORS.removeMediaNode });
}
export const adminGetPresenceCounts = () => get(A.record, '/api/admin/metrics/presence');
