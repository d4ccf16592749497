// Boot events: one logger line per event, "<name> <json data>".
import { createLogger, type ShipLevel } from '../log/logger';

const bootLog = createLogger('Boot');

export function bootEvent(name: string, data?: Record<string, unknown>, level: ShipLevel = 'info'): void {
  let line = name;
  if (data !== undefined) {
    try {
      line += ` ${JSON.stringify(data)}`;
    } catch {
      // keep the bare name
    }
  }
  bootLog[level](line);
}

/** Logs uncaught errors and unhandled rejections of the page. */
export function watchUncaughtErrors(target: Window = window): void {
  target.addEventListener('error', (ev: ErrorEvent) => {
    const message = ev.message || (ev.error instanceof Error ? ev.error.message : String(ev.error ?? ''));
    if (message.includes('ResizeObserver loop')) return;
    bootEvent('uncaught', { message, source: ev.filename ?? null, line: ev.lineno ?? null }, 'error');
  });
  target.addEventListener('unhandledrejection', (ev: PromiseRejectionEvent) => {
    const r: unknown = ev.reason;
    const message = r instanceof Error ? r.message : String(r);
    bootEvent('unhandled-rejection', { message }, 'error');
  });
}
