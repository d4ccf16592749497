// Subscribes to the shell's log stream and relays its lines into the page.
import { listen } from '../desktop/bridge';
import { relayNativeLog } from './logger';

// eslint-disable-next-line no-control-regex -- the escape character is what this strips
const ANSI = /\x1b\[[0-9;]*m/g;

export function handleNativeLogEvent(payload: unknown): void {
  if (payload === null || typeof payload !== 'object') return;
  const { message, level } = payload as { message?: unknown; level?: unknown };
  if (typeof message !== 'string') return;
  const clean = message.replace(ANSI, '');
  if (clean.includes('[Frontend]')) return;
  relayNativeLog(typeof level === 'number' ? level : 0, clean);
}

/** Starts the relay; resolves to the unsubscribe function (or null on failure). */
export async function subscribeNativeLog(): Promise<(() => void) | null> {
  try {
    return await listen('log://log', handleNativeLogEvent);
  } catch {
    return null;
  }
}
