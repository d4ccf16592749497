// The page's part of the exit protocol: on "app-will-quit" stop what holds
// native or network resources, then hand the exit back with `quit_now`.
import { stopConnection } from '../hub/lobby';
import { createLogger } from '../log/logger';
import { canCaptureScreen } from '../platform/capabilities';
import { tryInvoke } from './bridge';

const log = createLogger('Quit');

type Step = () => unknown;

let voiceTeardown: Step | null = null;

/** The voice module registers how it leaves silently (or cleans up) at exit. */
export function registerVoiceQuitTeardown(fn: Step | null): void {
  voiceTeardown = fn;
}

async function step(name: string, fn: Step): Promise<void> {
  try {
    await fn();
  } catch (err) {
    log.warn(`${name} failed during quit:`, err);
  }
}

let running: Promise<void> | null = null;

/** Runs the exit teardown once; `quit_now` is called whatever failed before it. */
export function teardownForQuit(): Promise<void> {
  running ??= (async () => {
    if (canCaptureScreen) await step('stop_native_capture_sync', () => tryInvoke('stop_native_capture_sync'));
    if (voiceTeardown) await step('voice', voiceTeardown);
    await step('hub', stopConnection);
    log.info('teardown done, handing the exit back');
    await tryInvoke('quit_now');
  })();
  return running;
}

/** Test seam. */
export function resetQuitForTests(): void {
  running = null;
  voiceTeardown = null;
}
