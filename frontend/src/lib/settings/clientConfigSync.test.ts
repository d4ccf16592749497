import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const api = vi.hoisted(() => ({
  getClientConfig: vi.fn<() => Promise<unknown>>(),
  putClientConfig: vi.fn<(doc: unknown, origin: string) => Promise<void>>(),
}));
vi.mock('../api/endpoints', () => api);

import { useAuthStore } from '../stores/authStore';
import { useDmCategoryStore } from '../stores/dmCategoryStore';
import { useSettingsStore } from '../stores/settingsStore';
import { DEBUG_KEY } from '../telemetry/telemetry';
import { applyRemoteClientConfig, canonicalText, initClientConfigSync, pageOrigin, resetClientConfigSyncForTests, stopClientConfigSync } from './clientConfigSync';

const settings = () => useSettingsStore.getState();
const pushes = () => api.putClientConfig.mock.calls.map((c) => c[0] as Record<string, unknown>);

async function start(remote: unknown = {}) {
  api.getClientConfig.mockResolvedValueOnce(remote);
  await initClientConfigSync();
  await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  resetClientConfigSyncForTests();
  api.getClientConfig.mockReset();
  api.putClientConfig.mockReset().mockResolvedValue(undefined);
  useAuthStore.setState({ userId: 'u1', token: 't' });
  settings().setServerOrder([]);
  settings().setDoNotDisturb(false);
  localStorage.clear();
});
afterEach(() => {
  resetClientConfigSyncForTests();
  vi.useRealTimers();
});

describe('roaming settings', () => {
  it('canonical text sorts object members at every depth and keeps array order', () => {
    expect(canonicalText({ b: 1, a: { d: [3, { z: 1, y: 2 }], c: null } })).toBe('{"a":{"c":null,"d":[3,{"y":2,"z":1}]},"b":1}');
  });

  it('takes the service document, with each member checked like stored text', async () => {
    await start({ serverOrder: ['s2', 7, 's1'], doNotDisturb: 'yes', invisible: true, favoriteServerId: 5, askCallQuality: 0, feedbackPrompt: { prompted: 'x', ignoreRun: -3 }, dmCategories: { categories: [{ id: 'work', name: 'Work' }] } });
    expect(settings()).toMatchObject({ serverOrder: ['s2', 's1'], doNotDisturb: false, invisible: true, favoriteServerId: null, askCallQuality: true, feedbackPromptHistory: { prompted: [], ignoreRun: 0 } });
    expect(useDmCategoryStore.getState().categories.map((c) => c.id)).toEqual(['me', 'all', 'work']);
  });

  it('a burst of changes gives one PUT with the page origin, and the dirty flag goes once stored', async () => {
    await start({ serverOrder: [] , doNotDisturb: false});
    api.putClientConfig.mockClear();
    settings().setServerOrder(['a']);
    await vi.advanceTimersByTimeAsync(500);
    settings().setServerOrder(['b', 'a']);
    expect(localStorage.getItem('clientConfigDirty')).toBe('1');
    await vi.advanceTimersByTimeAsync(1_500);
    expect(pushes()).toHaveLength(1);
    expect(pushes()[0]).toMatchObject({ serverOrder: ['b', 'a'] });
    expect(api.putClientConfig.mock.calls[0]?.[1]).toBe(pageOrigin);
    expect(localStorage.getItem('clientConfigDirty')).toBeNull();
  });

  it('a failed PUT keeps the flag and retries after 15 s; the next load then sends the local values', async () => {
    await start({});
    api.putClientConfig.mockClear().mockRejectedValueOnce(new Error('down'));
    settings().setDoNotDisturb(true);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(pushes()).toHaveLength(1);
    expect(localStorage.getItem('clientConfigDirty')).toBe('1');
    await vi.advanceTimersByTimeAsync(15_000);
    expect(pushes()).toHaveLength(2);
    expect(localStorage.getItem('clientConfigDirty')).toBeNull();

    // A reload with the flag set: the fetched document is not applied, the local values are sent.
    resetClientConfigSyncForTests();
    api.putClientConfig.mockClear();
    localStorage.setItem('clientConfigDirty', '1');
    await start({ doNotDisturb: false, serverOrder: ['remote'], debugTelemetry: true });
    expect(settings().doNotDisturb).toBe(true);
    expect(settings().serverOrder).toEqual([]);
    expect(pushes()[0]).toMatchObject({ doNotDisturb: true, serverOrder: [], debugTelemetry: true });
    expect(localStorage.getItem(DEBUG_KEY)).toBe('1');
  });

  it('hub documents: our own origin and unreadable text change nothing; another origin applies without an echo', async () => {
    await start({});
    api.putClientConfig.mockClear();
    applyRemoteClientConfig(pageOrigin, JSON.stringify({ doNotDisturb: true }));
    applyRemoteClientConfig('other', '{not json');
    applyRemoteClientConfig('other', '[1,2]');
    expect(settings().doNotDisturb).toBe(false);
    const doc = { ...JSON.parse(canonicalText({})), serverOrder: ['x'], doNotDisturb: true };
    applyRemoteClientConfig('other', JSON.stringify(doc));
    expect(settings()).toMatchObject({ doNotDisturb: true, serverOrder: ['x'] });
    await vi.advanceTimersByTimeAsync(2_000);
    // The applied document was partial, so the full one goes back once; a full one would not.
    const full = pushes().at(-1)!;
    api.putClientConfig.mockClear();
    applyRemoteClientConfig('other', JSON.stringify(full));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(pushes()).toEqual([]);
  });

  it('a fetch that fails three times turns roaming off for the page load', async () => {
    api.getClientConfig.mockRejectedValue(new Error('offline'));
    const done = initClientConfigSync();
    await vi.advanceTimersByTimeAsync(20_000);
    await done;
    expect(api.getClientConfig).toHaveBeenCalledTimes(3);
    settings().setServerOrder(['z']);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(pushes()).toEqual([]);
    expect(localStorage.getItem('clientConfigDirty')).toBeNull();
  });

  it('after the sync stops (sign-out), resetting the roaming values neither marks them nor pushes', async () => {
    await start({});
    api.putClientConfig.mockClear();
    stopClientConfigSync();
    settings().setServerOrder(['next account must not see this']);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(pushes()).toEqual([]);
    expect(localStorage.getItem('clientConfigDirty')).toBeNull();
  });
});
