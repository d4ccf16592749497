import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installLongPress } from './longPress';

class FakePointerEvent extends MouseEvent {
  pointerType: string;
  constructor(type: string, init: PointerEventInit = {}) {
    super(type, init);
    this.pointerType = init.pointerType ?? 'mouse';
  }
}

let off = () => {};
let row: HTMLDivElement;
let inner: HTMLSpanElement;
const menu = vi.fn();
const clicks = vi.fn();
const fire = (el: Element, type: string, x = 10, y = 10, pointerType = 'touch') =>
  el.dispatchEvent(new FakePointerEvent(type, { bubbles: true, clientX: x, clientY: y, pointerType }));

beforeEach(() => {
  vi.useFakeTimers();
  row = document.createElement('div');
  row.className = 'long-press-surface';
  inner = document.createElement('span');
  row.appendChild(inner);
  document.body.appendChild(row);
  menu.mockReset();
  clicks.mockReset();
  row.addEventListener('contextmenu', (e) => menu((e as MouseEvent).clientX, (e as MouseEvent).clientY));
  row.addEventListener('click', clicks);
  off = installLongPress();
});
afterEach(() => {
  off();
  row.remove();
  vi.useRealTimers();
});

describe('long press', () => {
  it('held 450 ms opens the menu at the point, marks the surface, and swallows clicks until 700 ms after the lift', () => {
    fire(inner, 'pointerdown', 30, 40);
    expect(row.dataset.pressed).toBe('true');
    vi.advanceTimersByTime(449);
    expect(menu).not.toHaveBeenCalled();
    fire(inner, 'pointermove', 36, 46); // within 10 px
    vi.advanceTimersByTime(1);
    expect(menu).toHaveBeenCalledWith(30, 40);
    fire(inner, 'pointerup');
    expect(row.dataset.pressed).toBeUndefined();
    inner.click();
    vi.advanceTimersByTime(699);
    inner.click();
    expect(clicks).not.toHaveBeenCalled();
    vi.advanceTimersByTime(2);
    inner.click();
    expect(clicks).toHaveBeenCalledTimes(1);
  });

  it('moving more than 10 px, lifting early or a mouse press opens nothing', () => {
    fire(inner, 'pointerdown', 0, 0);
    fire(inner, 'pointermove', 8, 8);
    vi.advanceTimersByTime(500);
    fire(inner, 'pointerup');
    fire(inner, 'pointerdown');
    vi.advanceTimersByTime(300);
    fire(inner, 'pointerup');
    vi.advanceTimersByTime(500);
    fire(inner, 'pointerdown', 10, 10, 'mouse');
    vi.advanceTimersByTime(500);
    expect(menu).not.toHaveBeenCalled();
    inner.click();
    expect(clicks).toHaveBeenCalledTimes(1);
  });
});
