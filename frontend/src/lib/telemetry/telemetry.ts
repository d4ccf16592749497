// Telemetry: events are scrubbed, de-duplicated, capped per page and posted in
// batches to the service, with a keep-alive flush when the page is hidden.
import { API_BASE_URL, APP_VERSION } from '../config/settings';
import { inDesktopShell, surface } from '../platform/platform';
import { registerLogShipper, type ShipLevel } from '../log/logger';
import { isSecretKey, redactSecrets } from '../log/redact';

export type TelemetryLevel = 'debug' | 'info' | 'warn' | 'error';

export interface TelemetryRecord {
  level: TelemetryLevel;
  event: string;
  message?: string;
  clientTimeMs: number;
  seq: number;
  sessionId: string;
  platform: string;
  appVersion: string;
  context?: Record<string, unknown>;
}

export interface TrackOptions {
  dedupe?: boolean;
  chatter?: boolean;
}

export const SAMPLE_BELOW = 100;
export const SAMPLE_MODULUS = 10_000;
export const DEDUPE_WINDOW_MS = 60_000;
export const SESSION_CAP = 10_000;
export const MIN_SEND_DELAY_MS = 5_000;
export const BATCH_SIZE = 20;
export const BUFFER_LIMIT = 1_000;
export const DEFAULT_BACKOFF_MS = 30_000;
export const MIN_BACKOFF_MS = 1_000;
export const MAX_BACKOFF_MS = 300_000;
export const KEEPALIVE_BUDGET = 60_000;
export const BATCH_OVERHEAD = 64;
export const DEBUG_KEY = 'tolvaDebugTelemetry';

const HEARTBEATS = new Set(['stream.watch.heartbeat', 'stream.send.heartbeat', 'stream.encode.heartbeat']);
const PRIORITY_INFO = new Set([
  'voice.join',
  'voice.quality',
  'voice.call',
  'stream.watch.summary',
  'stream.share.summary',
  'app.start',
  'hub.reconnect',
  'upload',
  'message.send',
  'onboard.step',
]);

export function isPriorityEvent(level: TelemetryLevel, event: string): boolean {
  if (!event.startsWith('log.') && level !== 'info') return true;
  return level === 'info' && PRIORITY_INFO.has(event);
}

/** 32-bit FNV-1a over UTF-16 code units. */
export function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function sampledById(sessionId: string): boolean {
  return fnv1a(sessionId) % SAMPLE_MODULUS < SAMPLE_BELOW;
}

// ---------------------------------------------------------------------------
// Scrubbing

export function scrubText(text: string): string {
  return redactSecrets(text)
    .replace(/([A-Za-z]:[\\/]+Users[\\/]+)[^\\/\r\n"'<>]+/g, '$1<user>')
    .replace(/(\/(?:Users|home)\/)[^/\s"'<>]+/g, '$1<user>')
    .replace(/([?&](?:q|name)=)[^&#\s"'\\]*/g, '$1<text>');
}

export function scrubValue(value: unknown, depth = 0): unknown {
  if (typeof value === 'string') return scrubText(value);
  if (depth > 8 || value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map((v) => scrubValue(v, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    out[k] = isSecretKey(k) ? '<redacted>' : scrubValue(v, depth + 1);
  }
  return out;
}

// ---------------------------------------------------------------------------
// State

interface Entry {
  record: TelemetryRecord;
  priority: boolean;
  returned: boolean;
}

function makeSessionId(): string {
  try {
    if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  } catch {
    // fall through
  }
  return 'unknown';
}

let sessionId = makeSessionId();
let sampled = sampledById(sessionId);
let buffer: Entry[] = [];
let seq = 0;
let ordinaryCount = 0;
let capped = false;
const lastSeen = new Map<string, number>();
let backoffUntil = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
const flushListeners = new Set<(keepalive: boolean) => void>();

function debugKeyOn(): boolean {
  try {
    return localStorage.getItem(DEBUG_KEY) === '1';
  } catch {
    return false;
  }
}

export function telemetrySessionId(): string {
  return sessionId;
}

export function isTelemetrySampled(): boolean {
  return sampled || debugKeyOn();
}

export function setDebugTelemetry(on: boolean): void {
  try {
    if (on) localStorage.setItem(DEBUG_KEY, '1');
    else localStorage.removeItem(DEBUG_KEY);
  } catch {
    // ignore
  }
}

export function addFlushListener(fn: (keepalive: boolean) => void): () => void {
  flushListeners.add(fn);
  return () => flushListeners.delete(fn);
}

function platformValue(): string {
  return inDesktopShell ? surface : 'web';
}

function readToken(): string | null {
  try {
    return localStorage.getItem('token');
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------
// track

export function track(
  level: TelemetryLevel,
  event: string,
  message?: string,
  context?: Record<string, unknown>,
  options: TrackOptions = {},
): void {
  try {
    trackInner(level, event, message, context, options);
  } catch {
    // telemetry never breaks the caller
  }
}

function trackInner(
  level: TelemetryLevel,
  event: string,
  message: string | undefined,
  context: Record<string, unknown> | undefined,
  options: TrackOptions,
): void {
  const heartbeat = HEARTBEATS.has(event);
  if (!sampled && !debugKeyOn()) {
    if (heartbeat) return;
    if (level === 'info' && event === 'log.api') return;
    if (options.chatter) return;
  }
  const priority = isPriorityEvent(level, event);
  if (!priority && ordinaryCount >= SESSION_CAP) {
    if (!capped) {
      capped = true;
      append('warn', 'telemetry.capped', undefined, { cap: SESSION_CAP, firstRefused: event }, true);
    }
    return;
  }
  if (options.dedupe !== false) {
    const peer = context && typeof context.peerId === 'string' ? context.peerId : '';
    const key = `${event}|${peer}`;
    const now = Date.now();
    const last = lastSeen.get(key);
    if (last !== undefined && now - last < DEDUPE_WINDOW_MS) return;
    lastSeen.set(key, now);
  }
  if (!priority) ordinaryCount += 1;
  let ctx = context;
  if (heartbeat) ctx = { ...(context ?? {}), sampledBy: sampled ? 'random' : 'debug' };
  append(level, event, message, ctx, priority);
}

function append(
  level: TelemetryLevel,
  event: string,
  message: string | undefined,
  context: Record<string, unknown> | undefined,
  priority: boolean,
): void {
  seq += 1;
  const record: TelemetryRecord = {
    level,
    event,
    clientTimeMs: Date.now(),
    seq,
    sessionId,
    platform: platformValue(),
    appVersion: APP_VERSION,
  };
  if (message !== undefined) record.message = scrubText(message);
  if (context !== undefined) record.context = scrubValue(context) as Record<string, unknown>;
  // keep the documented field order: message before the time fields
  const ordered: TelemetryRecord = {
    level: record.level,
    event: record.event,
    ...(record.message !== undefined ? { message: record.message } : {}),
    clientTimeMs: record.clientTimeMs,
    seq: record.seq,
    sessionId: record.sessionId,
    platform: record.platform,
    appVersion: record.appVersion,
    ...(record.context !== undefined ? { context: record.context } : {}),
  };
  buffer.push({ record: ordered, priority, returned: false });
  trimBuffer();
  if (buffer.length >= BATCH_SIZE && Date.now() >= backoffUntil) void flush(false);
  else schedule();
}

function trimBuffer(): void {
  while (buffer.length > BUFFER_LIMIT) {
    const i = buffer.findIndex((e) => !e.priority);
    buffer.splice(i >= 0 ? i : 0, 1);
  }
}

function schedule(): void {
  if (timer !== null) return;
  const delay = Math.max(MIN_SEND_DELAY_MS, backoffUntil - Date.now());
  timer = setTimeout(() => {
    timer = null;
    void flush(false);
  }, delay);
}

function cancelSchedule(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

// ---------------------------------------------------------------------------
// Sending

function backoffFrom(header: string | null): number {
  let ms = DEFAULT_BACKOFF_MS;
  if (header !== null && header.trim() !== '') {
    const t = header.trim();
    const v = /^\d+(\.\d+)?$/.test(t) ? Number(t) * 1000 : Date.parse(t) - Date.now();
    if (Number.isFinite(v)) ms = v;
  }
  return Math.min(MAX_BACKOFF_MS, Math.max(MIN_BACKOFF_MS, ms));
}

async function send(entries: Entry[], keepalive: boolean): Promise<boolean> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  const token = readToken();
  if (token !== null) headers.Authorization = `Bearer ${token}`;
  try {
    const res = await fetch(`${API_BASE_URL}/api/logs`, {
      method: 'POST',
      headers,
      body: JSON.stringify({ sentAtMs: Date.now(), entries: entries.map((e) => e.record) }),
      keepalive,
    });
    if (res.status === 429) backoffUntil = Date.now() + backoffFrom(res.headers.get('Retry-After'));
    return res.ok;
  } catch {
    return false;
  }
}

/** Failed entries go back to the front once; a second failure drops them. */
function putBack(entries: Entry[]): void {
  const again = entries.filter((e) => !e.returned);
  for (const e of again) e.returned = true;
  buffer = [...again, ...buffer];
  trimBuffer();
}

function packKeepalive(): Entry[][] {
  const ordered = [...buffer.filter((e) => e.priority), ...buffer.filter((e) => !e.priority)];
  const batches: Entry[][] = [];
  let total = 0;
  let current: Entry[] | null = null;
  for (const e of ordered) {
    const cost = new TextEncoder().encode(JSON.stringify(e.record)).length + 1;
    const opening = current === null || current.length >= BATCH_SIZE;
    const extra = cost + (opening ? BATCH_OVERHEAD : 0);
    if (total + extra > KEEPALIVE_BUDGET) continue;
    if (opening) {
      current = [];
      batches.push(current);
    }
    current!.push(e);
    total += extra;
  }
  return batches;
}

async function flush(keepalive: boolean): Promise<void> {
  for (const fn of [...flushListeners]) {
    try {
      fn(keepalive);
    } catch {
      // ignore
    }
  }
  if (buffer.length === 0) return;
  if (keepalive) {
    const batches = packKeepalive();
    const taken = new Set(batches.flat());
    buffer = buffer.filter((e) => !taken.has(e));
    const results = await Promise.all(batches.map((b) => send(b, true)));
    const failed = batches.filter((_, i) => !results[i]).flat();
    if (failed.length) putBack(failed);
    if (buffer.length) schedule();
    return;
  }
  if (Date.now() < backoffUntil) {
    schedule();
    return;
  }
  const batch = buffer.slice(0, BATCH_SIZE);
  buffer = buffer.slice(batch.length);
  const ok = await send(batch, false);
  if (!ok) putBack(batch);
  if (buffer.length) schedule();
}

/** Flushes everything with keep-alive, waiting at most `timeoutMs`. */
export async function flushTelemetryNow(timeoutMs = 2_500): Promise<void> {
  cancelSchedule();
  await Promise.race([flush(true), new Promise<void>((r) => setTimeout(r, timeoutMs))]);
}

// ---------------------------------------------------------------------------
// Summaries

interface SendWindow {
  startedAt: number;
  count: number;
  ok: number;
  failed: number;
  sample: number[];
}

export const SEND_WINDOW_MS = 300_000;
export const SEND_SAMPLE_MAX = 50;
let sendWindow: SendWindow | null = null;

export function percentile(sorted: readonly number[], q: number): number | null {
  if (sorted.length === 0) return null;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i] ?? null;
}

function takeSendWindow(force: boolean): void {
  const w = sendWindow;
  if (!w || w.count === 0) return;
  if (!force && Date.now() - w.startedAt < SEND_WINDOW_MS) return;
  sendWindow = null;
  const sorted = [...w.sample].sort((a, b) => a - b);
  track(
    w.failed > 0 ? 'warn' : 'info',
    'message.send',
    undefined,
    { count: w.count, ok: w.ok, failed: w.failed, p50Ms: percentile(sorted, 0.5), p95Ms: percentile(sorted, 0.95), latenciesMs: w.sample },
    { dedupe: false },
  );
}

/** Notes one outcome of the hub's message send. */
export function noteMessageSend(ok: boolean, ms: number): void {
  try {
    const w = (sendWindow ??= { startedAt: Date.now(), count: 0, ok: 0, failed: 0, sample: [] });
    w.count += 1;
    if (ok) {
      w.ok += 1;
      const rounded = Math.round(ms);
      if (w.sample.length < SEND_SAMPLE_MAX) w.sample.push(rounded);
      else {
        const i = Math.floor(Math.random() * w.ok);
        if (i < SEND_SAMPLE_MAX) w.sample[i] = rounded;
      }
    } else {
      w.failed += 1;
    }
    takeSendWindow(false);
  } catch {
    // ignore
  }
}

/** One reconnect of the hub, as measured by the hub client. */
export function trackHubReconnect(ms: number): void {
  track('info', 'hub.reconnect', undefined, { ms: Math.round(ms), outcome: 'reconnected' }, { dedupe: false });
}

function isAbort(err: unknown): boolean {
  return (err as { name?: unknown } | null)?.name === 'AbortError';
}

/** Runs an upload and records its outcome; the result or failure passes through. */
export async function trackUpload<T>(bytes: number, lane: 'direct' | 'blob', operation: () => Promise<T>): Promise<T> {
  const started = Date.now();
  const record = (outcome: 'ok' | 'aborted' | 'fail') =>
    track(outcome === 'fail' ? 'warn' : 'info', 'upload', undefined, { bytes, lane, outcome, ms: Math.round(Date.now() - started) }, { dedupe: false });
  try {
    const result = await operation();
    record('ok');
    return result;
  } catch (err) {
    record(isAbort(err) ? 'aborted' : 'fail');
    throw err;
  }
}

let arrivalSource: (() => Record<string, unknown> | null) | null = null;

/** The sign-in flow registers where the arrival record comes from. */
export function registerArrivalSource(fn: () => Record<string, unknown> | null): void {
  arrivalSource = fn;
}

export function trackOnboardingStep(kind: string, fields: Record<string, unknown> = {}): void {
  let arrival: Record<string, unknown> | null;
  try {
    arrival = arrivalSource?.() ?? null;
  } catch {
    arrival = null;
  }
  track('info', 'onboard.step', undefined, { kind, ...(arrival ?? {}), ...fields }, { dedupe: false });
}

// ---------------------------------------------------------------------------
// Installation

let installed = false;

/** Installs the log shipper, the flush listener of the send summary and the page-hide flush. */
export function installTelemetry(target: Window = window): void {
  if (installed) return;
  installed = true;
  registerLogShipper((level: ShipLevel, tag: string, line: string, chatter: boolean) =>
    track(level, `log.${tag.toLowerCase()}`, line, undefined, { dedupe: false, chatter }),
  );
  addFlushListener((keepalive) => takeSendWindow(keepalive));
  target.addEventListener('pagehide', () => {
    cancelSchedule();
    void flush(true);
  });
}

/** Test seam: a fresh page state, optionally with a chosen session id. */
export function resetTelemetryForTests(id?: string): void {
  cancelSchedule();
  sessionId = id ?? makeSessionId();
  sampled = sampledById(sessionId);
  buffer = [];
  seq = 0;
  ordinaryCount = 0;
  capped = false;
  lastSeen.clear();
  backoffUntil = 0;
  sendWindow = null;
  flushListeners.clear();
  arrivalSource = null;
  installed = false;
}

export function bufferedForTests(): TelemetryRecord[] {
  return buffer.map((e) => e.record);
}
