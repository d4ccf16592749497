import { afterEach, describe, expect, it } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { installFakeShell, removeFakeShell } from '../../test/fakeShell.js';
import { resetShellForTests } from './bridge';
import { centerYFor, leadingPadding, useTrafficLightInset } from './titleBar';

describe('window buttons', () => {
  afterEach(() => {
    resetShellForTests();
    removeFakeShell();
  });

  it('at zoom 1.25 asks for centerY 32.5 and an answer of 78 gives 72 px of padding', async () => {
    expect(centerYFor(1.25)).toBe(32.5);
    expect(leadingPadding(78, 1.25, false)).toBe(72);
    expect(leadingPadding(78, 1.25, true)).toBe(0);
    const shell = installFakeShell({ responses: { place_traffic_lights: 78 } });
    const { result } = renderHook(() => useTrafficLightInset(1.25, false, true));
    expect(result.current).toBe(72);
    await act(async () => {});
    expect(shell.callsOf('place_traffic_lights').map((c) => c.args)).toEqual([{ x: 12, centerY: 32.5 }]);
    expect(result.current).toBe(78);
  });

  it('an answer for an older zoom is dropped; full screen asks nothing', async () => {
    const shell = installFakeShell({ responses: { place_traffic_lights: 90 }, delays: { place_traffic_lights: 20 } });
    const { result, rerender } = renderHook(({ zoom, full }) => useTrafficLightInset(zoom, full, true), { initialProps: { zoom: 1, full: false } });
    shell.respond('place_traffic_lights', 90);
    rerender({ zoom: 2, full: true });
    await act(() => new Promise((r) => setTimeout(r, 40)));
    expect(result.current).toBe(72);
    expect(shell.callsOf('place_traffic_lights')).toHaveLength(1);
  });
});
