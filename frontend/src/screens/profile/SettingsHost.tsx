// The user's own settings as far as this screen set goes: the profile tab and
// the general tab's account group, in one dialog opened from the user bar, the
// own profile card and the welcome card. The full settings window hosts the
// same two panes.
import { useCatalog } from '../../lib/i18n/locale';
import { useAppStore } from '../../lib/stores/appStore';
import { TabbedDialog } from '../../ui/Dialog';
import { AccountGroup, ProfileTab } from './ProfileSettings';

export function SettingsHost() {
  const t = useCatalog();
  const tab = useAppStore((s) => s.selfSettingsTab);
  const close = useAppStore((s) => s.closeSelfSettings);
  if (tab === null) return null;
  return (
    <TabbedDialog
      open
      onClose={close}
      size="lg"
      title={t.settings.window.title}
      initialTab={tab === 'general' ? 'general' : 'profile'}
      tabs={[
        { id: 'profile', label: t.settings.tabs.profile, content: <ProfileTab /> },
        { id: 'general', label: t.settings.tabs.general, content: <AccountGroup /> },
      ]}
    />
  );
}
