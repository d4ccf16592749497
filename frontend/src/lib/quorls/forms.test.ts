import { describe, expect, it } from 'vitest';
import { carryDraft, fieldInput, fieldProblem, fieldValue, formCheck, formValues, localTimeText, MINUTE_US, readLocalTime, type Form, type FormField } from './forms';

const ID = '0b6f0a52-3c1d-4e5f-8a9b-0c1d2e3f4a5b';
const noon = new Date(2026, 2, 1, 12, 0).getTime() * 1000;

describe('fieldProblem', () => {
  it.each<[string, FormField, unknown, unknown]>([
    ['toggle off but required', { name: 'f', kind: 'toggle', required: true }, false, { rule: 'on' }],
    ['toggle not a boolean', { name: 'f', kind: 'toggle' }, 'yes', { rule: 'kind' }],
    ['empty required text', { name: 'f', kind: 'text', required: true }, undefined, { rule: 'needed' }],
    ['empty optional text', { name: 'f', kind: 'text' }, undefined, null],
    ['line break in one line', { name: 'f', kind: 'text' }, 'a\nb', { rule: 'line' }],
    ['line break in many lines', { name: 'f', kind: 'text', lines: 3 }, 'a\nb', null],
    ['too short', { name: 'f', kind: 'text', min: 3 }, 'ab', { rule: 'short', limit: 3 }],
    ['over the default maximum', { name: 'f', kind: 'text' }, 'x'.repeat(1001), { rule: 'long', limit: 1000 }],
    ['not a number', { name: 'f', kind: 'number' }, NaN, { rule: 'kind' }],
    ['not whole', { name: 'f', kind: 'number', whole: true }, 1.5, { rule: 'whole' }],
    ['below min', { name: 'f', kind: 'number', min: 2 }, 1, { rule: 'low', limit: 2 }],
    ['above max', { name: 'f', kind: 'number', max: 2 }, 3, { rule: 'high', limit: 2 }],
    ['time 30 s past a minute', { name: 'f', kind: 'time' }, noon + 30_000_000, { rule: 'minute' }],
    ['time below min rounds the limit up', { name: 'f', kind: 'time', min: noon + 1 }, noon, { rule: 'low', limit: noon + MINUTE_US }],
    ['time above max rounds the limit down', { name: 'f', kind: 'time', max: noon + MINUTE_US - 1 }, noon + MINUTE_US, { rule: 'high', limit: noon }],
    ['unknown choice', { name: 'f', kind: 'choice', choices: [{ value: 'a', label: 'A' }] }, 'b', { rule: 'choice' }],
    ['choice twice', { name: 'f', kind: 'choice', pick: 2, choices: [{ value: 'a', label: 'A' }] }, ['a', 'a'], { rule: 'pick', limit: 2 }],
    ['too many picks', { name: 'f', kind: 'choice', choices: [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }] }, ['a', 'b'], { rule: 'pick', limit: 1 }],
    ['member not a UUID', { name: 'f', kind: 'member' }, 'bob', { rule: 'kind' }],
    ['member outside the allowed', { name: 'f', kind: 'member' }, ID, { rule: 'member' }],
  ])('%s', (_, field, value, want) => {
    expect(fieldProblem(field, value, { member: ['11111111-2222-4333-8444-555555555555'] })).toEqual(want);
  });
});

describe('inputs and values', () => {
  it('reads prefills and typed inputs into the values sent', () => {
    const form: Form = {
      action: 'send',
      fields: [
        { name: 'when', kind: 'time', prefill: noon },
        { name: 'mood', kind: 'choice', prefill: 'a', choices: [{ value: 'a', label: 'A' }] },
        { name: 'tags', kind: 'choice', pick: 2, prefill: 'a', choices: [{ value: 'a', label: 'A' }] },
        { name: 'ok', kind: 'toggle', prefill: true },
        { name: 'n', kind: 'number' },
        { name: 'note', kind: 'text' },
      ],
    };
    expect(fieldInput(form.fields[0]!)).toBe('2026-03-01T12:00');
    expect(formValues(form, { inputs: { n: ' 4 ', note: '  ' }, changed: true })).toEqual({ when: noon, mood: 'a', tags: ['a'], ok: true, n: 4 });
    expect(fieldValue({ name: 'n', kind: 'number' }, 'x')).toBeNaN();
    expect(readLocalTime('garbage')).toBeUndefined();
    expect(readLocalTime('2026-02-30T10:00')).toBeUndefined();
    expect(readLocalTime(localTimeText(noon))).toBe(noon);
    expect(readLocalTime('12026-03-01T12:00')).toBe(new Date(12026, 2, 1, 12, 0).getTime() * 1000);
  });

  it('makes three 3,000-character text fields too long', () => {
    const form: Form = { action: 'a', fields: ['a', 'b', 'c'].map((name) => ({ name, kind: 'text', lines: 5, max: 5000 })) };
    const long = { inputs: { a: 'x'.repeat(3000), b: 'x'.repeat(3000), c: 'x'.repeat(3000) }, changed: true };
    expect(formCheck(form, long)).toEqual({ fields: {}, tooLong: true });
    expect(formCheck(form, { inputs: { a: 'x'.repeat(3000) }, changed: true }).tooLong).toBe(false);
  });
});

describe('carryDraft', () => {
  const prev: Form = {
    action: 'a',
    fields: [
      { name: 'note', kind: 'text' },
      { name: 'n', kind: 'number' },
      { name: 'c', kind: 'choice', pick: 2, choices: [{ value: 'x', label: 'X' }, { value: 'y', label: 'Y' }] },
      { name: 'gone', kind: 'choice', choices: [{ value: 'x', label: 'X' }] },
    ],
  };
  it('keeps inputs of fields that stay with their kind and choices that still exist', () => {
    const next: Form = {
      action: 'a',
      fields: [
        { name: 'note', kind: 'text' },
        { name: 'n', kind: 'text' },
        { name: 'c', kind: 'choice', pick: 2, choices: [{ value: 'y', label: 'Y' }] },
        { name: 'gone', kind: 'choice', choices: [{ value: 'z', label: 'Z' }] },
      ],
    };
    const draft = { inputs: { note: 'hi', n: '3', c: ['x', 'y'], gone: ['x'] }, changed: true };
    expect(carryDraft(prev, next, draft)).toEqual({ inputs: { note: 'hi', c: ['y'] }, changed: true });
    expect(carryDraft(prev, { action: 'a', fields: [] }, draft)).toBeNull();
  });
});
