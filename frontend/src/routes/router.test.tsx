import { createMemoryHistory, RouterProvider } from '@tanstack/react-router';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../lib/stores/appStore';
import { useAuthStore } from '../lib/stores/authStore';
import { useSettingsStore } from '../lib/stores/settingsStore';
import { resetLandingForTests } from './layout/MainLayout';
import { initialServerFields, useServerStore } from '../lib/stores/serverStore';
import { ChannelType } from '../lib/stores/types';
import { resetNavActionsForTests } from '../lib/nav/navActions';
import { navHistory, resetNavHistory } from '../lib/nav/navHistory';
import { getRouter, initRouter, resetRouterForTests } from './router';


// The table decides which screen shows; what each screen draws is its own
// business, so each lazily loaded screen stands in as its name.
vi.mock('./screens/LoginScreen', async () => {
  const { useSearch } = await import('@tanstack/react-router');
  return {
    LoginScreen: () => {
      const { mode } = useSearch({ strict: false }) as { mode?: string };
      return <h1>{`login screen ${mode ?? ''}`.trim()}</h1>;
    },
  };
});
vi.mock('./screens/ForgotPasswordScreen', () => ({ ForgotPasswordScreen: () => <h1>password reset screen</h1> }));
vi.mock('./screens/InviteScreen', () => ({ InviteScreen: () => <h1>invite screen</h1> }));
vi.mock('./screens/ContinueScreen', () => ({ ContinueScreen: () => <h1>continue screen</h1> }));
vi.mock('./screens/AdminScreen', () => ({ AdminScreen: () => <h1>operator screen</h1> }));
// The router restores scroll positions; jsdom has no scrolling.
window.scrollTo = () => {};

async function visit(path: string) {
  const history = createMemoryHistory({ initialEntries: [path] });
  const router = initRouter(history);
  render(<RouterProvider router={router} />);
  await act(() => router.load());
  await waitFor(() => expect(router.state.status).toBe('idle'));
  return {
    router,
    history,
    location: () => router.state.location,
    /** The search parameters the screen gets (after the route's validation). */
    search: () => router.state.matches.at(-1)?.search,
  };
}

function signIn() {
  useAuthStore.setState({ token: 'tok', userId: 'me', nickname: 'me' });
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  useAuthStore.setState({ token: null, userId: null });
  useServerStore.setState(initialServerFields());
  resetRouterForTests();
  resetNavHistory();
  resetNavActionsForTests();
});
afterEach(cleanup);

describe('route table: signed-out screens', () => {
  it.each([
    ['/login', '/login', {}, 'login screen'],
    ['/login?mode=signin', '/login', { mode: 'signin' }, 'login screen signin'],
    ['/login?mode=register', '/login', { mode: 'register' }, 'login screen register'],
    ['/login?mode=admin', '/login', {}, 'login screen'],
    ['/forgot-password', '/forgot-password', {}, 'password reset screen'],
    ['/invite', '/invite', {}, 'invite screen'],
    ['/continue?challenge=abc&state=xyz&other=1', '/continue', { challenge: 'abc', state: 'xyz' }, 'continue screen'],
    ['/continue?challenge=00712&state=1e3', '/continue', { challenge: '00712', state: '1e3' }, 'continue screen'],
    ['/continue?challenge=', '/continue', { challenge: '' }, 'continue screen'],
  ])('%s', async (path, pathname, search, heading) => {
    const { location, search: validated } = await visit(path);
    expect(location().pathname).toBe(pathname);
    expect(validated()).toEqual(search);
    // Dropped parameters leave the address too.
    expect(location().search).toEqual(search);
    expect(await screen.findByRole('heading', { name: heading })).toBeTruthy();
  });

  it('"/register" lands on the sign-in page in register mode without a history entry of its own', async () => {
    const { location, history, search } = await visit('/register');
    expect(location().pathname).toBe('/login');
    expect(search()).toEqual({ mode: 'register' });
    expect(history.length).toBe(1);
    expect(navHistory().entries).toEqual([]);
    expect(await screen.findByRole('heading', { name: 'login screen register' })).toBeTruthy();
  });

  it('the operator page needs a token', async () => {
    const out = await visit('/admin');
    expect(out.location().pathname).toBe('/login');
    cleanup();
    resetRouterForTests();
    signIn();
    const inside = await visit('/admin');
    expect(inside.location().pathname).toBe('/admin');
    expect(await screen.findByRole('heading', { name: 'operator screen' })).toBeTruthy();
  });
});

describe('route table: signed-in layout guard', () => {
  it.each([
    ['/', null, '/login'],
    ['/servers/s1/c1', null, '/login'],
    ['/dm/d1', 'INV1', '/invite'],
  ])('signed out, %s goes to the right screen (pending invite %s)', async (path, invite, landing) => {
    if (invite) localStorage.setItem('pendingInvite', invite);
    const { location } = await visit(path);
    expect(location().pathname).toBe(landing);
    expect(sessionStorage.getItem('pendingQuorl')).toBeNull();
  });

  it.each([
    ['/quorl/bot-42', 'bot-42'],
    ['/quorl/bot-42/', 'bot-42'],
    ['/quorl/not_valid', null],
    [`/quorl/${'a'.repeat(65)}`, null],
  ])('signed out, a bot approval link %s keeps its id for this tab', async (path, kept) => {
    const { location } = await visit(path);
    expect(location().pathname).toBe('/login');
    expect(sessionStorage.getItem('pendingQuorl')).toBe(kept);
  });

  it('with a pending invite the bot link lands on the invite screen and still keeps the id', async () => {
    localStorage.setItem('pendingInvite', 'X');
    const { location } = await visit('/quorl/q1');
    expect(location().pathname).toBe('/invite');
    expect(sessionStorage.getItem('pendingQuorl')).toBe('q1');
  });
});

describe('route table: signed-in paths', () => {
  beforeEach(() => {
    signIn();
    useServerStore.setState({
      servers: [{ id: 's1', name: 'Makers', iconUrl: null, ownerId: 'me' }],
      channelsCache: { s1: [{ id: 'c1', serverId: 's1', name: 'general', type: ChannelType.Text, roles: [] }] },
      dmConversations: [{ channelId: 'd1', otherUserId: 'u2', lastMessageAt: null, name: 'Ola' }],
    });
  });

  it.each([
    ['/', { activeServerId: null, homeSection: 'social' }],
    ['/clips', { activeServerId: null, homeSection: 'clips', clipCategory: null }],
    ['/clips/fails%20%26%20wins', { homeSection: 'clips', clipCategory: 'fails & wins' }],
    ['/lurking', { homeSection: 'social' }],
    ['/servers/s1', { activeServerId: 's1', serverSection: 'channels' }],
    ['/servers/s1/clips', { activeServerId: 's1', serverSection: 'clips', clipCategory: null }],
    ['/servers/s1/clips/best', { activeServerId: 's1', serverSection: 'clips', clipCategory: 'best' }],
    ['/servers/s1/lurking', { activeServerId: 's1', serverSection: 'channels' }],
    ['/servers/s1/c1', { activeServerId: 's1', activeChannelId: 'c1' }],
    ['/dm/d1', { activeServerId: null, activeChannelId: 'd1' }],
    ['/dm/pending', { activeServerId: null }],
  ])('%s renders the layout and drives the stores', async (path, want) => {
    const { location } = await visit(path);
    expect(decodeURIComponent(location().pathname)).toBe(decodeURIComponent(path));
    await screen.findByRole('main');
    await waitFor(() => expect(useServerStore.getState()).toMatchObject(want));
    expect(screen.getByText('me')).toBeTruthy();
  });

  it('a bot approval path opens the approval and puts the canonical address in its place', async () => {
    const { location } = await visit('/quorl/q7');
    const { useQuorlApprovalStore } = await import('../lib/stores/accountStores');
    await waitFor(() => expect(useQuorlApprovalStore.getState().quorlId).toBe('q7'));
    await waitFor(() => expect(location().pathname).toBe('/'));
  });

  it.each(['/nope', '/servers', '/dm', '/servers/s1/c1/extra', '/settings/profile'])('unknown path %s goes to "/"', async (path) => {
    const { location } = await visit(path);
    await waitFor(() => expect(location().pathname).toBe('/'));
  });

  it('the quick switcher finds a channel with "#" and goes there', async () => {
    const { location } = await visit('/');
    await screen.findByRole('main');
    act(() => useAppStore.getState().setQuickSwitcherOpen(true));
    const input = await screen.findByRole('textbox');
    fireEvent.change(input, { target: { value: '#gen' } });
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['#generalMakers']);
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(location().pathname).toBe('/servers/s1/c1'));
    await waitFor(() => expect(useServerStore.getState()).toMatchObject({ activeServerId: 's1', activeChannelId: 'c1' }));
    expect(useAppStore.getState().quickSwitcherOpen).toBe(false);
  });

  it('once the first bootstrap is in, "/" lands on the favourite server; only once', async () => {
    resetLandingForTests();
    useServerStore.setState({ bootstrapLoading: true });
    useSettingsStore.setState({ favoriteServerId: 's1' });
    const { location, router } = await visit('/');
    await screen.findByRole('main');
    expect(location().pathname).toBe('/');
    act(() => useServerStore.setState({ bootstrapLoading: false }));
    await waitFor(() => expect(location().pathname).toBe('/servers/s1'));
    await act(() => router.navigate({ to: '/' }));
    act(() => useServerStore.setState({ bootstrapLoading: true }));
    act(() => useServerStore.setState({ bootstrapLoading: false }));
    await new Promise((r) => setTimeout(r, 50));
    expect(location().pathname).toBe('/');
  });

  it('a favourite the user is not in, or another address, stays put', async () => {
    resetLandingForTests();
    useSettingsStore.setState({ favoriteServerId: 's9' });
    const { location } = await visit('/');
    await screen.findByRole('main');
    await new Promise((r) => setTimeout(r, 50));
    expect(location().pathname).toBe('/');
  });

  it('getRouter fails before the router exists', () => {
    expect(() => getRouter()).toThrow('Router not initialized yet');
  });
});
