// The own camera as the page drives it: a start that fails shows its capture
// fault, and a camera chosen in the settings replaces the running one.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useCaptureFaultStore } from '../../stores/captureFaultStore';
import { useSettingsStore } from '../../stores/settingsStore';
import type { VoiceSession } from '../room/voiceSession';
import { idleVoiceState, useVoiceStore } from '../voiceStore';
import { bindVideo, toggleCamera } from './video';

const camera = { on: false, start: vi.fn(async () => undefined), stop: vi.fn(async () => undefined), setDevice: vi.fn(async (_id: string | null) => undefined) };
bindVideo(() => ({ camera }) as unknown as VoiceSession, async () => undefined);
Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia: async () => null }, configurable: true });

afterEach(() => {
  vi.clearAllMocks();
  useCaptureFaultStore.setState({ fault: null });
  useVoiceStore.setState({ ...idleVoiceState });
});

describe('the own camera', () => {
  it.each([
    ['a busy camera', Object.assign(new Error('Could not start video source'), { name: 'NotReadableError' }), 'The camera is busy', 'camera'],
    ['a failure that is no capture error', new Error('no send transport'), 'Camera failed to start. Try again.', null],
  ])('%s: the fault (if any) and the line the call shows', async (_, err, line, fault) => {
    useVoiceStore.setState({ ...idleVoiceState, activeVoiceChannelId: 'lounge', connectionStatus: 'connected' });
    camera.start.mockRejectedValueOnce(err);
    await toggleCamera();
    expect(useVoiceStore.getState().voiceError).toBe(line);
    expect(useCaptureFaultStore.getState().fault?.kind ?? null).toBe(fault);
  });

  it('a camera chosen in the settings goes to the running camera', () => {
    useSettingsStore.getState().setCameraDevice('cam-2');
    expect(camera.setDevice).toHaveBeenCalledWith('cam-2');
    useSettingsStore.getState().setCameraDevice('cam-2');
    expect(camera.setDevice).toHaveBeenCalledTimes(1);
    useSettingsStore.getState().setCameraDevice(null);
    expect(camera.setDevice).toHaveBeenLastCalledWith(null);
  });
});
