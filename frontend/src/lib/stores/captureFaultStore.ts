// What the user is told when the microphone, the camera or the screen cannot
// be captured: one fault at a time, built from the browser's error name, in
// the wording of the surface the page runs on.
import { create } from 'zustand';
import { APP_VERSION } from '../config/settings';
import { catalog } from '../i18n/locale';
import type { Catalog } from '../i18n/catalogs/types';
import { surface } from '../platform/platform';

export type CaptureKind = 'microphone' | 'camera' | 'screen';

export interface CaptureFault {
  kind: CaptureKind;
  title: string;
  body: string;
  action?: { label: string; run: () => void };
  details?: string;
  needsRelaunch?: boolean;
}

/**
 * How the surface words a fault: "web" in a browser, "windows" on the Windows
 * desktop, "desktop" elsewhere. The program's window is a Chromium view on
 * Linux: it has no system privacy panes to open and nothing to relaunch for.
 */
export type FaultWording = 'web' | 'windows' | 'desktop';

export interface FaultContext {
  wording: FaultWording;
  /** The browser offers `navigator.mediaDevices`. */
  mediaDevices: boolean;
  version: string;
  userAgent: string;
}

const PERMISSION = new Set(['NotAllowedError', 'PermissionDeniedError', 'SecurityError']);
const CAPTURE_ERRORS = new Set([...PERMISSION, 'NotFoundError', 'OverconstrainedError', 'NotReadableError', 'AbortError', 'InvalidStateError', 'TrackStartError']);
const USER_CANCELLED = /denied by user|dismissed|canceled|cancelled/i;

function errorParts(err: unknown): { name: string; message: string } {
  const e = err as { name?: unknown; message?: unknown } | null;
  return { name: typeof e?.name === 'string' && e.name ? e.name : 'Error', message: typeof e?.message === 'string' ? e.message : err == null ? '' : String(err) };
}

/** The four lines a user can copy for a report. */
export function faultDetails(kind: CaptureKind, err: unknown, c: FaultContext): string {
  const { name, message } = errorParts(err);
  return [`device: ${kind}`, `error: ${name}: ${message || '(no message)'}`, `app: tolva ${c.version} (${c.wording})`, `ua: ${c.userAgent}`].join('\n');
}

/** The fault an error of a capture stands for, or null when it is none (not a capture error, or a share the user cancelled). */
export function captureFaultFor(kind: CaptureKind, err: unknown, c: FaultContext, t: Catalog['platform']['capture'] = catalog().platform.capture): CaptureFault | null {
  const { name, message } = errorParts(err);
  const what = kind;
  if (!c.mediaDevices) {
    return c.wording === 'web'
      ? { kind, title: t.browserBlockedTitle(what), body: t.insecureBody }
      : { kind, title: t.cantReachTitle(what), body: t.devBuildBody(what), details: faultDetails(kind, err, c) };
  }
  if (!CAPTURE_ERRORS.has(name)) return null;
  if (kind === 'screen' && (name === 'InvalidStateError' || (name === 'NotAllowedError' && USER_CANCELLED.test(message)))) return null;
  if (PERMISSION.has(name)) {
    if (kind === 'screen') return { kind, title: t.screenOffTitle, body: t.screenOffBody };
    return { kind, title: t.noPermissionTitle(what), body: c.wording === 'windows' ? t.noPermissionWindowsBody(what) : t.noPermissionBrowserBody(what) };
  }
  if (name === 'NotFoundError' || name === 'OverconstrainedError') {
    return kind === 'screen' ? { kind, title: t.nothingToShareTitle, body: t.nothingToShareBody } : { kind, title: t.notFoundTitle(what), body: t.notFoundBody(what) };
  }
  if (name === 'NotReadableError' || name === 'AbortError') return { kind, title: t.busyTitle(what), body: t.busyBody(what) };
  if (name === 'InvalidStateError') return { kind, title: t.cancelledTitle, body: t.cancelledBody };
  return { kind, title: t.failedTitle(what), body: t.failedBody(message || name), details: faultDetails(kind, err, c) };
}

function pageContext(): FaultContext {
  const nav = typeof navigator === 'undefined' ? undefined : navigator;
  return {
    wording: surface === 'browser' ? 'web' : surface === 'windows-desktop' ? 'windows' : 'desktop',
    mediaDevices: typeof nav?.mediaDevices?.getUserMedia === 'function',
    version: APP_VERSION,
    userAgent: nav?.userAgent ?? '',
  };
}

export interface CaptureFaultState {
  fault: CaptureFault | null;
  /** Builds the fault of an error; it is shown unless one already is. Answers the fault (null: the error is none). */
  reportCaptureFault: (kind: CaptureKind, err: unknown) => CaptureFault | null;
  dismissCaptureFault: () => void;
}

export const useCaptureFaultStore = create<CaptureFaultState>()((set, get) => ({
  fault: null,
  reportCaptureFault: (kind, err) => {
    const fault = captureFaultFor(kind, err, pageContext());
    if (fault && !get().fault) set({ fault });
    return fault;
  },
  dismissCaptureFault: () => set({ fault: null }),
}));
