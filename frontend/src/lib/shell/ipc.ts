// The one wrapper round the desktop shell's injected bridge. Only
// lib/desktop/bridge imports it; outside the shell the calls reject.

export interface ShellChannel {
  id: number;
  toString(): string;
}

export interface ShellIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  invokeRaw(cmd: string, body: Uint8Array, headers: Record<string, string>): Promise<Uint8Array>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  channel(onMessage: (msg: unknown) => void): ShellChannel;
}

declare global {
  interface Window {
    __TOLVA_IPC__?: ShellIpc;
  }
}

function bridge(): ShellIpc | undefined {
  if (typeof window === 'undefined') return undefined;
  const b = window.__TOLVA_IPC__;
  return b && typeof b.invoke === 'function' ? b : undefined;
}

/** True when the page runs inside the desktop shell. */
export function hasShellBridge(): boolean {
  return bridge() !== undefined;
}

export class NoShellError extends Error {
  override name = 'NoShellError';
  constructor() {
    super('not running inside the desktop shell');
  }
}

let loaded: Promise<ShellIpc> | null = null;

/**
 * Resolves to the bridge once it is usable. Kept as a promise so that callers
 * written for a lazily loaded script API keep working if loading becomes real.
 */
export function loadShell(): Promise<ShellIpc> {
  if (!loaded) {
    const b = bridge();
    loaded = b ? Promise.resolve(b) : Promise.reject(new NoShellError());
    loaded.catch(() => undefined);
  }
  return loaded;
}

/** Calls a JSON command; rejects with the shell's error text (a string). */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = await loadShell();
  return (await (args === undefined ? b.invoke(cmd) : b.invoke(cmd, args))) as T;
}

/** Calls a raw-body command (the clip commands). */
export async function invokeRaw(
  cmd: string,
  body: Uint8Array,
  headers: Record<string, string>,
): Promise<Uint8Array> {
  const b = await loadShell();
  return b.invokeRaw(cmd, body, headers);
}

/** Subscribes to a shell event; resolves to the unsubscribe function. */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const b = await loadShell();
  return b.listen(event, handler);
}

/** Opens a message channel that can be passed to a command as `String(channel)`. */
export async function openChannel(onMessage: (msg: unknown) => void): Promise<ShellChannel> {
  const b = await loadShell();
  return b.channel(onMessage);
}

/** Test seam: forget the loaded bridge so a fresh one is picked up. */
export function resetShellForTests(): void {
  loaded = null;
}
