// Puts the settings window, What's new and the version label into the page,
// and starts the keyboard dispatcher and the settings' shell glue.
import { startSettings } from '../../lib/settings/start';
import { registerSlot } from '../../ui/slots';
import { SettingsOverlays, VersionLabel } from './Overlays';

registerSlot('settingsOverlays', SettingsOverlays);
registerSlot('versionLabel', VersionLabel);
startSettings();
