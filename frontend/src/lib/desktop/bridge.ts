// Every call the page makes to the desktop shell goes through here (the lint
// lets no other module import the injected bridge's wrapper). `tryInvoke` and
// `tryListen` are for optional features: a refused or failing command means the
// feature is absent, never an escaped rejection. The plain calls reject, for
// callers that report the shell's error (updates, clips, capture).
import { hasShellBridge, invoke, listen } from '../shell/ipc';

export {
  hasShellBridge,
  invoke,
  invokeRaw,
  listen,
  loadShell,
  NoShellError,
  openChannel,
  resetShellForTests,
  type ShellChannel,
  type ShellIpc,
} from '../shell/ipc';

/** Calls a shell command; on any failure `onFail` sees the error and the answer is undefined. */
export async function tryInvoke<T = unknown>(
  cmd: string,
  args?: Record<string, unknown>,
  onFail?: (err: unknown) => void,
): Promise<T | undefined> {
  try {
    return await invoke<T>(cmd, args);
  } catch (err) {
    try {
      onFail?.(err);
    } catch {
      // a failing logger must not turn into a rejection either
    }
    return undefined;
  }
}

/** Subscribes to a shell event; resolves to the unsubscribe function, or null without a shell. */
export async function tryListen(
  event: string,
  handler: (payload: unknown) => void,
  onFail?: (err: unknown) => void,
): Promise<(() => void) | null> {
  if (!hasShellBridge()) return null;
  try {
    return await listen(event, (payload) => {
      try {
        handler(payload);
      } catch (err) {
        onFail?.(err);
      }
    });
  } catch (err) {
    onFail?.(err);
    return null;
  }
}
