// Whether the What's new dialog shows, and with which seen or pinned version.
import { create } from 'zustand';

export interface WhatsNewState {
  open: boolean;
  seen: string | null;
  pinned: string | null;
}

export const useWhatsNewStore = create<WhatsNewState>()(() => ({ open: false, seen: null, pinned: null }));

export const openWhatsNew = (opts: { seen?: string | null; pinned?: string | null } = {}): void =>
  useWhatsNewStore.setState({ open: true, seen: opts.seen ?? null, pinned: opts.pinned ?? null });

export const closeWhatsNewStore = (): void => useWhatsNewStore.setState({ open: false, seen: null, pinned: null });
