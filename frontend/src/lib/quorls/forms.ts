// Bot forms: the raw input of each field (typed, or the bot's prefill), the
// value sent for it, its rules, the whole form's check, and carrying a draft
// over when the bot replaces a form with a new one.
import type { FormDraft } from '../stores/accountStores';

export type FieldKind = 'text' | 'number' | 'time' | 'choice' | 'toggle' | 'member' | 'channel' | 'role';
export interface FormField {
  name: string;
  kind: FieldKind | string;
  label?: string;
  required?: boolean;
  prefill?: unknown;
  min?: number;
  max?: number;
  lines?: number;
  whole?: boolean;
  choices?: { value: string; label: string }[];
  pick?: number;
}
export interface Form {
  text?: string;
  action: string;
  fields: FormField[];
}
export interface FieldProblem {
  rule: string;
  limit?: number;
}
/** The ids a member, channel or role field may name (lower case); a kind left out is not checked. */
export type FormContext = Partial<Record<'member' | 'channel' | 'role', string[]>>;

export const MINUTE_US = 60_000_000;
export const FORM_TEXT_MAX = 8_000;
const TEXT_MAX_DEFAULT = 1_000;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);

/** A form as the bot sent it, or null when it is none. */
export function formOf(v: unknown): Form | null {
  if (!isRec(v) || typeof v.action !== 'string' || !Array.isArray(v.fields)) return null;
  const fields = v.fields.filter((f): f is FormField => isRec(f) && typeof f.name === 'string' && typeof f.kind === 'string');
  return { text: typeof v.text === 'string' ? v.text : undefined, action: v.action, fields };
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

/** µs since the epoch as a local date-time text to the minute ("2026-03-01T09:30"). */
export function localTimeText(us: number): string {
  const d = new Date(Math.floor(us / 1000));
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** A local date-time text (4 to 6 year digits) in µs, or undefined when unreadable. */
export function readLocalTime(text: string): number | undefined {
  const m = /^(\d{4,6})-(\d\d)-(\d\d)T(\d\d):(\d\d)(?::(\d\d))?$/.exec(text.trim());
  if (!m) return undefined;
  const [y, mo, d, h, mi, s] = m.slice(1).map((x) => Number(x ?? 0)) as [number, number, number, number, number, number];
  const date = new Date(y, mo - 1, d, h, mi, s);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d || date.getHours() !== h || date.getMinutes() !== mi) return undefined;
  return date.getTime() * 1000;
}

/** The field's raw input: the draft's, else the default from its prefill. */
export function fieldInput(field: FormField, draft?: FormDraft | null): unknown {
  if (draft && field.name in draft.inputs) return draft.inputs[field.name];
  const p = field.prefill;
  switch (field.kind) {
    case 'toggle':
      return p === true;
    case 'choice':
      return Array.isArray(p) ? p.filter((x): x is string => typeof x === 'string') : typeof p === 'string' ? [p] : [];
    case 'time':
      return typeof p === 'number' && Number.isFinite(p) ? localTimeText(p) : '';
    default:
      return typeof p === 'string' || typeof p === 'number' ? String(p) : '';
  }
}

/** The value sent for a raw input; undefined when there is none. */
export function fieldValue(field: FormField, input: unknown): unknown {
  switch (field.kind) {
    case 'toggle':
      return input === true;
    case 'choice': {
      const list = Array.isArray(input) ? input : [];
      if (!list.length) return undefined;
      return (field.pick ?? 1) > 1 || list.length > 1 ? list : list[0];
    }
    case 'number': {
      const text = typeof input === 'string' ? input.trim() : '';
      return text === '' ? undefined : Number(text);
    }
    case 'time':
      return typeof input === 'string' ? readLocalTime(input) : undefined;
    default: {
      const text = typeof input === 'string' ? input : '';
      return text.trim() === '' ? undefined : text;
    }
  }
}

const isEmpty = (v: unknown) => v === undefined || v === null || v === '' || (Array.isArray(v) && v.length === 0);

/** The first rule a value breaks, or null. */
export function fieldProblem(field: FormField, value: unknown, ctx: FormContext = {}): FieldProblem | null {
  if (field.kind === 'toggle') {
    if (value === undefined || value === null) return { rule: 'needed' };
    if (typeof value !== 'boolean') return { rule: 'kind' };
    return field.required && !value ? { rule: 'on' } : null;
  }
  if (isEmpty(value)) return field.required ? { rule: 'needed' } : null;
  switch (field.kind) {
    case 'number': {
      if (typeof value !== 'number' || !Number.isFinite(value)) return { rule: 'kind' };
      if (field.whole && !Number.isInteger(value)) return { rule: 'whole' };
      if (typeof field.min === 'number' && value < field.min) return { rule: 'low', limit: field.min };
      if (typeof field.max === 'number' && value > field.max) return { rule: 'high', limit: field.max };
      return null;
    }
    case 'time': {
      if (typeof value !== 'number' || !Number.isInteger(value)) return { rule: 'kind' };
      if (value % MINUTE_US !== 0) return { rule: 'minute' };
      if (typeof field.min === 'number') {
        const low = Math.ceil(field.min / MINUTE_US) * MINUTE_US;
        if (value < low) return { rule: 'low', limit: low };
      }
      if (typeof field.max === 'number') {
        const high = Math.floor(field.max / MINUTE_US) * MINUTE_US;
        if (value > high) return { rule: 'high', limit: high };
      }
      return null;
    }
    case 'choice': {
      const list = Array.isArray(value) ? value : [value];
      if (!list.every((x) => typeof x === 'string')) return { rule: 'kind' };
      const known = new Set((field.choices ?? []).map((c) => c.value));
      if (list.some((x) => !known.has(x as string))) return { rule: 'choice' };
      const pick = field.pick ?? 1;
      if (list.length > pick || new Set(list).size !== list.length) return { rule: 'pick', limit: pick };
      return null;
    }
    case 'member':
    case 'channel':
    case 'role': {
      if (typeof value !== 'string' || !UUID.test(value)) return { rule: 'kind' };
      const allowed = ctx[field.kind];
      return allowed && !allowed.includes(value.toLowerCase()) ? { rule: field.kind } : null;
    }
    default: {
      if (typeof value !== 'string') return { rule: 'kind' };
      if ((field.lines ?? 1) <= 1 && /[\r\n]/.test(value)) return { rule: 'line' };
      const min = field.min ?? 0;
      const max = field.max ?? TEXT_MAX_DEFAULT;
      if (value.length < min) return { rule: 'short', limit: min };
      if (value.length > max) return { rule: 'long', limit: max };
      return null;
    }
  }
}

const isText = (f: FormField) => !['number', 'time', 'choice', 'toggle', 'member', 'channel', 'role'].includes(f.kind);

/** Every field's problem and whether the text fields together are too long. */
export function formCheck(form: Form, draft?: FormDraft | null, ctx: FormContext = {}): { fields: Record<string, FieldProblem>; tooLong: boolean } {
  const fields: Record<string, FieldProblem> = {};
  let total = 0;
  for (const f of form.fields) {
    const value = fieldValue(f, fieldInput(f, draft));
    const p = fieldProblem(f, value, ctx);
    if (p) fields[f.name] = p;
    if (isText(f) && typeof value === 'string') total += value.length;
  }
  return { fields, tooLong: total > FORM_TEXT_MAX };
}

export const canSend = (check: ReturnType<typeof formCheck>) => !check.tooLong && Object.keys(check.fields).length === 0;

/** The values sent for a form (fields without a value left out). */
export function formValues(form: Form, draft?: FormDraft | null): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const f of form.fields) {
    const v = fieldValue(f, fieldInput(f, draft));
    if (v !== undefined) out[f.name] = v;
  }
  return out;
}

/**
 * The draft of a form the bot replaced with `next`: inputs of fields that
 * still exist with the same kind stay; choice inputs keep only choices that
 * still exist (a field whose picks all went is dropped). Null when nothing stays.
 */
export function carryDraft(prev: Form, next: Form, draft: FormDraft): FormDraft | null {
  const inputs: Record<string, unknown> = {};
  for (const f of next.fields) {
    if (!(f.name in draft.inputs)) continue;
    const old = prev.fields.find((x) => x.name === f.name);
    if (!old || old.kind !== f.kind) continue;
    const input = draft.inputs[f.name];
    if (f.kind === 'choice') {
      const was = Array.isArray(input) ? (input as string[]) : [];
      const known = new Set((f.choices ?? []).map((c) => c.value));
      const kept = was.filter((x) => known.has(x));
      if (was.length > 0 && kept.length === 0) continue;
      inputs[f.name] = kept;
    } else inputs[f.name] = input;
  }
  return Object.keys(inputs).length ? { inputs, changed: draft.changed } : null;
}
