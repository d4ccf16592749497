// Where the sign-in page goes once the user is in.
import { readKey, writeKey } from '../stores/storage';
import { readPendingContinue } from './handoff';

export const PENDING_QUORL_KEY = 'pendingQuorl';

export function destinationAfterSignIn(now = Date.now()): string {
  if (readKey('pendingInvite')) return '/invite';
  if (readPendingContinue(now)) return '/continue';
  const quorl = readKey(PENDING_QUORL_KEY, 'session');
  if (quorl) {
    writeKey(PENDING_QUORL_KEY, null, 'session');
    return `/quorl/${encodeURIComponent(quorl)}`;
  }
  return '/';
}
