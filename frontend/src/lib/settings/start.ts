// The settings' part of the page start and of each signed-in start.
import { onHub } from '../hub/events/onHub';
import { tryInvoke } from '../desktop/bridge';
import { installKeybinds, pushToTalkIsBound } from '../keybinds/dispatcher';
import { setPushToTalkBound } from '../keybinds/pushToTalk';
import { inDesktopShell } from '../platform/platform';
import { onSettingChange, useSettingsStore } from '../stores/settingsStore';
import { applyRemoteClientConfig, initClientConfigSync } from './clientConfigSync';

const setWebviewZoom = (value: number) => tryInvoke('plugin:webview|set_webview_zoom', { value });

let started = false;

/** Page start: the keyboard dispatcher, the web view's zoom and the hub's "config" event. */
export function startSettings(): void {
  if (started) return;
  started = true;
  installKeybinds();
  if (inDesktopShell) {
    const zoom = useSettingsStore.getState().uiZoom;
    if (zoom !== 1) void setWebviewZoom(zoom);
    onSettingChange('uiZoom', (v) => void setWebviewZoom(v));
  }
  onHub('config', (d) => applyRemoteClientConfig(d.origin, d.config));
}

/** Each signed-in start: push-to-talk's binding for the voice engine, the roaming sync, launch at login. */
export function startSettingsSignedIn(): void {
  setPushToTalkBound(pushToTalkIsBound());
  void initClientConfigSync();
  void useSettingsStore.getState().syncLaunchOnStartup();
}
