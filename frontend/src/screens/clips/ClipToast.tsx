// The clip toast: shown only while it carries an error (raised where clips
// are recorded; never on this platform).
import type { ReactNode } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { useClipToastStore } from '../../lib/clips/instantReplay';
import { Icon } from '../../ui/Icon';
import { IconButton } from '../../ui/Button';

export function ClipToastSlot({ children }: { children?: ReactNode }) {
  const t = useCatalog();
  const toast = useClipToastStore((s) => s.toast);
  return (
    <>
      {toast?.error && (
        <div className="flex items-start gap-2 rounded-lg bg-float p-3 shadow-lg" role="status" data-clip-toast>
          <Icon name="scissors" size={18} />
          <div className="min-w-0 flex-1">
            <div className="text-label text-danger">{t.clips.toast.failed}</div>
            <div className="text-ui font-medium">{toast.title || t.clips.clip}</div>
            <div className="text-label text-subtle">{toast.error}</div>
          </div>
          <IconButton icon="x" size="xs" label={t.common.dismiss} onClick={() => useClipToastStore.getState().dismissClipToast()} />
        </div>
      )}
      {children}
    </>
  );
}
