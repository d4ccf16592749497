// The one error value of every failed service call, and how its text is chosen.
import { catalog } from '../i18n/locale';

export type ErrorKind =
  | 'signedOut'
  | 'notAllowed'
  | 'notFound'
  | 'timedOut'
  | 'rateLimited'
  | 'ours'
  | 'rule'
  | 'offline'
  | 'unknown'
  | 'voiceFailed'
  | 'voiceLost';

/** Per-operation texts keyed by HTTP status. */
export type ErrorTable = Readonly<Partial<Record<number, string>>>;

export interface AppErrorInit {
  kind: ErrorKind;
  message: string;
  detail?: string | null;
  traceId?: string | null;
  status?: number | null;
  cause?: unknown;
}

export class AppError extends Error {
  override name = 'AppError';
  readonly kind: ErrorKind;
  readonly detail: string | null;
  readonly traceId: string | null;
  readonly status: number | null;

  constructor(init: AppErrorInit) {
    super(init.message);
    this.kind = init.kind;
    this.detail = init.detail ?? null;
    this.traceId = init.traceId ?? null;
    this.status = init.status ?? null;
    if (init.cause !== undefined) (this as { cause?: unknown }).cause = init.cause;
  }
}

export function kindForStatus(status: number): ErrorKind {
  if (status === 401) return 'signedOut';
  if (status === 403) return 'notAllowed';
  if (status === 404) return 'notFound';
  if (status === 408 || status === 504) return 'timedOut';
  if (status === 429) return 'rateLimited';
  if (status >= 500) return 'ours';
  if (status >= 400) return 'rule';
  return 'unknown';
}

/** The text for a failed status: the operation's table, else the 503 text, else the kind's. */
export function textForStatus(status: number, errors?: ErrorTable): string {
  const own = errors?.[status];
  if (typeof own === 'string' && own !== '') return own;
  const cat = catalog();
  if (status === 503) return cat.errors.unavailable;
  return cat.errors.kind[kindForStatus(status)];
}

export function errorFromStatus(status: number, body: unknown, detail: string | null, errors?: ErrorTable): AppError {
  const trace = (body as { traceId?: unknown } | null)?.traceId;
  return new AppError({
    kind: kindForStatus(status),
    message: textForStatus(status, errors),
    detail,
    traceId: typeof trace === 'string' ? trace : null,
    status,
  });
}

export function offlineError(cause: unknown, detail: string | null): AppError {
  const cat = catalog();
  const offline = typeof navigator !== 'undefined' && navigator.onLine === false;
  return new AppError({
    kind: 'offline',
    message: offline ? cat.errors.kind.offline : cat.errors.unreachable,
    detail,
    cause,
  });
}

/** The text to show for any thrown value. */
export function errorText(value: unknown, fallback?: string): string {
  if (value instanceof AppError) return value.message;
  if (value instanceof Error && value.message !== '') return value.message;
  return fallback ?? catalog().errors.kind.unknown;
}

/** "detail · trace <id>" for an AppError, or null. */
export function errorDetailLine(value: unknown): string | null {
  if (!(value instanceof AppError)) return null;
  const items = [value.detail, value.traceId ? `trace ${value.traceId}` : null].filter(
    (s): s is string => typeof s === 'string' && s !== '',
  );
  return items.length ? items.join(' · ') : null;
}
