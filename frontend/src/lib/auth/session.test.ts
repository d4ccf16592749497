import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ outcome: null as unknown }));
vi.mock('../api/client', async (orig) => ({
  ...(await orig<typeof import('../api/client')>()),
  refreshSession: vi.fn(async () => client.outcome),
}));

import { useAuthStore } from '../stores/authStore';
import { deviceName, refresh } from './session';

beforeEach(() => {
  localStorage.clear();
  useAuthStore.getState().applySession({ token: 'tok-1', userId: 'u1', nickname: 'One' });
});

describe('session refresh', () => {
  it('another tab’s refresh is adopted from storage', async () => {
    localStorage.setItem('token', 'tok-2');
    client.outcome = { ok: true, data: null };
    await refresh();
    expect(useAuthStore.getState().token).toBe('tok-2');
  });

  it('a network failure keeps the session; a refusal signs out', async () => {
    client.outcome = { ok: false, retriable: true };
    await refresh();
    expect(useAuthStore.getState().userId).toBe('u1');
    expect(localStorage.getItem('token')).toBe('tok-1');
    client.outcome = { ok: false, retriable: false };
    await refresh();
    expect(useAuthStore.getState().userId).toBeNull();
    expect(localStorage.getItem('token')).toBeNull();
  });

  it('device names by surface', () => {
    expect(['windows-desktop', 'macos-desktop', 'linux-desktop', 'browser'].map((s) => deviceName(s as never))).toEqual([
      'Windows desktop', 'Mac desktop', 'Linux desktop', 'Web browser',
    ]);
  });
});
