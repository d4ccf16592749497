// The route tree: signed-out screens, the operator page and the signed-in
// layout, whose child routes only mirror where the user is.
import {
  createBrowserHistory,
  createRootRoute,
  createRoute,
  createRouter,
  lazyRouteComponent,
  Outlet,
  redirect,
  type RouterHistory,
} from '@tanstack/react-router';
import { noteRouteResolved, SIGN_IN_ROUTES } from '../lib/boot/bootLoader';
import { readKey, writeKey } from '../lib/stores/storage';
import { registerSignedOutNavigation, useAuthStore } from '../lib/stores/authStore';
import { AppShell } from './AppShell';
import { recordNavigation, resetNavHistory, setAddressBar, setAddressReplacer } from '../lib/nav/navHistory';
import { quorlIdOf } from '../lib/nav/paths';

export const PENDING_QUORL_KEY = 'pendingQuorl';

const signedIn = () => Boolean(useAuthStore.getState().token);
const optionalString = (v: unknown) => (typeof v === 'string' ? v : undefined);
const Empty = () => null;

const loginSearch = (s: Record<string, unknown>): { mode?: 'signin' | 'register' } =>
  s.mode === 'signin' || s.mode === 'register' ? { mode: s.mode } : {};

function continueSearch(s: Record<string, unknown>): { challenge?: string; state?: string } {
  const out: { challenge?: string; state?: string } = {};
  const challenge = optionalString(s.challenge);
  const state = optionalString(s.state);
  if (challenge !== undefined) out.challenge = challenge;
  if (state !== undefined) out.state = state;
  return out;
}

/** Rewrites the address without the search parameters that the route drops. */
function dropUnknownSearch(to: '/login' | '/continue', raw: Record<string, unknown>, clean: Record<string, unknown>): void {
  const keys = Object.keys(raw);
  if (keys.length === Object.keys(clean).length && keys.every((k) => raw[k] === clean[k])) return;
  throw redirect({ to, search: clean, replace: true });
}

function buildRouteTree() {
  const root = createRootRoute({ component: AppShell });

  const login = createRoute({
    getParentRoute: () => root,
    path: '/login',
    validateSearch: loginSearch,
    beforeLoad: ({ location }) => dropUnknownSearch('/login', location.search, loginSearch(location.search)),
    component: lazyRouteComponent(() => import('./screens/LoginScreen'), 'LoginScreen'),
  });
  const register = createRoute({
    getParentRoute: () => root,
    path: '/register',
    beforeLoad: () => {
      throw redirect({ to: '/login', search: { mode: 'register' }, replace: true });
    },
  });
  const forgot = createRoute({
    getParentRoute: () => root,
    path: '/forgot-password',
    component: lazyRouteComponent(() => import('./screens/ForgotPasswordScreen'), 'ForgotPasswordScreen'),
  });
  const invite = createRoute({
    getParentRoute: () => root,
    path: '/invite',
    component: lazyRouteComponent(() => import('./screens/InviteScreen'), 'InviteScreen'),
  });
  const cont = createRoute({
    getParentRoute: () => root,
    path: '/continue',
    validateSearch: continueSearch,
    beforeLoad: ({ location }) => dropUnknownSearch('/continue', location.search, continueSearch(location.search)),
    component: lazyRouteComponent(() => import('./screens/ContinueScreen'), 'ContinueScreen'),
  });
  const admin = createRoute({
    getParentRoute: () => root,
    path: '/admin',
    beforeLoad: () => {
      if (!signedIn()) throw redirect({ to: '/login' });
    },
    component: lazyRouteComponent(() => import('./screens/AdminScreen'), 'AdminScreen'),
  });

  const auth = createRoute({
    getParentRoute: () => root,
    id: '_auth',
    beforeLoad: ({ location }) => {
      if (signedIn()) return;
      const quorl = quorlIdOf(location.pathname);
      if (quorl) writeKey(PENDING_QUORL_KEY, quorl, 'session');
      throw redirect({ to: readKey('pendingInvite') ? '/invite' : '/login' });
    },
    component: lazyRouteComponent(() => import('./layout/MainLayout'), 'SignedInLayout'),
  });
  const child = (path: string, parent: typeof auth | typeof server = auth) =>
    createRoute({ getParentRoute: () => parent, path, component: Empty });
  const server = createRoute({ getParentRoute: () => auth, path: '/servers/$serverId', component: Outlet });

  const catchAll = createRoute({
    getParentRoute: () => root,
    path: '$',
    beforeLoad: () => {
      throw redirect({ to: '/', replace: true });
    },
  });

  return root.addChildren([
    login,
    register,
    forgot,
    invite,
    cont,
    admin,
    auth.addChildren([
      child('/'),
      child('/clips'),
      child('/clips/$category'),
      child('/lurking'),
      server.addChildren([child('/clips', server), child('/clips/$category', server), child('/lurking', server), child('/$channelId', server)]),
      child('/quorl/$quorlId'),
      child('/dm/pending'),
      child('/dm/$channelId'),
    ]),
    catchAll,
  ]);
}

/** Search parameters stay the strings the address holds (a code of digits is not a number). */
export function parseSearch(text: string): Record<string, string> {
  return Object.fromEntries(new URLSearchParams(text.startsWith('?') ? text.slice(1) : text));
}

export function stringifySearch(search: Record<string, unknown>): string {
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(search)) if (v !== undefined && v !== null) params.set(k, String(v));
  const text = params.toString();
  return text ? `?${text}` : '';
}

export function createAppRouter(history: RouterHistory = createBrowserHistory()) {
  return createRouter({
    routeTree: buildRouteTree(),
    history,
    parseSearch,
    stringifySearch,
    defaultPreload: false,
    // A "$" route answers every unknown path; no separate not-found screen.
    notFoundMode: 'root',
  });
}

export type AppRouter = ReturnType<typeof createAppRouter>;

let router: AppRouter | null = null;

/** Creates and registers the page's one router (once). */
export function initRouter(history?: RouterHistory): AppRouter {
  if (router) return router;
  const r = createAppRouter(history);
  let firstResolve = true;
  // A sign-in screen takes the loader away as soon as the address is known.
  r.subscribe('onBeforeLoad', (e) => {
    const path = e.toLocation.pathname;
    if (firstResolve && SIGN_IN_ROUTES.some((p) => path === p || path.startsWith(`${p}/`))) noteRouteResolved(path);
  });
  r.subscribe('onResolved', (e) => {
    if (firstResolve) {
      firstResolve = false;
      noteRouteResolved(e.toLocation.pathname);
    }
    recordNavigation(e.toLocation.pathname);
  });
  setAddressReplacer((path) => r.navigate({ href: path, replace: true }));
  setAddressBar({ current: () => r.state.location.pathname, go: (href, push) => r.navigate({ href, replace: !push }) });
  registerSignedOutNavigation(() => {
    resetNavHistory();
    void r.navigate({ to: '/login', replace: true });
  });
  router = r;
  return r;
}

export function getRouter(): AppRouter {
  if (!router) throw new Error('Router not initialized yet');
  return router;
}

/** Test seam: forget the registered router. */
export function resetRouterForTests(): void {
  router = null;
  setAddressBar(null);
}
