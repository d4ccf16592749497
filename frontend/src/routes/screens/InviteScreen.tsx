import { useCatalog } from '../../lib/i18n/locale';
import { ScreenSlot } from './ScreenSlot';

export function InviteScreen() {
  return <ScreenSlot title={useCatalog().servers.rail.addServer} />;
}
