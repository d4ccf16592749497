import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/calls/calls', () => ({ acceptInvite: vi.fn(), declineInvite: vi.fn() }));

import { useAppStore } from '../../lib/stores/appStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { useSettingsStore } from '../../lib/stores/settingsStore';
import { useVoiceRosterStore } from '../../lib/stores/voiceRosterStore';
import { IncomingCallDialog } from './IncomingCall';

const direct = { serverId: null, serverName: '', serverIconUrl: null, channelId: 'dm', channelName: '', peers: [], inviterId: 'ann', inviterNickname: 'Ann', inviterAvatarUrl: null };
const server = { ...direct, serverId: 's', serverName: 'Guild', channelId: 'v', channelName: 'Lounge' };
const seat = (userId: string) => ({ userId, displayName: userId, isStreaming: false, isCameraOn: false, avatarUrl: null });

afterEach(() => {
  cleanup();
  useAppStore.setState({ pendingVoiceInvite: null });
  useServerStore.setState({ activeServerId: null, activeChannelId: null });
  useVoiceRosterStore.getState().reset();
  useSettingsStore.getState().setDoNotDisturb(false);
});

describe('the incoming-call dialog', () => {
  it('shows for a pending invite, except over its own open conversation and under do-not-disturb', () => {
    const cases: [string, () => void, string | null][] = [
      ['nothing pending', () => undefined, null],
      ['a direct call elsewhere', () => useAppStore.setState({ pendingVoiceInvite: direct }), 'Incoming call from Ann'],
      ['a direct call in the open conversation', () => (useAppStore.setState({ pendingVoiceInvite: direct }), useServerStore.setState({ activeChannelId: 'dm' })), null],
      ['a server ring with that channel open', () => (useAppStore.setState({ pendingVoiceInvite: server }), useServerStore.setState({ activeServerId: 's', activeChannelId: 'v' })), 'Voice invite from Ann'],
      ['do-not-disturb', () => (useAppStore.setState({ pendingVoiceInvite: direct }), useSettingsStore.getState().setDoNotDisturb(true)), null],
    ];
    for (const [name, arrange, label] of cases) {
      arrange();
      const { container, unmount } = render(<IncomingCallDialog />);
      expect(container.querySelector('[role="dialog"]')?.getAttribute('aria-label') ?? null, name).toBe(label);
      unmount();
      useAppStore.setState({ pendingVoiceInvite: null });
      useServerStore.setState({ activeServerId: null, activeChannelId: null });
      useSettingsStore.getState().setDoNotDisturb(false);
    }
  });

  it('names the place of a server ring and the first three faces with the count, none for an empty channel', () => {
    useAppStore.setState({ pendingVoiceInvite: server });
    const empty = render(<IncomingCallDialog />);
    expect(empty.container.querySelector('[data-incoming-place]')?.textContent).toBe('Lounge · Guild');
    expect(empty.container.querySelector('[data-incoming-people]')).toBeNull();
    empty.unmount();
    for (const id of ['a', 'b', 'c', 'd']) useVoiceRosterStore.getState().peerJoined('v', seat(id));
    const full = render(<IncomingCallDialog />);
    const people = full.container.querySelector('[data-incoming-people]');
    expect(people?.getAttribute('data-incoming-people')).toBe('4');
    expect(people?.textContent).toContain('4 people in the call');
    expect(people?.querySelectorAll('.-space-x-2 > *').length).toBe(3);
  });
});
