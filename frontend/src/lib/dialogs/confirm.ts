// The one confirmation request of the page. `confirm` resolves true when the
// user confirms, false when cancelled, closed or replaced by a newer request;
// the dialog that shows the pending request is `ConfirmHost` (ui/confirm).
import { create } from 'zustand';

export interface ConfirmOptions {
  title: string;
  message?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
}

interface Pending extends ConfirmOptions {
  id: number;
  resolve: (ok: boolean) => void;
}

export const useConfirmStore = create<{ pending: Pending | null }>()(() => ({ pending: null }));
let seq = 0;

export function confirm(options: ConfirmOptions): Promise<boolean> {
  return new Promise((resolve) => {
    const previous = useConfirmStore.getState().pending;
    useConfirmStore.setState({ pending: { ...options, id: ++seq, resolve } });
    previous?.resolve(false);
  });
}

/** The user's answer to request `id`; an answer to a replaced request is ignored. */
export function answerConfirm(id: number, ok: boolean): void {
  const p = useConfirmStore.getState().pending;
  if (!p || p.id !== id) return;
  useConfirmStore.setState({ pending: null });
  p.resolve(ok);
}
