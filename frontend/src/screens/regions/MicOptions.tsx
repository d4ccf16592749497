// The microphone options of the voice status bar: noise suppression and echo
// cancellation switches, and a way into the audio settings.
import { useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { useAppStore } from '../../lib/stores/appStore';
import { useSettingsStore } from '../../lib/stores/settingsStore';
import { MenuItem } from '../../ui/Bits';
import { IconButton } from '../../ui/Button';
import { ContextMenu } from '../../ui/ContextMenu';
import { Icon } from '../../ui/Icon';

function Toggle({ label, on, onChange, id }: { label: string; on: boolean; onChange: (v: boolean) => void; id: string }) {
  return (
    <MenuItem role="menuitemcheckbox" aria-checked={on} onClick={() => onChange(!on)} data-mic-option={id}>
      <span className="min-w-0 flex-1 truncate">{label}</span>
      <span className="w-4 shrink-0">{on && <Icon name="check" size={14} />}</span>
    </MenuItem>
  );
}

export function MicOptions() {
  const t = useCatalog().voice.statusBar;
  const noise = useSettingsStore((s) => s.rnnoiseEnabled);
  const echo = useSettingsStore((s) => s.echoCancellation);
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  return (
    <>
      <IconButton icon="chevron-down" label={t.micOptions} size="sm" onClick={(e) => setAnchor(e.currentTarget)} data-voice-mic-options />
      {anchor && (
        <ContextMenu x={0} y={0} anchor={anchor} above onClose={() => setAnchor(null)} minWidth={220}>
          <div className="px-2 pt-1 pb-1 text-caption font-semibold text-hint uppercase">{t.micMenu.title}</div>
          <Toggle label={t.micMenu.noiseSuppression} on={noise} onChange={useSettingsStore.getState().setRnnoiseEnabled} id="noise" />
          <Toggle label={t.micMenu.echoCancellation} on={echo} onChange={useSettingsStore.getState().setEchoCancellation} id="echo" />
          <MenuItem
            onClick={() => {
              setAnchor(null);
              useAppStore.getState().openSelfSettings('audio');
            }}
            data-mic-option="settings"
          >
            {t.micMenu.audioSettings}
          </MenuItem>
        </ContextMenu>
      )}
    </>
  );
}
