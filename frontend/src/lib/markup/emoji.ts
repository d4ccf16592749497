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
      e('😗', 'kissing', 'kiss'), e('😙', 'kissing_smiling_eyes', 'kiss smile'), e('😚', 'kissing_closed_eyes', 'kiss blush'), e('☺️', 'relaxed', 'relaxed smile'),
      e('😝', 'stuck_out_tongue_closed_eyes', 'tongue squint'), e('🤑', 'money_mouth', 'money rich'), e('🤗', 'hugging', 'hug'), e('🤭', 'hand_over_mouth', 'oops giggle'),
      e('🤫', 'shushing_face', 'shush quiet secret'), e('🤥', 'lying_face', 'liar lie'), e('🤤', 'drooling_face', 'drool'), e('🤕', 'head_bandage', 'hurt injured'),
      e('🤧', 'sneezing_face', 'sneeze sick'), e('🥴', 'woozy_face', 'woozy drunk'), e('🤠', 'cowboy', 'cowboy hat'), e('🧐', 'monocle_face', 'monocle curious'),
      e('😓', 'sweat', 'sweat hard work'), e('😞', 'disappointed', 'disappointed sad'), e('😣', 'persevere', 'persevere struggle'), e('😖', 'confounded'),
      e('😫', 'tired_face', 'tired'), e('😩', 'weary', 'weary tired'), e('🥱', 'yawning_face', 'yawn bored'), e('😯', 'hushed', 'hushed surprised'),
      e('😨', 'fearful', 'fear scared'), e('😰', 'cold_sweat', 'anxious nervous'), e('🙁', 'slight_frown', 'frown sad'), e('👿', 'imp', 'devil angry'),
      e('👾', 'space_invader', 'alien game'),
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
      e('🖐️', 'hand_splayed', 'hand five'), e('🖖', 'vulcan', 'spock'), e('🤏', 'pinching_hand', 'small little'), e('☝️', 'point_up', 'up one'),
      e('🤛', 'left_facing_fist', 'fist bump'), e('🤜', 'right_facing_fist', 'fist bump'), e('🤲', 'palms_up_together', 'palms up'), e('✍️', 'writing_hand', 'write'),
      e('💅', 'nail_care', 'nails polish'), e('🤳', 'selfie', 'selfie phone'), e('🦾', 'mechanical_arm', 'robot arm'), e('🦵', 'leg', 'leg kick'),
      e('👂', 'ear', 'ear listen'), e('👃', 'nose', 'nose smell'), e('🤷', 'shrug', 'shrug dunno'), e('🤦', 'face_palm', 'facepalm'),
    ],
  },
  {
    name: 'Hearts',
    emoji: [
      e('❤️', 'heart', 'heart love red'), e('🧡', 'orange_heart', 'orange heart'), e('💛', 'yellow_heart', 'yellow heart'), e('💚', 'green_heart', 'green heart'),
      e('💙', 'blue_heart', 'blue heart'), e('💜', 'purple_heart', 'purple heart'), e('🖤', 'black_heart', 'black heart'), e('🤍', 'white_heart', 'white heart'),
      e('💔', 'broken_heart', 'broken heart'), e('💕', 'two_hearts', 'two hearts'), e('💖', 'sparkling_heart', 'sparkling heart'), e('💘', 'cupid', 'cupid'),
      e('💗', 'heartpulse', 'growing heart'), e('💓', 'heartbeat', 'beating heart'), e('💞', 'revolving_hearts', 'revolving hearts'), e('💝', 'gift_heart', 'heart ribbon'),
      e('💟', 'heart_decoration', 'heart decoration'), e('❣️', 'heart_exclamation', 'heart exclamation'), e('🤎', 'brown_heart', 'brown heart'), e('💌', 'love_letter', 'love letter'),
      e('💋', 'kiss', 'kiss lips'),
    ],
  },
  {
    name: 'Animals & nature',
    emoji: [
      e('🐶', 'dog', 'dog puppy'), e('🐱', 'cat', 'cat kitten'), e('🐭', 'mouse'), e('🦊', 'fox'), e('🐻', 'bear'), e('🐼', 'panda_face', 'panda'),
      e('🐸', 'frog'), e('🐵', 'monkey_face', 'monkey'), e('🐔', 'chicken'), e('🐧', 'penguin'), e('🦄', 'unicorn'), e('🐝', 'bee'),
      e('🌲', 'evergreen_tree', 'tree'), e('🌸', 'cherry_blossom', 'flower'), e('🌹', 'rose'), e('🌞', 'sun_with_face', 'sun'),
      e('🌙', 'crescent_moon', 'moon'), e('⭐', 'star'), e('🔥', 'fire', 'fire lit hot'), e('🌈', 'rainbow'), e('❄️', 'snowflake', 'snow'),
      e('🐹', 'hamster'), e('🐰', 'rabbit', 'rabbit bunny'), e('🐨', 'koala'), e('🐯', 'tiger'), e('🦁', 'lion_face', 'lion'), e('🐮', 'cow'),
      e('🐷', 'pig'), e('🐦', 'bird'), e('🐤', 'baby_chick', 'chick'), e('🦆', 'duck'), e('🦉', 'owl'), e('🦇', 'bat'),
      e('🐺', 'wolf'), e('🐴', 'horse'), e('🐛', 'bug', 'bug caterpillar'), e('🦋', 'butterfly'), e('🐌', 'snail', 'snail slow'), e('🐞', 'ladybug', 'ladybug beetle'),
      e('🐢', 'turtle', 'turtle slow'), e('🐍', 'snake'), e('🐙', 'octopus'), e('🦀', 'crab'), e('🐠', 'tropical_fish', 'fish'), e('🐬', 'dolphin'),
      e('🐳', 'whale'), e('🦈', 'shark'), e('🐘', 'elephant'), e('🦒', 'giraffe'), e('🐉', 'dragon'), e('🌵', 'cactus'),
      e('🌴', 'palm_tree', 'palm tree'), e('🌳', 'deciduous_tree', 'tree'), e('🍀', 'four_leaf_clover', 'clover luck'), e('🍁', 'maple_leaf', 'leaf autumn'),
      e('🍂', 'fallen_leaf', 'leaf autumn fall'), e('🌻', 'sunflower', 'sunflower flower'), e('🌷', 'tulip', 'tulip flower'), e('🌱', 'seedling', 'plant sprout'),
      e('🌎', 'earth_americas', 'earth globe world'), e('🌊', 'ocean', 'wave sea'), e('☀️', 'sunny', 'sun weather'), e('☁️', 'cloud', 'cloud weather'),
      e('💧', 'droplet', 'water drop'),
    ],
  },
  {
    name: 'Food & drink',
    emoji: [
      e('🍎', 'apple'), e('🍕', 'pizza'), e('🍔', 'hamburger', 'burger'), e('🍟', 'fries'), e('🌮', 'taco'), e('🍣', 'sushi'),
      e('🍩', 'doughnut', 'donut'), e('🍪', 'cookie'), e('🎂', 'birthday', 'cake birthday'), e('☕', 'coffee'), e('🍺', 'beer'), e('🍷', 'wine_glass', 'wine'),
      e('🍏', 'green_apple', 'apple green'), e('🍐', 'pear'), e('🍊', 'tangerine', 'orange'), e('🍋', 'lemon'), e('🍌', 'banana'), e('🍉', 'watermelon'),
      e('🍇', 'grapes'), e('🍓', 'strawberry'), e('🍒', 'cherries', 'cherry'), e('🍑', 'peach'), e('🍍', 'pineapple'), e('🥑', 'avocado'),
      e('🍅', 'tomato'), e('🥦', 'broccoli'), e('🌶️', 'hot_pepper', 'chili spicy'), e('🌽', 'corn'), e('🥕', 'carrot'), e('🥔', 'potato'),
      e('🥐', 'croissant'), e('🧀', 'cheese'), e('🥚', 'egg'), e('🍳', 'cooking', 'fried egg pan'), e('🥞', 'pancakes'), e('🥓', 'bacon'),
      e('🌭', 'hotdog', 'hot dog'), e('🥪', 'sandwich'), e('🌯', 'burrito'), e('🥗', 'salad'), e('🍝', 'spaghetti', 'pasta'), e('🍜', 'ramen', 'noodles'),
      e('🍛', 'curry'), e('🍚', 'rice'), e('🍤', 'fried_shrimp', 'shrimp tempura'), e('🍦', 'icecream', 'ice cream'), e('🍫', 'chocolate_bar', 'chocolate'), e('🍬', 'candy', 'sweet'),
      e('🍭', 'lollipop', 'candy'), e('🍿', 'popcorn'), e('🧁', 'cupcake'), e('🍵', 'tea'), e('🍻', 'beers', 'cheers'), e('🍾', 'champagne', 'bottle celebrate'),
      e('🍸', 'cocktail'),
    ],
  },
  {
    name: 'Activities & games',
    emoji: [
      e('⚽', 'soccer', 'football'), e('🏀', 'basketball'), e('🎮', 'video_game', 'game controller'), e('🎲', 'game_die', 'dice'),
      e('🎯', 'dart', 'target'), e('🏆', 'trophy', 'win'), e('🎉', 'tada', 'party celebrate'), e('🎊', 'confetti_ball', 'confetti'),
      e('🎵', 'musical_note', 'music'), e('🎸', 'guitar'),
      e('🏈', 'football', 'american football'), e('⚾', 'baseball'), e('🎾', 'tennis'), e('🏐', 'volleyball'), e('🏉', 'rugby_football', 'rugby'), e('🎱', '8ball', 'billiards pool'),
      e('🏓', 'ping_pong', 'table tennis'), e('🏸', 'badminton'), e('🏒', 'hockey', 'ice hockey'), e('⛳', 'golf'), e('🥊', 'boxing_glove', 'boxing'), e('🛹', 'skateboard'),
      e('🎿', 'ski', 'skiing'), e('🥇', 'first_place', 'gold medal'), e('🥈', 'second_place', 'silver medal'), e('🥉', 'third_place', 'bronze medal'),
      e('🏅', 'medal', 'sports medal'), e('🎫', 'ticket'), e('🎭', 'performing_arts', 'theater'), e('🎨', 'art', 'palette paint'),
      e('🎬', 'clapper', 'movie film'), e('🎤', 'microphone', 'mic sing karaoke'), e('🎹', 'musical_keyboard', 'piano'), e('🥁', 'drum'),
      e('🎷', 'saxophone', 'sax'), e('🎺', 'trumpet'), e('🎻', 'violin'), e('♟️', 'chess_pawn', 'chess'), e('🧩', 'jigsaw', 'puzzle'),
      e('🎳', 'bowling'), e('🎈', 'balloon', 'party'),
    ],
  },
  {
    name: 'Objects',
    emoji: [
      e('💻', 'computer', 'laptop'), e('📱', 'iphone', 'phone'), e('🎧', 'headphones'), e('📷', 'camera'), e('💡', 'bulb', 'idea'),
      e('📌', 'pushpin', 'pin'), e('🔒', 'lock'), e('🔑', 'key'), e('💰', 'moneybag', 'money'), e('📦', 'package'), e('⏰', 'alarm_clock', 'alarm'),
      e('⌚', 'watch', 'time'), e('🖥️', 'desktop', 'computer screen'), e('⌨️', 'keyboard', 'typing'), e('🖨️', 'printer', 'print'), e('💾', 'floppy_disk', 'save'),
      e('💿', 'cd', 'disc'), e('📹', 'video_camera', 'video'), e('🎥', 'movie_camera', 'film movie'), e('📺', 'tv', 'television'), e('📻', 'radio'),
      e('☎️', 'telephone', 'phone call'), e('🔋', 'battery'), e('🔌', 'electric_plug', 'plug power'), e('🔦', 'flashlight', 'torch'), e('🕯️', 'candle'),
      e('📚', 'books', 'library read'), e('📖', 'book', 'read'), e('📝', 'pencil', 'memo note'), e('✏️', 'pencil2', 'pencil write'), e('📎', 'paperclip', 'attach'),
      e('✂️', 'scissors', 'cut'), e('📁', 'file_folder', 'folder'), e('📅', 'calendar', 'date'), e('📋', 'clipboard'),
      e('📈', 'chart_with_upwards_trend', 'chart up growth'), e('📊', 'bar_chart', 'chart stats'), e('🗑️', 'wastebasket', 'trash bin delete'), e('🔓', 'unlock', 'unlocked open'),
      e('🔨', 'hammer', 'tool'), e('🔧', 'wrench', 'tool fix'), e('⚙️', 'gear', 'settings cog'), e('🧲', 'magnet'), e('🔬', 'microscope', 'science'),
      e('🔭', 'telescope', 'space'), e('💊', 'pill', 'medicine'), e('🎁', 'gift', 'present birthday'), e('✉️', 'envelope', 'letter mail'), e('📧', 'email', 'email mail'),
      e('🔔', 'bell', 'notification'), e('📣', 'mega', 'megaphone announce'), e('🔍', 'mag', 'search find'), e('⌛', 'hourglass', 'time wait'),
      e('🚪', 'door'), e('💳', 'credit_card', 'card payment'), e('🔗', 'link', 'chain url'), e('🧰', 'toolbox', 'tools'),
    ],
  },
  {
    name: 'Symbols & effects',
    emoji: [
      e('✅', 'white_check_mark', 'check done'), e('❌', 'x', 'cross no'), e('❓', 'question'), e('❗', 'exclamation'), e('💯', '100', 'hundred'),
      e('✨', 'sparkles', 'sparkles'), e('💥', 'boom', 'explosion'), e('💤', 'zzz', 'sleep'), e('⚠️', 'warning'), e('🚀', 'rocket', 'launch'),
      e('👑', 'crown', 'king'), e('💎', 'gem', 'diamond'),
      e('⚡', 'zap', 'lightning electric'), e('💫', 'dizzy', 'dizzy star'), e('🌟', 'star2', 'glowing star'), e('💢', 'anger', 'anger mad'), e('💦', 'sweat_drops', 'water splash'),
      e('💨', 'dash', 'fast wind'), e('💬', 'speech_balloon', 'speech comment'), e('💭', 'thought_balloon', 'thought thinking'), e('✔️', 'heavy_check_mark', 'check yes'),
      e('➕', 'heavy_plus_sign', 'plus add'), e('➖', 'heavy_minus_sign', 'minus'), e('♻️', 'recycle'), e('⛔', 'no_entry', 'stop forbidden'), e('🚫', 'no_entry_sign', 'forbidden prohibited'),
      e('🔴', 'red_circle', 'red'), e('🟢', 'green_circle', 'green'), e('🔵', 'blue_circle', 'blue'), e('🟡', 'yellow_circle', 'yellow'),
      e('⬆️', 'arrow_up', 'up'), e('⬇️', 'arrow_down', 'down'), e('⬅️', 'arrow_left', 'left back'), e('➡️', 'arrow_right', 'right next'),
      e('🔄', 'arrows_counterclockwise', 'refresh reload'), e('▶️', 'arrow_forward', 'play'), e('‼️', 'bangbang', 'exclamation'), e('⁉️', 'interrobang', 'what'),
      e('♾️', 'infinity', 'forever'), e('🆕', 'new'), e('🆘', 'sos', 'help'), e('🆗', 'ok', 'okay'), e('🎶', 'notes', 'music'),
      e('🏁', 'checkered_flag', 'finish race'), e('🚩', 'triangular_flag_on_post', 'red flag'), e('❔', 'grey_question', 'question'),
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
