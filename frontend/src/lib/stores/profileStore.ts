// Profiles of the users the page knows, and the masked (blocked) ones.
import { create } from 'zustand';
import { catalog } from '../i18n/locale';
import { readKey } from './storage';
import { sameActivity, type Activity, type Presence, type Profile } from './types';

export const PROFILE_CAP = 2_000;

export interface ProfileState {
  profiles: Record<string, Profile>;
  maskedIds: Set<string>;
  setProfile: (p: Profile) => void;
  setProfiles: (list: Profile[]) => void;
  setPresence: (id: string, presence: Presence) => void;
  setActivity: (id: string, activity: Activity | null) => void;
  setStatus: (id: string, status: string | null) => void;
  setSelfStatus: (status: string | null) => void;
  setFlags: (id: string, flags: number) => void;
  applyPresence: (list: { userId: string; presence: Presence; activity?: Activity | null }[]) => void;
  setMasked: (ids: Iterable<string>) => void;
  addMasked: (id: string) => void;
  removeMasked: (id: string, profile?: Profile) => void;
  reset: () => void;
}

const selfId = (): string | null => readKey('userId');

function masked(p: Profile, presence: Presence | undefined): Profile {
  const out: Profile = {
    userId: p.userId,
    nickname: catalog().profile.blocked,
    avatarUrl: null,
    bannerUrl: null,
    bannerColor: null,
    avatarColor: null,
    status: null,
    flags: p.flags,
    activity: null,
  };
  if (presence !== undefined) out.presence = presence;
  return out;
}

/** The own profile never loses its presence or its locally known activity to incoming data. */
function guardSelf(incoming: Profile, prev: Profile | undefined): Profile {
  if (incoming.userId !== selfId()) return incoming;
  return { ...incoming, presence: incoming.presence ?? prev?.presence ?? 'online', activity: prev ? prev.activity : incoming.activity };
}

function same(a: Profile, b: Profile): boolean {
  return (
    a.nickname === b.nickname &&
    a.avatarUrl === b.avatarUrl &&
    a.bannerUrl === b.bannerUrl &&
    a.bannerColor === b.bannerColor &&
    a.avatarColor === b.avatarColor &&
    a.presence === b.presence &&
    a.flags === b.flags &&
    a.status === b.status &&
    sameActivity(a.activity, b.activity)
  );
}

/** Drops the oldest offline or unknown-presence, unmasked profiles above the cap. */
export function capProfiles(profiles: Record<string, Profile>, maskedIds: Set<string>, cap = PROFILE_CAP): Record<string, Profile> {
  const ids = Object.keys(profiles);
  if (ids.length <= cap) return profiles;
  const evictable = ids.filter((id) => !maskedIds.has(id) && (profiles[id]?.presence ?? 'offline') === 'offline');
  const drop = evictable.slice(0, ids.length - cap);
  if (!drop.length) return profiles;
  const next = { ...profiles };
  for (const id of drop) delete next[id];
  return next;
}

/** Changes one field of a known profile; masked ids keep their masked fields. */
function patchOne(
  s: ProfileState,
  id: string,
  change: (p: Profile) => Profile,
  maskedToo = false,
): Partial<ProfileState> | ProfileState {
  const p = s.profiles[id];
  if (!p || (!maskedToo && s.maskedIds.has(id))) return s;
  const next = change(p);
  if (same(next, p)) return s;
  return { profiles: { ...s.profiles, [id]: next } };
}

export const useProfileStore = create<ProfileState>()((set) => ({
  profiles: {},
  maskedIds: new Set(),

  setProfile: (incoming) =>
    set((s) => {
      const prev = s.profiles[incoming.userId];
      const p = s.maskedIds.has(incoming.userId) ? masked(prev ?? incoming, incoming.presence) : guardSelf(incoming, prev);
      if (prev && same(prev, p)) return s;
      return { profiles: { ...s.profiles, [p.userId]: p } };
    }),

  setProfiles: (list) =>
    set((s) => {
      let profiles = s.profiles;
      for (const incoming of list) {
        const prev = profiles[incoming.userId];
        let p: Profile = prev
          ? {
              ...incoming,
              bannerUrl: incoming.bannerUrl ?? prev.bannerUrl,
              bannerColor: incoming.bannerColor ?? prev.bannerColor,
              avatarColor: incoming.avatarColor ?? prev.avatarColor,
              flags: incoming.flags ?? prev.flags,
            }
          : incoming;
        p = s.maskedIds.has(p.userId) ? masked(prev ?? p, p.presence) : guardSelf(p, prev);
        if (prev && same(prev, p)) continue;
        if (profiles === s.profiles) profiles = { ...profiles };
        profiles[p.userId] = p;
      }
      profiles = capProfiles(profiles, s.maskedIds);
      return profiles === s.profiles ? s : { profiles };
    }),

  setPresence: (id, presence) =>
    set((s) => (id === selfId() && s.profiles[id]?.presence === presence ? s : patchOne(s, id, (p) => ({ ...p, presence }), true))),
  setActivity: (id, activity) => set((s) => patchOne(s, id, (p) => ({ ...p, activity }))),
  setStatus: (id, status) => set((s) => patchOne(s, id, (p) => ({ ...p, status }))),
  setSelfStatus: (status) =>
    set((s) => {
      const id = selfId();
      return id ? patchOne(s, id, (p) => ({ ...p, status })) : s;
    }),
  setFlags: (id, flags) => set((s) => patchOne(s, id, (p) => ({ ...p, flags }))),

  applyPresence: (list) =>
    set((s) => {
      const self = selfId();
      let profiles = s.profiles;
      for (const { userId, presence, activity } of list) {
        if (userId === self) continue;
        const p = profiles[userId];
        if (!p) continue;
        const next: Profile = { ...p, presence };
        if (activity !== undefined && !s.maskedIds.has(userId)) next.activity = activity;
        if (same(p, next)) continue;
        if (profiles === s.profiles) profiles = { ...profiles };
        profiles[userId] = next;
      }
      return profiles === s.profiles ? s : { profiles };
    }),

  setMasked: (ids) =>
    set((s) => {
      const maskedIds = new Set(ids);
      const profiles = { ...s.profiles };
      for (const id of maskedIds) {
        const p = profiles[id];
        if (p) profiles[id] = masked(p, p.presence);
      }
      return { maskedIds, profiles };
    }),
  addMasked: (id) =>
    set((s) => {
      if (s.maskedIds.has(id)) return s;
      const maskedIds = new Set(s.maskedIds).add(id);
      const p = s.profiles[id];
      return p ? { maskedIds, profiles: { ...s.profiles, [id]: masked(p, p.presence) } } : { maskedIds };
    }),
  removeMasked: (id, profile) =>
    set((s) => {
      if (!s.maskedIds.has(id)) return s;
      const maskedIds = new Set(s.maskedIds);
      maskedIds.delete(id);
      const profiles = { ...s.profiles };
      const presence = profiles[id]?.presence;
      if (profile) profiles[id] = presence === undefined ? profile : { ...profile, presence };
      else delete profiles[id];
      return { maskedIds, profiles };
    }),
  reset: () => set({ profiles: {}, maskedIds: new Set() }),
}));
