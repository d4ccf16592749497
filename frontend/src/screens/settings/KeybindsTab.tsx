// The keybinds tab: the remappable actions by group, each with its key
// recorder, and the recorder itself.
import { useEffect, useRef, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { KEYBINDS } from '../../lib/keybinds/dispatcher';
import { comboOf, effectiveCombos, formatCombo, keyOfCombo, modifierOfCode, KEYBIND_GROUPS, type KeybindDef } from '../../lib/keybinds/keybinds';
import { useSettingsStore } from '../../lib/stores/settingsStore';
import { cx, TextButton } from '../../ui/Button';

/** The actions listed in the settings, in table order. */
export const REMAPPABLE: readonly KeybindDef[] = KEYBINDS.filter((d) => d.available && !d.fixed);

const heldText = (e: { ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }): string[] =>
  (['Ctrl', 'Shift', 'Alt', 'Meta'] as const).filter((m) => ({ Ctrl: e.ctrlKey, Shift: e.shiftKey, Alt: e.altKey, Meta: e.metaKey })[m]);

export function KeyRecorder({ combo, onRecord }: { combo: string | null; onRecord: (combo: string | null) => void }) {
  const t = useCatalog().ui.keybind;
  const [recording, setRecording] = useState(false);
  const [held, setHeld] = useState<string[]>([]);
  const button = useRef<HTMLButtonElement>(null);
  const latest = useRef(onRecord);
  latest.current = onRecord;

  useEffect(() => {
    if (!recording) return undefined;
    let candidate: string | null = null;
    const stop = () => {
      setRecording(false);
      setHeld([]);
    };
    const swallow = (e: Event) => {
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    const down = (e: KeyboardEvent) => {
      swallow(e);
      if (e.code === 'Escape') return stop();
      const combo = comboOf(e);
      if (combo === null) return;
      const modifier = modifierOfCode(e.code);
      if (modifier) {
        if (modifier !== 'Meta') candidate = combo;
        setHeld(heldText(e));
        return;
      }
      latest.current(combo);
      stop();
    };
    const up = (e: KeyboardEvent) => {
      swallow(e);
      if (candidate !== null && e.code === keyOfCombo(candidate)) {
        latest.current(candidate);
        return stop();
      }
      setHeld(heldText(e));
    };
    const pointer = (e: PointerEvent) => {
      if (button.current && e.target instanceof Node && button.current.contains(e.target)) return;
      stop();
    };
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    window.addEventListener('pointerdown', pointer, true);
    return () => {
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
      window.removeEventListener('pointerdown', pointer, true);
    };
  }, [recording]);

  const text = recording ? (held.length ? `${held.join(' + ')} + …` : t.pressKey) : combo ? formatCombo(combo) : t.notSet;
  return (
    <span className="inline-flex items-center gap-2">
      <button
        ref={button}
        type="button"
        aria-pressed={recording}
        data-key-recorder
        onClick={() => setRecording(true)}
        className={cx('min-w-32 rounded-md border px-3 py-1.5 text-ui tabular-nums', recording ? 'border-primary-strong text-on' : 'border-edge bg-control text-soft hover:bg-control-hi')}
      >
        {text}
      </button>
      {combo && !recording && (
        <TextButton tone="quiet" onClick={() => onRecord(null)}>
          {t.clear}
        </TextButton>
      )}
    </span>
  );
}

export function KeybindRow({ def }: { def: KeybindDef }) {
  const t = useCatalog();
  const overrides = useSettingsStore((s) => s.keybinds);
  const labels = t.platform.keybinds.actions;
  const combos = effectiveCombos(def, overrides);
  const first = combos[0] ?? null;
  const shared = first ? KEYBINDS.filter((o) => o.action !== def.action && o.available && effectiveCombos(o, overrides).includes(first)) : [];
  const ptt = def.action === 'pushToTalk' && first !== null;
  const hasEntry = Object.prototype.hasOwnProperty.call(overrides, def.action);
  return (
    <div id={`keybind-${def.action}`} className="flex items-center gap-3 py-2" data-keybind={def.action}>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2 text-ui text-on">
          {labels[def.action].label}
          {ptt && <span className="rounded bg-online/20 px-1.5 text-caption text-online">{t.settings.keybinds.enabled}</span>}
        </div>
        <div className="text-label text-subtle">{ptt ? t.settings.keybinds.pushToTalkOn : labels[def.action].description}</div>
        {shared.length > 0 && <div className="text-label text-warning">{t.settings.keybinds.sharedKey(shared.map((o) => labels[o.action].label).join(', '))}</div>}
      </div>
      {hasEntry && def.defaults.length > 0 && (
        <TextButton tone="quiet" onClick={() => useSettingsStore.getState().resetKeybind(def.action)}>
          {t.common.reset}
        </TextButton>
      )}
      <KeyRecorder combo={first} onRecord={(c) => useSettingsStore.getState().setKeybind(def.action, c)} />
    </div>
  );
}

/** The keybind rows by group; `only` limits them to the search hits. */
export function KeybindGroups({ only }: { only?: ReadonlySet<string> }) {
  const t = useCatalog().platform.keybinds;
  return (
    <div className="flex flex-col gap-4">
      {KEYBIND_GROUPS.map((group) => {
        const defs = REMAPPABLE.filter((d) => d.group === group && (!only || only.has(`keybind-${d.action}`)));
        if (!defs.length) return null;
        return (
          <section key={group}>
            <h3 className="mb-1 text-caption font-semibold text-hint uppercase">{t.groups[group]}</h3>
            <div className="divide-y divide-edge">
              {defs.map((d) => (
                <KeybindRow key={d.action} def={d} />
              ))}
            </div>
          </section>
        );
      })}
    </div>
  );
}
