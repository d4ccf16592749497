// The one place where features are tied to a surface.
import type { Surface } from './detect';
import { surface } from './platform';

export interface Capabilities {
  canCaptureScreen: boolean;
  canShareScreen: boolean;
  canSelfUpdate: boolean;
  canNotifyNatively: boolean;
  canNotifyFromPage: boolean;
  canTrimClips: boolean;
  canCloseToTray: boolean;
  canRecordClips: boolean;
  canBindClipHotkey: boolean;
  canBindVoiceHotkeys: boolean;
  canDetectGames: boolean;
  canTrackActivity: boolean;
  canTrackSystemIdle: boolean;
  canKeepAwake: boolean;
  canShowBadge: boolean;
  canRoundWindowCorners: boolean;
}

export interface BrowserFeatures {
  /** `navigator.mediaDevices.getDisplayMedia` exists. */
  displayCapture: boolean;
  /** The page Notification API exists. */
  pageNotifications: boolean;
  userAgent: string;
}

export function capabilitiesFor(s: Surface, f: BrowserFeatures): Capabilities {
  const mac = s === 'macos-desktop';
  const win = s === 'windows-desktop';
  const linux = s === 'linux-desktop';
  const shell = mac || win || linux;
  return {
    // The desktop program captures natively on Linux as well (X11 capture).
    canCaptureScreen: shell,
    canShareScreen: mac || win || f.displayCapture,
    canSelfUpdate: mac || win,
    canNotifyNatively: mac || win,
    canNotifyFromPage: f.pageNotifications && !/android/i.test(f.userAgent),
    canTrimClips: shell,
    canCloseToTray: shell,
    canRecordClips: win,
    canBindClipHotkey: win,
    canBindVoiceHotkeys: win,
    canDetectGames: win,
    canTrackActivity: win,
    canTrackSystemIdle: win,
    canKeepAwake: win,
    canShowBadge: win,
    canRoundWindowCorners: win,
  };
}

export function readBrowserFeatures(): BrowserFeatures {
  const nav = typeof navigator === 'undefined' ? undefined : navigator;
  return {
    displayCapture: typeof nav?.mediaDevices?.getDisplayMedia === 'function',
    pageNotifications: typeof window !== 'undefined' && 'Notification' in window,
    userAgent: nav?.userAgent ?? '',
  };
}

const caps = capabilitiesFor(surface, readBrowserFeatures());

export const {
  canCaptureScreen,
  canShareScreen,
  canSelfUpdate,
  canNotifyNatively,
  canNotifyFromPage,
  canTrimClips,
  canCloseToTray,
  canRecordClips,
  canBindClipHotkey,
  canBindVoiceHotkeys,
  canDetectGames,
  canTrackActivity,
  canTrackSystemIdle,
  canKeepAwake,
  canShowBadge,
  canRoundWindowCorners,
} = caps;
