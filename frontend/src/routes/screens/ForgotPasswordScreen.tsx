import { useCatalog } from '../../lib/i18n/locale';
import { ScreenSlot } from './ScreenSlot';

export function ForgotPasswordScreen() {
  return <ScreenSlot title={useCatalog().auth.login.forgotPassword} />;
}
