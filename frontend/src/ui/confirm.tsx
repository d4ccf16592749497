// The one confirmation dialog of the page: it shows the pending request of
// `confirm` (lib/dialogs/confirm).
import { answerConfirm as answer, useConfirmStore } from '../lib/dialogs/confirm';
import { useCatalog } from '../lib/i18n/locale';
import { Button } from './Button';
import { Dialog } from './Dialog';

export { confirm, type ConfirmOptions } from '../lib/dialogs/confirm';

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
