// The one confirmation dialog of the page. `confirm` resolves true when the
// user confirms, false when cancelled, closed or replaced by a newer request.
import { create } from 'zustand';
import { useCatalog } from '../lib/i18n/locale';
import { Button } from './Button';
import { Dialog } from './Dialog';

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

const useConfirmStore = create<{ pending: Pending | null }>()(() => ({ pending: null }));
let seq = 0;

export function confirm(options: ConfirmOptions): Promise<boolean> {
  return new Promise((resolve) => {
    const previous = useConfirmStore.getState().pending;
    useConfirmStore.setState({ pending: { ...options, id: ++seq, resolve } });
    previous?.resolve(false);
  });
}

function answer(id: number, ok: boolean): void {
  const p = useConfirmStore.getState().pending;
  if (!p || p.id !== id) return;
  useConfirmStore.setState({ pending: null });
  p.resolve(ok);
}

/** Mounted once in the app shell. */
export function ConfirmHost() {
  const t = useCatalog();
  const pending = useConfirmStore((s) => s.pending);
  if (!pending) return null;
  return (
    <Dialog open onClose={() => answer(pending.id, false)} title={pending.title} size="sm" zIndex={80}>
      {pending.message && <p className="mb-4 text-ui text-muted">{pending.message}</p>}
      <div className="flex justify-end gap-2">
        <Button variant="ghost" onClick={() => answer(pending.id, false)}>
          {pending.cancelLabel ?? t.common.cancel}
        </Button>
        <Button variant={pending.danger ? 'danger' : 'primary'} onClick={() => answer(pending.id, true)} autoFocus>
          {pending.confirmLabel ?? t.common.confirm}
        </Button>
      </div>
    </Dialog>
  );
}
