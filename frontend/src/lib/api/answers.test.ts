import { describe, expect, it, vi } from 'vitest';
import * as A from './answers';
import { AppError } from './errors';

type Case = [string, A.Shape, unknown, unknown];
const decode = (shape: A.Shape, value: unknown) => A.decodeAnswer(shape, value, 'GET /x');

describe('answers that fit keep every field', () => {
  const good: Case[] = [
    ['record', A.record, { id: 'a', extra: [1] }, { id: 'a', extra: [1] }],
    ['records', A.records, [{ id: 'a' }, {}], [{ id: 'a' }, {}]],
    ['empty change answer', A.changed, undefined, {}],
    ['change answer', A.changed, { id: 'r', name: 'x' }, { id: 'r', name: 'x' }],
    ['sign-in', A.signIn, { token: 't', userId: 'u', nickname: 'Ann' }, { token: 't', userId: 'u', nickname: 'Ann' }],
    ['code', A.code, { code: 'C1' }, { code: 'C1' }],
    ['absent flag', A.pulse, {}, {}],
    ['empty flag answer', A.usernameCheck, null, null],
    ['counts', A.counts, { c1: 2 }, { c1: 2 }],
    ['join notice', A.serverWithNotice, { id: 's', joinNotice: { on: true, channel: null } }, { id: 's', joinNotice: { on: true, channel: null } }],
    ['messages around', A.messagesAround, { messages: [{ id: 'm' }], hasOlder: true, hasNewer: false }, { messages: [{ id: 'm' }], hasOlder: true, hasNewer: false }],
  ];
  it.each(good)('%s', (_name, shape, value, want) => {
    expect(decode(shape, value)).toEqual(want);
  });
});

describe('answers that do not fit are the service\'s fault, named by call and place', () => {
  const bad: [string, A.Shape, unknown, RegExp][] = [
    ['a list for a record', A.record, [{ id: 'a' }], /GET \/x → unexpected answer at \(answer\)/],
    ['no body for a record', A.record, null, /at \(answer\)/],
    ['a record for a list', A.records, { items: [] }, /at \(answer\)/],
    ['a text in a list of records', A.records, [{ id: 'a' }, 'b'], /at 1:/],
    ['a text for a change answer', A.changed, 'ok', /at \(answer\)/],
    ['sign-in without a token', A.signIn, { userId: 'u' }, /at token/],
    ['sign-in with an empty token', A.signIn, { token: '', userId: 'u' }, /at token/],
    ['a number for a code', A.code, { code: 7 }, /at code/],
    ['a text for a flag', A.pulse, { due: 'yes' }, /at due/],
    ['a text count', A.counts, { c1: '2' }, /at c1/],
    ['a join notice without its shape', A.serverWithNotice, { joinNotice: 'on' }, /at joinNotice/],
    ['a message list that is not one', A.messagesAround, { messages: {}, hasOlder: true, hasNewer: false }, /at messages/],
    ['a lurk pass without its token', A.lurkPass, { endpoint: 'wss://n' }, /at token/],
  ];
  it.each(bad)('%s', (_name, shape, value, detail) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    let thrown: unknown;
    try {
      decode(shape, value);
    } catch (err) {
      thrown = err;
    }
    expect(thrown).toBeInstanceOf(AppError);
    expect(thrown).toMatchObject({ kind: 'ours' });
    expect((thrown as AppError).detail).toMatch(detail);
    error.mockRestore();
  });
});
