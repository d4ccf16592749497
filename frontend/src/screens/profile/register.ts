// Fills the settings window's rows for the user's own profile and account.
import { registerSettingsRow } from '../settings/registry';
import { BlockedRow, DeleteRow, EmailRow, ExportRow, PasswordRow, ProfileCardRow, SignOutRow } from './ProfileSettings';

registerSettingsRow('profile-card', ProfileCardRow);
registerSettingsRow('profile-email', EmailRow);
registerSettingsRow('profile-password', PasswordRow);
registerSettingsRow('profile-session', SignOutRow);
registerSettingsRow('general-blocked', BlockedRow);
registerSettingsRow('general-export', ExportRow);
registerSettingsRow('general-delete', DeleteRow);
