// The settings window, the What's new dialog and its automatic opening
// (once per mount of the signed-in layout), and the title bar's version label.
import { lazy, Suspense, useEffect } from 'react';
import { APP_VERSION } from '../../lib/config/settings';
import { useCatalog } from '../../lib/i18n/locale';
import { useSettingsStore } from '../../lib/stores/settingsStore';
import { closeWhatsNewStore, openWhatsNew, useWhatsNewStore } from '../../lib/whatsNew/store';
import { autoOpenDecision, LATEST_NOTE_VERSION, markSeen } from '../../lib/whatsNew/whatsNew';
import { SettingsWindow } from './SettingsWindow';

const WhatsNewDialog = lazy(() => import('./WhatsNewDialog'));

function closeWhatsNew(): void {
  if (LATEST_NOTE_VERSION) markSeen(LATEST_NOTE_VERSION);
  closeWhatsNewStore();
}

function WhatsNewHost() {
  const { open, seen, pinned } = useWhatsNewStore();
  useEffect(() => {
    const d = autoOpenDecision(LATEST_NOTE_VERSION, useSettingsStore.getState().disablePopups);
    if (d.open) openWhatsNew({ seen: d.seen });
  }, []);
  if (!open) return null;
  return (
    <Suspense fallback={null}>
      <WhatsNewDialog onClose={closeWhatsNew} seen={seen} pinned={pinned} />
    </Suspense>
  );
}

export function SettingsOverlays() {
  return (
    <>
      <SettingsWindow />
      <WhatsNewHost />
    </>
  );
}

/** "v" and the application's version; opens the dialog pinned to it. */
export function VersionLabel() {
  const t = useCatalog().app.whatsNew;
  return (
    <button
      type="button"
      title={t.open}
      aria-label={t.open}
      data-version-label
      onClick={() => openWhatsNew({ pinned: APP_VERSION })}
      className="rounded px-1.5 py-0.5 text-caption text-hint tabular-nums hover:bg-control hover:text-soft"
    >
      v{APP_VERSION}
    </button>
  );
}
