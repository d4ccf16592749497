// Dialogs: a dimmed backdrop and a panel, centred on wide screens and a
// bottom sheet on narrow ones; a tabbed variant with scrolling content.
import * as RadixDialog from '@radix-ui/react-dialog';
import { useEffect, useState, type ReactNode } from 'react';
import { isBrowser, isCoarsePointer } from '../lib/platform/platform';
import { useCatalog } from '../lib/i18n/locale';
import { registerBackHandler } from './backHandlers';
import { cx, IconButton } from './Button';
import { useWideLayout } from './media';

export type DialogSize = 'sm' | 'md' | 'lg';
const WIDTH: Record<DialogSize, string> = { sm: 'max-w-[26rem]', md: 'max-w-[36rem]', lg: 'max-w-[52rem]' };

export interface DialogProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  size?: DialogSize;
  zIndex?: number;
  headerRight?: ReactNode;
  /** Ignores close requests (while busy). */
  static?: boolean;
  /** Accessible description; the title names the dialog. */
  description?: string;
  /** Accessible name when the dialog shows no title. */
  label?: string;
  children?: ReactNode;
  className?: string;
}

export function Dialog({ open, onClose, title, size = 'sm', zIndex = 50, headerRight, static: isStatic = false, description, label, children, className }: DialogProps) {
  const t = useCatalog();
  const wide = useWideLayout();
  const requestClose = () => {
    if (!isStatic) onClose();
  };
  useEffect(() => {
    if (!open || isStatic || !(isBrowser && isCoarsePointer)) return undefined;
    return registerBackHandler(() => {
      onClose();
      return true;
    });
  }, [open, isStatic, onClose]);
  return (
    <RadixDialog.Root open={open} onOpenChange={(next) => !next && requestClose()}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="fixed inset-0" style={{ zIndex, background: "rgb(0 0 0 / 0.7)" }} />
        <RadixDialog.Content
          className={cx(
            'tolva-raised tolva-pop-up dialog-max-height fixed flex flex-col text-on outline-none',
            wide ? 'top-1/2 left-1/2 w-[calc(100vw-2rem)] -translate-x-1/2 -translate-y-1/2 rounded-xl' : 'inset-x-0 bottom-0 rounded-t-2xl',
            wide && WIDTH[size],
            className,
          )}
          style={{ zIndex: zIndex + 1 }}
          onEscapeKeyDown={(e) => isStatic && e.preventDefault()}
          onPointerDownOutside={(e) => isStatic && e.preventDefault()}
          onInteractOutside={(e) => isStatic && e.preventDefault()}
        >
          <div className="flex items-center gap-2 px-5 pt-4 pb-2">
            {title !== undefined ? (
              <RadixDialog.Title className="min-w-0 flex-1 truncate text-heading font-semibold">{title}</RadixDialog.Title>
            ) : (
              <>
                <RadixDialog.Title className="sr-only">{label ?? ''}</RadixDialog.Title>
                <span className="flex-1" />
              </>
            )}
            {headerRight}
            <IconButton icon="x" label={t.common.close} onClick={requestClose} disabled={isStatic} />
          </div>
          {description ? <RadixDialog.Description className="sr-only">{description}</RadixDialog.Description> : <RadixDialog.Description />}
          <div className="min-h-0 flex-1 overflow-y-auto px-5 pb-5">{children}</div>
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}

export interface DialogTab {
  id: string;
  label: ReactNode;
  content: ReactNode;
}

export function TabbedDialog({ tabs, initialTab, ...props }: Omit<DialogProps, 'children'> & { tabs: DialogTab[]; initialTab?: string }) {
  const [tab, setTab] = useState(initialTab ?? tabs[0]?.id);
  const current = tabs.find((x) => x.id === tab) ?? tabs[0];
  return (
    <Dialog {...props}>
      <div role="tablist" className="mb-3 flex gap-1 border-b border-edge">
        {tabs.map((x) => (
          <button
            key={x.id}
            type="button"
            role="tab"
            aria-selected={x.id === current?.id}
            className={cx('-mb-px border-b-2 px-3 py-2 text-ui', x.id === current?.id ? 'border-primary text-on' : 'border-transparent text-subtle hover:text-soft')}
            onClick={() => setTab(x.id)}
          >
            {x.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" className="overflow-y-auto">
        {current?.content}
      </div>
    </Dialog>
  );
}
