import { useCatalog } from './lib/i18n/locale';

/** The application shell that the screens mount into. */
export function App() {
  const t = useCatalog();
  return <div className="h-full" data-app-root aria-label={t.ui.loading} />;
}
