// Invite codes and links: recognising them in links and typed text, building
// and sharing a server's link, and opening an invite in the desktop app.
import { getPermanentInvite } from '../api/endpoints';
import { AppError } from '../api/errors';
import { SITE_URL } from '../auth/config';
import { createLogger } from '../log/logger';

const log = createLogger('Invites');

export { SITE_URL };

const siteHost = (): string => new URL(SITE_URL).hostname.replace(/^www\./i, '');

/** First path segments that are pages of the site, never codes. */
export const RESERVED_SEGMENTS: ReadonlySet<string> = new Set([
  'android', 'changelog', 'contact', 'delete-account', 'download', 'index', 'invite', 'ios', 'no', 'privacy', 'pt',
  'report', 'sv', 'terms',
]);

const escapeRe = (s: string): string => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** The code in an invite link, or null. A `code` query parameter anywhere wins. */
export function parseInviteLink(text: string): string | null {
  const q = /[?&]code=([A-Za-z0-9]+)(?=$|[&#\s])/.exec(text);
  if (q) return q[1]!;
  const host = escapeRe(siteHost());
  const re = new RegExp(`^(?:[a-z][a-z0-9+.-]*://)?(?:www\\.)?${host}/(?:invite/)?([A-Za-z0-9]+)/?(?:[?#].*)?$`, 'i');
  const m = re.exec(text.trim());
  if (!m) return null;
  const code = m[1]!;
  return RESERVED_SEGMENTS.has(code.toLowerCase()) ? null : code;
}

export type InviteInputProblem = 'servers.add.notAnInvite' | 'servers.add.notACode';

/** What the add-server dialog makes of typed text. */
export function parseInviteInput(typed: string): { code: string | null; problem: InviteInputProblem | null } {
  const text = typed.trim();
  if (text === '') return { code: null, problem: null };
  const linked = parseInviteLink(text);
  if (linked) return { code: linked.toLowerCase(), problem: null };
  if (/[a-z][a-z0-9+.-]*:\/\//i.test(text) || /[A-Za-z0-9-]+\.[A-Za-z0-9.-]+\//.test(text)) {
    return { code: null, problem: 'servers.add.notAnInvite' };
  }
  const code = text.replace(/[\s-]/g, '').toLowerCase();
  return /^[a-z0-9]{4,12}$/.test(code) ? { code, problem: null } : { code: null, problem: 'servers.add.notACode' };
}

/** A six-character code reads as "abc def". */
export function formatInviteCode(code: string): string {
  return code.length === 6 ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

/** Call links are exactly nine letters; every other code is a server invite. */
export const isCallLinkCode = (code: string): boolean => /^[A-Za-z]{9}$/.test(code);

export const inviteLink = (code: string): string => `${SITE_URL}/${code}`;

export type InviteErrorClass = 'invalid' | 'unreachable';

export function inviteErrorClass(err: unknown): InviteErrorClass {
  const kind = err instanceof AppError ? err.kind : null;
  return kind === 'notFound' || kind === 'rule' || kind === 'notAllowed' ? 'invalid' : 'unreachable';
}

export async function copyInviteLink(code: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(inviteLink(code));
    return true;
  } catch {
    return false;
  }
}

/** Copies a server's permanent link; false when it could not be had. */
export async function copyServerLink(serverId: string): Promise<boolean> {
  try {
    const code = await getPermanentInvite(serverId);
    return await copyInviteLink(code);
  } catch (err) {
    log.warn("couldn't get the server's link:", { serverId }, err);
    return false;
  }
}

/**
 * Opens "tolva://invite/<code>" in the desktop app: by the page's own location
 * when the user asked for it, else through a short-lived hidden frame.
 */
export function openInviteInApp(code: string, userInitiated: boolean): void {
  if (!/^[A-Za-z0-9]+$/.test(code)) return;
  const url = `tolva://invite/${code}`;
  if (userInitiated) {
    window.location.href = url;
    return;
  }
  const frame = document.createElement('iframe');
  frame.style.display = 'none';
  frame.src = url;
  document.body.appendChild(frame);
  setTimeout(() => frame.remove(), 1500);
}
