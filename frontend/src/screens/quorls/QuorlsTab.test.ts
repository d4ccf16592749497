import { describe, expect, it } from 'vitest';
import { allowed, newAsks, serverQuorlOf } from './QuorlsTab';

describe('a bot already in a server', () => {
  it('joins new asks to the old grant', () => {
    const q = serverQuorlOf({ id: 'q', hears: ['shape'], does: ['post'], permissions: 2, asks: { hears: ['shape', 'messages'], does: ['post'], permissions: 2 | 32 } })!;
    expect(newAsks(q)).toEqual({ hears: ['messages'], does: [], permissions: 32 });
    expect(allowed(q)).toEqual({ hears: ['shape', 'messages'], does: ['post'], permissions: 34 });
  });
});
