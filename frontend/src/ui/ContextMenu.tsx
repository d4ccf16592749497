// Context menus: a floating menu at the point on fine pointers, a bottom
// sheet that slides in over a fading backdrop on coarse ones.
import { autoUpdate, flip, FloatingPortal, offset, shift, useDismiss, useFloating, useInteractions, useRole } from '@floating-ui/react';
import { useEffect, useLayoutEffect, useState, type ReactNode } from 'react';
import { useCoarsePointer } from './media';

export interface ContextMenuProps {
  x: number;
  y: number;
  onClose: () => void;
  /** Opens upwards from the point. */
  above?: boolean;
  /** Positions against an element instead of the point. */
  anchor?: Element | null;
  minWidth?: number;
  children: ReactNode;
}

const SHEET_OUT_MS = 190;

export function ContextMenu(props: ContextMenuProps) {
  return useCoarsePointer() ? <ContextSheet {...props} /> : <FloatingMenu {...props} />;
}

function FloatingMenu({ x, y, onClose, above = false, anchor, minWidth = 180, children }: ContextMenuProps) {
  const { refs, floatingStyles, context } = useFloating({
    open: true,
    onOpenChange: (open) => !open && onClose(),
    placement: above ? 'top-start' : 'bottom-start',
    strategy: 'fixed',
    middleware: [offset(4), flip({ padding: 8 }), shift({ padding: 8 })],
    whileElementsMounted: autoUpdate,
  });
  useLayoutEffect(() => {
    if (anchor) refs.setReference(anchor);
    else
      refs.setPositionReference({
        getBoundingClientRect: () => ({ x, y, left: x, top: y, right: x, bottom: y, width: 0, height: 0 }),
      });
  }, [anchor, x, y, refs]);
  const { getFloatingProps } = useInteractions([useDismiss(context), useRole(context, { role: 'menu' })]);
  return (
    <FloatingPortal>
      <div
        ref={refs.setFloating}
        style={{ ...floatingStyles, minWidth, zIndex: 90 }}
        className="tolva-raised tolva-pop-up flex flex-col gap-0.5 rounded-lg p-1.5"
        {...getFloatingProps()}
      >
        {children}
      </div>
    </FloatingPortal>
  );
}

function ContextSheet({ onClose, children }: ContextMenuProps) {
  const [closing, setClosing] = useState(false);
  useEffect(() => {
    if (!closing) return undefined;
    const timer = setTimeout(onClose, SHEET_OUT_MS);
    return () => clearTimeout(timer);
  }, [closing, onClose]);
  return (
    <FloatingPortal>
      <div className="fixed inset-0 z-[90]">
        <div className={`absolute inset-0 ${closing ? 'ctx-backdrop-out' : 'ctx-backdrop-in'}`} style={{ background: 'rgb(0 0 0 / 0.5)' }} onClick={() => setClosing(true)} />
        <div role="menu" className={`tolva-raised absolute inset-x-0 bottom-0 flex flex-col gap-0.5 rounded-t-2xl p-2 pb-[max(0.5rem,env(safe-area-inset-bottom))] ${closing ? 'ctx-sheet-out' : 'ctx-sheet-in'}`}>
          {children}
        </div>
      </div>
    </FloatingPortal>
  );
}
