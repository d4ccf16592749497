import { describe, expect, it } from 'vitest';
import { cardBlocks, withCounts } from './cards';

describe('bot cards', () => {
  it.each([
    [[{ kind: 'text', text: 'hi' }], 1],
    [{ blocks: [{ kind: 'divider' }, { kind: 'actions', actions: [{ kind: 'tally', id: 'y' }, { kind: 'link', url: 'https://x' }] }] }, 2],
    [[{ kind: 'video' }], null],
    [[{ kind: 'actions', actions: [{ kind: 'launch' }] }], null],
    [[{ kind: 'actions' }], null],
    [[], null],
    ['card', null],
    [null, null],
  ])('%j draws %s blocks', (card, n) => {
    const blocks = cardBlocks(card);
    expect(blocks === null ? null : blocks.length).toBe(n);
  });

  it('counts land on the tally actions they name and nowhere else', () => {
    const card = { blocks: [{ kind: 'actions', actions: [{ kind: 'tally', id: 'y', count: 1 }, { kind: 'tally', id: 'n', count: 4 }, { kind: 'press', id: 'y' }] }] };
    expect(withCounts(card, { y: 3 })).toEqual({ blocks: [{ kind: 'actions', actions: [{ kind: 'tally', id: 'y', count: 3 }, { kind: 'tally', id: 'n', count: 4 }, { kind: 'press', id: 'y' }] }] });
  });
});
