// The front end's sign-in screens and signed-in start bundled on their own
// (esbuild from the front end's toolchain) and mounted in a blank page of the
// service double, behind a small router of the signed-out addresses.
import { createRequire } from 'node:module';
import path from 'node:path';
import { ROOT } from './chromium.mjs';

const SRC = path.join(ROOT, 'frontend/src');

const ENTRY = `
import { createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { createMemoryHistory, createRootRoute, createRoute, createRouter, RouterProvider, Outlet } from '@tanstack/react-router';
import { LoginScreen } from './screens/auth/LoginScreen';
import { ForgotPasswordScreen } from './screens/auth/ForgotPasswordScreen';
import { ContinueScreen } from './screens/auth/ContinueScreen';
import { registerSignedOutNavigation } from './lib/stores/authStore';
export * as session from './lib/auth/session';
export * as handoff from './lib/auth/handoff';
export * as endpoints from './lib/api/endpoints';
export * as boot from './lib/bootstrap/bootstrap';
export * as lobby from './lib/hub/lobby';
export { startSignedIn, installSignedInTeardown } from './lib/bootstrap/signedInStart';
export { installSignOutReset } from './lib/stores/signOut';
export { useServerStore } from './lib/stores/serverStore';
export { useAuthStore } from './lib/stores/authStore';
export { useMessageStore } from './lib/stores/messageStore';
export { useAppStore } from './lib/stores/appStore';
export { useSettingsStore } from './lib/stores/settingsStore';

export function mount(at) {
  const root = createRootRoute({ component: Outlet });
  const routes = [
    createRoute({ getParentRoute: () => root, path: '/login', component: LoginScreen,
      validateSearch: (s) => (s.mode === 'signin' || s.mode === 'register' ? { mode: s.mode } : {}) }),
    createRoute({ getParentRoute: () => root, path: '/forgot-password', component: ForgotPasswordScreen }),
    createRoute({ getParentRoute: () => root, path: '/continue', component: ContinueScreen,
      validateSearch: (s) => ({ ...(typeof s.challenge === 'string' ? { challenge: s.challenge } : {}), ...(typeof s.state === 'string' ? { state: s.state } : {}) }) }),
    createRoute({ getParentRoute: () => root, path: '/', component: () => createElement('div', { 'data-home': true }, 'home') }),
    createRoute({ getParentRoute: () => root, path: '/invite', component: () => createElement('div', { 'data-invite': true }, 'invite') }),
  ];
  const router = createRouter({ routeTree: root.addChildren(routes), history: createMemoryHistory({ initialEntries: [at] }) });
  registerSignedOutNavigation(() => void router.navigate({ to: '/login', replace: true }));
  const el = document.createElement('div');
  el.id = 'root';
  document.body.append(el);
  createRoot(el).render(createElement(RouterProvider, { router }));
  window.__router = router;
  return true;
}
`;

/** Bundles the sign-in screens and the signed-in start with the API base at `apiBase`. */
export async function bundleAuth(apiBase) {
  const esbuild = createRequire(path.join(ROOT, 'frontend/package.json'))('esbuild');
  const out = await esbuild.build({
    stdin: { contents: ENTRY, resolveDir: SRC, loader: 'tsx' },
    bundle: true,
    format: 'iife',
    globalName: '__app',
    target: 'es2021',
    jsx: 'automatic',
    write: false,
    logLevel: 'silent',
    define: {
      'import.meta.env': JSON.stringify({ VITE_API_BASE_URL: apiBase, MODE: 'test', DEV: false, PROD: true }),
      'process.env.NODE_ENV': '"production"',
    },
  });
  return out.outputFiles[0].text;
}

/** A new page of the double with the bundle loaded and nothing in storage. */
export async function openAuthPage(context, double, bundle, { storage = {} } = {}) {
  const page = await context.newPage();
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  page.on('pageerror', (e) => logs.push(`page error: ${e.message}`));
  await page.goto(`${double.url}/__test/page`);
  await page.evaluate((entries) => {
    localStorage.clear();
    sessionStorage.clear();
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  await page.addScriptTag({ content: bundle });
  return { page, logs };
}
