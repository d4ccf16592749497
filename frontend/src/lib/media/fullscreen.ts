// Fullscreen for an element (a video player, a stream tile). In the desktop
// window the window itself leaves its own full screen first, is unmaximised,
// then goes full screen with the element; when fullscreen ends it gets back
// its size, position and maximised state.
import { tryInvoke } from '../desktop/bridge';
import { inDesktopShell, isCoarsePointer } from '../platform/platform';

interface Geometry {
  width: number;
  height: number;
  x: number;
  y: number;
  maximized: boolean;
}
let remembered: Geometry | null = null;
let restoreInstalled = false;

const win = <T = unknown>(cmd: string, args?: Record<string, unknown>) => tryInvoke<T>(`plugin:window|${cmd}`, args);
const shell = () => document.querySelector<HTMLElement>('[data-app-shell]');

function pinShell(): void {
  const el = shell();
  if (!el) return;
  const r = el.getBoundingClientRect();
  el.style.width = `${r.width}px`;
  el.style.height = `${r.height}px`;
}
function unpinShell(): void {
  const el = shell();
  if (!el) return;
  el.style.width = '';
  el.style.height = '';
}

async function restoreWindow(): Promise<void> {
  if (inDesktopShell) {
    await win('set_fullscreen', { value: false });
    const g = remembered;
    remembered = null;
    if (g) {
      if (g.maximized) await win('maximize');
      else {
        await win('set_size', { value: { width: g.width, height: g.height } });
        await win('set_position', { value: { x: g.x, y: g.y } });
      }
    }
  }
  unpinShell();
}

async function rememberWindow(): Promise<void> {
  if (!restoreInstalled) {
    restoreInstalled = true;
    document.addEventListener('fullscreenchange', () => {
      if (!document.fullscreenElement) setTimeout(() => void restoreWindow(), 0);
    });
  }
  await win('set_fullscreen', { value: false });
  const size = await win<{ width: number; height: number }>('outer_size');
  const pos = await win<{ x: number; y: number }>('outer_position');
  const maximized = await win<boolean>('is_maximized');
  remembered = size && pos && typeof maximized === 'boolean' ? { width: size.width, height: size.height, x: pos.x, y: pos.y, maximized } : null;
  if (maximized) await win('unmaximize');
}

/** Leaves fullscreen when anything is fullscreen, else puts `el` into it. */
export async function toggleElementFullscreen(el: HTMLElement | null): Promise<void> {
  if (document.fullscreenElement) {
    await document.exitFullscreen();
    return;
  }
  if (!el) return;
  if (typeof el.requestFullscreen !== 'function') {
    const v = el.querySelector('video') as (HTMLVideoElement & { webkitEnterFullscreen?: () => void }) | null;
    v?.webkitEnterFullscreen?.();
    return;
  }
  pinShell();
  if (inDesktopShell) await rememberWindow();
  try {
    await el.requestFullscreen();
  } catch (err) {
    await restoreWindow();
    throw err;
  }
  const v = el.querySelector('video');
  if (isCoarsePointer && v && v.videoWidth > v.videoHeight) {
    const o = screen.orientation as ScreenOrientation & { lock?: (o: string) => Promise<void> };
    o.lock?.('landscape').catch(() => undefined);
  }
  if (inDesktopShell) await win('set_fullscreen', { value: true });
}
