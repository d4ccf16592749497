import { describe, expect, it } from 'vitest';
import { BUILTIN_EMOJI, emojiByChar, emojiByName } from './emoji';
import { tokenize } from './parse';

describe('built-in emoji table', () => {
  it('every entry is reachable by its own name and character, with or without the variation selector', () => {
    for (const x of BUILTIN_EMOJI) {
      expect(x.name).toMatch(/^[a-z0-9_+-]{1,64}$/);
      expect(emojiByName(x.name)).toBe(x);
      expect(emojiByChar(x.char)).toBe(x);
      expect(emojiByChar(x.char.replace(/\uFE0F/g, ''))).toBe(x);
      expect(tokenize(`:${x.name}:`)).toEqual([{ kind: 'emoji', name: x.name, char: x.char, text: `:${x.name}:` }]);
    }
  });
});
