import { describe, expect, it, vi } from 'vitest';
import { comboOf, effectiveCombos, formatCombo, keybindTable, matchingActions, type KeybindAction } from './keybinds';
import { createKeyDispatcher } from './dispatcher';

const key = (code: string, mods: Partial<Record<'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey', boolean>> = {}) => ({
  code, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods,
});

const mac = keybindTable({ inShell: true, appleHost: true, canBindClipHotkey: false });
const linux = keybindTable({ inShell: true, appleHost: false, canBindClipHotkey: false });
const browser = keybindTable({ inShell: false, appleHost: false, canBindClipHotkey: false });
const def = (table: typeof mac, a: KeybindAction) => table.find((d) => d.action === a)!;

describe('combinations', () => {
  it.each([
    [key('KeyM', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+KeyM'],
    [key('KeyM', { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), 'Ctrl+Shift+Alt+Meta+KeyM'],
    [key('ControlLeft', { ctrlKey: true }), 'ControlLeft'],
    [key('ShiftRight', { shiftKey: true, ctrlKey: true }), 'Ctrl+ShiftRight'],
    [key('Escape'), 'Escape'],
    [key(''), null],
  ])('%j is %s', (e, want) => expect(comboOf(e)).toBe(want));

  it.each([
    ['Ctrl+Shift+KeyM', 'Ctrl + Shift + M'],
    ['Alt+ArrowUp', 'Alt + ↑'],
    ['Meta+Digit0', 'Meta + 0'],
    ['Ctrl+NumpadAdd', 'Ctrl + Num Add'],
    ['ControlLeft', 'Left Ctrl'],
    ['F12', 'F12'],
    ['Delete', 'Del'],
    ['Ctrl+Backslash', 'Ctrl + \\'],
    ['IntlRo', 'IntlRo'],
  ])('%s shows as %s', (combo, want) => expect(formatCombo(combo)).toBe(want));

  it('pairs list Meta first on an Apple host, Ctrl first elsewhere', () => {
    expect(def(mac, 'mute').defaults).toEqual(['Shift+Meta+KeyM', 'Ctrl+Shift+KeyM']);
    expect(def(linux, 'mute').defaults).toEqual(['Ctrl+Shift+KeyM', 'Shift+Meta+KeyM']);
    expect(def(browser, 'quickSwitcher').defaults).toEqual(['Ctrl+KeyK', 'Meta+KeyK', 'Ctrl+KeyT', 'Meta+KeyT']);
    expect(def(linux, 'quickSwitcher').defaults).toEqual(['Ctrl+KeyT', 'Meta+KeyT']);
  });
});

describe('effective combinations and matching', () => {
  it('overrides: none means defaults, null means no key, text means exactly that key; fixed actions ignore them', () => {
    const deafen = def(linux, 'deafen');
    expect(effectiveCombos(deafen, {})).toEqual(deafen.defaults);
    expect(effectiveCombos(deafen, { deafen: null })).toEqual([]);
    expect(effectiveCombos(deafen, { deafen: 'KeyQ' })).toEqual(['KeyQ']);
    expect(effectiveCombos(def(linux, 'closeThread'), { closeThread: null })).toEqual(['Escape']);
  });

  it.each([
    ['Shift+Meta+KeyM', {}, true, ['mute']],
    ['Shift+Meta+KeyM', {}, false, []],
    ['Ctrl+Shift+KeyD', { deafen: null }, true, []],
    ['Ctrl+Equal', {}, false, ['zoomIn']],
    ['KeyQ', { pushToTalk: 'KeyQ', mute: 'KeyQ' }, true, ['mute', 'pushToTalk']],
  ] as const)('%s with %j (in call %s) runs %j', (combo, overrides, inCall, want) => {
    expect(matchingActions(mac, combo, overrides, inCall).map((d) => d.action)).toEqual(want);
  });

  it('a browser has no zoom or reload, and answers Ctrl+K with the quick switcher', () => {
    expect(matchingActions(browser, 'Ctrl+Equal', {}, false)).toEqual([]);
    expect(matchingActions(browser, 'Ctrl+KeyR', {}, false)).toEqual([]);
    expect(matchingActions(browser, 'Ctrl+KeyK', {}, false).map((d) => d.action)).toEqual(['quickSwitcher']);
  });
});

describe('the dispatcher', () => {
  function setup(overrides: Record<string, string | null> = {}, inCall = true, handled: Partial<Record<KeybindAction, boolean>> = {}) {
    const run = vi.fn((a: KeybindAction) => handled[a] ?? true);
    const release = vi.fn();
    const d = createKeyDispatcher({ table: linux, overrides: () => overrides, inCall: () => inCall, run, releasePushToTalk: release });
    const fire = (type: 'keydown' | 'keyup', code: string, init: KeyboardEventInit = {}, target: EventTarget = document.body) => {
      const e = new KeyboardEvent(type, { code, cancelable: true, bubbles: true, ...init });
      Object.defineProperty(e, 'target', { value: target });
      d[type](e);
      return e;
    };
    return { d, run, release, fire };
  }

  it('runs the matching action and prevents the default; the next action is tried when one declines', () => {
    const { run, fire } = setup({ pushToTalk: 'KeyQ', mute: 'KeyQ' }, true, { mute: false });
    const e = fire('keydown', 'KeyQ');
    expect(run.mock.calls.map((c) => c[0])).toEqual(['mute', 'pushToTalk']);
    expect(e.defaultPrevented).toBe(true);
  });

  it('in a text field only keys with Ctrl, Alt or Meta count, and never with AltGraph', () => {
    const input = document.createElement('input');
    const { run, fire } = setup();
    fire('keydown', 'Escape', {}, input);
    expect(run).not.toHaveBeenCalled();
    fire('keydown', 'ArrowUp', { shiftKey: true, altKey: true }, input);
    expect(run).toHaveBeenLastCalledWith('previousUnread', expect.anything());
    run.mockClear();
    const altGraph = new KeyboardEvent('keydown', { code: 'ArrowUp', altKey: true, cancelable: true });
    Object.defineProperty(altGraph, 'target', { value: input });
    vi.spyOn(altGraph, 'getModifierState').mockImplementation((k) => k === 'AltGraph');
    createKeyDispatcher({ table: linux, overrides: () => ({}), inCall: () => true, run, releasePushToTalk: () => undefined }).keydown(altGraph);
    expect(run).not.toHaveBeenCalled();
  });

  it('auto-repeat fires only repeating actions; a held mute key toggles once', () => {
    const { run, fire } = setup();
    fire('keydown', 'ArrowDown', { altKey: true, repeat: true });
    fire('keydown', 'ArrowDown', { altKey: true, repeat: true });
    expect(run).toHaveBeenCalledTimes(2);
    run.mockClear();
    fire('keydown', 'KeyM', { ctrlKey: true, shiftKey: true });
    const repeat = fire('keydown', 'KeyM', { ctrlKey: true, shiftKey: true, repeat: true });
    expect(run).toHaveBeenCalledTimes(1);
    expect(repeat.defaultPrevented).toBe(true);
  });

  it('push-to-talk is released when its key goes up or the window loses focus, not for other keys', () => {
    const { release, fire, d } = setup({ pushToTalk: 'ControlLeft' });
    fire('keyup', 'KeyA');
    expect(release).not.toHaveBeenCalled();
    fire('keyup', 'ControlLeft');
    d.blur();
    expect(release).toHaveBeenCalledTimes(2);
    const unbound = setup();
    unbound.d.blur();
    expect(unbound.release).not.toHaveBeenCalled();
  });
});
