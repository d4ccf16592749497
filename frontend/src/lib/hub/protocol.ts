// The realtime hub's wire format: framing, the hello frame, call errors, close
// codes, the URL and the gateway rule, hub times and avatar values.

/** Protocol version the page speaks. */
export const HUB_VERSION = 2;

export const CLOSE_NORMAL = 1000;
export const CLOSE_TRY_LATER = 1013;
export const CLOSE_TOKEN_REFUSED = 4401;
export const CLOSE_SESSION_OVER = 4403;
export const CLOSE_VERSION_REFUSED = 4426;
export const CLOSE_TOO_MANY = 4429;

export type Cursors = Record<string, number>;

/** A frame as it arrives; fields are checked where they are read. */
export type ServerFrame = Record<string, unknown>;

export interface HelloFrame {
  t: 'hello';
  v: number;
  r?: Cursors;
  e?: unknown;
  w?: string;
  a: string;
  f: 1;
}

/** The hello frame with its keys in wire order. */
export function helloFrame(opts: { cursors?: Cursors | null; epoch?: unknown; view?: string | null; token: string }): HelloFrame {
  const hello: HelloFrame = { t: 'hello', v: HUB_VERSION } as HelloFrame;
  if (opts.cursors) {
    hello.r = opts.cursors;
    if (opts.epoch !== undefined && opts.epoch !== null) hello.e = opts.epoch;
  }
  if (opts.view) hello.w = opts.view;
  hello.a = opts.token;
  hello.f = 1;
  return hello;
}

/**
 * Splits one WebSocket message into its JSON frames. Empty lines are skipped;
 * a line that is not a JSON object goes to `skipped` and is left out.
 */
export function parseFrames(text: string, skipped?: (line: string) => void): ServerFrame[] {
  const frames: ServerFrame[] = [];
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    let value: unknown;
    try {
      value = JSON.parse(line);
    } catch {
      skipped?.(line);
      continue;
    }
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) frames.push(value as ServerFrame);
    else skipped?.(line);
  }
  return frames;
}

// ---------------------------------------------------------------------------
// Call errors

export type CallErrorCode = 'failed' | 'blocked' | 'limited' | 'refused';

export const REFUSAL_REASONS = [
  'invalid', 'not_found', 'not_granted', 'permission', 'unknown_call', 'offline', 'too_late',
  'answered', 'no_run', 'switched_off', 'gone', 'sent', 'field',
] as const;
export type RefusalReason = (typeof REFUSAL_REASONS)[number];

export const FIELD_RULES = [
  'needed', 'on', 'kind', 'short', 'long', 'line', 'low', 'high', 'whole', 'minute', 'choice',
  'pick', 'member', 'channel', 'role', 'unknown', 'total',
] as const;
export type FieldRule = (typeof FIELD_RULES)[number];

export const BUDGETS = ['calls', 'serverCalls', 'channelLines', 'edits', 'person', 'commands', 'activity'] as const;
export type Budget = (typeof BUDGETS)[number];

const oneOf = <T extends string>(list: readonly T[], v: unknown): T | null =>
  typeof v === 'string' && (list as readonly string[]).includes(v) ? (v as T) : null;

const finite = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** A call that the hub refused or could not carry out. */
export class CallError extends Error {
  override name = 'CallError';
  readonly code: CallErrorCode;
  readonly wait: number | null;
  readonly why: RefusalReason | null;
  readonly field: string | null;
  readonly rule: FieldRule | null;
  readonly limit: number | null;
  readonly budget: Budget | null;

  constructor(fields: {
    message: string;
    code: CallErrorCode;
    wait?: number | null;
    why?: RefusalReason | null;
    field?: string | null;
    rule?: FieldRule | null;
    limit?: number | null;
    budget?: Budget | null;
  }) {
    super(fields.message);
    this.code = fields.code;
    this.wait = fields.wait ?? null;
    this.why = fields.why ?? null;
    this.field = fields.field ?? null;
    this.rule = fields.rule ?? null;
    this.limit = fields.limit ?? null;
    this.budget = fields.budget ?? null;
  }
}

/** Reads the error of a result frame (one that carries `e`). */
export function callErrorFrom(frame: ServerFrame): CallError {
  const e = frame.e;
  const code: CallErrorCode = e === 'failed' || e === 'blocked' || e === 'limited' ? e : 'refused';
  const message = typeof frame.w === 'string' ? frame.w : String(e ?? 'refused');
  if (code === 'limited') {
    return new CallError({ message, code, wait: finite(frame.wait), budget: oneOf(BUDGETS, frame.budget) });
  }
  if (code !== 'refused') return new CallError({ message, code });
  const why = oneOf(REFUSAL_REASONS, frame.why) ?? 'invalid';
  if (why !== 'field') return new CallError({ message, code, why });
  return new CallError({
    message,
    code,
    why,
    field: typeof frame.field === 'string' ? frame.field : null,
    rule: oneOf(FIELD_RULES, frame.rule),
    limit: finite(frame.limit),
  });
}

// ---------------------------------------------------------------------------
// Close codes

/**
 * The wait asked for by a "come back later" close reason ("retry=<seconds>"),
 * in ms, spread by a factor uniform in [0.8, 1.2); null when the reason names none.
 */
export function retryWaitMs(reason: string, random: () => number = Math.random): number | null {
  const m = /^retry=(\d+(?:\.\d+)?)$/.exec(reason.trim());
  if (!m) return null;
  const seconds = Number(m[1]);
  if (!Number.isFinite(seconds)) return null;
  return seconds * 1000 * (0.8 + 0.4 * random());
}

// ---------------------------------------------------------------------------
// Back-off

export const DEFAULT_RETRY_CEILING_MS = 5_000;

/** A uniform random wait in [0, min(ceiling, 500 × 2^attempt)). */
export function reconnectDelayMs(attempt: number, ceilingMs: number = DEFAULT_RETRY_CEILING_MS, random: () => number = Math.random): number {
  const grown = 500 * 2 ** Math.max(0, attempt);
  return random() * Math.min(ceilingMs, grown);
}

// ---------------------------------------------------------------------------
// URL and gateway

/**
 * The hub URL: the stored gateway when there is one, else the API's "/ws";
 * "https:" becomes "wss:", anything else "ws:".
 */
export function hubUrl(apiBase: string, gateway: string | null, invisible: boolean): string {
  const url = new URL(gateway ?? `${apiBase}/ws`);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  url.search = invisible ? '?delivery=seen&presence=invisible' : '?delivery=seen';
  return url.toString();
}

const IP_LITERAL = /^(\d{1,3}(\.\d{1,3}){3}|\[[0-9a-f:.]+\])$/i;

/**
 * Whether a gateway handed over by the hub may be used for the next
 * connections: the API's scheme, and either the API's own host or a host
 * under the service domain. Anything else (another site, a look-alike whose
 * last labels happen to match, an unparsable value) is refused.
 */
export function gatewayAllowed(gateway: unknown, apiBase: string, serviceDomain: string): gateway is string {
  if (typeof gateway !== 'string' || gateway === '') return false;
  let gw: URL;
  let api: URL;
  try {
    gw = new URL(gateway);
    api = new URL(apiBase);
  } catch {
    return false;
  }
  if (gw.protocol !== api.protocol || gw.username !== '' || gw.password !== '') return false;
  const host = gw.hostname.toLowerCase();
  if (host === api.hostname.toLowerCase()) return true;
  const domain = serviceDomain.trim().toLowerCase().replace(/^\.+|\.+$/g, '');
  if (domain === '' || IP_LITERAL.test(domain) || IP_LITERAL.test(host)) return false;
  return host === domain || host.endsWith(`.${domain}`);
}

// ---------------------------------------------------------------------------
// Hub values

/** A hub time (µs since the epoch) as ISO-8601 with six fraction digits. */
export function hubTimeToIso(us: number): string {
  const ms = Math.floor(us / 1000);
  const rest = String(Math.trunc(us - ms * 1000)).padStart(3, '0');
  return new Date(ms).toISOString().replace('Z', `${rest}Z`);
}

/** A hub time in ms (rounded down). */
export function hubTimeToMs(us: number): number {
  return Math.floor(us / 1000);
}

/** The URL of a hub avatar value, or null. */
export function avatarUrl(value: unknown, userId: string, mediaBase: string | null): string | null {
  if (typeof value !== 'string' || value === '' || !mediaBase) return null;
  if (value.includes('://')) return value;
  if (/^\d+$/.test(value)) return `${mediaBase}/${userId}?v=${value}`;
  return `${mediaBase}/default-avatars/${value}.png`;
}

/** Every event type the hub sends. */
export const EVENT_TYPES = [
  'message', 'message.edit', 'message.embeds', 'message.gone', 'reaction', 'card.live', 'card.counts',
  'aside', 'read', 'digest', 'unread', 'notification', 'notifications.gone', 'notifications.read',
  'friend', 'block', 'presence', 'voice.moved', 'invite', 'invite.gone', 'voice.out', 'seat',
  'seat.source', 'seat.gone', 'call.moved', 'channel', 'channel.gone', 'layout', 'member',
  'member.gone', 'server', 'server.gone', 'emoji', 'emoji.gone', 'dm', 'dm.gone', 'config', 'person',
  'roles', 'member.roles', 'typing', 'update', 'commands', 'form.gone',
] as const;
export type EventType = (typeof EVENT_TYPES)[number];
