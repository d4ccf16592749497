// Hub events for the domains that handle them: a domain subscribes to each
// event type it follows (`onHub('voice.moved', …)`), and the event handlers
// hand every event to its subscribers after the stores have taken it in.
import type { EventType } from '../protocol';

/** A "message" event that carries a bot's command run; the bots follow it. */
export type DerivedEvent = 'message.run';
export type HubEventName = EventType | DerivedEvent;
export type HubListener = (d: Record<string, unknown>) => void;

const listeners = new Map<HubEventName, Set<HubListener>>();

/** Subscribes to one event type; answers the unsubscribe. Listeners run in subscription order. */
export function onHub(type: HubEventName, listener: HubListener): () => void {
  let set = listeners.get(type);
  if (!set) listeners.set(type, (set = new Set()));
  set.add(listener);
  return () => void set.delete(listener);
}

/** Hands an event to its subscribers (the connection logs a listener that throws). */
export function emitHub(type: HubEventName, d: Record<string, unknown>): void {
  const set = listeners.get(type);
  if (!set) return;
  for (const listener of [...set]) listener(d);
}
