import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const { sendCallLink, sendServerLink } = vi.hoisted(() => ({ sendCallLink: vi.fn(async () => undefined), sendServerLink: vi.fn(async () => undefined) }));
vi.mock('../../lib/calls/calls', () => ({ sendCallLink, copyCallLink: vi.fn(async () => true) }));
vi.mock('./invite', async (orig) => ({ ...(await orig<typeof import('./invite')>()), sendServerLink }));

import { useProfileStore } from '../../lib/stores/profileStore';
import { useServerStore } from '../../lib/stores/serverStore';
import type { DmConversation, Profile } from '../../lib/stores/types';
import { useVoiceRosterStore } from '../../lib/stores/voiceRosterStore';
import { useVoiceStore } from '../../lib/voice/voiceStore';
import { InvitePopover } from './InvitePopover';

const pair = (otherUserId: string, lastMessageAt: string): DmConversation => ({ channelId: `dm-${otherUserId}`, otherUserId, lastMessageAt, kind: 'pair' });
const profile = (userId: string, nickname: string) => ({ userId, nickname, avatarUrl: null }) as unknown as Profile;

beforeEach(() => {
  useServerStore.setState({ dmConversations: [pair('ann', '2026-02-01'), pair('bo', '2026-01-01')] });
  useProfileStore.setState({ profiles: { ann: profile('ann', 'Ann'), bo: profile('bo', 'Bo') } });
  useVoiceRosterStore.setState({ voiceChannelPeers: { lounge: [{ userId: 'bo', displayName: 'Bo', isStreaming: false, isCameraOn: false, avatarUrl: null } as never] } });
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
  useVoiceStore.setState({ activeVoiceChannelId: null });
});

const names = () => ['Ann', 'Bo'].filter((n) => screen.queryByText(n) !== null);

describe('the invite popover of a voice channel', () => {
  it.each([
    ['in that call: rings the person', 'lounge', 'Ring someone', 'Ringing…'],
    ['not in that call: sends the call link', null, 'Send link', 'Link sent'],
  ])('%s, and leaves out people already in the call', (_, active, placeholder, after) => {
    useVoiceStore.setState({ activeVoiceChannelId: active });
    render(<InvitePopover serverId="s" voiceChannelId="lounge" />);
    expect((screen.getByPlaceholderText(placeholder) as HTMLInputElement).placeholder).toBe(placeholder);
    expect(names()).toEqual(['Ann']);
    fireEvent.click(screen.getByText('Ann'));
    expect(sendCallLink).toHaveBeenCalledWith('ann', 'lounge');
    expect(sendServerLink).not.toHaveBeenCalled();
    expect(screen.getByText(after)).toBeTruthy();
  });

  it('a server invite sends the server link and keeps everyone not in the server', () => {
    render(<InvitePopover serverId="s" />);
    expect(names()).toEqual(['Ann', 'Bo']);
    fireEvent.click(screen.getByText('Bo'));
    expect(sendServerLink).toHaveBeenCalledWith('bo', 's');
    expect(sendCallLink).not.toHaveBeenCalled();
  });
});
