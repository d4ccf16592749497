import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/voice/voice', () => ({
  leaveVoiceChannel: vi.fn(),
  rejoinVoiceChannel: vi.fn(),
  retryMic: vi.fn(async () => true),
  startNativeCapture: vi.fn(),
  stopScreenShare: vi.fn(),
  switchNativeCaptureTarget: vi.fn(),
  toggleDeafen: vi.fn(),
  toggleMute: vi.fn(),
}));
const camera = vi.hoisted(() => ({ exists: false }));
vi.mock('../../lib/voice/watch/video', () => ({
  startScreenShare: vi.fn(),
  switchScreenShareSource: vi.fn(),
  toggleCamera: vi.fn(),
  useHasCameraDevice: () => camera.exists,
}));
// a browser: it shares the screen through the web view, with no native capture
vi.mock('../../lib/platform/capabilities', async (original) => ({ ...(await original<object>()), canCaptureScreen: false, canShareScreen: true }));
vi.mock('../regions/Regions', () => ({ RoomRegion: () => null }));

import { en } from '../../lib/i18n/catalogs/en';
import * as voice from '../../lib/voice/voice';
import * as video from '../../lib/voice/watch/video';
import { idleVoiceState, useVoiceStore, type MicHealth } from '../../lib/voice/voiceStore';
import { VoiceStatusBar } from './VoiceStatusBar';

const connected = { ...idleVoiceState, activeVoiceChannelId: 'lounge', connectionStatus: 'connected' as const };
const blocked: MicHealth = { status: 'unavailable', stage: 'capture', errorName: 'NotAllowedError', permissionDenied: true, message: 'Microphone access is blocked.' };
const $ = (c: HTMLElement, sel: string) => c.querySelector<HTMLElement>(sel);

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
  camera.exists = false;
  useVoiceStore.setState({ ...idleVoiceState });
});

describe('the voice status bar', () => {
  it.each<[string, MicHealth | null, string | null, boolean]>([
    ['a blocked microphone', blocked, 'Retry mic', true],
    ['a busy microphone', { ...blocked, errorName: 'NotReadableError', permissionDenied: false, message: "Your microphone isn't available." }, 'Retry mic', false],
    ['audio that was not sent', { status: 'unavailable', stage: 'transport', errorName: 'Error', permissionDenied: false, message: "Couldn't send audio." }, 'Retry audio', false],
    ['processing that did not start', { status: 'unavailable', stage: 'processing', errorName: 'Error', permissionDenied: false, message: "Audio processing couldn't start." }, 'Retry audio', false],
    ['a working microphone', { status: 'ready' }, null, false],
  ])('%s: the notice and its retry', (_, micHealth, retry, help) => {
    useVoiceStore.setState({ ...connected, micHealth });
    const { container } = render(<VoiceStatusBar />);
    const notice = $(container, '[data-mic-notice]');
    expect(notice?.querySelector('[data-mic-retry]')?.textContent ?? null).toBe(retry);
    if (!notice || micHealth?.status !== 'unavailable') return;
    expect(notice.textContent).toContain(micHealth.message);
    expect(notice.querySelector('[data-mic-permission-help]')?.textContent ?? null).toBe(help ? en.voice.micNotice.permissionHelp : null);
    fireEvent.click(notice.querySelector('[data-mic-retry]')!);
    expect(voice.retryMic).toHaveBeenCalledTimes(1);
  });

  it('offers the camera where one exists or while it is on', () => {
    const cases: [boolean, boolean, string | null][] = [
      [false, false, null],
      [true, false, 'off'],
      [false, true, 'on'],
    ];
    for (const [exists, on, shown] of cases) {
      camera.exists = exists;
      useVoiceStore.setState({ ...connected, isCameraOn: on });
      const { container, unmount } = render(<VoiceStatusBar />);
      expect($(container, '[data-voice-camera]')?.getAttribute('data-voice-camera') ?? null, `exists ${exists}, on ${on}`).toBe(shown);
      if (shown) fireEvent.click($(container, '[data-voice-camera]')!);
      unmount();
    }
    expect(video.toggleCamera).toHaveBeenCalledTimes(2);
  });

  it("starts the browser's share, waits with one loading word, and while sharing its menu changes the source or stops", () => {
    useVoiceStore.setState(connected);
    const view = render(<VoiceStatusBar />);
    fireEvent.click($(view.container, '[data-voice-share]')!);
    expect(video.startScreenShare).toHaveBeenCalledTimes(1);
    expect($(view.container, '[data-voice-stream-options]')).toBeNull();

    useVoiceStore.setState({ screenShareStarting: { phase: 'connecting', poster: null, targetId: 'x' } });
    view.rerender(<VoiceStatusBar />);
    const starting = $(view.container, '[data-voice-share="starting"]') as HTMLButtonElement;
    expect(starting.disabled).toBe(true);
    expect(en.common.loadingWords).toContain(starting.getAttribute('aria-label'));

    useVoiceStore.setState({ screenShareStarting: null, isScreenSharing: true });
    view.rerender(<VoiceStatusBar />);
    fireEvent.click($(view.container, '[data-voice-stream-options]')!);
    fireEvent.click(document.querySelector('[data-voice-share-source]')!);
    expect(video.switchScreenShareSource).toHaveBeenCalledTimes(1);
    fireEvent.contextMenu($(view.container, '[data-voice-share="on"]')!);
    fireEvent.click(document.querySelector('[data-voice-stop-sharing]')!);
    expect(voice.stopScreenShare).toHaveBeenCalledTimes(1);
    // the menu goes with the share
    fireEvent.click($(view.container, '[data-voice-stream-options]')!);
    useVoiceStore.setState({ isScreenSharing: false });
    view.rerender(<VoiceStatusBar />);
    expect(document.querySelector('[data-voice-stop-sharing]')).toBeNull();
  });
});
