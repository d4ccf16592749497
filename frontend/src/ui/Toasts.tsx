// The toast stack at the bottom right: the server notice, the download toast
// and a slot for the clip toast.
import type { ReactNode } from 'react';
import { useCatalog } from '../lib/i18n/locale';
import { inDesktopShell } from '../lib/platform/platform';
import { useDownloadToastStore, useServerNoticeStore } from '../lib/stores/toastStores';
import { Button, IconButton } from './Button';
import { openDownloaded } from './download';
import { Icon } from './Icon';

export function Toast({ children, onDismiss, label }: { children: ReactNode; onDismiss?: () => void; label: string }) {
  return (
    <div role="status" aria-label={label} className="tolva-raised tolva-pop-up relative flex gap-3 rounded-lg p-3 text-ui">
      <div className="min-w-0 flex-1">{children}</div>
      {onDismiss && <IconButton icon="x" size="xs" label={label} onClick={onDismiss} />}
    </div>
  );
}

function ServerNoticeToast() {
  const t = useCatalog();
  const notice = useServerNoticeStore((s) => s.notice);
  const dismiss = useServerNoticeStore((s) => s.dismissServerNotice);
  if (!notice) return null;
  return (
    <Toast label={t.common.dismiss} onDismiss={dismiss}>
      <div className="font-semibold text-on">{notice.title}</div>
      {notice.detail && <div className="text-label text-subtle">{notice.detail}</div>}
    </Toast>
  );
}

function DownloadToastView() {
  const t = useCatalog();
  const toast = useDownloadToastStore((s) => s.toast);
  const dismiss = useDownloadToastStore((s) => s.dismissDownloadToast);
  if (!toast || toast.phase === 'failed') return null;
  const complete = toast.phase === 'complete';
  const percent = toast.progress === null ? null : Math.round(toast.progress * 100);
  return (
    <Toast label={t.common.dismiss} onDismiss={() => dismiss(toast.id)}>
      <div className="flex items-center gap-2">
        <Icon name={complete ? 'check' : 'download'} size={16} className={complete ? 'text-online' : 'text-primary'} />
        <div className="min-w-0 flex-1">
          <div className="truncate font-medium text-on">{toast.fileName}</div>
          <div className="text-caption text-subtle">{complete ? t.app.download.complete : t.app.download.downloading}</div>
        </div>
      </div>
      {!complete ? (
        <div className="mt-2">
          <div className="h-1.5 overflow-hidden rounded-full bg-control-hi">
            <div className="h-full bg-primary-strong transition-[width]" style={{ width: `${percent ?? 0}%` }} />
          </div>
          <div className="mt-1 text-caption text-hint">{percent === null ? t.app.download.starting : `${t.app.download.progress} ${percent}%`}</div>
        </div>
      ) : (
        <Button
          size="sm"
          variant="secondary"
          className="mt-2"
          onClick={() => {
            void openDownloaded(toast.url);
            dismiss(toast.id);
          }}
        >
          {inDesktopShell ? t.app.download.openFolder : t.app.download.openFile}
        </Button>
      )}
    </Toast>
  );
}

/** Fixed at the bottom right, newest last; `extra` holds toasts of later screens (the clip toast). */
export function ToastStack({ extra }: { extra?: ReactNode }) {
  return (
    <div className="pointer-events-none fixed right-4 bottom-4 z-[70] flex flex-col gap-2" style={{ width: 'min(22rem, calc(100vw - 2rem))' }}>
      <div className="pointer-events-auto flex flex-col gap-2">
        <ServerNoticeToast />
        <DownloadToastView />
        {extra}
      </div>
    </div>
  );
}
