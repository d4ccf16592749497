// The user's own settings window: tabs in a fixed order, a search over every
// row, and the rows of each tab. Rows that belong to other screens (profile
// and account, blocked people, the microphone meter, the voice region, the
// clip library) come from the row registry.
import { useEffect, useMemo, useRef, useState, type ComponentType } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import type { Catalog } from '../../lib/i18n/catalogs';
import { canCloseToTray, canRecordClips, canTrackActivity } from '../../lib/platform/capabilities';
import { inDesktopShell } from '../../lib/platform/platform';
import { useAppStore } from '../../lib/stores/appStore';
import { cx } from '../../ui/Button';
import { Dialog } from '../../ui/Dialog';
import { useWideLayout } from '../../ui/media';
import { KeybindGroups, REMAPPABLE } from './KeybindsTab';
import { useSettingsRows, type SettingsRowId } from './registry';
import {
  ProfileCardFallback,
  SessionRow,
  LanguageRow,
  StartupRow,
  CloseRow,
  ZoomRow,
  LurkingRow,
  AppVolumeRow,
  DndRow,
  PopupsRow,
  CallQualityRow,
  InputRow,
  OutputRow,
  CameraRow,
  MicVolumeRow,
  NoiseRow,
  EchoRow,
  AccentRow,
  SurfaceRow,
  ClipLengthRow,
  InstantReplayRow,
  GameOnlyRow,
  ClipLibraryFallback,
  ActivityRows,
} from './rows';
import { entryMatches, searchWords, type SearchEntry } from './search';

export const SETTINGS_TABS = ['profile', 'general', 'notifications', 'audio', 'keybinds', 'theme', 'clips'] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

// ---------------------------------------------------------------------------
// The row table

interface Row {
  /** The search entries the row stands for. */
  entries: string[];
  tab: SettingsTab;
  /** Filled from the registry when a screen registered it, else the fallback (none: the row is not shown). */
  registered?: SettingsRowId;
  fallback?: ComponentType;
  visible?: boolean;
}

const ROWS: Row[] = [
  { entries: ['profile-avatar', 'profile-banner', 'profile-nickname', 'profile-status'], tab: 'profile', registered: 'profile-card', fallback: ProfileCardFallback },
  { entries: ['profile-email'], tab: 'profile', registered: 'profile-email' },
  { entries: ['profile-password'], tab: 'profile', registered: 'profile-password' },
  { entries: ['profile-session'], tab: 'profile', registered: 'profile-session', fallback: SessionRow },
  { entries: ['general-language'], tab: 'general', fallback: LanguageRow },
  { entries: ['general-startup'], tab: 'general', fallback: StartupRow, visible: inDesktopShell },
  { entries: ['general-close'], tab: 'general', fallback: CloseRow, visible: canCloseToTray },
  { entries: ['general-zoom'], tab: 'general', fallback: ZoomRow, visible: inDesktopShell },
  { entries: ['general-game'], tab: 'general', fallback: () => <ActivityRows which="game" />, visible: canTrackActivity },
  { entries: ['general-music'], tab: 'general', fallback: () => <ActivityRows which="music" />, visible: canTrackActivity },
  { entries: ['general-lurking'], tab: 'general', fallback: LurkingRow },
  { entries: ['general-blocked'], tab: 'general', registered: 'general-blocked' },
  { entries: ['general-export'], tab: 'general', registered: 'general-export' },
  { entries: ['general-delete'], tab: 'general', registered: 'general-delete' },
  { entries: ['notif-app-volume'], tab: 'notifications', fallback: AppVolumeRow },
  { entries: ['notif-dnd'], tab: 'notifications', fallback: DndRow },
  { entries: ['notif-popups'], tab: 'notifications', fallback: PopupsRow },
  { entries: ['notif-call-quality'], tab: 'notifications', fallback: CallQualityRow },
  { entries: ['audio-input'], tab: 'audio', fallback: InputRow },
  { entries: ['audio-mic-volume'], tab: 'audio', fallback: MicVolumeRow },
  { entries: ['audio-output'], tab: 'audio', fallback: OutputRow },
  { entries: ['audio-camera'], tab: 'audio', fallback: CameraRow },
  { entries: ['audio-noise'], tab: 'audio', fallback: NoiseRow },
  { entries: ['audio-echo'], tab: 'audio', fallback: EchoRow },
  { entries: ['audio-region'], tab: 'audio', registered: 'audio-region' },
  { entries: ['theme-accent'], tab: 'theme', fallback: AccentRow },
  { entries: ['theme-background'], tab: 'theme', fallback: SurfaceRow },
  { entries: ['clips-length'], tab: 'clips', fallback: ClipLengthRow, visible: canRecordClips },
  { entries: ['clips-instant-replay'], tab: 'clips', fallback: InstantReplayRow, visible: canRecordClips },
  { entries: ['clips-game-only'], tab: 'clips', fallback: GameOnlyRow, visible: canRecordClips },
  { entries: ['clips-folder'], tab: 'clips', registered: 'clips-folder', visible: canRecordClips },
  { entries: ['clips-library'], tab: 'clips', registered: 'clips-library', fallback: ClipLibraryFallback },
];

type SearchTexts = Catalog['settings']['search'];

/** The search entries of every row shown on this surface, with their texts. */
export function searchEntries(t: Catalog, registered: Partial<Record<SettingsRowId, unknown>>): SearchEntry[] {
  const s: SearchTexts = t.settings.search;
  const text = (id: string): { label: string; description: string; keywords: string } => {
    const [tab, ...rest] = id.split('-');
    const key = rest.join('-').replace(/-(\w)/g, (_, c: string) => c.toUpperCase());
    const table: Record<string, Record<string, { label: string; description: string; keywords: string }>> = {
      profile: s.profile,
      general: s.general,
      notif: s.notifications,
      audio: s.audio,
      theme: s.theme,
      clips: s.clips,
    };
    return table[tab ?? '']?.[key] ?? { label: id, description: '', keywords: '' };
  };
  const out: SearchEntry[] = [];
  for (const row of ROWS) {
    if (row.visible === false) continue;
    if (!row.fallback && !(row.registered && registered[row.registered])) continue;
    for (const id of row.entries) out.push({ id, tab: row.tab, ...text(id) });
  }
  const actions = t.platform.keybinds.actions;
  for (const d of REMAPPABLE) {
    const a = actions[d.action];
    out.push({ id: `keybind-${d.action}`, tab: 'keybinds', label: a.label, description: a.description, keywords: `${a.keywords}, ${s.keybindKeywords}` });
  }
  return out;
}

function RowView({ row }: { row: Row }) {
  const Registered = useSettingsRows((s) => (row.registered ? s[row.registered] : undefined));
  const Shown = Registered ?? row.fallback;
  if (!Shown || row.visible === false) return null;
  return (
    <div data-settings-row={row.entries[0]}>
      <Shown />
    </div>
  );
}

function TabContent({ tab, only }: { tab: SettingsTab; only?: ReadonlySet<string> }) {
  if (tab === 'keybinds') return <KeybindGroups only={only} />;
  const rows = ROWS.filter((r) => r.tab === tab && (!only || r.entries.some((e) => only.has(e))));
  return (
    <div className="flex flex-col divide-y divide-edge">
      {rows.map((r) => (
        <RowView key={r.entries[0]} row={r} />
      ))}
    </div>
  );
}

export function SettingsWindow() {
  const t = useCatalog();
  const tab = useAppStore((s) => s.selfSettingsTab);
  const close = useAppStore((s) => s.closeSelfSettings);
  const registered = useSettingsRows();
  const wide = useWideLayout();
  const [query, setQuery] = useState('');
  const open = tab !== null;
  const searchField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!open) setQuery('');
  }, [open]);
  // Escape in the search field clears the query before it may close the window.
  useEffect(() => {
    if (query === '') return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.target !== searchField.current) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      setQuery('');
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [query]);
  const current: SettingsTab = (SETTINGS_TABS as readonly string[]).includes(tab ?? '') ? (tab as SettingsTab) : 'profile';
  const words = useMemo(() => searchWords(query), [query]);
  const found = useMemo(() => {
    if (!words.length) return null;
    return searchEntries(t, registered).filter((e) => entryMatches(e, t.settings.tabs[e.tab as SettingsTab], words));
  }, [words, t, registered]);
  const hits = useMemo(() => (found ? new Set(found.map((e) => e.id)) : null), [found]);
  const hitTabs = found ? SETTINGS_TABS.filter((tb) => found.some((e) => e.tab === tb)) : [];

  const search = (
    <input
      type="search"
      aria-label={t.settings.window.search}
      placeholder={t.settings.window.search}
      value={query}
      data-settings-search
      onChange={(e) => setQuery(e.target.value)}
      ref={searchField}
      className="tolva-well h-8 w-56 rounded-md bg-control px-3 text-ui placeholder:text-hint"
    />
  );

  return (
    <Dialog open={open} onClose={close} title={t.settings.window.title} size="lg" headerRight={search} className="h-[80vh]">
      <div className={cx('flex h-full min-h-0 gap-4', !wide && 'flex-col')} data-settings-window>
        {!hits && (
          <nav role="tablist" aria-orientation={wide ? 'vertical' : 'horizontal'} className={cx('flex shrink-0 gap-0.5', wide ? 'w-40 flex-col' : 'overflow-x-auto')}>
            {SETTINGS_TABS.map((id) => (
              <button
                key={id}
                type="button"
                role="tab"
                aria-selected={id === current}
                data-settings-tab={id}
                onClick={() => useAppStore.getState().openSelfSettings(id)}
                className={cx('shrink-0 rounded-md px-3 py-1.5 text-left text-ui', id === current ? 'bg-control-hi text-on' : 'text-subtle hover:bg-control hover:text-soft')}
              >
                {t.settings.tabs[id]}
              </button>
            ))}
          </nav>
        )}
        <div role={hits ? undefined : 'tabpanel'} className="min-w-0 flex-1 overflow-y-auto pr-1" data-settings-panel={hits ? 'search' : current}>
          {hits ? (
            hitTabs.length ? (
              hitTabs.map((tb) => (
                <section key={tb} className="mb-4" data-settings-hits={tb}>
                  <h2 className="mb-1 text-label font-semibold text-hint uppercase">{t.settings.tabs[tb]}</h2>
                  <TabContent tab={tb} only={hits} />
                </section>
              ))
            ) : (
              <p className="py-8 text-center text-ui text-subtle">{t.settings.window.noMatch(query)}</p>
            )
          ) : (
            <TabContent tab={current} />
          )}
        </div>
      </div>
    </Dialog>
  );
}
