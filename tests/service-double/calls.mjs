// Calls area of the service double: rings (hub `invite`, `invite.cancel`,
// `invite.decline`, `invite.missed`; events `invite` and `invite.gone`), the
// call records of direct conversations (a "call" message that turns "ended"
// or "missed"), call links (make, preview, take), expanding a pair call into
// a group, and the bootstrap's open invitations. Calls are voice rooms on the
// voice node: seats come from voice.mjs, which tells this area who sits where.
import { randomInt, randomUUID } from 'node:crypto';

const LETTERS = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ';

export function install(ctx) {
  const { world, shape, json, publish, userById, channelById, canSee, channelGroups, serversOf, messageStored } = ctx;
  const calls = (world.calls = {
    ringSeconds: ctx.options?.calls?.ringSeconds ?? 60,
    invites: new Map(), // channel id → Map(invitee → { inviter, expiresUs })
    records: new Map(), // channel id → the running call's record { msg, startUs, answered, seated: Set }
    links: new Map(), // code → channel id
    expanded: new Map(), // group channel id → the pair channel its call came from
    log: [],
    feedback: [], // { userId, body } of POST /api/feedback
    pulse: { due: false, answers: [] },
  });

  const isCallable = (ch) => ch && (ch.type === 1 || ch.type === 2 || ch.type === 3);
  const isDm = (ch) => ch && !ch.serverId;
  const seatedIn = (channelId) => [...(ctx.voice?.seats ?? new Map()).entries()].filter(([, s]) => s.channel === channelId).map(([id]) => id);
  const server = (ch) => (ch.serverId ? world.servers.find((s) => s.id === ch.serverId) : null);

  /** Where a channel's invitation events go: its members, and the invitee's own group. */
  function tellInvite(ch, invitee, type, d) {
    const groups = new Set(channelGroups(ch));
    groups.add(`u:${invitee}`);
    for (const g of groups) publish(g, type, d);
  }

  function inviteEvent(ch, inviterId, inviteeId, expiresUs) {
    const inviter = userById(inviterId);
    const invitee = userById(inviteeId);
    const s = server(ch);
    return {
      channel: ch.id,
      invitee: invitee.id,
      inviteeName: invitee.nickname,
      inviteeAvatar: invitee.avatarUrl ?? undefined,
      inviter: inviter.id,
      inviterName: inviter.nickname,
      inviterAvatar: inviter.avatarUrl ?? undefined,
      expires: expiresUs,
      server: s?.id ?? undefined,
      serverName: s?.name ?? undefined,
      channelName: ch.name || undefined,
      peers: seatedIn(ch.id).map((id) => {
        const u = userById(id);
        return { user: u.id, name: u.nickname, avatar: u.avatarUrl ?? undefined };
      }),
    };
  }

  /** Ends an invitation and tells everyone; an unanswered call whose rings all ended is missed. */
  function endInvite(channelId, invitee, why) {
    const list = calls.invites.get(channelId);
    if (!list?.has(invitee)) return false;
    list.delete(invitee);
    if (!list.size) calls.invites.delete(channelId);
    calls.log.push({ type: why, channel: channelId, invitee });
    tellInvite(channelById(channelId), invitee, 'invite.gone', { channel: channelId, invitee });
    const rec = calls.records.get(channelId);
    if (rec && !rec.answered && !calls.invites.has(channelId) && rec.msg.call.state === 'ongoing') setRecordState(channelId, 'missed');
    return true;
  }

  // ---------------------------------------------------------------------------
  // Call records: a "call" message when a conversation's call starts

  function editRecord(ch, msg) {
    for (const g of channelGroups(ch)) publish(g, 'message.edit', { id: msg.id, channel: ch.id, text: msg.content, call: { ...msg.call } });
  }

  function setRecordState(channelId, state) {
    const rec = calls.records.get(channelId);
    if (!rec) return;
    rec.msg.call.state = state;
    if (state === 'ended') rec.msg.call.seconds = Math.max(0, Math.round((shape.nowUs() - rec.startUs) / 1e6));
    editRecord(channelById(channelId), rec.msg);
  }

  function startRecord(ch, caller) {
    const msg = { id: randomUUID(), channelId: ch.id, authorId: caller, content: '', atUs: shape.nowUs(), edited: false, reactions: [], call: { state: 'ongoing', caller, seconds: 0 } };
    (world.messages[ch.id] ??= []).push(msg);
    for (const g of channelGroups(ch)) publish(g, 'message', shape.messageEvent(msg, userById(caller)));
    messageStored(msg);
    calls.records.set(ch.id, { msg, startUs: msg.atUs, answered: false, caller });
  }

  (ctx.seatWatchers ??= []).push(({ type, channel, user }) => {
    const ch = channelById(channel);
    if (!ch || !isDm(ch)) return;
    const rec = calls.records.get(channel);
    if (type === 'seat') {
      if (!rec) startRecord(ch, user);
      else if (user !== rec.caller && !rec.answered) {
        rec.answered = true;
        if (rec.msg.call.state !== 'ongoing') setRecordState(channel, 'ongoing');
      }
      if (calls.invites.get(channel)?.has(user)) endInvite(channel, user, 'answered');
      return;
    }
    if (type === 'gone' && rec && seatedIn(channel).length === 0) {
      for (const invitee of [...(calls.invites.get(channel)?.keys() ?? [])]) endInvite(channel, invitee, 'caller-left');
      if (rec.answered) setRecordState(channel, 'ended');
      else if (rec.msg.call.state !== 'missed') setRecordState(channel, 'missed');
      calls.records.delete(channel);
    }
  });

  // ---------------------------------------------------------------------------
  // Hub calls

  const hubCalls = {
    invite: ({ conn, d, reply }) => {
      const ch = channelById(d.channel);
      const invitee = userById(d.user);
      if (!isCallable(ch) || !canSee(conn.userId, ch)) return reply.refuse('not_found', 'no such call');
      if (!invitee || invitee.id === conn.userId) return reply.refuse('not_found', 'no such person');
      if (isDm(ch) && !canSee(invitee.id, ch)) return reply.refuse('permission', 'that person is not in this conversation');
      const from = calls.expanded.get(ch.id);
      if (!seatedIn(ch.id).includes(conn.userId) && !(from && seatedIn(from).includes(conn.userId))) return reply.refuse('permission', 'join the call before ringing people');
      const expiresUs = shape.nowUs() + calls.ringSeconds * 1e6;
      const list = calls.invites.get(ch.id) ?? new Map();
      list.set(invitee.id, { inviter: conn.userId, expiresUs });
      calls.invites.set(ch.id, list);
      calls.log.push({ type: 'invite', channel: ch.id, invitee: invitee.id, inviter: conn.userId });
      tellInvite(ch, invitee.id, 'invite', inviteEvent(ch, conn.userId, invitee.id, expiresUs));
      return reply.ok(null);
    },
    'invite.cancel': ({ conn, d, reply }) => {
      const held = calls.invites.get(d.channel)?.get(d.user);
      if (held && held.inviter === conn.userId) endInvite(d.channel, d.user, 'cancel');
      return reply.ok(null);
    },
    'invite.decline': ({ conn, d, reply }) => {
      endInvite(d.channel, conn.userId, 'decline');
      return reply.ok(null);
    },
    'invite.missed': ({ conn, d, reply }) => {
      endInvite(d.channel, conn.userId, 'missed');
      return reply.ok(null);
    },
  };

  // ---------------------------------------------------------------------------
  // Call links and expanding a pair call

  function linkCode(channelId) {
    for (const [code, ch] of calls.links) if (ch === channelId) return code;
    let code;
    do code = Array.from({ length: 9 }, () => LETTERS[randomInt(LETTERS.length)]).join('');
    while (calls.links.has(code.toLowerCase()));
    calls.links.set(code.toLowerCase(), channelId);
    return code;
  }

  const linked = (code) => {
    const id = calls.links.get(String(code).toLowerCase());
    return id ? channelById(id) : null;
  };

  function person(u) {
    return { nickname: u.nickname, avatarUrl: u.avatarUrl ?? null, avatarColor: u.avatarColor ?? null };
  }

  const routes = [
    ['POST', /^\/api\/calls\/([^/]+)\/link$/, ({ userId, m }) => {
      const ch = channelById(m[1]);
      if (!isCallable(ch) || !canSee(userId, ch)) return json(404, shape.error('no such call'));
      return json(200, { code: linkCode(ch.id) });
    }, true],
    ['GET', /^\/api\/calls\/link\/([^/]+)$/, ({ m }) => {
      const ch = linked(decodeURIComponent(m[1]));
      if (!ch) return json(404, shape.error('that call has ended'));
      const s = server(ch);
      return json(200, { inCall: seatedIn(ch.id).map((id) => person(userById(id))), serverName: s?.name ?? null, channelName: ch.name || null, serverIconUrl: s?.iconUrl ?? null });
    }, false],
    ['POST', /^\/api\/calls\/link\/([^/]+)\/take$/, ({ userId, m }) => {
      const ch = linked(decodeURIComponent(m[1]));
      if (!ch) return json(404, shape.error('that call has ended'));
      calls.log.push({ type: 'take', channel: ch.id, user: userId });
      if (!isDm(ch)) {
        const s = server(ch);
        if (!serversOf(userId).some((x) => x.id === s.id)) (world.members[s.id] ??= []).push({ userId, roleIds: [], joinedUs: shape.nowUs() });
        return json(200, { server: shape.server(s), channelId: ch.id });
      }
      const dm = world.dms[ch.id];
      const social = ctx.social;
      if (!dm.memberIds.includes(userId)) {
        dm.memberIds.push(userId);
        if (dm.kind === 'pair') {
          dm.kind = 'group';
          ch.type = 3;
        }
        dm.closedBy = dm.closedBy.filter((x) => x !== userId);
        for (const id of dm.memberIds) publish(social.own(id), 'dm', social.hubDm(dm, id, id === userId));
      }
      return json(200, { conversation: social.restDm(dm, userId), channelId: ch.id });
    }, true],
    // call ratings and the satisfaction question
    ['POST', /^\/api\/feedback$/, ({ userId, body }) => {
      if (typeof body.kind !== 'string' || typeof body.message !== 'string') return json(400, shape.error('kind and message are needed'));
      calls.feedback.push({ userId, body });
      return json(204);
    }, true],
    ['GET', /^\/api\/feedback\/pulse$/, () => json(200, { due: calls.pulse.due }), true],
    ['POST', /^\/api\/feedback\/pulse$/, ({ userId, body }) => {
      calls.pulse.answers.push({ userId, body });
      calls.pulse.due = false;
      return json(204);
    }, true],
    ['POST', /^\/api\/dms\/([^/]+)\/expand-call$/, ({ userId, m, body }) => {
      const dm = world.dms[m[1]];
      if (!dm || !dm.memberIds.includes(userId)) return json(404, shape.error('no conversation'));
      const add = (Array.isArray(body.inviteeIds) ? body.inviteeIds : []).filter((id) => userById(id) && !dm.memberIds.includes(id));
      if (!add.length) return json(400, shape.error('nobody to add'));
      const group = ctx.social.makeDm('group', [...dm.memberIds, ...add]);
      ctx.social.announce(group, true);
      // the running call moves into the new group: everyone in it follows
      calls.expanded.set(group.id, dm.id);
      for (const id of seatedIn(dm.id)) ctx.tell(id, 'call.moved', { from: dm.id, to: group.id });
      return json(200, ctx.social.restDm(group, userId));
    }, true],
  ];

  // Open invitations in the bootstrap (per channel the user can see).
  ctx.bootstrapParts.push((userId) => {
    const voiceInvitations = {};
    for (const [channelId, list] of calls.invites) {
      const ch = channelById(channelId);
      if (!ch || (!canSee(userId, ch) && !list.has(userId))) continue;
      voiceInvitations[channelId] = [...list].map(([invitee, x]) => {
        const u = userById(invitee);
        return { channelId, inviteeId: invitee, inviteeDisplayName: u.nickname, inviteeAvatarUrl: u.avatarUrl ?? null, inviterId: x.inviter, expiresAtMs: Math.floor(x.expiresUs / 1000) };
      });
    }
    return { voiceInvitations };
  });

  const control = {
    /** How long a ring's invitation lasts at the service. */
    configureCalls({ ringSeconds } = {}) {
      if (typeof ringSeconds === 'number') calls.ringSeconds = ringSeconds;
      return { ringSeconds: calls.ringSeconds };
    },
    /** Open invitations, running records, links and what happened to rings. */
    calls() {
      return {
        invites: Object.fromEntries([...calls.invites].map(([ch, list]) => [ch, Object.fromEntries(list)])),
        records: Object.fromEntries([...calls.records].map(([ch, r]) => [ch, { ...r.msg.call, id: r.msg.id, answered: r.answered }])),
        links: Object.fromEntries(calls.links),
        log: calls.log,
      };
    },
    /** Whether the satisfaction question is due; answers the ratings and answers sent. */
    feedbackState({ pulseDue } = {}) {
      if (typeof pulseDue === 'boolean') calls.pulse.due = pulseDue;
      return { feedback: calls.feedback, pulse: calls.pulse };
    },
    /** The stored call records of a channel. */
    callRecords({ channel }) {
      return (world.messages[channel] ?? []).filter((x) => x.call).map((x) => ({ id: x.id, ...x.call }));
    },
  };

  return { routes, calls: hubCalls, control };
}
