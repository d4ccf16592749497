import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell } from '../../test/fakeShell.js';
import { resetShellForTests } from './bridge';
import { useServerStore } from '../stores/serverStore';
import { useSettingsStore } from '../stores/settingsStore';

vi.mock('../platform/capabilities', () => ({ canNotifyNatively: true, canNotifyFromPage: false, canCaptureScreen: true }));

const { checkNotificationContext, clearChannelNotifications, handleNotificationClick, postNotification, resetNotificationsForTests } =
  await import('./notifications');

const CH = '0b6f7c1e-4a53-4f1c-9c6d-2d3e4f5a6b7c';
const CH2 = '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d';
const SRV = '5e0c2b7a-1111-4222-8333-944455556666';

function shows(shell: ReturnType<typeof installFakeShell>) {
  return shell.callsOf('show_notification').map((c) => c.args as Record<string, unknown>);
}

describe('posting', () => {
  let shell: ReturnType<typeof installFakeShell>;
  beforeEach(() => {
    shell = installFakeShell();
    useSettingsStore.setState({ doNotDisturb: false });
  });
  afterEach(() => {
    resetNotificationsForTests();
    resetShellForTests();
    removeFakeShell();
    vi.useRealTimers();
  });

  it('three messages in 90 s: one banner, then silent updates counting 2 and 3; a mention always shows', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const ctx = { type: 'server_message' as const, serverId: SRV, channelId: CH };
    await postNotification('#general', 'a', ctx, null);
    vi.setSystemTime(Date.now() + 30_000);
    await postNotification('#general', 'b', ctx, null);
    vi.setSystemTime(Date.now() + 30_000);
    await postNotification('#general', 'c', ctx, null);
    await postNotification('#general', 'd', { type: 'mention', serverId: SRV, channelId: CH, authorNickname: 'bo' }, null);
    vi.setSystemTime(Date.now() + 90_000);
    await postNotification('#general', 'e', ctx, null);
    expect(shows(shell).map((a) => [a.title, a.suppressPopup, a.count, a.tag])).toEqual([
      ['#general', false, 1, CH],
      ['#general · 2 new', true, 2, CH],
      ['#general · 3 new', true, 3, CH],
      ['#general · 4 new', false, 4, CH],
      ['#general · 5 new', false, 5, CH],
    ]);
    expect(JSON.parse(shows(shell)[0]!.context as string)).toEqual(ctx);
  });

  it('a clear while the icon loads cancels the post; clears are sent once for an unknown key', async () => {
    let release!: (r: Response) => void;
    vi.stubGlobal('fetch', vi.fn(() => new Promise<Response>((r) => (release = r))));
    const posting = postNotification('Ana', 'hi', { type: 'dm', channelId: CH, recipientUsername: 'ana' }, 'https://cdn/a.png?v=2');
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    clearChannelNotifications(CH);
    release(new Response(new Blob([new Uint8Array([1, 2])], { type: 'image/png' })));
    await posting;
    expect(shows(shell)).toEqual([]);
    clearChannelNotifications(CH2);
    clearChannelNotifications(CH2);
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.callsOf('clear_notification').map((c) => c.args)).toEqual([{ tag: CH }, { tag: CH2 }]);
  });

  it('the icon is sent as data with its key; do-not-disturb posts nothing; a refused post does not throw', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response(new Uint8Array([137, 80]), { headers: { 'Content-Type': 'image/png' } })));
    await postNotification('Ana', 'hi', { type: 'friend_request' }, 'https://cdn/u/7.png?v=3');
    expect(shows(shell)[0]).toMatchObject({ iconKey: 'https://cdn/u/7.png', iconData: 'data:image/png;base64,iVA=', tag: null, count: 1 });
    useSettingsStore.setState({ doNotDisturb: true });
    await postNotification('Ana', 'again', { type: 'friend_request' }, null);
    expect(shows(shell)).toHaveLength(1);
    useSettingsStore.setState({ doNotDisturb: false });
    shell.fail('show_notification', 'boom');
    await expect(postNotification('Ana', 'x', { type: 'friend_request' }, null)).resolves.toBeUndefined();
  });
});

describe('clicks', () => {
  afterEach(() => {
    useServerStore.getState().resetServer();
    window.history.replaceState(null, '', '/');
  });

  it.each([
    [{ type: 'server_message', serverId: SRV, channelId: CH }, true],
    [{ type: 'dm', channelId: CH, recipientUsername: 'ana' }, true],
    [{ type: 'incoming_call', channelId: CH }, true],
    [{ type: 'server_message', serverId: SRV, channelId: '../../settings' }, false],
    [{ type: 'server_message', serverId: 'a/b', channelId: CH }, false],
    [{ type: 'dm', channelId: 42, recipientUsername: 'ana' }, false],
    [{ type: 'dm', channelId: CH, recipientUsername: 'a\nb' }, false],
    [{ type: 'admin' }, false],
    [[], false],
  ])('context %j accepted: %s', (ctx, ok) => {
    expect(checkNotificationContext(ctx) !== null).toBe(ok);
  });

  it('a click opens the channel; one with foreign ids or without context moves nothing', async () => {
    const url = (ctx: unknown) => `tolva://notification?context=${encodeURIComponent(JSON.stringify(ctx))}`;
    await handleNotificationClick(url({ type: 'server_message', serverId: 'x', channelId: 'javascript:alert(1)' }));
    await handleNotificationClick('tolva://notification');
    expect(useServerStore.getState().activeChannelId).toBeNull();
    await handleNotificationClick(url({ type: 'mention', serverId: SRV, channelId: CH, authorNickname: 'bo' }));
    expect(useServerStore.getState()).toMatchObject({ activeServerId: SRV, activeChannelId: CH });
    expect(window.location.pathname).toBe(`/servers/${SRV}/${CH}`);
    await handleNotificationClick(url({ type: 'dm', channelId: CH2, recipientUsername: 'ana' }));
    expect(useServerStore.getState()).toMatchObject({ activeServerId: null, activeChannelId: CH2, activeDmRecipient: 'ana' });
  });
});
