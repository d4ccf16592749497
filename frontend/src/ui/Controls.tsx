// Value controls: the volume slider, option groups and the stepper.
import { useRef, type KeyboardEvent, type PointerEvent, type ReactNode } from 'react';
import { useCatalog } from '../lib/i18n/locale';
import { cx } from './Button';
import { Icon, type IconName } from './Icon';

/** A value rounded to the step and kept within the range. */
export function snapToStep(value: number, min: number, max: number, step: number): number {
  const snapped = Math.round((value - min) / step) * step + min;
  // Drop float noise such as 0.15000000000000002.
  const clean = Number(snapped.toFixed(10));
  return Math.min(max, Math.max(min, clean));
}

export interface VolumeSliderProps {
  value: number;
  onChange: (value: number) => void;
  min?: number;
  max?: number;
  step?: number;
  label?: string;
  className?: string;
}

export function VolumeSlider({ value, onChange, min = 0, max = 2, step = 0.05, label, className }: VolumeSliderProps) {
  const t = useCatalog();
  const bar = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);
  const fromPointer = (e: PointerEvent<HTMLDivElement>) => {
    const rect = bar.current?.getBoundingClientRect();
    if (!rect || rect.width <= 0) return;
    const ratio = (e.clientX - rect.left) / rect.width;
    onChange(snapToStep(min + ratio * (max - min), min, max, step));
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    let delta: number;
    if (e.key === 'ArrowRight' || e.key === 'ArrowUp') delta = step;
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowDown') delta = -step;
    else return;
    e.preventDefault();
    onChange(snapToStep(value + delta, min, max, step));
  };
  const fill = max > min ? ((Math.min(max, Math.max(min, value)) - min) / (max - min)) * 100 : 0;
  const percent = Math.round(value * 100);
  return (
    <div className={cx('flex items-center gap-3', className)} data-ignore-swipe>
      <div
        ref={bar}
        role="slider"
        tabIndex={0}
        aria-label={label ?? t.ui.volume}
        aria-valuemin={min}
        aria-valuemax={max}
        aria-valuenow={value}
        aria-valuetext={`${percent}%`}
        className="relative h-1.5 flex-1 cursor-pointer touch-none rounded-full border border-edge bg-control-hi"
        onKeyDown={onKeyDown}
        onPointerDown={(e) => {
          dragging.current = true;
          e.currentTarget.setPointerCapture?.(e.pointerId);
          fromPointer(e);
        }}
        onPointerMove={(e) => dragging.current && fromPointer(e)}
        onPointerUp={(e) => {
          dragging.current = false;
          e.currentTarget.releasePointerCapture?.(e.pointerId);
        }}
        onPointerCancel={() => (dragging.current = false)}
      >
        <div className="absolute inset-y-0 left-0 rounded-full bg-primary-strong" style={{ width: `${fill}%` }} />
        <div className="absolute top-1/2 h-3.5 w-3.5 -translate-x-1/2 -translate-y-1/2 rounded-full bg-primary-strong shadow" style={{ left: `${fill}%` }} />
      </div>
      <span className="w-10 text-right text-caption text-subtle tabular-nums">{percent}%</span>
    </div>
  );
}

export interface OptionItem<V extends string> {
  value: V;
  label: ReactNode;
  icon?: IconName;
}

interface OptionGroupBase<V extends string> {
  label: string;
  options: OptionItem<V>[];
  layout?: 'tiles' | 'list' | 'pills';
  onPress?: (value: V) => void;
  className?: string;
}

export type OptionGroupProps<V extends string> = OptionGroupBase<V> &
  ({ multiple?: false; value: V | null; onChange: (value: V) => void } | { multiple: true; value: V[]; onChange: (value: V[]) => void });

export function OptionGroup<V extends string>(props: OptionGroupProps<V>) {
  const { label, options, layout = 'pills', onPress, className } = props;
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const isOn = (v: V) => (props.multiple ? props.value.includes(v) : props.value === v);
  const selectedIndex = props.multiple ? -1 : Math.max(0, options.findIndex((o) => o.value === props.value));
  const press = (v: V) => {
    if (props.multiple) props.onChange(props.value.includes(v) ? props.value.filter((x) => x !== v) : [...props.value, v]);
    else props.onChange(v);
    onPress?.(v);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>, i: number) => {
    if (props.multiple) return;
    let next: number;
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') next = (i + 1) % options.length;
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') next = (i - 1 + options.length) % options.length;
    else return;
    e.preventDefault();
    const o = options[next];
    if (!o) return;
    props.onChange(o.value);
    refs.current[next]?.focus();
  };
  return (
    <div
      role={props.multiple ? 'group' : 'radiogroup'}
      aria-label={label}
      className={cx(layout === 'tiles' ? 'grid gap-2' : layout === 'list' ? 'flex flex-col gap-1' : 'flex flex-wrap gap-1.5', className)}
      style={layout === 'tiles' ? { gridTemplateColumns: `repeat(${options.length}, minmax(0, 1fr))` } : undefined}
    >
      {options.map((o, i) => {
        const on = isOn(o.value);
        return (
          <button
            key={o.value}
            ref={(el) => {
              refs.current[i] = el;
            }}
            type="button"
            role={props.multiple ? undefined : 'radio'}
            aria-checked={props.multiple ? undefined : on}
            aria-pressed={props.multiple ? on : undefined}
            tabIndex={props.multiple || i === selectedIndex ? 0 : -1}
            onClick={() => press(o.value)}
            onKeyDown={(e) => onKeyDown(e, i)}
            className={cx(
              'text-ui transition-colors',
              layout === 'tiles' && 'flex flex-col items-center gap-1.5 rounded-lg border px-2 py-3',
              layout === 'list' && 'flex w-full items-center gap-2 rounded-md px-2 py-2 text-left',
              layout === 'pills' && 'rounded-full border px-3 py-1',
              on ? 'border-primary-strong bg-control-hi text-on' : 'border-edge text-subtle hover:bg-control hover:text-soft',
            )}
          >
            {layout === 'list' && (
              <span className={cx('flex h-4 w-4 items-center justify-center rounded-full border', on ? 'border-primary-strong bg-primary-strong text-white' : 'border-edge-soft')}>
                {on && <Icon name="check" size={10} />}
              </span>
            )}
            {o.icon && layout !== 'list' && <Icon name={o.icon} size={layout === 'tiles' ? 20 : 14} />}
            <span>{o.label}</span>
          </button>
        );
      })}
    </div>
  );
}

export interface StepperProps {
  value: number;
  onChange: (value: number) => void;
  min: number;
  max: number;
  step?: number;
  decreaseLabel?: string;
  increaseLabel?: string;
  format?: (value: number) => ReactNode;
}

const STEP = 'flex h-7 w-7 items-center justify-center rounded-md bg-control text-heading text-soft hover:bg-control-hi disabled:opacity-40';

export function Stepper({ value, onChange, min, max, step = 1, decreaseLabel, increaseLabel, format }: StepperProps) {
  const t = useCatalog();
  return (
    <div className="inline-flex items-center gap-1">
      <button type="button" className={STEP} aria-label={decreaseLabel ?? t.ui.stepper.decrease} disabled={value <= min} onClick={() => onChange(Math.max(min, value - step))}>
        −
      </button>
      <span className="min-w-8 text-center text-ui text-on tabular-nums">{format ? format(value) : value}</span>
      <button type="button" className={STEP} aria-label={increaseLabel ?? t.ui.stepper.increase} disabled={value >= max} onClick={() => onChange(Math.min(max, value + step))}>
        +
      </button>
    </div>
  );
}

/** Image types the service takes for icons and emoji. */
export const IMAGE_TYPES = 'image/png,image/jpeg,image/gif,image/webp';

/** A button-looking label that opens the file chooser for one image; choosing the same file again works too. */
export function ImageFileButton({ label, className, onFile }: { label: ReactNode; className: string; onFile: (file: File) => void }) {
  return (
    <label>
      <span className={className}>{label}</span>
      <input
        type="file"
        accept={IMAGE_TYPES}
        className="sr-only"
        onChange={(ev) => {
          const f = ev.target.files?.[0];
          ev.target.value = '';
          if (f) onFile(f);
        }}
      />
    </label>
  );
}
