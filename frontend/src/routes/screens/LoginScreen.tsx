import { useSearch } from '@tanstack/react-router';
import { useCatalog } from '../../lib/i18n/locale';
import { ScreenSlot } from './ScreenSlot';

export function LoginScreen() {
  const t = useCatalog();
  const { mode } = useSearch({ strict: false }) as { mode?: 'signin' | 'register' };
  return <ScreenSlot title={mode === 'register' ? t.auth.login.createAccount : t.auth.signIn} />;
}
