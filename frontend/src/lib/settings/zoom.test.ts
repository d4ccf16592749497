import { describe, expect, it } from 'vitest';
import { zoomPercent, zoomStepIn, zoomStepOut } from './zoom';

describe('zoom steps', () => {
  it.each([
    [1.24, 1.25, 1.1],
    [1, 1.1, 0.9],
    [2, 2, 1.75],
    [0.5, 0.67, 0.5],
    [1.2505, 1.5, 1.1],
  ])('from %s: in %s, out %s', (v, up, down) => {
    expect(zoomStepIn(v)).toBe(up);
    expect(zoomStepOut(v)).toBe(down);
  });
  it('shows a rounded percentage of the clamped value', () => {
    expect([zoomPercent(0.67), zoomPercent(7), zoomPercent(Number.NaN)]).toEqual([67, 200, 100]);
  });
});
