import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBackGesture, MAX_SPARES, registerBackHandler } from './backHandlers';

const pop = (state: unknown) => window.dispatchEvent(new PopStateEvent('popstate', { state }));

let uninstall = () => {};
beforeEach(() => {
  uninstall = installBackGesture();
});
afterEach(() => uninstall());

describe('back gesture', () => {
  it('a release tops the history up to three spares, once', () => {
    const push = vi.spyOn(history, 'pushState');
    window.dispatchEvent(new Event('pointerup'));
    window.dispatchEvent(new Event('pointerup'));
    expect(push.mock.calls.map((c) => (c[0] as { tolvaSpare: number }).tolvaSpare)).toEqual([1, 2, 3]);
    expect(push.mock.calls.every((c) => c[2] === location.href)).toBe(true);
  });

  it('going back onto a spare asks the newest handler; declined or none goes back past the spares', () => {
    const go = vi.spyOn(history, 'go').mockImplementation(() => {});
    window.dispatchEvent(new Event('pointerup'));
    const older = vi.fn(() => true);
    const newer = vi.fn(() => false);
    const offOlder = registerBackHandler(older);
    const offNewer = registerBackHandler(newer);
    pop({ tolvaSpare: MAX_SPARES - 1 });
    expect(newer).toHaveBeenCalledTimes(1);
    expect(older).not.toHaveBeenCalled();
    expect(go).toHaveBeenCalledWith(-(MAX_SPARES - 1 + 1));
    offNewer();

    window.dispatchEvent(new Event('pointerup'));
    pop({ tolvaSpare: 2 });
    expect(older).toHaveBeenCalledTimes(1);
    expect(go).toHaveBeenCalledTimes(1);
    // Moving forward onto a higher spare only updates the count.
    pop({ tolvaSpare: 3 });
    expect(older).toHaveBeenCalledTimes(1);
    offOlder();
  });
});
