// Page logger: one cached logger per tag. Lines print to the console; lines at
// or above a logger's persist level go to the native log (`frontend_log`, only
// inside the shell) and lines at or above its remote level go to the telemetry
// shipper. Repeated lines are suppressed for 5 s on each road.
import { hasShellBridge, loadShell, type ShellIpc } from '../desktop/bridge';
import { redactSecrets } from './redact';

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';
export type ShipLevel = Exclude<LogLevel, 'debug'>;

export const SHIP_RANK: Record<ShipLevel, number> = { info: 1, warn: 2, error: 3 };

export interface LoggerOptions {
  /** Lowest level sent to the native log (default "info"). */
  persistFrom?: ShipLevel;
  /** Lowest level sent to the telemetry shipper (default "info"). */
  remoteFrom?: ShipLevel;
}

export interface Logger {
  readonly tag: string;
  debug(...args: unknown[]): void;
  info(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

export type LogShipper = (level: ShipLevel, tag: string, line: string, chatter: boolean) => void;

export const DUPLICATE_WINDOW_MS = 5_000;
export const DUPLICATE_TABLE_MAX = 256;
export const PENDING_MAX = 200;
export const OBJECT_TEXT_MAX = 2_000;

// ---------------------------------------------------------------------------
// Formatting

/** 32-bit string hash (h = h * 31 + code, wrapping) mapped to a hue 0..359. */
export function tagHue(tag: string): number {
  let h = 0;
  for (let i = 0; i < tag.length; i++) h = (Math.imul(h, 31) + tag.charCodeAt(i)) | 0;
  return ((h % 360) + 360) % 360;
}

export function tagColour(tag: string): string {
  return `hsl(${tagHue(tag)}, 70%, 55%)`;
}

function pad(n: number, w = 2): string {
  return String(n).padStart(w, '0');
}

/** Local wall-clock time as HH:MM:SS.mmm. */
export function clockText(d: Date = new Date()): string {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

function argText(a: unknown): string {
  if (typeof a === 'string') return a;
  if (a instanceof Error) {
    const head = `${a.name}: ${a.message}`;
    const stack = typeof a.stack === 'string' ? a.stack : '';
    if (!stack) return head;
    return stack.startsWith(a.name) ? stack : `${head}\n${stack}`;
  }
  if (a !== null && typeof a === 'object') {
    try {
      const json = JSON.stringify(a);
      if (typeof json === 'string') {
        return json.length > OBJECT_TEXT_MAX ? `${json.slice(0, OBJECT_TEXT_MAX)}…` : json;
      }
    } catch {
      // fall through to the plain text form
    }
    try {
      return String(a);
    } catch {
      return Object.prototype.toString.call(a);
    }
  }
  return String(a);
}

/** The form a line takes in the native log and in telemetry. */
export function shippedLine(tag: string, args: readonly unknown[]): string {
  return redactSecrets(`[${tag}] ${args.map(argText).join(' ')}`);
}

function printConsole(level: LogLevel, tag: string, args: readonly unknown[]): void {
  try {
    const fn = console[level] ?? console.log;
    fn.call(
      console,
      `%c${clockText()} %c[${tag}]`,
      'color: #8a8a8a; font-weight: 400',
      `color: ${tagColour(tag)}; font-weight: 600`,
      ...args,
    );
  } catch {
    // the console may be gone or throw; logging never does
  }
}

// ---------------------------------------------------------------------------
// Duplicate suppression, shared shape for both roads

class RecentLines {
  private seen = new Map<string, number>();
  /** True when the line may go out now (and notes it). */
  admit(line: string, now: number): boolean {
    const last = this.seen.get(line);
    if (last !== undefined && now - last < DUPLICATE_WINDOW_MS) return false;
    if (this.seen.size > DUPLICATE_TABLE_MAX) this.seen.clear();
    this.seen.set(line, now);
    return true;
  }
  clear(): void {
    this.seen.clear();
  }
}

// ---------------------------------------------------------------------------
// Native log road (`frontend_log`)

type PersistState = 'idle' | 'loading' | 'ready' | 'failed';
let persistState: PersistState = 'idle';
let persistIpc: ShellIpc | null = null;
let persistPending: Array<{ level: ShipLevel; message: string }> = [];
const persistRecent = new RecentLines();

function sendPersist(ipc: ShellIpc, level: ShipLevel, message: string): void {
  try {
    ipc.invoke('frontend_log', { level, message }).catch(() => undefined);
  } catch {
    // fire and forget
  }
}

function persist(level: ShipLevel, message: string): void {
  if (!hasShellBridge() || persistState === 'failed') return;
  if (!persistRecent.admit(message, Date.now())) return;
  if (persistState === 'ready' && persistIpc) {
    sendPersist(persistIpc, level, message);
    return;
  }
  if (persistPending.length < PENDING_MAX) persistPending.push({ level, message });
  if (persistState === 'idle') {
    persistState = 'loading';
    loadShell().then(
      (ipc) => {
        persistIpc = ipc;
        persistState = 'ready';
        const queued = persistPending;
        persistPending = [];
        for (const p of queued) sendPersist(ipc, p.level, p.message);
      },
      () => {
        persistState = 'failed';
        persistPending = [];
      },
    );
  }
}

// ---------------------------------------------------------------------------
// Telemetry road

let shipper: LogShipper | null = null;
let shipPending: Array<[ShipLevel, string, string, boolean]> = [];
const shipRecent = new RecentLines();

function ship(level: ShipLevel, tag: string, line: string, chatter: boolean): void {
  if (!shipRecent.admit(line, Date.now())) return;
  if (shipper) {
    try {
      shipper(level, tag, line, chatter);
    } catch {
      // a failing shipper never breaks the caller
    }
  } else if (shipPending.length < PENDING_MAX) {
    shipPending.push([level, tag, line, chatter]);
  }
}

/** Installs the telemetry shipper and hands it the lines logged so far, in order. */
export function registerLogShipper(fn: LogShipper): void {
  shipper = fn;
  const queued = shipPending;
  shipPending = [];
  for (const [level, tag, line, chatter] of queued) {
    try {
      fn(level, tag, line, chatter);
    } catch {
      // ignore
    }
  }
}

// ---------------------------------------------------------------------------
// Loggers

const loggers = new Map<string, Logger>();

export function createLogger(tag: string, options: LoggerOptions = {}): Logger {
  const cached = loggers.get(tag);
  if (cached) return cached;
  const persistFrom = SHIP_RANK[options.persistFrom ?? 'info'];
  const remoteFrom = SHIP_RANK[options.remoteFrom ?? 'info'];

  const write = (level: LogLevel, args: unknown[]): void => {
    try {
      printConsole(level, tag, args);
      if (level === 'debug') return;
      const rank = SHIP_RANK[level];
      if (rank < persistFrom && rank < remoteFrom) return;
      const line = shippedLine(tag, args);
      if (rank >= persistFrom) persist(level, line);
      if (rank >= remoteFrom) ship(level, tag, line, false);
    } catch {
      // logging never throws
    }
  };

  const logger: Logger = {
    tag,
    debug: (...a) => write('debug', a),
    info: (...a) => write('info', a),
    warn: (...a) => write('warn', a),
    error: (...a) => write('error', a),
  };
  loggers.set(tag, logger);
  return logger;
}

// ---------------------------------------------------------------------------
// Native lines relayed into the page

const NATIVE_LINE = /^\[[^\]]*\]\[[^\]]*\]\[([^\]]*)\]\[([A-Z]+)\] ?(?:\[([^\]]+)\] ?)?([\s\S]*)$/;

export interface NativeLine {
  tag: string;
  text: string;
  chatter: boolean;
}

export function parseNativeLine(line: string): NativeLine {
  const m = NATIVE_LINE.exec(line);
  if (!m) return { tag: 'Native', text: line, chatter: false };
  let target = m[1] ?? '';
  const chatter = target.endsWith('::chatter');
  if (chatter) target = target.slice(0, -'::chatter'.length);
  const last = target.split('::').pop() ?? '';
  const tag = m[3] ?? (last !== '' ? last : 'Native');
  return { tag, text: m[4] ?? '', chatter };
}

export function nativeLevel(level: number): LogLevel {
  if (level >= 5) return 'error';
  if (level === 4) return 'warn';
  if (level === 3) return 'info';
  return 'debug';
}

/** Prints a native log line in the page's console and ships it to telemetry. */
export function relayNativeLog(level: number, line: string): void {
  try {
    const parsed = parseNativeLine(line);
    const lv = nativeLevel(level);
    printConsole(lv, parsed.tag, [parsed.text]);
    if (lv !== 'debug') ship(lv, parsed.tag, redactSecrets(`[${parsed.tag}] ${parsed.text}`), parsed.chatter);
  } catch {
    // ignore
  }
}

/** Test seam: forget loggers, shipper, buffers and duplicate tables. */
export function resetLoggingForTests(): void {
  loggers.clear();
  persistState = 'idle';
  persistIpc = null;
  persistPending = [];
  persistRecent.clear();
  shipper = null;
  shipPending = [];
  shipRecent.clear();
}
