// Custom emoji names: what the upload dialog makes of a file name or typing.

export const EMOJI_NAME_MAX = 32;
export const EMOJI_NAME_MIN = 2;
/** GIFs are uploaded unchanged, up to this size. */
export const EMOJI_GIF_MAX_BYTES = 262_144;
export const EMOJI_SIZE = 128;

/** Lower-cased, spaces to "_", anything but a-z, 0-9 and "_" removed, at most 32 characters. */
export function cleanEmojiName(typed: string): string {
  return typed
    .toLowerCase()
    .replace(/ /g, '_')
    .replace(/[^a-z0-9_]/g, '')
    .slice(0, EMOJI_NAME_MAX);
}

/** The starting name: the file's name without its extension, cleaned. */
export function emojiNameFromFile(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  return cleanEmojiName(dot > 0 ? fileName.slice(0, dot) : fileName);
}

export type EmojiFileVerdict = 'gif' | 'gifTooBig' | 'crop';

export function emojiFileVerdict(file: { type: string; size: number }): EmojiFileVerdict {
  if (file.type === 'image/gif') return file.size > EMOJI_GIF_MAX_BYTES ? 'gifTooBig' : 'gif';
  return 'crop';
}
