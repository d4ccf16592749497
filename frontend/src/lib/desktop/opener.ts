// Opens an outside address with the system's handler (a new tab in a browser).
// Only web, mail and phone addresses leave the page; a refusal is logged and
// answered with false.
import { createLogger } from '../log/logger';
import { openExternal } from '../shell/opener';

const log = createLogger('Opener');
const ALLOWED = new Set(['http:', 'https:', 'mailto:', 'tel:']);

export async function openLink(url: string): Promise<boolean> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    log.warn('not an address, not opened:', url);
    return false;
  }
  if (!ALLOWED.has(parsed.protocol)) {
    log.warn('address of another kind, not opened:', parsed.protocol);
    return false;
  }
  try {
    await openExternal(parsed.href);
    return true;
  } catch (err) {
    log.warn('opening the link failed:', err);
    return false;
  }
}
