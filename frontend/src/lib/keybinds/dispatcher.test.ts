import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useSettingsStore } from '../stores/settingsStore';
import { installKeybinds, setInCallCheck } from './dispatcher';
import { usePushToTalkStore } from './pushToTalk';

const press = (type: 'keydown' | 'keyup', code: string, init: KeyboardEventInit = {}) => {
  const e = new KeyboardEvent(type, { code, bubbles: true, cancelable: true, ...init });
  document.body.dispatchEvent(e);
  return e;
};

let uninstall: () => void;
let inCall = true;
beforeEach(() => {
  localStorage.clear();
  useSettingsStore.setState({ keybinds: {} });
  inCall = true;
  setInCallCheck(() => inCall);
  uninstall = installKeybinds(window);
});
afterEach(() => uninstall());

describe('push-to-talk through the page dispatcher', () => {
  it('binding a key tells the voice engine; holding it talks until it goes up or the window loses focus', () => {
    expect(usePushToTalkStore.getState()).toEqual({ bound: false, held: false });
    useSettingsStore.getState().setKeybind('pushToTalk', 'ControlLeft');
    expect(usePushToTalkStore.getState().bound).toBe(true);

    const down = press('keydown', 'ControlLeft', { ctrlKey: true });
    expect(down.defaultPrevented).toBe(true);
    expect(usePushToTalkStore.getState().held).toBe(true);
    press('keydown', 'ControlLeft', { ctrlKey: true, repeat: true });
    expect(usePushToTalkStore.getState().held).toBe(true);
    press('keyup', 'ControlLeft');
    expect(usePushToTalkStore.getState().held).toBe(false);

    press('keydown', 'ControlLeft', { ctrlKey: true });
    window.dispatchEvent(new Event('blur'));
    expect(usePushToTalkStore.getState().held).toBe(false);
  });

  it('outside a call the key is left to the page; clearing the key unbinds and releases', () => {
    useSettingsStore.getState().setKeybind('pushToTalk', 'KeyV');
    inCall = false;
    expect(press('keydown', 'KeyV').defaultPrevented).toBe(false);
    expect(usePushToTalkStore.getState().held).toBe(false);
    inCall = true;
    press('keydown', 'KeyV');
    expect(usePushToTalkStore.getState().held).toBe(true);
    useSettingsStore.getState().setKeybind('pushToTalk', null);
    expect(usePushToTalkStore.getState()).toEqual({ bound: false, held: false });
  });
});
