import { describe, expect, it } from 'vitest';
import { cleanEmojiName, emojiFileVerdict, emojiNameFromFile, EMOJI_GIF_MAX_BYTES } from './emojiName';

describe('emoji names', () => {
  it.each([
    ['Party Parrot', 'party_parrot'],
    ['héllo-wörld!', 'hllowrld'],
    ['already_ok_42', 'already_ok_42'],
    ['  two  spaces ', '__two__spaces_'],
    ['a'.repeat(40), 'a'.repeat(32)],
    ['😀', ''],
    ['tab\there', 'tabhere'],
  ])('%j → %j', (typed, want) => {
    expect(cleanEmojiName(typed)).toBe(want);
  });

  it.each([
    ['Cat Face.PNG', 'cat_face'],
    ['archive.tar.gz', 'archivetar'],
    ['.hidden', 'hidden'],
    ['noext', 'noext'],
  ])('from file %j → %j', (name, want) => {
    expect(emojiNameFromFile(name)).toBe(want);
  });

  it.each([
    [{ type: 'image/gif', size: EMOJI_GIF_MAX_BYTES }, 'gif'],
    [{ type: 'image/gif', size: EMOJI_GIF_MAX_BYTES + 1 }, 'gifTooBig'],
    [{ type: 'image/png', size: 5_000_000 }, 'crop'],
  ])('file %j is %s', (file, want) => {
    expect(emojiFileVerdict(file)).toBe(want);
  });
});
