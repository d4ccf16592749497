// The page's view of where it runs: evaluated once when the entry module loads.
import { detectHostOS, detectIOSWeb, readPlatformEnv, surfaceFor } from './detect';
import { hasShellBridge } from '../desktop/bridge';

export type { HostOS, Surface } from './detect';

const env = readPlatformEnv();

export const inDesktopShell: boolean = hasShellBridge();
export const hostOS = detectHostOS(env);
export const surface = surfaceFor(inDesktopShell, hostOS);
export const isWindowsDesktop = surface === 'windows-desktop';
export const isMacDesktop = surface === 'macos-desktop';
export const isBrowser = !inDesktopShell;
export const isAppleHost = hostOS === 'macos' || hostOS === 'ios';
export const isCoarsePointer: boolean =
  typeof window !== 'undefined' && typeof window.matchMedia === 'function'
    ? window.matchMedia('(pointer: coarse)').matches
    : false;
export const isIOSWeb = detectIOSWeb(env);
export const isDev = false;
