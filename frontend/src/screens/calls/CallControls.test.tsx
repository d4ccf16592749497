import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

const calls = vi.hoisted(() => ({ release: () => undefined as void, started: [] as string[] }));
vi.mock('../../lib/calls/calls', () => ({
  callUser: vi.fn((id: string) => {
    calls.started.push(`call ${id}`);
    return new Promise<void>((r) => (calls.release = r));
  }),
  callGroup: vi.fn(async () => undefined),
}));
vi.mock('../../lib/voice/voice', () => ({
  joinVoiceChannel: vi.fn((id: string) => {
    calls.started.push(`join ${id}`);
    return new Promise<void>((r) => (calls.release = r));
  }),
}));

import { useVoiceRosterStore } from '../../lib/stores/voiceRosterStore';
import { HeaderCallButton } from './CallControls';

afterEach(() => {
  cleanup();
  calls.started = [];
  useVoiceRosterStore.setState({ voiceChannelPeers: {} });
});

const pair = { channelId: 'dm1', otherUserId: 'u2', lastMessageAt: null, kind: 'pair' as const };
const button = (c: HTMLElement) => c.querySelector('[data-header-call]') as HTMLButtonElement;

describe('header call button', () => {
  it.each([
    ['nobody in the call: starts one', false, 'start', 'Start call', 'call u2'],
    ['someone in the call: joins it, the phone pulsing', true, 'join', 'Join call', 'join dm1'],
  ])('%s; busy until it worked, one press one start', async (_name, someone, kind, label, started) => {
    if (someone) useVoiceRosterStore.setState({ voiceChannelPeers: { dm1: [{ userId: 'u2' }] as never } });
    const { container } = render(<HeaderCallButton conversation={pair} pendingUserId={null} />);
    const b = button(container);
    expect(b.dataset.headerCall).toBe(kind);
    expect(b.getAttribute('aria-label')).toBe(label);
    expect(b.classList.contains('[&_svg]:animate-pulse')).toBe(someone);
    fireEvent.click(b);
    fireEvent.click(b);
    expect(calls.started).toEqual([started]);
    expect(b.disabled).toBe(true);
    expect(b.getAttribute('aria-busy')).toBe('true');
    expect(b.classList.contains('[&_svg]:animate-spin')).toBe(true);
    await act(async () => calls.release());
    expect(b.disabled).toBe(false);
    expect(b.classList.contains('[&_svg]:animate-spin')).toBe(false);
  });
});
