// Entry module: wires the page together in its fixed start order.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { App } from './App';
import { inDesktopShell, isDev } from './lib/platform/platform';
import { subscribeNativeLog } from './lib/log/nativeLog';
import { applyLanguageAtStart, loadOtherCatalogs, loadStartCatalog } from './lib/i18n/locale';
import { useThemeStore } from './lib/theme/themeStore';
import { armBootLoader, noteConnectionState } from './lib/boot/bootLoader';
import { bootEvent, watchUncaughtErrors } from './lib/boot/bootEvents';
import { armStaleTabCheck } from './lib/boot/staleTab';
import { flushTelemetryNow, installTelemetry, track } from './lib/telemetry/telemetry';
import { startDesktopBridge } from './lib/desktop/start';
import { startStartupUpdate } from './lib/desktop/update';
import { installUpdateAnnouncements } from './lib/desktop/updateButton';
import { startAppFocusTracking } from './lib/desktop/appFocus';
import { useAppStore } from './lib/stores/appStore';
import { installSignIn } from './lib/auth/install';
import { installSignedInTeardown, startWhenSignedIn } from './lib/bootstrap/signedInStart';
import { installSignOutReset } from './lib/stores/signOut';
import './screens/servers/register';
import './screens/chat/register';
import './screens/social/register';
import './screens/profile/register';
import './screens/settings/register';
import './routes/keyActions';
import './screens/clips/register';
import './screens/voice/register';
import './screens/regions/register';
import './screens/calls/register';
import './screens/quorls/register';

function start(): void {
  watchUncaughtErrors();
  installTelemetry();

  // Shell glue first: the native log stream.
  if (inDesktopShell) void subscribeNativeLog();
  // deep links, exit and menu events, close-to-tray
  startDesktopBridge();
  // the hub's update announcements reach the title bar's update button
  installUpdateAnnouncements();

  // The sign-out teardown, the session's handlers, and the signed-in start
  // (bootstrap and hub) now and after every sign-in.
  installSignOutReset();
  installSignedInTeardown();
  installSignIn();
  startWhenSignedIn();

  // Then the language, the focus tracking, the loader control and the mount.
  bootEvent('start', { dev: isDev, desktop: inDesktopShell });
  applyLanguageAtStart();
  useThemeStore.getState().init();
  startAppFocusTracking();
  armBootLoader((outcome, ms, error) => {
    const context: Record<string, unknown> = { ms, outcome };
    if (error !== undefined) context.error = error;
    track('info', 'app.start', undefined, context, { dedupe: false });
  });
  // the loader covers the page while the hub stays down
  useAppStore.subscribe((s, prev) => {
    if (s.chatConnectionState !== prev.chatConnectionState) noteConnectionState(s.chatConnectionState);
  });

  const rootEl = document.getElementById('root');
  if (!rootEl) {
    bootEvent('render.no-root', undefined, 'error');
    void flushTelemetryNow();
    return;
  }
  bootEvent('render');
  try {
    createRoot(rootEl).render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
  } catch (err) {
    bootEvent('render.failed', { message: err instanceof Error ? err.message : String(err) }, 'error');
    void flushTelemetryNow();
  }
  if (!inDesktopShell) armStaleTabCheck();
  // last: the silent update at start-up
  startStartupUpdate();
  // the other languages' catalogs, in idle time, so that a switch finds them at hand
  whenIdle(() => void loadOtherCatalogs(), 10000);
}

function whenIdle(fn: () => void, timeout: number): void {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(fn, { timeout });
  else setTimeout(fn, timeout);
}

// A start language other than English has its catalog in a chunk of its own
// (the boot page preloads it): the page starts once it is in.
void loadStartCatalog().then(start);
