import { describe, expect, it } from 'vitest';
import { completeCommands, parseCommandLine, type CommandEntry, type CommandOption } from './commands';

const entry = (name: string, options: CommandOption[]): CommandEntry => ({ quorl: 'q1', quorlName: 'Bot', avatarUrl: null, command: { name, options } });
const ctx = {
  members: [{ id: 'u-ann', name: 'Ann Lee' }, { id: 'u-bo', name: 'Bo' }],
  channels: [{ id: 'c-gen', name: 'general' }],
  roles: [{ id: 'r-mod', name: 'Mods' }],
};
const roll = entry('roll', [{ name: 'dice', kind: 'number', required: true }, { name: 'note', kind: 'text' }]);
const twoNumbers = entry('add', [{ name: 'a', kind: 'number' }, { name: 'b', kind: 'number' }]);
const poke = entry('poke', [{ name: 'who', kind: 'member', required: true }, { name: 'where', kind: 'channel' }]);
const pick = entry('pick', [{ name: 'colour', kind: 'choice', required: true, choices: [{ value: 'r', label: 'red' }, { value: 'g', label: 'green' }] }]);
const all = [roll, twoNumbers, poke, pick];

describe('parseCommandLine', () => {
  it.each([
    ['hello', { kind: 'none' }],
    ['/', { kind: 'none' }],
    ['/nope 1', { kind: 'unknown', name: 'nope' }],
    ['/roll dice: 6 note: \u201cbig one\u201d', { kind: 'run', options: { dice: 6, note: 'big one' } }],
    ['/roll note: "x y" dice: 2', { kind: 'run', options: { dice: 2, note: 'x y' } }],
    ['/roll 5 two more', { kind: 'run', options: { dice: 5, note: 'two more' } }],
    ['\u00a0/ROLL\u00a04 ', { kind: 'run', options: { dice: 4 } }],
    ['/roll "note: inside" ', { kind: 'bad', problem: 'notNumber' }],
    ['/add 5 6 7', { kind: 'leftOver', text: '7' }],
    ['/roll', { kind: 'bad', problem: 'missing' }],
    ['/roll dice:', { kind: 'bad', problem: 'missing' }],
    ['/roll x', { kind: 'bad', problem: 'notNumber' }],
    ['/poke @Ann Lee #general', { kind: 'run', options: { who: 'u-ann', where: 'c-gen' } }],
    ['/poke @"Ann Lee"', { kind: 'run', options: { who: 'u-ann' } }],
    ['/poke u-bo', { kind: 'run', options: { who: 'u-bo' } }],
    ['/poke @Nobody', { kind: 'bad', problem: 'notFound' }],
    ['/pick RED', { kind: 'run', options: { colour: 'r' } }],
    ['/pick g', { kind: 'run', options: { colour: 'g' } }],
    ['/pick blue', { kind: 'bad', problem: 'notChoice' }],
  ])('%s', (line, want) => {
    const got = parseCommandLine(line, all, ctx) as Record<string, unknown>;
    expect(got).toMatchObject(want);
    if ('problem' in want) expect(got.option).toBeDefined();
  });

  it('prefers the given entry when two bots share a name', () => {
    const other = { ...roll, quorl: 'q2' };
    expect(parseCommandLine('/roll 1', [roll, other], ctx, other)).toMatchObject({ kind: 'run', entry: { quorl: 'q2' } });
    expect(parseCommandLine('/roll 1', [roll, other], ctx)).toMatchObject({ kind: 'run', entry: { quorl: 'q1' } });
  });
});

it('completion: prefix in any case, shortest first, then by name', () => {
  const names = completeCommands([entry('rollall', []), entry('Rb', []), entry('roll', []), entry('x', [])], 'R').map((e) => e.command.name);
  expect(names).toEqual(['Rb', 'roll', 'rollall']);
});
