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
