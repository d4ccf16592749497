// Buttons: the main button, text and chip buttons, and icon buttons.
import { useState, type ButtonHTMLAttributes, type ReactNode } from 'react';
import { useCatalog } from '../lib/i18n/locale';
import { Icon, type IconName } from './Icon';

const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(' ');
export { cx };

type NativeButton = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type'> & { type?: 'button' | 'submit' };

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger';
export type ButtonSize = 'sm' | 'md' | 'lg';

const VARIANT: Record<ButtonVariant, string> = {
  primary: 'tolva-accent',
  secondary: 'bg-control-hi text-on hover:bg-control disabled:opacity-40',
  ghost: 'bg-transparent text-soft hover:bg-control disabled:opacity-40',
  danger: 'bg-danger-strong text-white hover:brightness-110 disabled:opacity-40',
};
const SIZE: Record<ButtonSize, string> = {
  sm: 'h-7 px-2.5 text-label',
  md: 'h-9 px-4 text-ui',
  lg: 'h-11 px-5 text-body',
};

export interface ButtonProps extends NativeButton {
  variant?: ButtonVariant;
  size?: ButtonSize;
  full?: boolean;
  /** Disabled, with one loading word in place of the label. */
  loading?: boolean;
}

export function Button({ variant = 'primary', size = 'md', full = false, loading = false, disabled, className, children, type = 'button', ...rest }: ButtonProps) {
  const t = useCatalog();
  // One word per button, picked when it is first drawn loading.
  const [word, setWord] = useState<string | null>(null);
  if (loading && word === null) {
    const words = t.common.loadingWords;
    setWord(words[Math.floor(Math.random() * words.length)] ?? t.common.loading);
  }
  return (
    <button
      type={type}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
      className={cx(
        'inline-flex items-center justify-center gap-2 rounded-md font-medium transition-colors disabled:cursor-not-allowed',
        VARIANT[variant],
        SIZE[size],
        full && 'w-full',
        className,
      )}
      {...rest}
    >
      {loading ? word : children}
    </button>
  );
}

export type TextTone = 'accent' | 'danger' | 'online' | 'quiet';
const TEXT_TONE: Record<TextTone, string> = {
  accent: 'text-primary',
  danger: 'text-danger',
  online: 'text-online',
  quiet: 'text-subtle hover:text-soft',
};

export function TextButton({ tone = 'accent', className, type = 'button', ...rest }: NativeButton & { tone?: TextTone }) {
  return <button type={type} className={cx('text-ui font-medium hover:underline disabled:opacity-40', TEXT_TONE[tone], className)} {...rest} />;
}

export type ChipTone = 'neutral' | 'accent' | 'danger';
const CHIP_TONE: Record<ChipTone, string> = {
  neutral: 'bg-control text-soft hover:bg-control-hi',
  accent: 'tolva-accent',
  danger: 'bg-control text-danger hover:bg-control-hi',
};

export function ChipButton({ tone = 'neutral', className, type = 'button', ...rest }: NativeButton & { tone?: ChipTone }) {
  return <button type={type} className={cx('inline-flex h-7 items-center gap-1.5 rounded-full px-3 text-label disabled:opacity-40', CHIP_TONE[tone], className)} {...rest} />;
}

export type IconButtonSize = 'xs' | 'sm' | 'md' | 'lg';
export type IconButtonVariant = 'ghost' | 'solid' | 'overlay' | 'bare' | 'strip';
export type IconButtonTone = 'neutral' | 'accent' | 'danger' | 'online';

const ICON_BOX: Record<IconButtonSize, [box: string, glyph: number]> = {
  xs: ['h-6 w-6', 14],
  sm: ['h-8 w-8', 16],
  md: ['h-9 w-9', 18],
  lg: ['h-11 w-11', 22],
};
const ICON_VARIANT: Record<IconButtonVariant, string> = {
  ghost: 'hover:bg-control',
  solid: 'bg-control hover:bg-control-hi',
  overlay: 'bg-black/60 text-white hover:bg-black/80',
  bare: '',
  strip: 'h-full! hover:bg-control',
};
const ICON_TONE: Record<IconButtonTone, string> = {
  neutral: 'text-subtle hover:text-on',
  accent: 'text-primary',
  danger: 'text-danger',
  online: 'text-online',
};

export interface IconButtonProps extends Omit<NativeButton, 'children'> {
  icon: IconName;
  /** Accessible name, and the tooltip unless one is given. */
  label: string;
  size?: IconButtonSize;
  variant?: IconButtonVariant;
  tone?: IconButtonTone;
  shape?: 'square' | 'round';
  pressed?: boolean;
  slashed?: boolean;
  tooltip?: string;
  shortcut?: string;
  children?: ReactNode;
}

export function IconButton({
  icon,
  label,
  size = 'sm',
  variant = 'ghost',
  tone = 'neutral',
  shape = 'square',
  pressed,
  slashed = false,
  tooltip,
  shortcut,
  className,
  children,
  type = 'button',
  ...rest
}: IconButtonProps) {
  const [box, glyph] = ICON_BOX[size];
  const tip = tooltip ?? label;
  return (
    <button
      type={type}
      aria-label={label}
      aria-pressed={pressed}
      title={shortcut ? `${tip} (${shortcut})` : tip}
      className={cx(
        'relative inline-flex shrink-0 items-center justify-center transition-colors disabled:opacity-40 pointer-coarse:min-h-10 pointer-coarse:min-w-10',
        box,
        shape === 'round' ? 'rounded-full' : 'rounded-md',
        pressed ? 'bg-control text-primary' : [ICON_VARIANT[variant], ICON_TONE[tone]].join(' '),
        className,
      )}
      {...rest}
    >
      <Icon name={icon} size={glyph} slashed={slashed} />
      {children}
    </button>
  );
}
