// Keeps the shell's close-to-tray flag equal to the setting.
import { onSettingChange, useSettingsStore } from '../stores/settingsStore';
import { tryInvoke } from './bridge';

export function sendCloseToTray(enabled: boolean): Promise<unknown> {
  return tryInvoke('set_close_to_tray', { enabled });
}

/** Sends the stored setting now and again on every change of it. */
export function syncCloseToTray(): void {
  void sendCloseToTray(useSettingsStore.getState().closeToTray);
  onSettingChange('closeToTray', (v) => void sendCloseToTray(v));
}
