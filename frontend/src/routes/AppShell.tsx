// The root of the routed page: fills the window, keeps the safe-area insets
// and holds the title bar, the routed screens, the confirmation dialog and
// the banners and dialogs that sit above every screen.
import { Outlet } from '@tanstack/react-router';
import { useEffect } from 'react';
import { preventBarDrag } from '../lib/desktop/titleBar';
import { inDesktopShell, isBrowser, isCoarsePointer, isIOSWeb, isMacDesktop } from '../lib/platform/platform';
import { useAuthStore } from '../lib/stores/authStore';
import { installBackGesture } from '../ui/backHandlers';
import { ConfirmHost } from '../ui/confirm';
import { installLongPress } from '../ui/longPress';
import { ErrorBoundary } from './CrashScreen';
import { FeedbackButton } from './layout/Feedback';
import { ServerRail } from './layout/ServerRail';
import { Slot } from '../ui/slots';
import { UpdateButton } from './layout/UpdateButton';

/** Title bar of the desktop window: the rail while signed in, else the word mark. */
export function TitleBar() {
  const signedIn = useAuthStore((s) => Boolean(s.token));
  return (
    <div className="relative flex h-[52px] shrink-0 items-center bg-panel" style={{ WebkitAppRegion: 'drag' } as React.CSSProperties} onDragStart={preventBarDrag} data-title-bar>
      <div style={{ width: isMacDesktop ? 78 : 12 }} className="shrink-0" />
      {signedIn ? (
        <div className="min-w-0 flex-1" style={{ WebkitAppRegion: 'no-drag' } as React.CSSProperties}>
          <ServerRail />
        </div>
      ) : (
        <span className="wordmark absolute left-1/2 -translate-x-1/2 text-ui font-semibold tracking-tight text-primary">tolva</span>
      )}
      <div className="ml-auto flex items-center gap-1 pr-2" style={{ WebkitAppRegion: 'no-drag' } as React.CSSProperties}>
        <Slot name="titleBarRight" />
        <UpdateButton />
        {signedIn && <Slot name="versionLabel" />}
        {signedIn && <FeedbackButton />}
      </div>
    </div>
  );
}

/** Apple mobile browsers: the height follows the visual viewport, so the keyboard does not push the page. */
function followVisualViewport(): () => void {
  const vv = window.visualViewport;
  if (!vv) return () => {};
  const apply = () => document.documentElement.style.setProperty('--app-height', `${vv.height}px`);
  apply();
  vv.addEventListener('resize', apply);
  return () => {
    vv.removeEventListener('resize', apply);
    document.documentElement.style.removeProperty('--app-height');
  };
}

/** Backspace outside an input, a text area or editable content never navigates. */
export function swallowBackspace(e: KeyboardEvent): void {
  if (e.key !== 'Backspace') return;
  const el = e.target instanceof Element ? e.target : null;
  if (el && ((el as HTMLElement).isContentEditable || el.closest('input, textarea, [contenteditable=""], [contenteditable="true"]'))) return;
  e.preventDefault();
}

export function AppShell() {
  useEffect(() => {
    window.addEventListener('keydown', swallowBackspace, true);
    return () => window.removeEventListener('keydown', swallowBackspace, true);
  }, []);
  useEffect(() => (isIOSWeb ? followVisualViewport() : undefined), []);
  useEffect(() => (isBrowser && isCoarsePointer ? installBackGesture() : undefined), []);
  useEffect(() => (isCoarsePointer ? installLongPress() : undefined), []);
  return (
    <ErrorBoundary>
      <div
        className="app-height flex flex-col overflow-hidden bg-bg text-on"
        style={{
          paddingTop: 'env(safe-area-inset-top)',
          paddingRight: 'env(safe-area-inset-right)',
          paddingBottom: 'env(safe-area-inset-bottom)',
          paddingLeft: 'env(safe-area-inset-left)',
        }}
        data-app-shell
      >
        {inDesktopShell && <TitleBar />}
        <div className="relative min-h-0 flex-1">
          <Outlet />
        </div>
        <ConfirmHost />
        <Slot name="appBanners" />
      </div>
    </ErrorBoundary>
  );
}
