// The built-in emoji: character, lower-case name and search words, by
// category. Message text carries them as ":name:"; reactions too.

export interface BuiltinEmoji {
  char: string;
  name: string;
  keywords: string;
}

export interface EmojiCategory {
  name: string;
  emoji: BuiltinEmoji[];
}

const e = (char: string, name: string, keywords = name.replace(/_/g, ' ')): BuiltinEmoji => ({ char, name, keywords });

export const EMOJI_CATEGORIES: EmojiCategory[] = [
  {
    name: 'Smileys',
    emoji: [
      e('😀', 'grinning', 'grinning smile happy'), e('😃', 'smiley', 'smiley happy'), e('😄', 'smile', 'smile happy'),
      e('😁', 'grin', 'grin teeth'), e('😆', 'laughing', 'laughing satisfied'), e('😅', 'sweat_smile', 'sweat smile relief'),
      e('🤣', 'rofl', 'rolling floor laughing'), e('😂', 'joy', 'joy laugh lol'), e('🙂', 'slight_smile', 'slight smile'),
      e('🙃', 'upside_down', 'upside down'), e('😉', 'wink'), e('😊', 'blush', 'blush happy'), e('😇', 'innocent', 'innocent angel'),
      e('🥰', 'smiling_face_with_hearts', 'love hearts'), e('😍', 'heart_eyes', 'heart eyes love'), e('🤩', 'star_struck', 'star struck'),
      e('😘', 'kissing_heart', 'kiss'), e('😋', 'yum', 'yum tasty'), e('😛', 'stuck_out_tongue', 'tongue'), e('😜', 'stuck_out_tongue_winking_eye', 'tongue wink'),
      e('🤪', 'zany_face', 'zany crazy'), e('🤔', 'thinking', 'thinking hmm'), e('🤐', 'zipper_mouth', 'zipper mouth'), e('🤨', 'raised_eyebrow', 'raised eyebrow'),
      e('😐', 'neutral_face', 'neutral'), e('😑', 'expressionless'), e('😶', 'no_mouth', 'no mouth'), e('😏', 'smirk'),
      e('😒', 'unamused'), e('🙄', 'rolling_eyes', 'rolling eyes'), e('😬', 'grimacing'), e('😌', 'relieved'),
      e('😔', 'pensive'), e('😪', 'sleepy'), e('😴', 'sleeping', 'sleeping zzz'), e('😷', 'mask', 'mask sick'),
      e('🤒', 'thermometer_face', 'sick fever'), e('🤢', 'nauseated_face', 'nauseated'), e('🤮', 'vomiting'), e('🥵', 'hot_face', 'hot'),
      e('🥶', 'cold_face', 'cold'), e('😵', 'dizzy_face', 'dizzy'), e('🤯', 'exploding_head', 'mind blown'), e('🥳', 'partying_face', 'party'),
      e('😎', 'sunglasses', 'cool sunglasses'), e('🤓', 'nerd'), e('😕', 'confused'), e('😟', 'worried'),
      e('😮', 'open_mouth', 'open mouth wow'), e('😲', 'astonished'), e('😳', 'flushed'), e('🥺', 'pleading_face', 'pleading'),
      e('😢', 'cry', 'cry sad tear'), e('😭', 'sob', 'sob cry'), e('😱', 'scream'), e('😤', 'triumph'),
      e('😡', 'rage', 'rage angry'), e('😠', 'angry'), e('🤬', 'cursing', 'cursing'), e('😈', 'smiling_imp', 'devil'),
      e('💀', 'skull', 'skull dead'), e('💩', 'poop'), e('🤡', 'clown'), e('👻', 'ghost'), e('👽', 'alien'), e('🤖', 'robot'),
    ],
  },
  {
    name: 'Gestures & body',
    emoji: [
      e('👋', 'wave', 'wave hello'), e('🤚', 'raised_back_of_hand', 'raised hand'), e('✋', 'raised_hand', 'raised hand stop'), e('👌', 'ok_hand', 'ok'),
      e('🤌', 'pinched_fingers', 'pinched'), e('✌️', 'v', 'victory peace'), e('🤞', 'crossed_fingers', 'luck'), e('🤟', 'love_you_gesture', 'love you'),
      e('🤘', 'metal', 'rock'), e('🤙', 'call_me', 'call me'), e('👈', 'point_left', 'left'), e('👉', 'point_right', 'right'),
      e('👆', 'point_up_2', 'up'), e('👇', 'point_down', 'down'), e('👍', 'thumbsup', 'thumbs up yes like'), e('👎', 'thumbsdown', 'thumbs down no'),
      e('✊', 'fist', 'fist'), e('👊', 'punch', 'punch'), e('👏', 'clap', 'clap applause'), e('🙌', 'raised_hands', 'hooray'),
      e('👐', 'open_hands', 'open hands'), e('🤝', 'handshake', 'deal'), e('🙏', 'pray', 'please thanks'), e('💪', 'muscle', 'strong'),
      e('👀', 'eyes', 'eyes look'), e('🧠', 'brain'), e('👅', 'tongue'), e('👄', 'lips'),
    ],
  },
  {
    name: 'Hearts',
    emoji: [
      e('❤️', 'heart', 'heart love red'), e('🧡', 'orange_heart', 'orange heart'), e('💛', 'yellow_heart', 'yellow heart'), e('💚', 'green_heart', 'green heart'),
      e('💙', 'blue_heart', 'blue heart'), e('💜', 'purple_heart', 'purple heart'), e('🖤', 'black_heart', 'black heart'), e('🤍', 'white_heart', 'white heart'),
      e('💔', 'broken_heart', 'broken heart'), e('💕', 'two_hearts', 'two hearts'), e('💖', 'sparkling_heart', 'sparkling heart'), e('💘', 'cupid', 'cupid'),
    ],
  },
  {
    name: 'Animals & nature',
    emoji: [
      e('🐶', 'dog', 'dog puppy'), e('🐱', 'cat', 'cat kitten'), e('🐭', 'mouse'), e('🦊', 'fox'), e('🐻', 'bear'), e('🐼', 'panda_face', 'panda'),
      e('🐸', 'frog'), e('🐵', 'monkey_face', 'monkey'), e('🐔', 'chicken'), e('🐧', 'penguin'), e('🦄', 'unicorn'), e('🐝', 'bee'),
      e('🌲', 'evergreen_tree', 'tree'), e('🌸', 'cherry_blossom', 'flower'), e('🌹', 'rose'), e('🌞', 'sun_with_face', 'sun'),
      e('🌙', 'crescent_moon', 'moon'), e('⭐', 'star'), e('🔥', 'fire', 'fire lit hot'), e('🌈', 'rainbow'), e('❄️', 'snowflake', 'snow'),
    ],
  },
  {
    name: 'Food & drink',
    emoji: [
      e('🍎', 'apple'), e('🍕', 'pizza'), e('🍔', 'hamburger', 'burger'), e('🍟', 'fries'), e('🌮', 'taco'), e('🍣', 'sushi'),
      e('🍩', 'doughnut', 'donut'), e('🍪', 'cookie'), e('🎂', 'birthday', 'cake birthday'), e('☕', 'coffee'), e('🍺', 'beer'), e('🍷', 'wine_glass', 'wine'),
    ],
  },
  {
    name: 'Activities & games',
    emoji: [
      e('⚽', 'soccer', 'football'), e('🏀', 'basketball'), e('🎮', 'video_game', 'game controller'), e('🎲', 'game_die', 'dice'),
      e('🎯', 'dart', 'target'), e('🏆', 'trophy', 'win'), e('🎉', 'tada', 'party celebrate'), e('🎊', 'confetti_ball', 'confetti'),
      e('🎵', 'musical_note', 'music'), e('🎸', 'guitar'),
    ],
  },
  {
    name: 'Objects',
    emoji: [
      e('💻', 'computer', 'laptop'), e('📱', 'iphone', 'phone'), e('🎧', 'headphones'), e('📷', 'camera'), e('💡', 'bulb', 'idea'),
      e('📌', 'pushpin', 'pin'), e('🔒', 'lock'), e('🔑', 'key'), e('💰', 'moneybag', 'money'), e('📦', 'package'), e('⏰', 'alarm_clock', 'alarm'),
    ],
  },
  {
    name: 'Symbols & effects',
    emoji: [
      e('✅', 'white_check_mark', 'check done'), e('❌', 'x', 'cross no'), e('❓', 'question'), e('❗', 'exclamation'), e('💯', '100', 'hundred'),
      e('✨', 'sparkles', 'sparkles'), e('💥', 'boom', 'explosion'), e('💤', 'zzz', 'sleep'), e('⚠️', 'warning'), e('🚀', 'rocket', 'launch'),
      e('👑', 'crown', 'king'), e('💎', 'gem', 'diamond'),
    ],
  },
];

export const BUILTIN_EMOJI: BuiltinEmoji[] = EMOJI_CATEGORIES.flatMap((c) => c.emoji);

const VS16 = /\uFE0F/g;
const byName = new Map(BUILTIN_EMOJI.map((x) => [x.name, x]));
const byChar = new Map<string, BuiltinEmoji>();
for (const x of BUILTIN_EMOJI) {
  byChar.set(x.char, x);
  byChar.set(x.char.replace(VS16, ''), x);
}

export const emojiByName = (name: string): BuiltinEmoji | undefined => byName.get(name.toLowerCase());
export const emojiByChar = (char: string): BuiltinEmoji | undefined => byChar.get(char) ?? byChar.get(char.replace(VS16, ''));

/** A reaction's emoji in its stored form: a built-in character becomes ":name:", names are lower-cased. */
export function normaliseEmoji(text: string): string {
  const byC = emojiByChar(text);
  if (byC) return `:${byC.name}:`;
  const m = /^:([A-Za-z0-9_+-]+):$/.exec(text);
  if (m && emojiByName(m[1]!)) return `:${m[1]!.toLowerCase()}:`;
  return text;
}

/** Typed text as it is sent: built-in characters as ":name:", known emoji names in lower case. */
export function emojiCharsToNames(text: string): string {
  let out = '';
  for (const seg of segmentGraphemes(text)) {
    const hit = seg.trim() !== '' ? emojiByChar(seg) : undefined;
    out += hit ? `:${hit.name}:` : seg;
  }
  return out.replace(/:([A-Za-z0-9_+-]+):/g, (whole, name: string) => (emojiByName(name) ? `:${name.toLowerCase()}:` : whole));
}

function segmentGraphemes(text: string): string[] {
  if (typeof Intl !== 'undefined' && 'Segmenter' in Intl) {
    const seg = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
    return Array.from(seg.segment(text), (s) => s.segment);
  }
  return Array.from(text);
}
