import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/voice/voice', () => ({ leaveVoiceChannel: vi.fn(async () => undefined), stopScreenShare: vi.fn(), toggleDeafen: vi.fn(), toggleMute: vi.fn(async () => undefined) }));

import { leaveVoiceChannel, toggleDeafen, toggleMute } from '../../lib/voice/voice';
import { useVoiceStore } from '../../lib/voice/voiceStore';
import { CallView } from './CallView';

afterEach(() => {
  cleanup();
  useVoiceStore.setState({ connectionStatus: 'idle', isMuted: false, isDeafened: false });
});

describe('the call view controls', () => {
  it('mute, deafen and leave the call from the bar, each showing its state', () => {
    useVoiceStore.setState({ connectionStatus: 'connected', isMuted: true, isDeafened: false });
    const { container } = render(<CallView />);
    const mute = container.querySelector<HTMLButtonElement>('[data-call-mute]')!;
    const deafen = container.querySelector<HTMLButtonElement>('[data-call-deafen]')!;
    expect([mute.getAttribute('aria-label'), mute.dataset.callMute]).toEqual(['Unmute', 'on']);
    expect([deafen.getAttribute('aria-label'), deafen.dataset.callDeafen]).toEqual(['Deafen', 'off']);
    fireEvent.click(mute);
    fireEvent.click(deafen);
    fireEvent.click(container.querySelector('[data-call-leave]')!);
    expect(toggleMute).toHaveBeenCalledWith('button');
    expect(toggleDeafen).toHaveBeenCalledWith('button');
    expect(leaveVoiceChannel).toHaveBeenCalledTimes(1);
  });

  it('has no controls until connected', () => {
    useVoiceStore.setState({ connectionStatus: 'connecting' });
    const { container } = render(<CallView />);
    expect(container.querySelector('[data-call-controls]')).toBeNull();
  });
});
