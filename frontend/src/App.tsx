import { RouterProvider } from '@tanstack/react-router';
import { useCatalog } from './lib/i18n/locale';
import { initRouter } from './routes/router';

/** The application shell that the screens mount into. */
export function App() {
  const t = useCatalog();
  return (
    <div className="h-full" data-app-root aria-label={t.ui.loading}>
      <RouterProvider router={initRouter()} />
    </div>
  );
}
