import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { handleInviteDeepLink } from '../../lib/invites/inviteLinks';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { InviteScreen } from './InviteScreen';

function serviceFetch(routes: Record<string, () => Response>) {
  const calls: string[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = new URL(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url);
      const key = `${init?.method ?? (input instanceof Request ? input.method : 'GET')} ${url.pathname}`;
      calls.push(key);
      const r = routes[key];
      return r ? r() : new Response('{}', { status: 404 });
    }),
  );
  return calls;
}

const json = (v: unknown, status = 200) => new Response(JSON.stringify(v), { status, headers: { 'Content-Type': 'application/json' } });

describe('invite link from outside and the join screen', () => {
  afterEach(() => {
    cleanup();
    useAppStore.getState().setPendingInviteCode(null);
    useAuthStore.setState({ token: null });
    window.history.replaceState(null, '', '/');
  });

  it('the link only opens the screen; the server is joined on the button', async () => {
    useAuthStore.setState({ token: 'tok' });
    const calls = serviceFetch({
      'GET /api/servers/invite/Abc123/preview': () => json({ name: 'Test Server', iconUrl: null, memberCount: 2, members: [] }),
      'POST /api/servers/join/Abc123': () => json({ id: 's1', name: 'Test Server' }),
    });
    handleInviteDeepLink('tolva://invite/Abc123');
    handleInviteDeepLink('tolva://invite/ab-c');
    expect(useAppStore.getState().pendingInviteCode).toBe('Abc123');
    expect(window.location.pathname).toBe('/invite');
    render(<InviteScreen />);
    await screen.findByText('Test Server');
    expect(screen.getByText('2 members')).toBeTruthy();
    expect(calls).toEqual(['GET /api/servers/invite/Abc123/preview']);
    fireEvent.click(screen.getByText('Join server'));
    await waitFor(() => expect(useAppStore.getState().pendingInviteCode).toBeNull());
    expect(calls).toContain('POST /api/servers/join/Abc123');
    expect(window.location.pathname).toBe('/');
  });

  it('a 404 preview is invalid; a network failure offers a retry', async () => {
    serviceFetch({});
    useAppStore.getState().setPendingInviteCode('gone1');
    render(<InviteScreen />);
    await screen.findByText('This invite is invalid or has expired.');
    cleanup();
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    render(<InviteScreen />);
    await screen.findByText("Couldn't load the invite.", undefined, { timeout: 15_000 });
    expect(screen.getByText('Retry')).toBeTruthy();
  }, 20_000);
});

describe('joining as a guest from the join screen', () => {
  afterEach(() => {
    cleanup();
    useAppStore.getState().setPendingInviteCode(null);
    useAuthStore.getState().logout();
    window.history.replaceState(null, '', '/');
  });

  it('an invalid name does nothing; a valid one runs the terms step, then creates the guest and joins', async () => {
    const guest = { token: 'tok-g', refreshToken: 'r', userId: '0b6f7c1e-4a53-4f1c-9c6d-2d3e4f5a6b7c', nickname: 'ana', isGuest: true, flags: 0 };
    const calls = serviceFetch({
      'GET /api/servers/invite/Abc123/preview': () => json({ name: 'Test Server', memberCount: 1, members: [] }),
      'GET /api/terms': () => json({ html: '<p>Be kind.</p>' }),
      'POST /api/auth/guest': () => json(guest),
      'POST /api/terms/accept': () => json({}, 500),
      'POST /api/servers/join/Abc123': () => json({ id: 's1', name: 'Test Server' }),
    });
    useAppStore.getState().setPendingInviteCode('Abc123');
    render(<InviteScreen />);
    await screen.findByText('Test Server');
    const field = document.querySelector('[data-invite-name-field]') as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'has space' } });
    fireEvent.click(screen.getByText('Join as a guest'));
    await new Promise((r) => setTimeout(r, 50));
    expect(calls.filter((c) => c !== 'GET /api/servers/invite/Abc123/preview')).toEqual([]);
    fireEvent.change(field, { target: { value: ' ana ' } });
    fireEvent.click(screen.getByText('Join as a guest'));
    fireEvent.click(await screen.findByText('Accept and join'));
    await waitFor(() => expect(useAppStore.getState().pendingInviteCode).toBeNull());
    expect(calls.slice(1)).toEqual(['GET /api/terms', 'POST /api/auth/guest', 'POST /api/terms/accept', 'POST /api/servers/join/Abc123']);
    expect(useAuthStore.getState().token).toBe('tok-g');
  });
});
