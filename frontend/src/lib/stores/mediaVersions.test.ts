import { afterEach, describe, expect, it, vi } from 'vitest';
import { useAuthStore } from './authStore';
import { boundInbox, INBOX_MAX } from './accountStores';
import { profileFrom } from '../bootstrap/bootstrap';

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

const at = (ms: number) => vi.setSystemTime(ms);

describe('image versions', () => {
  it('a sign-in moves the own images\' version; a token refresh keeps it unless an image changed; bootstraps keep everyone\'s', () => {
    vi.useFakeTimers();
    const session = { token: 't', userId: 'me', avatarUrl: 'https://media.test/me.png?v=1', bannerUrl: null };
    at(5_000);
    useAuthStore.getState().applySession(session);
    const signedIn = useAuthStore.getState().avatarUrl;
    expect(signedIn).toBe('https://media.test/me.png?v=5000');

    at(9_000);
    useAuthStore.getState().applySession({ ...session, token: 't2' }, true);
    expect(useAuthStore.getState().avatarUrl).toBe(signedIn);
    expect(profileFrom({ userId: 'me', avatarUrl: 'https://media.test/me.png' })?.avatarUrl).toBe(signedIn);

    at(12_000);
    useAuthStore.getState().applySession({ ...session, avatarUrl: 'https://media.test/me-new.png' }, true);
    expect(useAuthStore.getState().avatarUrl).toBe('https://media.test/me-new.png?v=12000');

    // another user's images keep one version across bootstraps
    const first = profileFrom({ userId: 'other', avatarUrl: 'https://media.test/other.png', bannerUrl: 'https://media.test/b.png' });
    at(60_000);
    const again = profileFrom({ userId: 'other', avatarUrl: 'https://media.test/other.png', bannerUrl: 'https://media.test/b.png' });
    expect(again?.avatarUrl).toBe(first?.avatarUrl);
    expect(again?.bannerUrl).toBe(first?.bannerUrl);
    expect(first?.avatarUrl).toMatch(/^https:\/\/media\.test\/other\.png\?v=\d+$/);
  });
});

describe('inbox bound', () => {
  it('keeps the newest entries, newest first', () => {
    const records = Array.from({ length: 60 }, (_, i) => ({ id: `n${i}`, createdAt: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString() }));
    const kept = boundInbox(records.map((_, i) => records[(i * 7) % 60]!));
    expect(kept).toHaveLength(INBOX_MAX);
    expect(kept.map((n) => n.id)).toEqual(Array.from({ length: 50 }, (_, i) => `n${59 - i}`));
  });
});
