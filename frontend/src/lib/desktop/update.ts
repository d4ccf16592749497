// Self-update through the shell's updater plugin: the check, the download with
// its progress events, the install and the restart, and the start-up update
// with its attempt record (three attempts that never came back stop the
// automatic installation of that version).
import { bootEvent } from '../boot/bootEvents';
import { showBootLoaderUpdating, unlockBootLoader } from '../boot/bootLoader';
import { VOICE_REJOIN_KEY } from '../hub/connectSequence';
import { stopConnection } from '../hub/lobby';
import { catalog } from '../i18n/locale';
import { createLogger } from '../log/logger';
import { canCaptureScreen, canSelfUpdate } from '../platform/capabilities';
import { isDev, isMacDesktop } from '../platform/platform';
import { invoke, openChannel, tryInvoke } from './bridge';
import { readKey, writeKey } from '../stores/storage';
import { resetAccountState } from '../stores/signOut';
import { flushTelemetryNow } from '../telemetry/telemetry';
import { cleanupVoice, leaveVoiceChannel, ownVoiceSeat } from '../voice/voice';
import { confirm, type ConfirmOptions } from '../dialogs/confirm';

const log = createLogger('Update');

export const ATTEMPTS_KEY = 'tolva.updateAttempts';
export { VOICE_REJOIN_KEY };
export const MAX_STARTUP_ATTEMPTS = 3;
export const STARTUP_CHECK_MS = 20_000;
export const CAPTURE_RELEASE_MS = 5_000;

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface FoundUpdate {
  version: string;
  download(onEvent?: (e: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
}

interface CheckAnswer {
  rid: number;
  version: string;
}

/** Asks the updater; null when there is nothing newer. */
export async function checkForUpdate(): Promise<FoundUpdate | null> {
  const found = await invoke<CheckAnswer | null>('plugin:updater|check');
  if (!found) return null;
  return {
    version: found.version,
    async download(onEvent) {
      const channel = await openChannel((msg) => onEvent?.(msg as DownloadEvent));
      await invoke('plugin:updater|download', { rid: found.rid, onEvent: String(channel) });
    },
    async install() {
      await invoke('plugin:updater|install', { rid: found.rid });
    },
  };
}

export interface UpdateLocation {
  bundle: string;
  replaceable: boolean;
}

/** Where the program runs and whether an update may replace it. */
export async function probeUpdateLocation(): Promise<UpdateLocation> {
  try {
    const r = await invoke<UpdateLocation>('update_location');
    if (r && typeof r.replaceable === 'boolean') return { bundle: String(r.bundle ?? ''), replaceable: r.replaceable };
  } catch {
    // treated as replaceable below
  }
  return { bundle: '', replaceable: true };
}

export interface AttemptRecord {
  version: string;
  attempts: number;
  firstAttemptMs: number;
}

export function readAttemptRecord(nowMs: number): AttemptRecord | null {
  const text = readKey(ATTEMPTS_KEY);
  if (text === null) return null;
  try {
    const v: unknown = JSON.parse(text);
    if (typeof v !== 'object' || v === null) return null;
    const r = v as Record<string, unknown>;
    if (typeof r.version !== 'string' || typeof r.attempts !== 'number') return null;
    return {
      version: r.version,
      attempts: r.attempts,
      firstAttemptMs: typeof r.firstAttemptMs === 'number' ? r.firstAttemptMs : nowMs,
    };
  } catch {
    return null;
  }
}

const clearAttemptRecord = (): void => writeKey(ATTEMPTS_KEY, null);

// ---- teardown before installing

/** Voice before an update: remember the channel for the rejoin after the restart and leave silently. */
async function leaveVoiceForUpdate(): Promise<void> {
  const seat = ownVoiceSeat();
  if (seat) {
    writeKey(VOICE_REJOIN_KEY, seat.channelId);
    await leaveVoiceChannel({ silent: true, endReason: 'update', endedBy: 'system' });
  } else {
    cleanupVoice();
  }
}

async function ignoring(fn: () => unknown): Promise<void> {
  try {
    await fn();
  } catch {
    // teardown steps never stop an update
  }
}

export async function teardownForUpdate(): Promise<void> {
  if (canCaptureScreen) {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const released = ignoring(() => tryInvoke('stop_native_capture_sync'));
    const timedOut = new Promise<'timeout'>((resolve) => {
      timer = setTimeout(() => resolve('timeout'), CAPTURE_RELEASE_MS);
    });
    const r = await Promise.race([released, timedOut]);
    clearTimeout(timer);
    if (r === 'timeout') log.warn(`capture still releasing after ${CAPTURE_RELEASE_MS} ms; installing anyway`);
  }
  await ignoring(leaveVoiceForUpdate);
  await ignoring(resetAccountState);
  await ignoring(stopConnection);
}

/** After install: relaunch on macOS, exit elsewhere for the installer; here the shell relaunches through `current`. */
export async function restartAfterUpdate(): Promise<void> {
  await invoke('plugin:process|restart');
}

/**
 * After a failure once the session was torn down (stores reset, hub stopped)
 * only a restart reconnects: ask, and restart on confirmation.
 */
export async function offerRestart(text: string, d: { confirm: (o: ConfirmOptions) => Promise<boolean>; restart: () => Promise<void> }): Promise<void> {
  const t = catalog().platform.update;
  const again = await d.confirm({ title: t.failedTitle, message: t.failedBody(text), confirmLabel: t.restart, cancelLabel: t.later });
  if (again) await d.restart().catch((e) => log.error('restart failed:', e));
}

// ---- start-up update

export interface StartupUpdateDeps {
  check: () => Promise<FoundUpdate | null>;
  probe: () => Promise<UpdateLocation>;
  now: () => number;
  teardown: () => Promise<void>;
  restart: () => Promise<void>;
  flush: () => Promise<void>;
  confirm: (o: ConfirmOptions) => Promise<boolean>;
}

const defaultDeps: StartupUpdateDeps = {
  check: checkForUpdate,
  probe: probeUpdateLocation,
  now: () => Date.now(),
  teardown: teardownForUpdate,
  restart: restartAfterUpdate,
  flush: () => flushTelemetryNow(),
  confirm,
};

/**
 * The silent update at start-up. A failure after the loader was locked for
 * updating releases it and shows the application; one after the teardown
 * also offers the restart that reconnects.
 */
export async function runStartupUpdate(over: Partial<StartupUpdateDeps> = {}): Promise<void> {
  const d = { ...defaultDeps, ...over };
  let locked = false;
  let tornDown = false;
  try {
    bootEvent('update.check');
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<'timeout'>((resolve) => {
      timer = setTimeout(() => resolve('timeout'), STARTUP_CHECK_MS);
    });
    const found = await Promise.race([d.check(), timeout]).finally(() => clearTimeout(timer));
    if (found === 'timeout') {
      bootEvent('update.check.timeout', { ms: STARTUP_CHECK_MS }, 'warn');
      return;
    }
    if (!found) {
      clearAttemptRecord();
      bootEvent('update.none');
      return;
    }
    const record = readAttemptRecord(d.now());
    const attempts = record && record.version === found.version ? record.attempts : 0;
    if (attempts >= MAX_STARTUP_ATTEMPTS) {
      bootEvent('update.abandoned', { version: found.version, attempts }, 'error');
      return;
    }
    const where = await d.probe();
    if (!where.replaceable) {
      bootEvent('update.unreplaceable', { version: found.version, bundle: where.bundle }, 'warn');
      return;
    }
    showBootLoaderUpdating();
    locked = true;
    bootEvent('update.installing', { version: found.version, attempts });
    writeKey(
      ATTEMPTS_KEY,
      JSON.stringify({
        version: found.version,
        attempts: attempts + 1,
        firstAttemptMs: record && record.version === found.version ? record.firstAttemptMs : d.now(),
      }),
    );
    await d.flush();
    await found.download();
    tornDown = true;
    await d.teardown();
    await found.install();
    if (isMacDesktop) bootEvent('update.installed', { version: found.version });
    else bootEvent('update.handoff.returned', { version: found.version }, 'warn');
    clearAttemptRecord();
    await d.flush();
    await d.restart();
  } catch (err) {
    clearAttemptRecord();
    const message = err instanceof Error ? err.message : String(err);
    bootEvent('update.failed', { message }, 'error');
    if (locked) unlockBootLoader();
    if (tornDown) await offerRestart(message || catalog().errors.kind.unknown, d);
  }
}

let startupRan = false;

/** The last step of the page's start: once, with self-update, outside a development build. */
export function startStartupUpdate(): void {
  if (startupRan || !canSelfUpdate || isDev) return;
  startupRan = true;
  void runStartupUpdate();
}
