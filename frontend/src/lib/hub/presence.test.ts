import { beforeEach, describe, expect, it, vi } from 'vitest';

const hub = vi.hoisted(() => ({ state: 'Connected', calls: [] as unknown[][] }));
vi.mock('./lobby', () => ({
  connectionState: () => hub.state,
  hubCall: vi.fn(async (type: string, payload: unknown) => {
    hub.calls.push([type, payload]);
  }),
}));

const { reportPresence, reportActivity, setIdle, stopPresenceReporting, setActivitySource } = await import('./presence');
const { useSettingsStore } = await import('../stores/settingsStore');
const { useProfileStore } = await import('../stores/profileStore');
const { useAuthStore } = await import('../stores/authStore');

beforeEach(() => {
  hub.state = 'Connected';
  hub.calls = [];
  stopPresenceReporting();
  setActivitySource(null);
  useProfileStore.getState().reset();
  useSettingsStore.setState({ invisible: false, doNotDisturb: false, broadcastGame: false });
  useAuthStore.setState({ userId: 'me', nickname: 'Me' });
});

describe('presence reporting', () => {
  it.each([
    [{ invisible: true, doNotDisturb: true }, true, 'invisible'],
    [{ invisible: false, doNotDisturb: true }, true, 'dnd'],
    [{ invisible: false, doNotDisturb: false }, true, 'away'],
    [{ invisible: false, doNotDisturb: false }, false, 'online'],
  ])('settings %j, idle %s → %s', async (settings, idle, want) => {
    useSettingsStore.setState(settings);
    setIdle(idle);
    await reportPresence(true);
    expect(hub.calls.at(-1)).toEqual(['presence', { presence: want }]);
    expect(useProfileStore.getState().profiles.me).toMatchObject({ nickname: 'Me', presence: want });
  });

  it('sends a repeated value only when forced, and nothing while the line is down', async () => {
    await reportPresence(false);
    await reportPresence(false);
    await reportPresence(true);
    expect(hub.calls).toHaveLength(2);
    hub.state = 'Reconnecting';
    await reportPresence(true);
    await reportActivity(true);
    expect(hub.calls).toHaveLength(2);
  });

  it('activity: empty only when forced or changed; the last game again while game sharing is on', async () => {
    await reportActivity(false);
    expect(hub.calls).toEqual([]);
    await reportActivity(true);
    expect(hub.calls).toEqual([['activity', {}]]);
    const game = { kind: 'game' as const, name: 'Chess' };
    setActivitySource(async () => game);
    await reportActivity(false);
    expect(hub.calls.at(-1)).toEqual(['activity', { activity: JSON.stringify(game) }]);
    setActivitySource(async () => null);
    useSettingsStore.setState({ broadcastGame: true });
    await reportActivity(false);
    expect(hub.calls.at(-1)).toEqual(['activity', { activity: JSON.stringify(game) }]);
    useSettingsStore.setState({ broadcastGame: false });
    await reportActivity(false);
    expect(hub.calls.at(-1)).toEqual(['activity', {}]);
    expect(useProfileStore.getState().profiles.me?.activity).toBeNull();
  });
});
