// The page's one keyboard dispatcher: key combinations run their actions while
// the page has focus (this platform binds no keys outside the application).
import { canBindClipHotkey } from '../platform/capabilities';
import { inDesktopShell, isAppleHost } from '../platform/platform';
import { useSettingsStore } from '../stores/settingsStore';
import { comboOf, effectiveCombos, hasCommandModifier, keyOfCombo, keybindTable, matchingActions, type KeybindAction, type KeybindDef, type Overrides } from './keybinds';
import { setPushToTalkBound, setPushToTalkHeld } from './pushToTalk';

/** The action table of this surface. */
export const KEYBINDS: readonly KeybindDef[] = keybindTable({ inShell: inDesktopShell, appleHost: isAppleHost, canBindClipHotkey });

/** Runs an action for a key event; true when it handled the key. */
export type KeybindHandler = (e: KeyboardEvent) => boolean;

export interface DispatcherDeps {
  table: readonly KeybindDef[];
  overrides: () => Overrides;
  inCall: () => boolean;
  run: (action: KeybindAction, e: KeyboardEvent) => boolean;
  releasePushToTalk: () => void;
}

function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if ((target as HTMLElement).isContentEditable) return true;
  return target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]') !== null;
}

export function createKeyDispatcher(d: DispatcherDeps) {
  const pushToTalk = d.table.find((x) => x.action === 'pushToTalk');
  return {
    keydown(e: KeyboardEvent): void {
      const combo = comboOf(e);
      if (combo === null) return;
      if (inTextField(e.target) && (!hasCommandModifier(combo) || e.getModifierState?.('AltGraph'))) return;
      for (const def of matchingActions(d.table, combo, d.overrides(), d.inCall())) {
        if (e.repeat && !def.repeats) {
          if (e.ctrlKey || e.altKey || e.metaKey) e.preventDefault();
          return;
        }
        if (d.run(def.action, e)) {
          e.preventDefault();
          return;
        }
      }
    },
    keyup(e: KeyboardEvent): void {
      if (!pushToTalk) return;
      if (effectiveCombos(pushToTalk, d.overrides()).some((c) => keyOfCombo(c) === e.code)) d.releasePushToTalk();
    },
    blur(): void {
      if (pushToTalk && effectiveCombos(pushToTalk, d.overrides()).length) d.releasePushToTalk();
    },
  };
}

const handlers: Partial<Record<KeybindAction, KeybindHandler>> = {
  pushToTalk: () => {
    setPushToTalkHeld(true);
    return true;
  },
};

/** The modules that own an action hand in what it does (navigation, voice, zoom...). */
export function registerKeybindHandlers(more: Partial<Record<KeybindAction, KeybindHandler>>): void {
  Object.assign(handlers, more);
}

let inCallCheck: () => boolean = () => false;
/** Whether the user sits in a voice channel (the voice module's answer). */
export function setInCallCheck(fn: () => boolean): void {
  inCallCheck = fn;
}

/** Whether push-to-talk has at least one effective combination. */
export function pushToTalkIsBound(overrides: Overrides = useSettingsStore.getState().keybinds): boolean {
  const def = KEYBINDS.find((x) => x.action === 'pushToTalk');
  return def ? effectiveCombos(def, overrides).length > 0 : false;
}

let installed: (() => void) | null = null;

/** Installs the dispatcher on the window (once). */
export function installKeybinds(win: Window = window): () => void {
  if (installed) return installed;
  const dispatcher = createKeyDispatcher({
    table: KEYBINDS,
    overrides: () => useSettingsStore.getState().keybinds,
    inCall: () => inCallCheck(),
    run: (action, e) => handlers[action]?.(e) ?? false,
    releasePushToTalk: () => setPushToTalkHeld(false),
  });
  const keydown = (e: KeyboardEvent) => dispatcher.keydown(e);
  const keyup = (e: KeyboardEvent) => dispatcher.keyup(e);
  const blur = () => dispatcher.blur();
  win.addEventListener('keydown', keydown);
  win.addEventListener('keyup', keyup);
  win.addEventListener('blur', blur);
  // The push-to-talk binding follows the setting; a change of it tells the voice engine.
  setPushToTalkBound(pushToTalkIsBound());
  const unsub = useSettingsStore.subscribe((s, p) => {
    if (s.keybinds !== p.keybinds) setPushToTalkBound(pushToTalkIsBound(s.keybinds));
  });
  installed = () => {
    win.removeEventListener('keydown', keydown);
    win.removeEventListener('keyup', keyup);
    win.removeEventListener('blur', blur);
    unsub();
    installed = null;
  };
  return installed;
}
