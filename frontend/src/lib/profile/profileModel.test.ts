import { describe, expect, it } from 'vitest';
import { bannerColourFromPixels, colourFromInput, nameWithoutTag, normaliseStatus, statusLength, STATUS_MAX } from './profileModel';

const pixels = (...rgba: [number, number, number, number][]) => rgba.flat();

describe('names', () => {
  it.each([
    ['Alice#1234', 'Alice'],
    ['Alice#123', 'Alice#123'],
    ['Alice#12345', 'Alice#12345'],
    ['Al#ice#0001', 'Al#ice'],
    ['', ''],
  ])('%s → %s', (name, want) => expect(nameWithoutTag(name)).toBe(want));
});

describe('custom status', () => {
  it.each([
    ['runs of white space become one blank, trimmed', '  a \t\n b  ', 'a b'],
    ['direction and control characters go', 'a\u202Eb\u2066c\u0007d', 'abcd'],
    ['only blanks clears it', '   \n ', ''],
  ])('%s', (_, raw, want) => expect(normaliseStatus(raw)).toBe(want));

  it.each([
    ['256 built-in emoji names are within the limit', ':fire:'.repeat(256), 256],
    ['257 letters are over it', 'a'.repeat(257), 257],
    ['a custom emoji form counts once', 'hi <:party:123>', 4],
    ['an unknown :name: counts its letters', ':nosuchemoji:', 13],
    ['code points, not UTF-16 units', '𝔸𝔹', 2],
    ['a colon before an emoji name still finds it', 'x:y:fire:', 4],
  ])('%s', (_, text, want) => expect(statusLength(text)).toBe(want));

  it('the limit is 256', () => expect(STATUS_MAX).toBe(256));
});

describe('colours', () => {
  it.each([
    ['#A1B2C3', '#a1b2c3'],
    ['a1b2c3', '#a1b2c3'],
    ['#a1b2c', null],
    ['#gggggg', null],
  ])('%s → %s', (raw, want) => expect(colourFromInput(raw)).toBe(want));

  it.each([
    ['all grey', pixels([128, 128, 128, 255], [90, 90, 90, 255]), '#ef476f'],
    ['black and white', pixels([0, 0, 0, 255], [255, 255, 255, 255]), '#ef476f'],
    ['transparent', pixels([255, 0, 0, 127], [0, 0, 255, 0]), '#ef476f'],
    ['one strong colour', pixels([255, 0, 0, 255], [128, 128, 128, 255]), '#ff0000'],
    ['weighted by saturation', pixels([255, 0, 0, 255], [0, 0, 255, 255]), '#800080'],
  ])('%s', (_, data, want) => expect(bannerColourFromPixels(data)).toBe(want));
});
