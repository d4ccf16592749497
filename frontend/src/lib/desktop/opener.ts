// The one road by which the page opens or embeds an address that came from
// outside (messages, embeds, attachments, terms, the service's answers): web
// addresses only (mail and phone addresses where a caller allows them), opened
// with the system's handler inside the shell and in a new tab in a browser.
import type { MouseEvent } from 'react';
import { createLogger } from '../log/logger';
import { hasShellBridge, invoke } from './bridge';

const log = createLogger('Opener');

/** The address as a web address (http or https only), or null. */
export function webUrl(text: string): URL | null {
  let u: URL;
  try {
    u = new URL(text);
  } catch {
    return null;
  }
  return u.protocol === 'http:' || u.protocol === 'https:' ? u : null;
}

const MAIL = new Set(['mailto:', 'tel:']);

/** Opens an outside address; anything but a web address (or, with `mail`, a mail or phone address) is refused with false. */
export async function openLink(url: string, { mail = false }: { mail?: boolean } = {}): Promise<boolean> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    log.warn('not an address, not opened');
    return false;
  }
  if (!webUrl(parsed.href) && !(mail && MAIL.has(parsed.protocol))) {
    log.warn('address of another kind, not opened:', parsed.protocol);
    return false;
  }
  try {
    if (hasShellBridge()) await invoke('plugin:opener|open_url', { url: parsed.href });
    else window.open(parsed.href, '_blank', 'noopener,noreferrer');
    return true;
  } catch (err) {
    log.warn('opening the link failed:', err);
    return false;
  }
}

/**
 * Click handler of a link to an outside address: opens it through `openLink`
 * instead of navigating. Inside the shell, the shell's own link script has
 * already handed a new-window link to the system (and prevented the default):
 * then nothing is opened a second time.
 */
export function openLinkClick(e: MouseEvent<HTMLElement>, url: string, opts?: { mail?: boolean }): void {
  if (e.defaultPrevented) return;
  e.preventDefault();
  void openLink(url, opts);
}
