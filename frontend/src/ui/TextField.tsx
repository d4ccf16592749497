// Text fields, text areas and search fields. The message shown is the
// explicit error, else `validate` on the current value, else the browser's
// own validity message in the UI language (cleared by the next keystroke).
import { useId, useState, type ChangeEvent, type FormEvent, type InputHTMLAttributes, type ReactNode, type Ref, type TextareaHTMLAttributes } from 'react';
import type { Catalog } from '../lib/i18n/catalogs';
import { useCatalog } from '../lib/i18n/locale';
import { cx } from './Button';
import { Icon } from './Icon';

/** The browser's validity state in the UI language; empty when valid. */
export function validityMessage(el: HTMLInputElement | HTMLTextAreaElement, t: Catalog): string {
  const v = el.validity;
  if (v.valid) return '';
  if (v.valueMissing) return t.ui.input.required;
  if (v.typeMismatch && el.type === 'email') return t.ui.input.invalidEmail;
  if (v.tooShort) return t.ui.input.atLeast(Number(el.getAttribute('minlength')));
  if (v.tooLong) return t.ui.input.atMost(Number(el.getAttribute('maxlength')));
  if (v.rangeUnderflow) return t.ui.input.atLeast(Number(el.getAttribute('min')));
  if (v.rangeOverflow) return t.ui.input.atMost(Number(el.getAttribute('max')));
  if (v.patternMismatch || v.typeMismatch || v.badInput) return t.ui.input.checkFormat;
  if (v.stepMismatch) return t.ui.input.outOfRange;
  return t.ui.input.checkValue;
}

interface FieldOwn {
  label?: ReactNode;
  error?: string | null;
  validate?: (value: string) => string | null | undefined;
  hint?: ReactNode;
  reserveMessageSpace?: boolean;
  inputSize?: 'sm' | 'md' | 'lg';
  tone?: 'control' | 'panel';
}

function useFieldMessage(props: FieldOwn, value: string) {
  const t = useCatalog();
  const [validity, setValidity] = useState('');
  const live = props.validate && value !== '' ? props.validate(value) || '' : '';
  const message = props.error || live || validity;
  return {
    message,
    onInvalid: (el: HTMLInputElement | HTMLTextAreaElement) => setValidity(validityMessage(el, t)),
    clearValidity: () => setValidity(''),
  };
}

function FieldFrame({ id, label, hint, message, reserve, children }: { id: string; label?: ReactNode; hint?: ReactNode; message: string; reserve?: boolean; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1">
      {label && (
        <label htmlFor={id} className="text-caption font-semibold tracking-wide text-subtle uppercase">
          {label}
        </label>
      )}
      {children}
      {message ? (
        <p id={`${id}-msg`} role="alert" className="text-caption text-danger">
          {message}
        </p>
      ) : hint ? (
        <p id={`${id}-msg`} className="text-caption text-hint">
          {hint}
        </p>
      ) : reserve ? (
        <p className="h-4" aria-hidden="true" />
      ) : null}
    </div>
  );
}

const SIZE = { sm: 'h-8 text-label', md: 'h-10 text-ui', lg: 'h-12 text-body' } as const;
const TONE = { control: '', panel: 'bg-panel' } as const;

type InputProps = FieldOwn & Omit<InputHTMLAttributes<HTMLInputElement>, 'size'> & { ref?: Ref<HTMLInputElement> };
type AreaProps = FieldOwn & TextareaHTMLAttributes<HTMLTextAreaElement> & { ref?: Ref<HTMLTextAreaElement> };

type FieldElement = HTMLInputElement | HTMLTextAreaElement;
interface ControlOwn<E extends FieldElement> extends Pick<FieldOwn, 'error' | 'validate' | 'hint'> {
  id?: string;
  value?: string | number | readonly string[];
  defaultValue?: string | number | readonly string[];
  onChange?: (e: ChangeEvent<E>) => void;
  onInvalid?: (e: FormEvent<E>) => void;
}

/** The id, message and wiring an input and a text area share. */
function useFieldControl<E extends FieldElement>({ id: givenId, error, validate, hint, value, defaultValue, onChange, onInvalid }: ControlOwn<E>) {
  const autoId = useId();
  const id = givenId ?? autoId;
  const [inner, setInner] = useState(String(defaultValue ?? ''));
  const f = useFieldMessage({ error, validate }, value !== undefined ? String(value) : inner);
  return {
    message: f.message,
    control: {
      id,
      'aria-invalid': f.message ? true : undefined,
      'aria-describedby': f.message || hint ? `${id}-msg` : undefined,
      value,
      defaultValue,
      onChange: (e: ChangeEvent<E>) => {
        f.clearValidity();
        if (value === undefined) setInner(e.target.value);
        onChange?.(e);
      },
      onInvalid: (e: FormEvent<E>) => {
        e.preventDefault();
        f.onInvalid(e.currentTarget);
        onInvalid?.(e);
      },
    },
  };
}

export function TextField({ label, error, validate, hint, reserveMessageSpace, inputSize = 'md', tone = 'control', className, id, value, defaultValue, onChange, onInvalid, ...rest }: InputProps) {
  const { message, control } = useFieldControl<HTMLInputElement>({ id, error, validate, hint, value, defaultValue, onChange, onInvalid });
  return (
    <FieldFrame id={control.id} label={label} hint={hint} message={message} reserve={reserveMessageSpace}>
      <input {...control} className={cx('tolva-well w-full rounded-md px-3 placeholder:text-hint', SIZE[inputSize], TONE[tone], className)} {...rest} />
    </FieldFrame>
  );
}

export function TextArea({ label, error, validate, hint, reserveMessageSpace, inputSize: _size, tone = 'control', className, id, value, defaultValue, onChange, onInvalid, ...rest }: AreaProps) {
  const { message, control } = useFieldControl<HTMLTextAreaElement>({ id, error, validate, hint, value, defaultValue, onChange, onInvalid });
  return (
    <FieldFrame id={control.id} label={label} hint={hint} message={message} reserve={reserveMessageSpace}>
      <textarea {...control} className={cx('tolva-well w-full resize-none rounded-md px-3 py-2 text-ui placeholder:text-hint', TONE[tone], className)} {...rest} />
    </FieldFrame>
  );
}

export function SearchField({ className, ...props }: InputProps) {
  return (
    <div className="relative">
      <Icon name="search" size={14} className="pointer-events-none absolute top-1/2 left-2.5 z-10 -translate-y-1/2 text-hint" />
      <TextField type="search" inputSize="sm" className={cx('pl-8', className)} {...props} />
    </div>
  );
}
