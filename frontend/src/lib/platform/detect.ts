// Pure host and surface detection, so it can be table-tested without a browser.

export type HostOS = 'windows' | 'macos' | 'android' | 'linux' | 'ios';
export type Surface = 'macos-desktop' | 'linux-desktop' | 'windows-desktop' | 'browser';

export interface PlatformEnv {
  /** `navigator.userAgentData.platform`, when the browser offers client hints. */
  uaPlatform?: string | null | undefined;
  userAgent: string;
  maxTouchPoints: number;
}

export function detectHostOS(env: PlatformEnv): HostOS | null {
  const hint = env.uaPlatform;
  if (typeof hint === 'string' && hint !== '') {
    if (/windows/i.test(hint)) return 'windows';
    if (/macos|mac os/i.test(hint)) return 'macos';
    if (/android/i.test(hint)) return 'android';
    if (/linux/i.test(hint)) return 'linux';
  }
  const ua = env.userAgent;
  if (/iPhone|iPod|iPad/.test(ua)) return 'ios';
  if (/Macintosh|Mac OS X/.test(ua)) return env.maxTouchPoints > 1 ? 'ios' : 'macos';
  if (/Windows NT|Win64|Win32/.test(ua)) return 'windows';
  if (/Android/.test(ua)) return 'android';
  if (/Linux|X11|CrOS/.test(ua)) return 'linux';
  return null;
}

export function surfaceFor(inShell: boolean, host: HostOS | null): Surface {
  if (!inShell) return 'browser';
  if (host === 'macos') return 'macos-desktop';
  if (host === 'linux') return 'linux-desktop';
  return 'windows-desktop';
}

export function detectIOSWeb(env: PlatformEnv): boolean {
  if (/iPhone|iPad|iPod/.test(env.userAgent)) return true;
  return /Mac/.test(env.userAgent) && env.maxTouchPoints > 1;
}

export function readPlatformEnv(): PlatformEnv {
  const nav = typeof navigator === 'undefined' ? undefined : navigator;
  const uaData = (nav as (Navigator & { userAgentData?: { platform?: string } }) | undefined)?.userAgentData;
  return {
    uaPlatform: uaData?.platform ?? null,
    userAgent: nav?.userAgent ?? '',
    maxTouchPoints: nav?.maxTouchPoints ?? 0,
  };
}
