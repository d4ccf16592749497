// Push-to-talk as the keyboard sees it: whether a key is bound and whether it
// is held now. The voice module follows this store (setPushToTalkBound and
// setPushToTalkHeld of the voice engine); `held` is never true while unbound.
import { create } from 'zustand';

export interface PushToTalkState {
  bound: boolean;
  held: boolean;
}

export const usePushToTalkStore = create<PushToTalkState>()(() => ({ bound: false, held: false }));

export function setPushToTalkBound(bound: boolean): void {
  const s = usePushToTalkStore.getState();
  if (s.bound === bound && (bound || !s.held)) return;
  usePushToTalkStore.setState(bound ? { bound } : { bound, held: false });
}

export function setPushToTalkHeld(held: boolean): void {
  const s = usePushToTalkStore.getState();
  const next = held && s.bound;
  if (s.held !== next) usePushToTalkStore.setState({ held: next });
}
