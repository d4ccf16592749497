import { describe, expect, it } from 'vitest';
import { catalogs } from '../i18n/catalogs';
import {
  formatClock,
  formatCountdown,
  formatDaySeparator,
  formatDurationWords,
  formatElapsed,
  formatExpiry,
  formatMediaTime,
  formatMessageTime,
  formatRelativeAge,
  formatShortDate,
  formatTimeOfDay,
} from './time';

// Local time matters: calendar days are compared at local midnight, not UTC.
// Set before the tables below build their dates.
process.env.TZ = 'America/New_York';

const en = { ...catalogs.en, intlLocale: 'en-US' };
const { 'pt-BR': pt, nb, sv } = catalogs;
// Wednesday 2026-06-10 10:00 local (14:00 UTC).
const now = () => new Date(2026, 5, 10, 10, 0, 0);
const at = (y: number, mo: number, d: number, h = 9, mi = 5) => new Date(y, mo - 1, d, h, mi);
const secsAgo = (s: number) => new Date(now().getTime() - s * 1000);
const secsAhead = (s: number) => new Date(now().getTime() + s * 1000);

describe('message time and day separator', () => {
  it.each([
    ['same day', at(2026, 6, 10), 'Today at 09:05 AM', 'Today'],
    ['late yesterday (same UTC day as now)', at(2026, 6, 9, 23, 30), 'Yesterday at 11:30 PM', 'Yesterday'],
    ['6 days back shows the weekday', at(2026, 6, 4), 'Thursday at 09:05 AM', 'Thursday'],
    ['7 days back shows the date', at(2026, 6, 3), 'Jun 3 at 09:05 AM', 'June 3'],
    ['8 days back', at(2026, 6, 2), 'Jun 2 at 09:05 AM', 'June 2'],
    ['another year adds the year', at(2025, 12, 31), 'Dec 31, 2025 at 09:05 AM', 'December 31, 2025'],
  ])('%s', (_, when, row, separator) => {
    expect(formatMessageTime(when, en, now())).toBe(row);
    expect(formatDaySeparator(when, en, now())).toBe(separator);
  });

  it.each([
    [pt, at(2026, 6, 10, 21, 5), 'Hoje às 21:05', 'Hoje'],
    [pt, at(2026, 6, 5), 'sexta-feira às 09:05', 'sexta-feira'],
    [nb, at(2026, 6, 9, 14, 0), 'I går kl. 14:00', 'I går'],
    [sv, at(2026, 5, 1), '1 maj kl. 09:05', '1 maj'],
    [nb, at(2024, 2, 29), '29. feb. 2024 kl. 09:05', '29. februar 2024'],
  ])('per language: %#', (t, when, row, separator) => {
    expect(formatMessageTime(when, t, now())).toBe(row);
    expect(formatDaySeparator(when, t, now())).toBe(separator);
  });

  it('unreadable times give an empty text', () => {
    for (const v of ['not a date', '', null, undefined, Number.NaN]) {
      expect(formatMessageTime(v, en, now())).toBe('');
      expect(formatTimeOfDay(v, en)).toBe('');
      expect(formatShortDate(v, en, now())).toBe('');
    }
  });
});

describe('relative age', () => {
  it.each([
    [0, 'now'],
    [59, 'now'],
    [61, '1m'],
    [119, '1m'],
    [3599, '59m'],
    [3600, '1h'],
    [86_399, '23h'],
    [86_400, '1d'],
    [6 * 86_400 + 86_399, '6d'],
    [7 * 86_400, 'Jun 3'],
  ])('%i s back: %s', (s, text) => {
    expect(formatRelativeAge(secsAgo(s), en, now())).toBe(text);
  });

  it('reads service timestamps and rejects garbage', () => {
    expect(formatRelativeAge(new Date(now().getTime() - 300_000).toISOString(), en, now())).toBe('5m');
    expect(formatRelativeAge('yesterday-ish', en, now())).toBe('');
    expect(formatRelativeAge(secsAgo(30), pt, now())).toBe(pt.time.now);
  });
});

describe('expiry, countdown and elapsed', () => {
  it.each([
    [-1, 'Expired'],
    [0, 'Expired'],
    [10, 'Expires in 1 minute'],
    [89, 'Expires in 1 minute'],
    [91, 'Expires in 2 minutes'],
    [3600, 'Expires in 1 hour'],
    [5 * 3600 + 1800, 'Expires in 6 hours'],
    [86_400 * 3, 'Expires in 3 days'],
  ])('expiry %i s ahead', (s, text) => {
    expect(formatExpiry(secsAhead(s), en, now())).toBe(text);
  });

  it.each([
    [0, 'now'],
    [-5, 'now'],
    [4.6, 'in 5s'],
    [90, 'in 2m'],
    [3 * 3600, 'in 3h'],
    [2 * 86_400, 'in 2d'],
  ])('countdown %d s ahead', (s, text) => {
    expect(formatCountdown(secsAhead(s), en, now())).toBe(text);
  });

  it.each([
    [12, '12s ago'],
    [150, '3m ago'],
    [2 * 3600 + 1900, '3h ago'],
  ])('elapsed %i s', (s, text) => {
    expect(formatElapsed(secsAgo(s), en, now())).toBe(text);
  });

  it('uses the language of the catalog', () => {
    expect(formatExpiry(secsAhead(7200), pt, now())).toBe(pt.time.expiresInHours(2));
    expect(formatCountdown(secsAhead(30), sv, now())).toBe(sv.time.inSeconds(30));
  });
});

describe('durations', () => {
  it.each([
    [0, '00:00', '0s', '0:00'],
    [7, '00:07', '7s', '0:07'],
    [65.9, '01:05', '1m 5s', '1:05'],
    [3599, '59:59', '59m 59s', '59:59'],
    [3600, '1:00:00', '1h 0m', '60:00'],
    [3 * 3600 + 62, '3:01:02', '3h 1m', '181:02'],
    [-4, '00:00', '0s', '0:00'],
    [Number.NaN, '00:00', '0s', '0:00'],
    [Number.POSITIVE_INFINITY, '00:00', '0s', '0:00'],
  ])('%d s', (s, clock, words, media) => {
    expect(formatClock(s)).toBe(clock);
    expect(formatDurationWords(s)).toBe(words);
    expect(formatMediaTime(s)).toBe(media);
  });
});
