import { beforeEach, describe, expect, it, vi } from 'vitest';

const shell = vi.hoisted(() => ({ invoke: vi.fn<(cmd: string) => Promise<unknown>>() }));
vi.mock('../shell/ipc', () => ({ invoke: shell.invoke, hasShellBridge: () => true }));
vi.mock('../platform/platform', async (orig) => ({ ...(await orig<object>()), inDesktopShell: true }));

import { useSettingsStore } from './settingsStore';

const s = () => useSettingsStore.getState();
const commands = () => shell.invoke.mock.calls.map((c) => c[0]);

beforeEach(() => {
  localStorage.clear();
  shell.invoke.mockReset();
  useSettingsStore.setState({ launchOnStartup: true });
});

describe('launch at login', () => {
  const enableByDefault = ['plugin:autostart|is_enabled', 'plugin:app|bundle_type', 'plugin:autostart|enable'];
  it.each([
    ['installed, never stored, system off: switched on and stored', 'folder', null, false, enableByDefault, true, 'true'],
    ['from the tree, never stored, system off: login left alone, nothing stored', null, null, false, enableByDefault.slice(0, 2), false, null],
    ['never stored, system on: left alone', 'folder', null, true, ['plugin:autostart|is_enabled'], true, null],
    ['stored on, system off: the setting follows the system', null, 'true', false, ['plugin:autostart|is_enabled'], false, 'false'],
    ['stored off, system on: the setting follows the system', null, 'false', true, ['plugin:autostart|is_enabled'], true, 'true'],
  ])('%s', async (_, bundle, stored, system, calls, value, after) => {
    if (stored !== null) localStorage.setItem('launchOnStartup', stored);
    useSettingsStore.setState({ launchOnStartup: stored !== 'false' });
    shell.invoke.mockImplementation(async (cmd) => (cmd === 'plugin:autostart|is_enabled' ? system : cmd === 'plugin:app|bundle_type' ? bundle : null));
    await s().syncLaunchOnStartup();
    expect(commands()).toEqual(calls);
    expect(s().launchOnStartup).toBe(value);
    expect(localStorage.getItem('launchOnStartup')).toBe(after);
  });

  it('a failed reconcile is logged and changes nothing; a failed switch restores the old value and rejects', async () => {
    shell.invoke.mockRejectedValue('no autostart');
    await expect(s().syncLaunchOnStartup()).resolves.toBeUndefined();
    expect(s().launchOnStartup).toBe(true);
    await expect(s().setLaunchOnStartup(false)).rejects.toBe('no autostart');
    expect(s().launchOnStartup).toBe(true);
    expect(localStorage.getItem('launchOnStartup')).toBe('true');
    shell.invoke.mockResolvedValue(null);
    await s().setLaunchOnStartup(false);
    expect(commands().at(-1)).toBe('plugin:autostart|disable');
    expect(localStorage.getItem('launchOnStartup')).toBe('false');
  });
});
