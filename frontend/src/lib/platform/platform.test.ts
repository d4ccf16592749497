import { describe, expect, it } from 'vitest';
import { detectHostOS, detectIOSWeb, surfaceFor, type PlatformEnv } from './detect';
import { capabilitiesFor, type Capabilities } from './capabilities';

const MAC_WEBVIEW = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const MAC_CHROME = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36';
const WIN_CHROME = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36';
const LINUX_QT = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) QtWebEngine/6.4.2 Chrome/102.0.5005.177 Safari/537.36';
const ANDROID = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile Safari/537.36';
const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1';
const CROS = 'Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36';

const env = (userAgent: string, uaPlatform: string | null = null, maxTouchPoints = 0): PlatformEnv => ({
  userAgent,
  uaPlatform,
  maxTouchPoints,
});

describe('host detection', () => {
  it.each([
    ['macOS web view, no client hints', env(MAC_WEBVIEW), 'macos'],
    ['macOS Chrome with hints', env(MAC_CHROME, 'macOS'), 'macos'],
    ['hint wins over the user agent', env(LINUX_QT, 'Windows'), 'windows'],
    ['hint "Mac OS"', env('', 'Mac OS'), 'macos'],
    ['Android hint', env(ANDROID, 'Android'), 'android'],
    ['Linux hint', env('', 'Linux'), 'linux'],
    ['unknown hint falls back to the user agent', env(WIN_CHROME, 'Fuchsia'), 'windows'],
    ['empty hint falls back to the user agent', env(ANDROID, ''), 'android'],
    ['Windows user agent', env(WIN_CHROME), 'windows'],
    ['Qt web view on Linux', env(LINUX_QT), 'linux'],
    ['ChromeOS', env(CROS), 'linux'],
    ['Android user agent (says Linux too)', env(ANDROID), 'android'],
    ['iPhone', env(IPHONE), 'ios'],
    ['iPad that claims to be a Mac', env(MAC_WEBVIEW, null, 5), 'ios'],
    ['Mac with one touch point stays a Mac', env(MAC_WEBVIEW, null, 1), 'macos'],
    ['nothing known', env('curl/8.0'), null],
  ])('%s', (_name, e, host) => {
    expect(detectHostOS(e)).toBe(host);
  });
});

describe('surface', () => {
  it.each([
    [true, 'macos', 'macos-desktop'],
    [true, 'linux', 'linux-desktop'],
    [true, 'windows', 'windows-desktop'],
    [true, null, 'windows-desktop'],
    [true, 'android', 'windows-desktop'],
    [false, 'macos', 'browser'],
    [false, null, 'browser'],
  ] as const)('in shell %s, host %s → %s', (inShell, host, surface) => {
    expect(surfaceFor(inShell, host)).toBe(surface);
  });

  it('the shell on the macOS web view reports macos-desktop', () => {
    expect(surfaceFor(true, detectHostOS(env(MAC_WEBVIEW)))).toBe('macos-desktop');
  });

  it('iOS web is an iPhone, or a Mac user agent with touch', () => {
    expect(detectIOSWeb(env(IPHONE))).toBe(true);
    expect(detectIOSWeb(env(MAC_WEBVIEW, null, 5))).toBe(true);
    expect(detectIOSWeb(env(MAC_WEBVIEW))).toBe(false);
    expect(detectIOSWeb(env(WIN_CHROME, null, 10))).toBe(false);
  });
});

describe('capability flags', () => {
  const onlyWindows: Array<keyof Capabilities> = [
    'canRecordClips', 'canBindClipHotkey', 'canBindVoiceHotkeys', 'canDetectGames', 'canTrackActivity',
    'canTrackSystemIdle', 'canKeepAwake', 'canShowBadge', 'canRoundWindowCorners',
  ];
  const features = { displayCapture: false, pageNotifications: true, userAgent: MAC_WEBVIEW };

  it('macOS desktop: native capture, updates and notifications; none of the Windows-only features', () => {
    const c = capabilitiesFor('macos-desktop', features);
    expect(c).toMatchObject({
      canCaptureScreen: true, canShareScreen: true, canSelfUpdate: true, canNotifyNatively: true,
      canNotifyFromPage: true, canTrimClips: true, canCloseToTray: true,
    });
    for (const k of onlyWindows) expect(c[k], k).toBe(false);
  });

  it('Windows desktop has every native feature', () => {
    const c = capabilitiesFor('windows-desktop', features);
    for (const k of Object.keys(c) as Array<keyof Capabilities>) expect(c[k], k).toBe(true);
  });

  it('Linux desktop captures the screen natively, trims clips and hides to the tray', () => {
    const c = capabilitiesFor('linux-desktop', { ...features, displayCapture: true });
    expect(c).toMatchObject({
      canCaptureScreen: true, canShareScreen: true, canSelfUpdate: false, canNotifyNatively: false,
      canTrimClips: true, canCloseToTray: true,
    });
    for (const k of onlyWindows) expect(c[k], k).toBe(false);
  });

  it('in a browser only page notifications and display capture can be on', () => {
    const on = capabilitiesFor('browser', { displayCapture: true, pageNotifications: true, userAgent: WIN_CHROME });
    const trueKeys = (Object.keys(on) as Array<keyof Capabilities>).filter((k) => on[k]);
    expect(trueKeys.sort()).toEqual(['canNotifyFromPage', 'canShareScreen']);
    const off = capabilitiesFor('browser', { displayCapture: false, pageNotifications: false, userAgent: WIN_CHROME });
    expect(Object.values(off).every((v) => v === false)).toBe(true);
  });

  it('page notifications are off on Android even when the API exists', () => {
    expect(capabilitiesFor('browser', { displayCapture: false, pageNotifications: true, userAgent: ANDROID }).canNotifyFromPage).toBe(false);
  });
});
