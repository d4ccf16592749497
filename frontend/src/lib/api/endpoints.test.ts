// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage, startServer, type Recorded, type TestServer } from '../../test/httpServer';

type Ep = typeof import('./endpoints');

let server: TestServer;
let ep: Ep;
const storage = memoryStorage();
let answer: (r: Recorded) => unknown = () => undefined;

beforeAll(async () => {
  server = await startServer((r) => {
    const body = answer(r);
    return body === undefined ? { status: 204 } : { status: 200, body };
  });
  vi.stubGlobal('localStorage', storage);
  vi.stubEnv('VITE_API_BASE_URL', server.url);
  vi.resetModules();
  ep = await import('./endpoints');
});
afterAll(() => server.close());
beforeEach(() => {
  vi.stubGlobal('localStorage', storage);
  storage.clear();
  server.requests.length = 0;
  answer = () => undefined;
  for (const m of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

const S = 'srv 1/2';
const C = 'ch/..';
const U = 'u?x=1';

type Row = [string, (e: Ep) => Promise<unknown>, string, string, unknown?];

const rows: Row[] = [
  ['login', (e) => e.login('ann', 'pw', 'Mac'), 'POST', '/api/auth/login', { username: 'ann', password: 'pw', deviceName: 'Mac' }],
  ['register', (e) => e.register({ username: 'ann', email: 'a@b', password: 'pw', deviceName: 'Mac', arrival: { via: 'x' } }), 'POST', '/api/auth/register', { username: 'ann', email: 'a@b', password: 'pw', acceptedTerms: true, deviceName: 'Mac', arrival: { via: 'x' } }],
  ['createGuestAccount', (e) => e.createGuestAccount('Ann', 'Mac', null), 'POST', '/api/auth/guest', { nickname: 'Ann', acceptedTerms: true, deviceName: 'Mac', arrival: null }],
  ['enroll', (e) => e.enroll('a@b', 'pw', 'ann'), 'POST', '/api/auth/enroll', { email: 'a@b', password: 'pw', username: 'ann' }],
  ['resetPassword', (e) => e.resetPassword('a@b', ' ab12cd ', 'pw'), 'POST', '/api/auth/reset-password', { email: 'a@b', token: 'AB12CD', newPassword: 'pw' }],
  ['forgotPassword', (e) => e.forgotPassword('a@b'), 'POST', '/api/auth/forgot-password', { email: 'a@b' }],
  ['redeemHandoff', (e) => e.redeemHandoff('c', 'v', 'Mac'), 'POST', '/api/auth/handoff/redeem', { code: 'c', verifier: 'v', deviceName: 'Mac' }],
  ['logout', (e) => e.logout('tok'), 'POST', '/api/auth/logout'],
  ['issueHandoff', (e) => e.issueHandoff('ch'), 'POST', '/api/auth/handoff', { challenge: 'ch' }],
  ['getDeleteAccountPreview', (e) => e.getDeleteAccountPreview(), 'GET', '/api/users/me/delete-preview'],
  ['getTermsHtml', (e) => e.getTermsHtml(), 'GET', '/api/terms'],
  ['getClientConfig', (e) => e.getClientConfig(), 'GET', '/api/users/me/client-config'],
  ['getAllowLurking', (e) => e.getAllowLurking(), 'GET', '/api/users/me'],
  ['getDefaultAvatars', (e) => e.getDefaultAvatars(), 'GET', '/api/users/default-avatars'],
  ['getJoinNotice', (e) => e.getJoinNotice('s'), 'GET', '/api/servers/s'],
  ['getServerLayout', (e) => e.getServerLayout('s'), 'GET', '/api/servers/s/layout'],
  ['getChannels', (e) => e.getChannels('s'), 'GET', '/api/servers/s/channels'],
  ['getCallLink', (e) => e.getCallLink('c'), 'POST', '/api/calls/c/link'],
  ['createRole', (e) => e.createRole('s', { name: 'r' }), 'POST', '/api/servers/s/roles', { name: 'r' }],
  ['getPermanentInvite', (e) => e.getPermanentInvite('s'), 'POST', '/api/servers/s/invites/permanent'],
  ['editThreadReply', (e) => e.editThreadReply('c', 'm', 'r', { content: 'x', keepAttachmentIds: ['a'], addAttachments: [] }), 'PATCH', '/api/channels/c/messages/m/replies/r', { content: 'x', keepAttachmentIds: ['a'], addAttachments: [] }],
  ['submitFeedback', (e) => e.submitFeedback({ kind: 'bug', message: ' broken ', appVersion: '8.17.5', platform: 'macos-desktop' }), 'POST', '/api/feedback', { kind: 'bug', message: 'broken', appVersion: '8.17.5', platform: 'macos-desktop' }],
  ['getPulseDue', (e) => e.getPulseDue(), 'GET', '/api/feedback/pulse'],
  ['changePassword', (e) => e.changePassword('a', 'b'), 'POST', '/api/auth/change-password', { currentPassword: 'a', newPassword: 'b' }],
  ['deleteMyAccount', (e) => e.deleteMyAccount(), 'DELETE', '/api/users/me'],
  ['requestDataExport', (e) => e.requestDataExport(), 'POST', '/api/users/me/export'],
  ['acceptTerms', (e) => e.acceptTerms(), 'POST', '/api/terms/accept'],
  ['putClientConfig', (e) => e.putClientConfig({ a: 1 }, 'desk top&x'), 'PUT', '/api/users/me/client-config?origin=desk+top%26x', { a: 1 }],
  ['setAllowLurking', (e) => e.setAllowLurking(false), 'PATCH', '/api/users/me/lurking', { allowLurking: false }],
  ['getBootstrap', (e) => e.getBootstrap(), 'GET', '/api/bootstrap'],
  ['getBootstrapServers', (e) => e.getBootstrapServers(), 'GET', '/api/bootstrap/servers'],
  ['getUserProfile', (e) => e.getUserProfile(U), 'GET', '/api/users/u%3Fx%3D1'],
  ['updateNickname', (e) => e.updateNickname('Ann'), 'PATCH', '/api/users/me/nickname', { nickname: 'Ann' }],
  ['updateColors', (e) => e.updateColors(null, '#fff'), 'PATCH', '/api/users/me/colors', { bannerColor: null, avatarColor: '#fff' }],
  ['updateStatus', (e) => e.updateStatus('hi'), 'PATCH', '/api/users/me/status', { status: 'hi' }],
  ['setDefaultAvatar', (e) => e.setDefaultAvatar('/a.png'), 'PATCH', '/api/users/me/avatar/default', { url: '/a.png' }],
  ['searchUsers', (e) => e.searchUsers('a&b'), 'GET', '/api/users/search?q=a%26b'],
  ['createServer', (e) => e.createServer('Den'), 'POST', '/api/servers', { name: 'Den', iconUrl: null }],
  ['updateServer', (e) => e.updateServer(S, 'Den', null), 'PUT', '/api/servers/srv%201%2F2', { name: 'Den', iconUrl: null }],
  ['saveJoinNotice', (e) => e.saveJoinNotice('s', { name: 'Den', iconUrl: 'i' }, { on: true, channel: 'c' }), 'PUT', '/api/servers/s', { name: 'Den', iconUrl: 'i', joinNotice: { on: true, channel: 'c' } }],
  ['deleteServer', (e) => e.deleteServer('s'), 'DELETE', '/api/servers/s'],
  ['transferServerOwnership', (e) => e.transferServerOwnership('s', 'u'), 'POST', '/api/servers/s/transfer-ownership', { newOwnerId: 'u' }],
  ['leaveServer', (e) => e.leaveServer('s'), 'DELETE', '/api/servers/s/leave'],
  ['getInvitePreview', (e) => e.getInvitePreview('ab/c'), 'GET', '/api/servers/invite/ab%2Fc/preview'],
  ['joinServer', (e) => e.joinServer('code#1'), 'POST', '/api/servers/join/code%231'],
  ['joinServerWithPass', (e) => e.joinServerWithPass('s'), 'POST', '/api/servers/s/join'],
  ['getMutualServers', (e) => e.getMutualServers('u'), 'GET', '/api/servers/mutual/u'],
  ['updateServerLayout', (e) => e.updateServerLayout('s', [1]), 'PUT', '/api/servers/s/layout', { nodes: [1] }],
  ['searchServerMessages', (e) => e.searchServerMessages('s', 'hi there'), 'GET', '/api/servers/s/search?q=hi+there&limit=50'],
  ['createChannel', (e) => e.createChannel('s', 'general', undefined, { access: 'locked' }), 'POST', '/api/servers/s/channels', { name: 'general', type: 0, access: 'locked' }],
  ['updateChannel', (e) => e.updateChannel('s', 'c', 'n'), 'PUT', '/api/servers/s/channels/c', { name: 'n' }],
  ['setChannelAccess', (e) => e.setChannelAccess('s', ['c'], 'open', ['r']), 'PUT', '/api/servers/s/channels/access', { channels: ['c'], access: 'open', roles: [] }],
  ['deleteChannel', (e) => e.deleteChannel('s', 'c'), 'DELETE', '/api/servers/s/channels/c'],
  ['getVoiceParticipants', (e) => e.getVoiceParticipants('s'), 'GET', '/api/servers/s/channels/voice-participants'],
  ['adminMoveVoiceParticipant', (e) => e.adminMoveVoiceParticipant('s', 'u', 'c'), 'POST', '/api/servers/s/channels/voice-admin/move', { userId: 'u', targetChannelId: 'c' }],
  ['adminDisconnectVoiceParticipant', (e) => e.adminDisconnectVoiceParticipant('s', 'u'), 'POST', '/api/servers/s/channels/voice-admin/disconnect', { userId: 'u' }],
  ['leaveVoice', (e) => e.leaveVoice('c'), 'POST', '/api/voice/channels/c/leave'],
  ['getLurkPass', (e) => e.getLurkPass('c', 'u'), 'POST', '/api/voice/channels/c/lurk', { sharerId: 'u' }],
  ['getVoiceRegions', (e) => e.getVoiceRegions(), 'GET', '/api/voice/regions'],
  ['getCallLinkPreview', (e) => e.getCallLinkPreview('x/y'), 'GET', '/api/calls/link/x%2Fy'],
  ['takeCallLink', (e) => e.takeCallLink('x'), 'POST', '/api/calls/link/x/take'],
  ['getMembersPage', (e) => e.getMembersPage('s', 200), 'GET', '/api/servers/s/members?limit=100&offset=200'],
  ['getMembersById', (e) => e.getMembersById('s', ['a', 'b']), 'GET', '/api/servers/s/members?ids=a%2Cb'],
  ['getMemberPresence', (e) => e.getMemberPresence('s'), 'GET', '/api/servers/s/members/presence'],
  ['kickMember', (e) => e.kickMember('s', 'u'), 'DELETE', '/api/servers/s/members/u'],
  ['setMemberRoles', (e) => e.setMemberRoles('s', 'u', ['r']), 'PUT', '/api/servers/s/members/u/roles', { roleIds: ['r'] }],
  ['getRoles', (e) => e.getRoles('s'), 'GET', '/api/servers/s/roles'],
  ['updateRole', (e) => e.updateRole('s', 'r', { name: 'x' }), 'PATCH', '/api/servers/s/roles/r', { name: 'x' }],
  ['deleteRole', (e) => e.deleteRole('s', 'r'), 'DELETE', '/api/servers/s/roles/r'],
  ['reorderRoles', (e) => e.reorderRoles('s', ['r']), 'PUT', '/api/servers/s/roles/positions', { ordering: ['r'] }],
  ['getBans', (e) => e.getBans('s'), 'GET', '/api/servers/s/bans'],
  ['banMember', (e) => e.banMember('s', 'u'), 'PUT', '/api/servers/s/bans/u', { reason: null }],
  ['unbanMember', (e) => e.unbanMember('s', 'u'), 'DELETE', '/api/servers/s/bans/u'],
  ['getInvites', (e) => e.getInvites('s'), 'GET', '/api/servers/s/invites'],
  ['createInvite', (e) => e.createInvite('s', 60, null), 'POST', '/api/servers/s/invites', { expiresInMinutes: 60, maxUses: null }],
  ['deleteInvite', (e) => e.deleteInvite('s', 'i'), 'DELETE', '/api/servers/s/invites/i'],
  ['getMessages', (e) => e.getMessages('c', { before: '2025-01-01T00:00:00.000001Z' }), 'GET', '/api/channels/c/messages?limit=50&before=2025-01-01T00%3A00%3A00.000001Z'],
  ['getMessagesAround', (e) => e.getMessagesAround('c', 'm'), 'GET', '/api/channels/c/messages/around/m'],
  ['editMessage', (e) => e.editMessage('c', 'm', { content: 'x', keepAttachmentIds: [], addAttachments: [] }), 'PATCH', '/api/channels/c/messages/m', { content: 'x', keepAttachmentIds: [], addAttachments: [] }],
  ['deleteMessage', (e) => e.deleteMessage('c', 'm'), 'DELETE', '/api/channels/c/messages/m'],
  ['deleteThreadReply', (e) => e.deleteThreadReply('c', 'm', 'r'), 'DELETE', '/api/channels/c/messages/m/replies/r'],
  ['removeEmbed (reply)', (e) => e.removeEmbed('c', 'm', 'https://x', 'r'), 'DELETE', '/api/channels/c/messages/m/replies/r/embeds', { url: 'https://x' }],
  ['removeEmbed', (e) => e.removeEmbed('c', 'm', 'https://x'), 'DELETE', '/api/channels/c/messages/m/embeds', { url: 'https://x' }],
  ['markChannelRead', (e) => e.markChannelRead('c', 'm'), 'PUT', '/api/channels/c/read?upTo=m'],
  ['markChannelRead (all)', (e) => e.markChannelRead('c'), 'PUT', '/api/channels/c/read'],
  ['searchChannelMessages', (e) => e.searchChannelMessages('c', 'q', 10), 'GET', '/api/channels/c/search?q=q&limit=10'],
  ['beginDirectUpload', (e) => e.beginDirectUpload('c', { name: 'a.bin', type: '', size: 3 }), 'POST', '/api/channels/c/messages/direct-upload/begin', { fileName: 'a.bin', contentType: 'application/octet-stream', sizeBytes: 3 }],
  ['commitDirectUpload', (e) => e.commitDirectUpload('c', 't'), 'POST', '/api/channels/c/messages/direct-upload/t/commit'],
  ['getDmConversations', (e) => e.getDmConversations(), 'GET', '/api/dms'],
  ['getDmUnreadCounts', (e) => e.getDmUnreadCounts(), 'GET', '/api/dms/unread'],
  ['createDm', (e) => e.createDm('u'), 'POST', '/api/dms', { otherUserId: 'u' }],
  ['openExistingDm', (e) => e.openExistingDm('u'), 'POST', '/api/dms/open', { otherUserId: 'u' }],
  ['closeDmConversation', (e) => e.closeDmConversation('c'), 'DELETE', '/api/dms/c'],
  ['addGroupDmMembers', (e) => e.addGroupDmMembers('c', ['u']), 'POST', '/api/dms/c/members', { userIds: ['u'] }],
  ['leaveGroupDm', (e) => e.leaveGroupDm('c'), 'DELETE', '/api/dms/c/members/me'],
  ['renameGroupDm', (e) => e.renameGroupDm('c', 'n'), 'PUT', '/api/dms/c/name', { name: 'n' }],
  ['expandDmCall', (e) => e.expandDmCall('c', ['u']), 'POST', '/api/dms/c/expand-call', { inviteeIds: ['u'] }],
  ['getAvailableEmojis', (e) => e.getAvailableEmojis(), 'GET', '/api/emojis/available'],
  ['getServerEmojis', (e) => e.getServerEmojis('s'), 'GET', '/api/servers/s/emojis'],
  ['deleteEmoji', (e) => e.deleteEmoji('s', 'e'), 'DELETE', '/api/servers/s/emojis/e'],
  ['resolveEmojis', (e) => e.resolveEmojis(['e']), 'POST', '/api/emojis/resolve', { ids: ['e'] }],
  ['getFriends', (e) => e.getFriends(), 'GET', '/api/friendships/friends'],
  ['getPendingRequests', (e) => e.getPendingRequests(), 'GET', '/api/friendships/requests'],
  ['sendFriendRequest', (e) => e.sendFriendRequest('u'), 'POST', '/api/friendships/request', { addresseeId: 'u' }],
  ['acceptFriendRequest', (e) => e.acceptFriendRequest('u'), 'POST', '/api/friendships/u/accept'],
  ['declineFriendRequest', (e) => e.declineFriendRequest('u'), 'POST', '/api/friendships/u/decline'],
  ['removeFriend', (e) => e.removeFriend('u'), 'DELETE', '/api/friendships/u'],
  ['blockUser', (e) => e.blockUser('u'), 'POST', '/api/blocks/u'],
  ['unblockUser', (e) => e.unblockUser('u'), 'DELETE', '/api/blocks/u'],
  ['reportMessage', (e) => e.reportMessage('m', 'spam', ''), 'POST', '/api/support/message-report', { messageId: 'm', reason: 'spam', comment: '' }],
  ['reportQuorl', (e) => e.reportQuorl('q', 'spam', 'c'), 'POST', '/api/support/quorl-report', { quorlId: 'q', reason: 'spam', comment: 'c' }],
  ['getNotifications', (e) => e.getNotifications(), 'GET', '/api/notifications'],
  ['markNotificationsRead', (e) => e.markNotificationsRead(null), 'POST', '/api/notifications/read', { ids: null }],
  ['dismissNotification', (e) => e.dismissNotification('n'), 'DELETE', '/api/notifications/n'],
  ['clearNotifications', (e) => e.clearNotifications(), 'DELETE', '/api/notifications'],
  ['getClips', (e) => e.getClips(), 'GET', '/api/clips'],
  ['getClipQuota', (e) => e.getClipQuota(), 'GET', '/api/clips/quota'],
  ['deleteClip', (e) => e.deleteClip('k'), 'DELETE', '/api/clips/k'],
  ['beginClipUpload', (e) => e.beginClipUpload({ sizeBytes: 9, name: 'n' }), 'POST', '/api/clips/direct-upload/begin', { contentType: null, sizeBytes: 9, name: 'n', game: null, replacesId: null }],
  ['getServerCommands', (e) => e.getServerCommands('s'), 'GET', '/api/servers/s/commands'],
  ['getServerQuorls', (e) => e.getServerQuorls('s'), 'GET', '/api/servers/s/quorls'],
  ['addQuorl', (e) => e.addQuorl('s', { quorl: 'q' }), 'POST', '/api/servers/s/quorls', { quorl: 'q' }],
  ['changeServerQuorl', (e) => e.changeServerQuorl('s', 'q/1', { hears: [] }), 'PATCH', '/api/servers/s/quorls/q%2F1', { hears: [] }],
  ['removeServerQuorl', (e) => e.removeServerQuorl('s', 'q'), 'DELETE', '/api/servers/s/quorls/q'],
  ['getQuorl', (e) => e.getQuorl('q-1'), 'GET', '/api/quorls/q-1'],
  ['getQuorlHere', (e) => e.getQuorlHere('s', 'q'), 'GET', '/api/servers/s/quorls/q'],
  ['submitPulse', (e) => e.submitPulse(5, 'ok', '8.17.5', 'web'), 'POST', '/api/feedback/pulse', { rating: 5, message: 'ok', appVersion: '8.17.5', platform: 'web' }],
  ['adminGetUsers', (e) => e.adminGetUsers(), 'GET', '/api/admin/users?page=1&pageSize=50'],
  ['adminGetUsers (search)', (e) => e.adminGetUsers(2, 10, 'bo b'), 'GET', '/api/admin/users?page=2&pageSize=10&q=bo+b'],
  ['adminDeleteUser', (e) => e.adminDeleteUser('u'), 'DELETE', '/api/admin/users/u'],
  ['adminSetUserFlag', (e) => e.adminSetUserFlag('u', 'Tester', true), 'PATCH', '/api/admin/users/u/flags', { flag: 'Tester', enabled: true }],
  ['adminSetDebugTelemetry', (e) => e.adminSetDebugTelemetry('u', true), 'PUT', '/api/admin/users/u/debug-telemetry', { enabled: true }],
  ['adminGetBusiestQuorls', (e) => e.adminGetBusiestQuorls(), 'GET', '/api/admin/quorls/busiest'],
  ['adminSetQuorlSuspended', (e) => e.adminSetQuorlSuspended('q', true), 'PUT', '/api/admin/quorls/q/suspended', { suspended: true }],
  ['adminGetFeedback', (e) => e.adminGetFeedback(1, 25, 'bug'), 'GET', '/api/admin/feedback?page=1&pageSize=25&kind=bug'],
  ['adminGetSupportTickets', (e) => e.adminGetSupportTickets(1, 25, 'open'), 'GET', '/api/admin/support?page=1&pageSize=25&status=open'],
  ['adminUpdateSupportTicket', (e) => e.adminUpdateSupportTicket('t', { status: 'closed' }), 'PATCH', '/api/admin/support/t', { status: 'closed' }],
  ['adminSendAccessInvite', (e) => e.adminSendAccessInvite('t'), 'POST', '/api/admin/support/t/invite'],
  ['adminGetMediaNodes', (e) => e.adminGetMediaNodes(), 'GET', '/api/admin/media-nodes'],
  ['adminDrainMediaNode', (e) => e.adminDrainMediaNode('n 1'), 'POST', '/api/admin/media-nodes/n%201/drain'],
  ['adminUndrainMediaNode', (e) => e.adminUndrainMediaNode('n'), 'POST', '/api/admin/media-nodes/n/undrain'],
  ['adminRemoveMediaNode', (e) => e.adminRemoveMediaNode('n'), 'DELETE', '/api/admin/media-nodes/n'],
  ['adminGetPresenceCounts', (e) => e.adminGetPresenceCounts(), 'GET', '/api/admin/metrics/presence'],
];

// Operations whose answer is a list, and one record that fits every record-answering operation.
const LISTS = new Set(['getDefaultAvatars', 'searchUsers', 'getMutualServers', 'searchServerMessages', 'getChannels', 'getVoiceRegions', 'getMembersById', 'getRoles', 'reorderRoles', 'getBans', 'getInvites', 'getMessages', 'searchChannelMessages', 'getDmConversations', 'getAvailableEmojis', 'getServerEmojis', 'resolveEmojis', 'getFriends', 'getPendingRequests', 'getNotifications', 'getClips', 'getServerCommands', 'getServerQuorls', 'adminGetBusiestQuorls', 'adminGetMediaNodes']);
const ANY_RECORD = { token: 't', userId: 'u', channelId: 'c', code: 'c', html: '', endpoint: 'wss://n', uploadUrl: 'https://blob/x', tempUploadId: 't1', uploadId: 'u1', messages: [], hasOlder: false, hasNewer: false };

describe('endpoint table', () => {
  it.each(rows)('%s', async (name, call, method, url, body) => {
    answer = () => (LISTS.has(name) ? [] : name === 'getDmUnreadCounts' ? { c: 1 } : ANY_RECORD);
    await call(ep);
    expect(server.requests).toHaveLength(1);
    const r = server.requests[0]!;
    expect(r.method).toBe(method);
    expect(r.url).toBe(url);
    if (body === undefined) expect(r.body).toBe('');
    else expect(JSON.parse(r.body)).toEqual(body);
  });

  it('ids with "/" stay one segment', async () => {
    await ep.deleteChannel(S, 'c');
    await ep.getChannels(S).catch(() => undefined);
    expect(server.requests.map((r) => r.url)).toEqual(['/api/servers/srv%201%2F2/channels/c', '/api/servers/srv%201%2F2/channels']);
  });

  it.each(['..', '.', ''])('the id %j never reaches the service', async (bad) => {
    await expect(ep.deleteMessage(bad, 'm')).rejects.toMatchObject({ name: 'AppError', kind: 'notFound' });
    await expect(ep.getQuorl(bad)).rejects.toMatchObject({ kind: 'notFound' });
    expect(server.requests).toHaveLength(0);
    // "..x" is an ordinary id
    await ep.deleteMessage('..x', 'm');
    expect(server.requests[0]!.url).toBe('/api/channels/..x/messages/m');
  });

  it('percent signs are escaped, so an encoded dot segment stays literal', async () => {
    await ep.deleteMessage('%2e%2E', 'm');
    expect(server.requests[0]!.url).toBe('/api/channels/%252e%252E/messages/m');
  });

  it('a path id cannot escape its segment even mixed with dots', async () => {
    answer = () => ({});
    await ep.getUserProfile(C);
    expect(server.requests[0]!.url).toBe('/api/users/ch%2F..');
  });
});

describe('what the operations read', () => {
  it('getChannels keeps text and voice channels, restricted access only, and drops missing roles', async () => {
    answer = () => [
      { id: 'a', type: 0, access: 'locked', roles: ['r'] },
      { id: 'b', type: 1, access: 'open', roles: null },
      { id: 'c', type: 2 },
      { id: 'd', type: 0, access: 'weird' },
      { id: 'e', type: 5, access: 'hidden' },
    ];
    expect(await ep.getChannels('s')).toEqual([
      { id: 'a', type: 0, access: 'locked', roles: ['r'] },
      { id: 'b', type: 1 },
      { id: 'd', type: 0 },
    ]);
  });

  it('checkUsername answers "" when available and the taken text otherwise, quietly', async () => {
    answer = () => ({ available: true });
    expect(await ep.checkUsername('a b')).toBe('');
    expect(server.requests[0]!.url).toBe('/api/auth/username?name=a+b');
    answer = () => ({ available: false });
    expect(await ep.checkUsername('ann')).toBe('That username is taken.');
    expect(vi.mocked(console.info)).not.toHaveBeenCalled();
  });

  it('single fields: codes, flags and defaults', async () => {
    answer = (r) =>
      r.url.includes('handoff') || r.url.includes('permanent') || r.url.includes('/link')
        ? { code: 'C1' }
        : r.url === '/api/users/me'
          ? {}
          : r.url === '/api/feedback/pulse'
            ? { due: true }
            : { joinNotice: { on: true, channel: 'x' }, nodes: [1] };
    expect(await ep.issueHandoff('ch')).toBe('C1');
    expect(await ep.getPermanentInvite('s')).toBe('C1');
    expect(await ep.getCallLink('c')).toBe('C1');
    expect(await ep.getAllowLurking()).toBe(true);
    expect(await ep.getPulseDue()).toBe(true);
    expect(await ep.getJoinNotice('s')).toEqual({ on: true, channel: 'x' });
    expect(await ep.getServerLayout('s')).toEqual([1]);
    expect(server.requests.find((r) => r.url === '/api/auth/handoff')?.body).toBe('{"challenge":"ch"}');
  });

  it('an answer that does not fit is an error naming the call, not a half-read record', async () => {
    answer = () => ({ channels: [] });
    await expect(ep.getChannels('s')).rejects.toMatchObject({ name: 'AppError', kind: 'ours', detail: expect.stringMatching(/^GET \/api\/servers\/s\/channels → unexpected answer/) });
    answer = () => ({ token: 't' });
    await expect(ep.login('ann', 'pw', 'Mac')).rejects.toMatchObject({ kind: 'ours', detail: expect.stringContaining('at userId') });
    answer = () => [{ id: 'a' }];
    await expect(ep.uploadAvatar(new Blob(['png']))).rejects.toMatchObject({ kind: 'ours', detail: expect.stringMatching(/^POST \/api\/users\/me\/avatar \(upload\) → unexpected answer/) });
  });

  it('createRole starts the member count at 0', async () => {
    answer = () => ({ id: 'r', name: 'x', memberCount: 7 });
    expect(await ep.createRole('s', { name: 'x' })).toEqual({ id: 'r', name: 'x', memberCount: 0 });
  });

  it('submitFeedback trims and caps the message', async () => {
    await ep.submitFeedback({ kind: 'idea', message: `  ${'x'.repeat(5000)}  `, appVersion: '8.17.5', platform: 'web' });
    expect(JSON.parse(server.requests[0]!.body).message).toHaveLength(ep.FEEDBACK_MAX_LENGTH);
  });

  it('uploads: multipart forms and the three-step block upload', async () => {
    answer = (r) => (r.url.endsWith('/begin') ? { uploadUrl: 'https://blob/x?sig=1', uploadId: 'up1', tempUploadId: 't1' } : { id: 'done' });
    const blocks: string[] = [];
    const uploader = async (url: string, f: Blob) => void blocks.push(`${url} ${f.size}`);
    const file = new File(['abc'], 'a.txt', { type: 'text/plain' });
    expect(await ep.uploadToBlob('c', file, uploader)).toEqual({ id: 'done' });
    expect(await ep.uploadClip(new Blob(['clip!'], { type: 'video/mp4' }), { name: 'n', durationSeconds: 12.5, thumbnail: new Blob(['jpg']) }, uploader)).toEqual({ id: 'done' });
    await ep.uploadEmoji('s', 'party', new Blob(['gif']));
    expect(blocks).toEqual(['https://blob/x?sig=1 3', 'https://blob/x?sig=1 5']);
    const urls = server.requests.map((r) => `${r.method} ${r.url}`);
    expect(urls).toEqual([
      'POST /api/channels/c/messages/direct-upload/begin',
      'POST /api/channels/c/messages/direct-upload/t1/commit',
      'POST /api/clips/direct-upload/begin',
      'POST /api/clips/direct-upload/up1/commit',
      'POST /api/servers/s/emojis',
    ]);
    expect(JSON.parse(server.requests[2]!.body)).toEqual({ contentType: 'video/mp4', sizeBytes: 5, name: 'n', game: null, replacesId: null });
    const commit = server.requests[3]!;
    expect(commit.headers['content-type']).toMatch(/^multipart\/form-data/);
    expect(commit.body).toMatch(/name="durationSeconds"\r\n\r\n12\.5\r\n/);
    expect(commit.body).toMatch(/name="thumbnail"; filename="poster.jpg"/);
    expect(commit.body).not.toMatch(/name="width"/);
    expect(server.requests[4]!.body).toMatch(/name="name"\r\n\r\nparty\r\n/);
  });
});
