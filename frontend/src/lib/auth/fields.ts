// Field rules of the sign-in forms. Each answers the text to show, or ''.
import type { Catalog } from '../i18n/catalogs/types';

export type UsernameProblem = 'spaces' | 'characters' | 'short' | 'long';

const NAME_CHARS = /^[\p{L}\p{Nd}_.-]+$/u;
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** The problem of a (trimmed) user name, or null; an empty name has none. */
export function usernameProblem(raw: string): UsernameProblem | null {
  const name = raw.trim();
  if (name === '') return null;
  if (/\s/.test(name)) return 'spaces';
  if (!NAME_CHARS.test(name)) return 'characters';
  const length = [...name].length;
  if (length < 2) return 'short';
  if (length > 32) return 'long';
  return null;
}

export function usernameText(raw: string, cat: Catalog): string {
  const p = usernameProblem(raw);
  return p ? cat.auth.field.username[p] : '';
}

export function emailText(raw: string, cat: Catalog): string {
  const v = raw.trim();
  return v !== '' && !EMAIL.test(v) ? cat.auth.field.email : '';
}

export function passwordText(raw: string, cat: Catalog): string {
  return raw !== '' && raw.length < 8 ? cat.auth.field.password : '';
}

/** A display name split into its name and a trailing guest number ("#1234"), if any. */
export function splitGuestNumber(name: string): { name: string; number: string | null } {
  const m = /^(.*)#(\d{4})$/.exec(name);
  return m ? { name: m[1] ?? '', number: m[2] ?? null } : { name, number: null };
}
