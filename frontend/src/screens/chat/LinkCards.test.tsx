import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';

const api = vi.hoisted(() => ({ getInvitePreview: vi.fn(), getCallLinkPreview: vi.fn() }));
vi.mock('../../lib/api/endpoints', async (orig) => ({ ...(await orig<typeof import('../../lib/api/endpoints')>()), ...api }));

import { MessageText } from '../../lib/markup/MessageText';
import { useServerStore } from '../../lib/stores/serverStore';
import './register';

afterEach(() => {
  cleanup();
  useServerStore.setState({ servers: [] });
  api.getInvitePreview.mockReset();
  api.getCallLinkPreview.mockReset();
});

const face = (nickname: string, avatarUrl: string | null = `https://cdn.test/${nickname}.png`) => ({ nickname, avatarUrl, avatarColor: null });

describe('invite links in messages', () => {
  it('a server invite shows the server, its members and Join; a server the user is in offers Open', async () => {
    api.getInvitePreview.mockResolvedValue({ name: 'Guild', iconUrl: null, memberCount: 7, members: [face('a'), face('b', null), face('c'), face('d'), face('e'), face('f')] });
    const { container, unmount } = render(<MessageText text="come https://tolva.app/Abc123" />);
    expect(container.querySelector('[data-invite-card="loading"]')).not.toBeNull();
    expect(await screen.findByText('Guild')).toBeTruthy();
    expect(api.getInvitePreview).toHaveBeenCalledWith('Abc123');
    expect(screen.getByText('7 members')).toBeTruthy();
    expect(container.querySelectorAll('[data-invite-card="server"] img')).toHaveLength(4);
    expect(screen.getByRole('button', { name: 'Join' })).toBeTruthy();
    expect(container.querySelector('[data-message-text]')?.textContent).toBe('come ');
    unmount();

    useServerStore.setState({ servers: [{ id: 's1', name: 'Guild', iconUrl: null, ownerId: 'o', inviteCode: 'abc123' }] });
    render(<MessageText text="https://tolva.app/Abc123" />);
    expect(await screen.findByRole('button', { name: 'Open' })).toBeTruthy();
  });

  it('an invite that no longer resolves says so and shows the link without its scheme', async () => {
    api.getInvitePreview.mockRejectedValue(new Error('404'));
    render(<MessageText text="https://tolva.app/Gone42" />);
    expect(await screen.findByText('This invite has expired.')).toBeTruthy();
    expect(screen.getByText('tolva.app/Gone42')).toBeTruthy();
  });

  it.each([
    [[], null, null, 'Nobody in the call yet', 'In a call'],
    [[face('Ann')], 'Den', null, 'Ann', 'Den'],
    [[face('Ann'), face('Bo'), face('Cy'), face('Di')], 'Den', 'lounge', 'Ann and 3 more', 'lounge in Den'],
  ])('a call link with %j people: title and place', async (inCall, serverName, channelName, title, place) => {
    api.getCallLinkPreview.mockResolvedValue({ inCall, serverName, channelName });
    const { container } = render(<MessageText text="https://tolva.app/abcdefghi" />);
    expect(await screen.findByText(title)).toBeTruthy();
    expect(screen.getByText(place)).toBeTruthy();
    expect(api.getCallLinkPreview).toHaveBeenCalledWith('abcdefghi');
    expect(container.querySelectorAll('[data-invite-card="call"] img').length).toBe(Math.min(3, inCall.length));
  });

  it('a call that is over shows the ended text', async () => {
    api.getCallLinkPreview.mockRejectedValue(new Error('404'));
    render(<MessageText text="https://tolva.app/abcdefghi" />);
    expect(await screen.findByText('This call has ended.')).toBeTruthy();
  });
});
