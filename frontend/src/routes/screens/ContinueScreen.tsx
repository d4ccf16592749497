import { useCatalog } from '../../lib/i18n/locale';
import { ScreenSlot } from './ScreenSlot';

export function ContinueScreen() {
  return <ScreenSlot title={useCatalog().auth.signIn} />;
}
