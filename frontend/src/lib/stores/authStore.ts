// The signed-in session. The sign-in flows land here through `applySession`;
// `logout` tears the account down and forgets every session key.
import { create } from 'zustand';
import { mediaUrl, noteMediaChange } from '../api/lookups';
import { createLogger } from '../log/logger';
import { useProfileStore } from './profileStore';
import { readKey, removeKeys, writeKey } from './storage';

const log = createLogger('Auth', { persistFrom: 'warn', remoteFrom: 'info' });

/** Every key of the signed-in session (removed at sign-out). */
export const SESSION_KEYS = [
  'token', 'refreshToken', 'tokenRefreshedAt', 'userId', 'username', 'nickname', 'avatarUrl', 'bannerUrl',
  'bannerColor', 'avatarColor', 'isGuest', 'flags', 'email', 'country', 'voiceRegion',
] as const;

/** A media URL without its query, with "?v=" and a version. */
export function withVersion(url: string | null, version: number): string | null {
  if (!url) return null;
  return `${url.split('?')[0]}?v=${version}`;
}

const orNull = (v: string | null): string | null => (v === null || v === '' ? null : v);

function readFlags(): number {
  const n = Number(readKey('flags'));
  return Number.isInteger(n) && n >= 0 ? n : 0;
}

export interface SessionAnswer {
  token: string;
  refreshToken?: string | null;
  userId: string;
  nickname?: string | null;
  avatarUrl?: string | null;
  bannerUrl?: string | null;
  bannerColor?: string | null;
  avatarColor?: string | null;
  isGuest?: boolean;
  flags?: number;
  email?: string | null;
}

export interface AuthFields {
  token: string | null;
  userId: string | null;
  nickname: string | null;
  avatarUrl: string | null;
  bannerUrl: string | null;
  bannerColor: string | null;
  avatarColor: string | null;
  isGuest: boolean;
  flags: number;
  email: string | null;
  country: string | null;
  voiceRegion: string | null;
}

export interface AuthState extends AuthFields {
  /** `silent` (a token refresh) keeps the image version unless an image changed. */
  applySession: (s: SessionAnswer, silent?: boolean) => void;
  setProfile: (nickname: string | null, avatarUrl: string | null, bannerUrl: string | null, bannerColor: string | null, avatarColor: string | null) => void;
  setFlags: (n: number) => void;
  setCountry: (c: string | null) => void;
  setVoiceRegion: (r: string | null) => void;
  logout: () => void;
}

export function readAuthFields(): AuthFields {
  return {
    token: orNull(readKey('token')),
    userId: orNull(readKey('userId')),
    nickname: orNull(readKey('nickname')),
    avatarUrl: mediaUrl(orNull(readKey('avatarUrl'))),
    bannerUrl: mediaUrl(orNull(readKey('bannerUrl'))),
    bannerColor: orNull(readKey('bannerColor')),
    avatarColor: orNull(readKey('avatarColor')),
    isGuest: readKey('isGuest') === '1',
    flags: readFlags(),
    email: orNull(readKey('email')),
    country: orNull(readKey('country')),
    voiceRegion: orNull(readKey('voiceRegion')),
  };
}

const EMPTY: AuthFields = {
  token: null, userId: null, nickname: null, avatarUrl: null, bannerUrl: null, bannerColor: null,
  avatarColor: null, isGuest: false, flags: 0, email: null, country: null, voiceRegion: null,
};

// ---------------------------------------------------------------------------
// Sign-out hooks

const teardowns: (() => void)[] = [];
let afterSignOut: (() => void) | null = null;

/** Work that runs first on sign-out (the account reset, the hub's stop, ...). */
export function registerSignOutTeardown(fn: () => void): () => void {
  teardowns.push(fn);
  return () => {
    const i = teardowns.indexOf(fn);
    if (i >= 0) teardowns.splice(i, 1);
  };
}

/** The navigation step of sign-out (reset the history, go to "/login"). */
export function registerSignedOutNavigation(fn: () => void): void {
  afterSignOut = fn;
}

function mirrorOwnProfile(f: Pick<AuthFields, 'userId' | 'nickname' | 'avatarUrl' | 'bannerUrl' | 'bannerColor' | 'avatarColor' | 'flags'>): void {
  if (!f.userId) return;
  const profiles = useProfileStore.getState();
  const prev = profiles.profiles[f.userId];
  profiles.setProfile({
    userId: f.userId,
    nickname: f.nickname,
    avatarUrl: f.avatarUrl,
    bannerUrl: f.bannerUrl,
    bannerColor: f.bannerColor,
    avatarColor: f.avatarColor,
    status: prev?.status ?? null,
    flags: f.flags,
    ...(prev?.presence ? { presence: prev.presence } : {}),
    activity: prev?.activity ?? null,
  });
}

export const useAuthStore = create<AuthState>()((set, get) => ({
  ...readAuthFields(),

  applySession: (s, silent = false) => {
    const stripped = (u: string | null | undefined) => (u ? u.split('?')[0] ?? '' : '');
    const imagesMoved = stripped(s.avatarUrl) !== (readKey('avatarUrl') ?? '') || stripped(s.bannerUrl) !== (readKey('bannerUrl') ?? '');
    if (!silent || imagesMoved) noteMediaChange(s.userId);
    writeKey('token', s.token);
    if (s.refreshToken) writeKey('refreshToken', s.refreshToken);
    writeKey('userId', s.userId);
    writeKey('nickname', s.nickname ?? '');
    writeKey('avatarUrl', stripped(s.avatarUrl));
    writeKey('bannerUrl', stripped(s.bannerUrl));
    writeKey('bannerColor', s.bannerColor ?? '');
    writeKey('avatarColor', s.avatarColor ?? '');
    writeKey('isGuest', s.isGuest ? '1' : '0');
    writeKey('flags', String(s.flags ?? 0));
    writeKey('email', s.email ?? '');
    set({
      token: s.token,
      userId: s.userId,
      nickname: orNull(s.nickname ?? null),
      avatarUrl: mediaUrl(orNull(s.avatarUrl ?? null), s.userId),
      bannerUrl: mediaUrl(orNull(s.bannerUrl ?? null), s.userId),
      bannerColor: orNull(s.bannerColor ?? null),
      avatarColor: orNull(s.avatarColor ?? null),
      isGuest: s.isGuest === true,
      flags: s.flags ?? 0,
      email: orNull(s.email ?? null),
    });
    mirrorOwnProfile(get());
  },

  setProfile: (nickname, avatarUrl, bannerUrl, bannerColor, avatarColor) => {
    writeKey('nickname', nickname ?? '');
    writeKey('avatarUrl', avatarUrl ? avatarUrl.split('?')[0] ?? '' : '');
    writeKey('bannerUrl', bannerUrl ? bannerUrl.split('?')[0] ?? '' : '');
    writeKey('bannerColor', bannerColor ?? '');
    writeKey('avatarColor', avatarColor ?? '');
    set({ nickname, avatarUrl, bannerUrl, bannerColor, avatarColor });
    mirrorOwnProfile(get());
  },

  setFlags: (n) => {
    writeKey('flags', String(n));
    set({ flags: n });
    const id = get().userId;
    if (id) useProfileStore.getState().setFlags(id, n);
  },
  setCountry: (c) => {
    writeKey('country', c);
    set({ country: c });
  },
  setVoiceRegion: (r) => {
    writeKey('voiceRegion', r);
    set({ voiceRegion: r });
  },

  logout: () => {
    for (const fn of [...teardowns]) {
      try {
        fn();
      } catch (err) {
        log.error('sign-out teardown threw:', err);
      }
    }
    removeKeys(SESSION_KEYS);
    set({ ...EMPTY });
    try {
      afterSignOut?.();
    } catch (err) {
      log.error('sign-out navigation threw:', err);
    }
  },
}));
