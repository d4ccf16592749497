// Times, dates and durations in the UI language. Date formatting goes through
// Intl with the formatters cached per language, time-zone offset and options.
import type { Catalog } from '../i18n/catalogs';

export type TimeInput = number | string | Date | null | undefined;

const DAY_MS = 86_400_000;
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(t: Catalog, at: Date, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${t.intlLocale ?? ''}|${at.getTimezoneOffset()}|${JSON.stringify(options)}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(t.intlLocale, options);
    formatters.set(key, f);
  }
  return f;
}

/** A time as a Date, or null when it cannot be read. */
export function toDate(v: TimeInput): Date | null {
  if (v === null || v === undefined || v === '') return null;
  const d = v instanceof Date ? new Date(v.getTime()) : new Date(v);
  return Number.isNaN(d.getTime()) ? null : d;
}

const midnight = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

/** Whole calendar days from `then` to `now`, compared at local midnight. */
export function calendarDaysBack(then: Date, now: Date): number {
  return Math.round((midnight(now) - midnight(then)) / DAY_MS);
}

export function formatTimeOfDay(v: TimeInput, t: Catalog): string {
  const d = toDate(v);
  return d ? formatter(t, d, { hour: '2-digit', minute: '2-digit' }).format(d) : '';
}

/** Abbreviated month and day; the year only outside the current year. */
export function formatShortDate(v: TimeInput, t: Catalog, now: Date = new Date()): string {
  const d = toDate(v);
  if (!d) return '';
  const opts: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
  if (d.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
  return formatter(t, d, opts).format(d);
}

const weekday = (d: Date, t: Catalog) => formatter(t, d, { weekday: 'long' }).format(d);

/** A message row's time: "Today at 09:30", a weekday within the week, else the date. */
export function formatMessageTime(v: TimeInput, t: Catalog, now: Date = new Date()): string {
  const d = toDate(v);
  if (!d) return '';
  const time = formatTimeOfDay(d, t);
  const days = calendarDaysBack(d, now);
  if (days === 0) return t.time.dayAt(t.time.today, time);
  if (days === 1) return t.time.dayAt(t.time.yesterday, time);
  if (days > 1 && days < 7) return t.time.dayAt(weekday(d, t), time);
  return t.time.dateAt(formatShortDate(d, t, now), time);
}

/** The label between days in a message list. */
export function formatDaySeparator(v: TimeInput, t: Catalog, now: Date = new Date()): string {
  const d = toDate(v);
  if (!d) return '';
  const days = calendarDaysBack(d, now);
  if (days === 0) return t.time.today;
  if (days === 1) return t.time.yesterday;
  if (days > 1 && days < 7) return t.time.weekday(weekday(d, t));
  const opts: Intl.DateTimeFormatOptions = { month: 'long', day: 'numeric' };
  if (d.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
  return formatter(t, d, opts).format(d);
}

/** Age for lists and the inbox: now, 5m, 3h, 2d, else the short date. */
export function formatRelativeAge(v: TimeInput, t: Catalog, now: Date = new Date()): string {
  const d = toDate(v);
  if (!d) return '';
  const s = (now.getTime() - d.getTime()) / 1000;
  if (s < 60) return t.time.now;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h`;
  if (s < 7 * 86_400) return `${Math.floor(s / 86_400)}d`;
  return formatShortDate(d, t, now);
}

export function formatExpiry(v: TimeInput, t: Catalog, now: Date = new Date()): string {
  const d = toDate(v);
  if (!d) return '';
  const ms = d.getTime() - now.getTime();
  if (ms <= 0) return t.time.expired;
  if (ms < 3_600_000) return t.time.expiresInMinutes(Math.max(1, Math.round(ms / 60_000)));
  if (ms < DAY_MS) return t.time.expiresInHours(Math.round(ms / 3_600_000));
  return t.time.expiresInDays(Math.round(ms / DAY_MS));
}

/** Time until a future moment: "now" once due, then "in 5s", "in 3m"... */
export function formatCountdown(v: TimeInput, t: Catalog, now: Date = new Date()): string {
  const d = toDate(v);
  if (!d) return '';
  const s = (d.getTime() - now.getTime()) / 1000;
  if (s <= 0) return t.time.now;
  if (s < 60) return t.time.inSeconds(Math.round(s));
  if (s < 3600) return t.time.inMinutes(Math.round(s / 60));
  if (s < 86_400) return t.time.inHours(Math.round(s / 3600));
  return t.time.inDays(Math.round(s / 86_400));
}

/** Time since a past moment: seconds, minutes or hours ago. */
export function formatElapsed(v: TimeInput, t: Catalog, now: Date = new Date()): string {
  const d = toDate(v);
  if (!d) return '';
  const s = Math.max(0, (now.getTime() - d.getTime()) / 1000);
  if (s < 60) return t.time.secondsAgo(Math.round(s));
  if (s < 3600) return t.time.minutesAgo(Math.round(s / 60));
  return t.time.hoursAgo(Math.round(s / 3600));
}

const two = (n: number) => String(n).padStart(2, '0');
const wholeSeconds = (seconds: number) => (Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0);

/** "1:02:03", or "02:03" under an hour. */
export function formatClock(seconds: number): string {
  const s = wholeSeconds(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${two(m)}:${two(s % 60)}`;
}

/** "1h 5m", "3m 7s" or "42s". */
export function formatDurationWords(seconds: number): string {
  const s = wholeSeconds(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

/** A media player's position: minutes and two-digit seconds ("0:00" for invalid values). */
export function formatMediaTime(seconds: number): string {
  const s = wholeSeconds(seconds);
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}
