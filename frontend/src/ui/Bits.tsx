// Small shared pieces: skeletons, notice boxes, list rows and menu items.
import type { ButtonHTMLAttributes, ReactNode } from 'react';
import { cx } from './Button';

export function Skeleton({ shape = 'line', className }: { shape?: 'line' | 'circle' | 'tile'; className?: string }) {
  const form = shape === 'circle' ? 'h-8 w-8 rounded-full' : shape === 'tile' ? 'h-24 w-full rounded-lg' : 'h-3 w-full rounded';
  return <div aria-hidden="true" data-skeleton={shape} className={cx('animate-pulse bg-control', form, className)} />;
}

export type NoticeVariant = 'error' | 'success' | 'warning';
const NOTICE: Record<NoticeVariant, string> = {
  error: 'border-danger text-danger',
  success: 'border-online text-online',
  warning: 'border-warning text-warning',
};

export function NoticeBox({ variant = 'error', children, className }: { variant?: NoticeVariant; children: ReactNode; className?: string }) {
  return (
    <div role={variant === 'error' ? 'alert' : 'status'} className={cx('rounded-md border-l-2 bg-control px-3 py-2 text-label', NOTICE[variant], className)}>
      {children}
    </div>
  );
}

export interface ListRowProps {
  size?: 'sm' | 'md' | 'lg';
  active?: boolean;
  unread?: boolean;
  quiet?: boolean;
  leading?: ReactNode;
  marks?: ReactNode;
  detail?: ReactNode;
  trailing?: ReactNode;
  actions?: ReactNode;
  children: ReactNode;
  onClick?: () => void;
  className?: string;
}

const ROW_H = { sm: 'min-h-7', md: 'min-h-9', lg: 'min-h-12' } as const;

export function ListRow({ size = 'md', active, unread, quiet, leading, marks, detail, trailing, actions, children, onClick, className }: ListRowProps) {
  return (
    <div
      role={onClick ? 'button' : undefined}
      tabIndex={onClick ? 0 : undefined}
      aria-current={active || undefined}
      onClick={onClick}
      onKeyDown={(e) => {
        if (onClick && (e.key === 'Enter' || e.key === ' ')) {
          e.preventDefault();
          onClick();
        }
      }}
      className={cx(
        'group relative flex cursor-pointer items-center gap-2 rounded-md px-2 text-ui',
        ROW_H[size],
        active ? 'bg-control text-on' : unread ? 'text-on hover:bg-control' : quiet ? 'text-hint hover:bg-control' : 'text-subtle hover:bg-control hover:text-soft',
        unread && 'font-semibold',
        className,
      )}
    >
      {leading}
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-1 truncate">
          <span className="truncate">{children}</span>
          {marks}
        </div>
        {detail && <div className="truncate text-caption font-normal text-hint">{detail}</div>}
      </div>
      {trailing}
      {actions && <div className="hidden items-center gap-0.5 group-focus-within:flex group-hover:flex">{actions}</div>}
    </div>
  );
}

export type MenuItemVariant = 'default' | 'active' | 'danger';

export function MenuItem({ variant = 'default', className, type = 'button', ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: MenuItemVariant; type?: 'button' }) {
  return (
    <button
      type={type}
      role="menuitem"
      className={cx(
        'flex w-full items-center gap-2 rounded px-2 py-1.5 text-left text-ui disabled:opacity-40',
        variant === 'danger' ? 'text-danger hover:bg-danger-strong hover:text-white' : variant === 'active' ? 'bg-control text-on' : 'text-soft hover:bg-control-hi hover:text-on',
        className,
      )}
      {...rest}
    />
  );
}
