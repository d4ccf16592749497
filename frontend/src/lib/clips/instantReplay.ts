// Instant replay and local clips. Recording clips is a capability of another
// desktop build (`canRecordClips`, `canBindClipHotkey`); here it is absent, so
// these entry points keep their contract and do nothing: no replay buffer is
// started, no local clip is listed, the clip key does nothing and the clip
// toast is never raised.
import { create } from 'zustand';
import { canRecordClips } from '../platform/capabilities';

export interface ClipToast {
  id: number;
  title: string;
  error: string | null;
}
export interface ClipToastState {
  toast: ClipToast | null;
  startClipToast: (title: string) => number;
  failClipToast: (id: number, error: string) => void;
  dismissClipToast: () => void;
}

let toastSeq = 0;
export const useClipToastStore = create<ClipToastState>()((set, get) => ({
  toast: null,
  startClipToast: (title) => {
    const id = ++toastSeq;
    set({ toast: { id, title, error: null } });
    return id;
  },
  failClipToast: (id, error) => {
    const t = get().toast;
    if (t && t.id === id) set({ toast: { ...t, error } });
  },
  dismissClipToast: () => set({ toast: null }),
}));

export async function initInstantReplay(): Promise<void> {
  if (!canRecordClips) return;
}

export async function syncInstantReplay(): Promise<void> {
  if (!canRecordClips) return;
}

export async function syncClipMic(): Promise<void> {
  if (!canRecordClips) return;
}
