// Short-lived notices: the download toast and the server notice.
import { create } from 'zustand';

export const TOAST_DISMISS_MS = 8_000;

export interface DownloadToast {
  id: number;
  fileName: string;
  url: string;
  phase: 'downloading' | 'complete' | 'failed';
  progress: number | null;
}
export interface DownloadToastState {
  toast: DownloadToast | null;
  startDownloadToast: (fileName: string, url: string) => number;
  setDownloadProgress: (id: number, p: number) => void;
  completeDownloadToast: (id: number) => void;
  dismissDownloadToast: (id?: number) => void;
}

let toastSeq = 0;
let toastTimer: ReturnType<typeof setTimeout> | null = null;

export const useDownloadToastStore = create<DownloadToastState>()((set, get) => {
  const patch = (id: number, change: Partial<DownloadToast>) => {
    const t = get().toast;
    if (!t || t.id !== id) return;
    set({ toast: { ...t, ...change } });
  };
  return {
    toast: null,
    startDownloadToast: (fileName, url) => {
      if (toastTimer !== null) clearTimeout(toastTimer);
      toastTimer = null;
      const id = ++toastSeq;
      set({ toast: { id, fileName, url, phase: 'downloading', progress: null } });
      return id;
    },
    setDownloadProgress: (id, p) => patch(id, { progress: Math.min(1, Math.max(0, p)) }),
    completeDownloadToast: (id) => {
      if (get().toast?.id !== id) return;
      patch(id, { phase: 'complete', progress: 1 });
      if (toastTimer !== null) clearTimeout(toastTimer);
      toastTimer = setTimeout(() => get().dismissDownloadToast(id), TOAST_DISMISS_MS);
    },
    dismissDownloadToast: (id) => {
      const t = get().toast;
      if (!t || (id !== undefined && t.id !== id)) return;
      set({ toast: null });
    },
  };
});

export interface ServerNotice {
  kind: string;
  title: string;
  detail: string;
}
export interface ServerNoticeState {
  notice: ServerNotice | null;
  showServerNotice: (kind: string, title: string, detail: string) => void;
  dismissServerNotice: () => void;
}

let noticeTimer: ReturnType<typeof setTimeout> | null = null;

export const useServerNoticeStore = create<ServerNoticeState>()((set) => ({
  notice: null,
  showServerNotice: (kind, title, detail) => {
    if (noticeTimer !== null) clearTimeout(noticeTimer);
    const notice = { kind, title, detail };
    set({ notice });
    noticeTimer = setTimeout(() => {
      noticeTimer = null;
      set((s) => (s.notice === notice ? { notice: null } : s));
    }, TOAST_DISMISS_MS);
  },
  dismissServerNotice: () => {
    if (noticeTimer !== null) clearTimeout(noticeTimer);
    noticeTimer = null;
    set((s) => (s.notice === null ? s : { notice: null }));
  },
}));
