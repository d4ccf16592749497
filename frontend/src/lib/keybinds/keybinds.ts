// Keyboard shortcuts: the action table with its default key combinations,
// the user's overrides, matching and display. A combination is the held
// modifiers in the order Ctrl, Shift, Alt, Meta and then the physical key
// code, joined by "+" (Ctrl+Shift+KeyM); a bare modifier key is its code alone.

export const KEYBIND_ACTIONS = [
  'mute', 'deafen', 'pushToTalk',
  'quickSwitcher', 'search', 'previousChannel', 'nextChannel', 'previousUnread', 'nextUnread', 'back', 'forward', 'closeThread',
  'zoomIn', 'zoomOut', 'zoomReset', 'reload',
  'clip',
] as const;
export type KeybindAction = (typeof KEYBIND_ACTIONS)[number];

export const KEYBIND_GROUPS = ['voice', 'navigation', 'window', 'clips'] as const;
export type KeybindGroup = (typeof KEYBIND_GROUPS)[number];

export interface KeybindDef {
  action: KeybindAction;
  group: KeybindGroup;
  /** Default combinations; the first is the one shown. */
  defaults: string[];
  /** Cannot be rebound and is not listed in the settings. */
  fixed: boolean;
  /** Also fires on the key's auto-repeat. */
  repeats: boolean;
  /** Fires only while the user sits in a voice channel. */
  inCall: boolean;
  /** Exists on this surface. */
  available: boolean;
}

export interface KeybindSurface {
  inShell: boolean;
  appleHost: boolean;
  canBindClipHotkey: boolean;
}

export type Overrides = Readonly<Record<string, string | null>>;

const MODIFIER_ORDER = ['Ctrl', 'Shift', 'Alt', 'Meta'] as const;
type Modifier = (typeof MODIFIER_ORDER)[number];

/** The modifier a key code is, if it is one. */
export function modifierOfCode(code: string): Modifier | null {
  if (code === 'ControlLeft' || code === 'ControlRight') return 'Ctrl';
  if (code === 'ShiftLeft' || code === 'ShiftRight') return 'Shift';
  if (code === 'AltLeft' || code === 'AltRight') return 'Alt';
  if (code === 'MetaLeft' || code === 'MetaRight' || code === 'OSLeft' || code === 'OSRight') return 'Meta';
  return null;
}

export interface KeyLike {
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

/** The combination of a key event; null for an event without a key code. */
export function comboOf(e: KeyLike): string | null {
  if (!e.code) return null;
  const self = modifierOfCode(e.code);
  const held: Record<Modifier, boolean> = { Ctrl: e.ctrlKey, Shift: e.shiftKey, Alt: e.altKey, Meta: e.metaKey };
  const parts: string[] = MODIFIER_ORDER.filter((m) => held[m] && m !== self);
  parts.push(e.code);
  return parts.join('+');
}

/** The last part of a combination: its key code. */
export const keyOfCombo = (combo: string): string => combo.slice(combo.lastIndexOf('+') + 1);

/** Whether a combination holds Ctrl, Alt or Meta, or is itself such a key. */
export function hasCommandModifier(combo: string): boolean {
  const parts = combo.split('+');
  const key = parts[parts.length - 1] ?? '';
  const self = modifierOfCode(key);
  return parts.slice(0, -1).some((p) => p === 'Ctrl' || p === 'Alt' || p === 'Meta') || self === 'Ctrl' || self === 'Alt' || self === 'Meta';
}

/** A key code with extra modifiers as two combinations, one with Ctrl and one with Meta; Apple hosts list Meta first. */
export function pair(code: string, extras: Modifier[], appleHost: boolean): [string, string] {
  const build = (main: Modifier) => [...MODIFIER_ORDER.filter((m) => m === main || extras.includes(m)), code].join('+');
  const ctrl = build('Ctrl');
  const meta = build('Meta');
  return appleHost ? [meta, ctrl] : [ctrl, meta];
}

/** The action table for a surface, in table order. */
export function keybindTable(s: KeybindSurface): KeybindDef[] {
  const p = (code: string, ...extras: Modifier[]) => pair(code, extras, s.appleHost);
  const def = (action: KeybindAction, group: KeybindGroup, defaults: string[], flags: Partial<Omit<KeybindDef, 'action' | 'group' | 'defaults'>> = {}): KeybindDef => ({
    action, group, defaults, fixed: false, repeats: false, inCall: false, available: true, ...flags,
  });
  const fixed = { fixed: true };
  const fixedRepeat = { fixed: true, repeats: true };
  return [
    def('mute', 'voice', p('KeyM', 'Shift'), { inCall: true }),
    def('deafen', 'voice', p('KeyD', 'Shift'), { inCall: true }),
    def('pushToTalk', 'voice', [], { inCall: true, repeats: true }),
    def('quickSwitcher', 'navigation', s.inShell ? p('KeyT') : [...p('KeyK'), ...p('KeyT')], fixed),
    def('search', 'navigation', s.inShell ? [...p('KeyF'), ...p('KeyF', 'Shift')] : p('KeyF', 'Shift'), fixed),
    def('previousChannel', 'navigation', ['Alt+ArrowUp'], fixedRepeat),
    def('nextChannel', 'navigation', ['Alt+ArrowDown'], fixedRepeat),
    def('previousUnread', 'navigation', ['Shift+Alt+ArrowUp'], fixedRepeat),
    def('nextUnread', 'navigation', ['Shift+Alt+ArrowDown'], fixedRepeat),
    def('back', 'navigation', ['Alt+ArrowLeft'], fixedRepeat),
    def('forward', 'navigation', ['Alt+ArrowRight'], fixedRepeat),
    def('closeThread', 'navigation', ['Escape'], fixed),
    def('zoomIn', 'window', [...p('Equal'), ...p('Equal', 'Shift'), ...p('NumpadAdd')], { repeats: true, available: s.inShell }),
    def('zoomOut', 'window', [...p('Minus'), ...p('Minus', 'Shift'), ...p('NumpadSubtract')], { repeats: true, available: s.inShell }),
    def('zoomReset', 'window', [...p('Digit0'), ...p('Numpad0')], { available: s.inShell }),
    def('reload', 'window', [...p('KeyR'), ...p('KeyR', 'Shift')], { available: s.inShell }),
    def('clip', 'clips', [], { available: s.canBindClipHotkey }),
  ];
}

/** Defaults for a fixed action or one without an entry; none for null; else exactly the stored one. */
export function effectiveCombos(def: KeybindDef, overrides: Overrides): string[] {
  if (def.fixed || !Object.prototype.hasOwnProperty.call(overrides, def.action)) return def.defaults;
  const v = overrides[def.action];
  return typeof v === 'string' ? [v] : [];
}

/** The actions available here and allowed now whose combinations contain `combo`, in table order. */
export function matchingActions(table: readonly KeybindDef[], combo: string, overrides: Overrides, inCall: boolean): KeybindDef[] {
  return table.filter((d) => d.available && (!d.inCall || inCall) && effectiveCombos(d, overrides).includes(combo));
}

const KEY_NAMES: Record<string, string> = {
  Space: 'Space', Enter: 'Enter', Tab: 'Tab', Backspace: 'Backspace', Delete: 'Del', Home: 'Home', End: 'End',
  PageUp: 'PgUp', PageDown: 'PgDn', ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→',
  Backquote: '`', Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\', Semicolon: ';',
  Quote: "'", Comma: ',', Period: '.', Slash: '/', CapsLock: 'Caps',
  ControlLeft: 'Left Ctrl', ControlRight: 'Right Ctrl', ShiftLeft: 'Left Shift', ShiftRight: 'Right Shift',
  AltLeft: 'Left Alt', AltRight: 'Right Alt', MetaLeft: 'Left Meta', MetaRight: 'Right Meta',
};

/** How a key code reads: KeyX as X, Digit5 as 5, NumpadAdd as Num Add, named keys by name. */
export function keyLabel(code: string): string {
  if (/^F\d{1,2}$/.test(code)) return code;
  if (code.startsWith('Key') && code.length > 3) return code.slice(3);
  if (code.startsWith('Digit') && code.length > 5) return code.slice(5);
  if (code.startsWith('Numpad') && code.length > 6) return `Num ${code.slice(6)}`;
  return KEY_NAMES[code] ?? code;
}

/** A combination as shown: its parts joined by " + ", modifiers as written. */
export function formatCombo(combo: string): string {
  const parts = combo.split('+');
  return parts.map((p, i) => (i === parts.length - 1 ? keyLabel(p) : p)).join(' + ');
}
