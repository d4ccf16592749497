// Touch screens: a press held 450 ms without moving more than 10 pixels
// opens the context menu at that point (as a "contextmenu" event on the
// pressed element); the clicks that follow are swallowed until 700 ms after
// the finger lifts. The pressed long-press surface is marked while held.
export const LONG_PRESS_MS = 450;
export const LONG_PRESS_SLOP_PX = 10;
export const SWALLOW_AFTER_LIFT_MS = 700;
const SURFACE = '.long-press-surface';

export function installLongPress(root: Window = window): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let start: { x: number; y: number } | null = null;
  let fired = false;
  let surface: HTMLElement | null = null;
  let swallowUntil = 0;

  const clearSurface = () => {
    if (surface) delete surface.dataset.pressed;
    surface = null;
  };
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    start = null;
  };

  const down = (e: PointerEvent) => {
    if (e.pointerType !== 'touch') return;
    cancel();
    fired = false;
    start = { x: e.clientX, y: e.clientY };
    const target = e.target as Element | null;
    surface = (target?.closest?.(SURFACE) as HTMLElement | null) ?? null;
    if (surface) surface.dataset.pressed = 'true';
    const { clientX, clientY } = e;
    timer = setTimeout(() => {
      timer = null;
      fired = true;
      target?.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX, clientY }));
    }, LONG_PRESS_MS);
  };
  const move = (e: PointerEvent) => {
    if (!start || e.pointerType !== 'touch') return;
    if (Math.hypot(e.clientX - start.x, e.clientY - start.y) > LONG_PRESS_SLOP_PX) {
      cancel();
      clearSurface();
    }
  };
  const up = (e: PointerEvent) => {
    if (e.pointerType !== 'touch') return;
    cancel();
    clearSurface();
    if (fired) swallowUntil = Date.now() + SWALLOW_AFTER_LIFT_MS;
    fired = false;
  };
  const click = (e: MouseEvent) => {
    if (Date.now() > swallowUntil) return;
    e.preventDefault();
    e.stopPropagation();
  };

  root.addEventListener('pointerdown', down, true);
  root.addEventListener('pointermove', move, true);
  root.addEventListener('pointerup', up, true);
  root.addEventListener('pointercancel', up, true);
  root.addEventListener('click', click, true);
  return () => {
    cancel();
    clearSurface();
    root.removeEventListener('pointerdown', down, true);
    root.removeEventListener('pointermove', move, true);
    root.removeEventListener('pointerup', up, true);
    root.removeEventListener('pointercancel', up, true);
    root.removeEventListener('click', click, true);
  };
}
