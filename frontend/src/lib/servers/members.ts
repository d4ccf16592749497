// Members of a server: paging the list, fetching unknown people by id in
// batches, and moderation (kick, ban).
import * as api from '../api/endpoints';
import { MEMBER_PAGE } from '../api/endpoints';
import { createLogger } from '../log/logger';
import { useProfileStore } from '../stores/profileStore';
import { useServerStore, type MemberPage } from '../stores/serverStore';
import { normalisePresence, parseActivity, type Member } from '../stores/types';
import { arr, isRec, num, quietly, store, str, useServerErrorStore, type Rec } from './common';

const moderationLog = createLogger('Moderation');

function memberFrom(m: Rec): Member | null {
  const userId = str(m.userId);
  if (!userId) return null;
  const out: Member = {
    userId,
    nickname: str(m.nickname),
    avatarUrl: str(m.avatarUrl),
    bannerUrl: str(m.bannerUrl),
    bannerColor: str(m.bannerColor),
    avatarColor: str(m.avatarColor),
    status: str(m.status),
    flags: num(m.flags),
    activity: parseActivity(m.activity),
    presence: normalisePresence(m.presence),
    roleIds: arr(m.roleIds).map(String),
  };
  if (typeof m.joinedAt === 'string') out.joinedAt = m.joinedAt;
  return out;
}

const pageLoads = new Map<string, Promise<void>>();

/** Requests the next member page of a server (one request per server at a time). */
export function loadMoreMembers(serverId: string): Promise<void> {
  const running = pageLoads.get(serverId);
  if (running) return running;
  const page = store().memberPages[serverId];
  if (!page || page.next === null) return Promise.resolve();
  const offset = page.next;
  const run = (async () => {
    const answer = await api.getMembersPage(serverId, offset);
    const got = arr(isRec(answer) ? answer.members : []).filter(isRec).map(memberFrom).filter((m): m is Member => !!m);
    const groups = arr(isRec(answer) ? answer.groups : []).filter(isRec).map((g) => ({ id: String(g.id), count: num(g.count) }));
    useProfileStore.getState().setProfiles(got);
    useServerStore.setState((s) => {
      const held = s.membersCache[serverId] ?? [];
      const incoming = new Map(got.map((m) => [m.userId, m]));
      const merged = [...held.map((m) => incoming.get(m.userId) ?? m), ...got.filter((m) => !held.some((h) => h.userId === m.userId))];
      const total = (groups.length ? groups : page.groups).reduce((a, g) => a + g.count, 0);
      const next: MemberPage = {
        groups: groups.length ? groups : page.groups,
        listed: merged.length,
        next: got.length < MEMBER_PAGE || merged.length >= total ? null : offset + got.length,
      };
      return {
        membersCache: { ...s.membersCache, [serverId]: merged },
        memberPages: { ...s.memberPages, [serverId]: next },
        ...(s.activeServerId === serverId ? { members: merged } : {}),
      };
    });
  })().finally(() => pageLoads.delete(serverId));
  pageLoads.set(serverId, run);
  return run;
}

export const ID_BATCH_MS = 50;
const askedIds = new Map<string, Set<string>>();
const waitingIds = new Map<string, Set<string>>();
let idTimer: ReturnType<typeof setTimeout> | null = null;

/** ensureMembers: unknown people seen in a server are fetched by id, 100 at a time, each once. */
export function ensureMembers(serverId: string, userIds: Iterable<string>): void {
  const asked = askedIds.get(serverId) ?? new Set<string>();
  askedIds.set(serverId, asked);
  const waiting = waitingIds.get(serverId) ?? new Set<string>();
  for (const id of userIds) {
    if (asked.has(id)) continue;
    asked.add(id);
    waiting.add(id);
  }
  if (!waiting.size) return;
  waitingIds.set(serverId, waiting);
  if (idTimer === null) idTimer = setTimeout(flushIds, ID_BATCH_MS);
}

function flushIds(): void {
  idTimer = null;
  const batches = [...waitingIds.entries()];
  waitingIds.clear();
  for (const [serverId, ids] of batches) {
    const list = [...ids];
    for (let i = 0; i < list.length; i += MEMBER_PAGE) {
      const chunk = list.slice(i, i + MEMBER_PAGE);
      void quietly('members by id', async () => {
        const got = arr(await api.getMembersById(serverId, chunk)).filter(isRec).map(memberFrom).filter((m): m is Member => !!m);
        if (!got.length) return;
        useProfileStore.getState().setProfiles(got);
        useServerStore.setState((s) => {
          const held = s.membersCache[serverId];
          if (!held) return {};
          const merged = [...held.filter((m) => !got.some((g) => g.userId === m.userId)), ...got];
          return { membersCache: { ...s.membersCache, [serverId]: merged }, ...(s.activeServerId === serverId ? { members: merged } : {}) };
        });
      });
    }
  }
}

export function resetMemberLookups(): void {
  askedIds.clear();
  waitingIds.clear();
  if (idTimer !== null) clearTimeout(idTimer);
  idTimer = null;
  pageLoads.clear();
}

/** removeMember: drops a member from the server's lists. */
export function removeMember(serverId: string, userId: string): void {
  useServerStore.setState((s) => ({
    ...(s.activeServerId === serverId ? { members: s.members.filter((m) => m.userId !== userId) } : {}),
    ...(s.membersCache[serverId] ? { membersCache: { ...s.membersCache, [serverId]: s.membersCache[serverId]!.filter((m) => m.userId !== userId) } } : {}),
  }));
}

export async function kickMember(serverId: string, userId: string): Promise<boolean> {
  try {
    await api.kickMember(serverId, userId);
  } catch (err) {
    moderationLog.warn('kick failed:', err);
    useServerErrorStore.getState().show(err);
    return false;
  }
  removeMember(serverId, userId);
  return true;
}

export async function banMember(serverId: string, userId: string): Promise<boolean> {
  try {
    await api.banMember(serverId, userId, null);
  } catch (err) {
    moderationLog.warn('ban failed:', err);
    useServerErrorStore.getState().show(err);
    return false;
  }
  removeMember(serverId, userId);
  return true;
}
