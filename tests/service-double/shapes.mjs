// Every shape the double speaks, in one place: the REST answers the page reads
// and the realtime hub's frames. Records held by the double are plain objects
// (index.mjs); these functions turn them into what goes on the wire.

export const HUB_VERSION = 2;

export const CLOSE = Object.freeze({
  normal: 1000,
  tryLater: 1013,
  tokenRefused: 4401,
  sessionOver: 4403,
  versionRefused: 4426,
  tooMany: 4429,
});

/** Microseconds since the epoch (the hub's clock). */
// strictly increasing, like the service's own times: messages posted in one millisecond keep their order
let lastUs = 0;
export const nowUs = () => (lastUs = Math.max(lastUs + 1, Date.now() * 1000));

/** A hub time as the ISO text REST answers carry (six fraction digits). */
export function isoOfUs(us) {
  const ms = Math.floor(us / 1000);
  return new Date(ms).toISOString().replace('Z', `${String(us - ms * 1000).padStart(3, '0')}Z`);
}

// ---------------------------------------------------------------------------
// REST

export function sessionAnswer(user, token, refreshToken) {
  return {
    token,
    refreshToken,
    userId: user.id,
    nickname: user.nickname,
    avatarUrl: user.avatarUrl,
    bannerUrl: user.bannerUrl,
    bannerColor: user.bannerColor,
    avatarColor: user.avatarColor,
    isGuest: user.isGuest,
    flags: user.flags,
    email: user.email,
  };
}

export function profile(user) {
  return {
    userId: user.id,
    nickname: user.nickname,
    avatarUrl: user.avatarUrl,
    bannerUrl: user.bannerUrl,
    bannerColor: user.bannerColor,
    avatarColor: user.avatarColor,
    status: user.status,
    flags: user.flags,
    presence: user.presence,
    activity: user.activity,
  };
}

export function server(s) {
  return { id: s.id, name: s.name, iconUrl: s.iconUrl, ownerId: s.ownerId, inviteCode: s.inviteCode };
}

export function channel(c) {
  const out = { id: c.id, serverId: c.serverId, name: c.name, type: c.type, roles: c.roles };
  if (c.access) out.access = c.access;
  return out;
}

export function member(user, m) {
  return {
    userId: user.id,
    nickname: user.nickname,
    avatarUrl: user.avatarUrl,
    bannerUrl: user.bannerUrl,
    bannerColor: user.bannerColor,
    avatarColor: user.avatarColor,
    status: user.status,
    flags: user.flags,
    presence: user.presence,
    activity: user.activity,
    roleIds: m.roleIds,
    joinedAt: isoOfUs(m.joinedUs),
  };
}

export function message(msg, author) {
  return {
    id: msg.id,
    channelId: msg.channelId,
    authorId: msg.authorId,
    authorNickname: author?.nickname ?? null,
    authorAvatarUrl: author?.avatarUrl ?? null,
    content: msg.content,
    createdAt: isoOfUs(msg.atUs),
    isEdited: msg.edited,
    attachments: [],
    embeds: [],
    reactions: msg.reactions,
    replyToMessageId: msg.replyTo ?? null,
    replyTo: null,
    threadReplies: [],
    type: msg.call ? 1 : 0,
    ...(msg.card ? { card: msg.card } : {}),
    ...(msg.call ? { call: { callerId: msg.call.caller, status: msg.call.state, durationSeconds: msg.call.seconds } } : {}),
  };
}

export function role(r, memberCount) {
  return { ...r, memberCount };
}

export function layout(nodes) {
  return { nodes };
}

export function membersPage(list, groups) {
  return { members: list, groups };
}

export function bootstrap(w) {
  return {
    ...bootstrapServers(w),
    serverLayouts: w.layouts,
    dmUnread: {},
    dmConversations: [],
    friends: [],
    pendingRequests: [],
    sentRequests: [],
    blockedUsers: [],
    selfStatus: w.selfStatus,
    notifications: [],
    availableEmojis: [],
  };
}

export function bootstrapServers(w) {
  return {
    servers: w.servers.map(server),
    channelServerMap: w.channelServerMap,
    unreadCounts: w.unreadCounts,
    voiceParticipants: w.voiceParticipants ?? {},
    voiceInvitations: {},
    voiceChannelActiveSince: w.voiceChannelActiveSince ?? {},
  };
}

export const error = (message, traceId) => ({ error: message, traceId });

export const terms = (html) => ({ html });

export const handoffCode = (code) => ({ code });

// ---------------------------------------------------------------------------
// Hub frames

export function ready({ s, e, g, replay, silence, retry, media, gateway }) {
  return { t: 'ready', s, e, g, replay, silence, retry, media, gateway };
}

export const result = (r, v) => ({ r, v: v ?? null });

/** A refused or failed call: `err` holds `e` and any of `w`, `wait`, `why`, `field`, `rule`, `limit`, `budget`. */
export const resultError = (r, err) => ({ r, w: err.w ?? err.e, ...err });

export function event(t, d, c, n) {
  return c === undefined ? { t, d } : { t, d, c, n };
}

export const follow = (c, n) => ({ t: 'follow', c, n });
export const unfollow = (c) => ({ t: 'unfollow', c });
export const move = () => ({ t: 'move' });
export const ping = () => ({ t: 'ping' });

/** The hub's message event for a stored message. */
export function messageEvent(msg, author) {
  const d = {
    id: msg.id,
    channel: msg.channelId,
    author: msg.authorId,
    name: author?.nickname ?? '',
    avatar: author?.avatarVersion ?? undefined,
    text: msg.content,
    at: msg.atUs,
  };
  if (msg.replyTo) d.reply = { id: msg.replyTo };
  if (msg.call) {
    d.kind = 'call';
    d.call = { ...msg.call };
  }
  return d;
}

export function readEvent(channelId, atUs) {
  return { channel: channelId, at: atUs };
}

export function typingEvent(channelId, userId) {
  return { channel: channelId, user: userId };
}

export function presenceEvent(userId, presence) {
  return { user: userId, presence };
}

/** A voice seat; `peers` are { user, muted, deafened, sharing, camera } (or bare users) of everyone seated in the channel. */
export function seat(ch, peers, region, endpoint, token, cause = 'joined', movedBy) {
  const d = {
    channel: ch.id,
    peers: peers.map((p) => {
      const u = p.user ?? p;
      return { user: u.id, name: u.nickname, muted: !!p.muted, deafened: !!p.deafened, sharing: !!p.sharing, camera: !!p.camera };
    }),
    region,
    endpoint,
    token,
    cause,
  };
  if (movedBy) d.movedBy = movedBy;
  return d;
}

/** A voice region of GET /api/voice/regions. */
export function voiceRegion(node) {
  const r = { id: node.region };
  if (node.pingHost) r.pingHost = node.pingHost;
  if (node.pingPort) r.pingPort = node.pingPort;
  return r;
}

/** The hub's form of a member (answers of "members.find"). */
export function hubMember(serverId, user, m) {
  return {
    server: serverId,
    user: user.id,
    name: user.nickname,
    status: user.status,
    flags: user.flags,
    presence: user.presence,
    joined: m.joinedUs,
    roleIds: m.roleIds,
  };
}
