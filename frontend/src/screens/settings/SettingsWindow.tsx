// The user's own settings window: tabs in a fixed order, a search over every
// row, and the rows of each tab. Rows that belong to other screens (profile
// and account, blocked people, the microphone meter, the voice region, the
// clip library) come from the row registry.
import { useNavigate } from '@tanstack/react-router';
import { useEffect, useMemo, useRef, useState, type ComponentType, type ReactNode } from 'react';
import { getAllowLurking, setAllowLurking } from '../../lib/api/endpoints';
import { LANGUAGES, setLanguage, currentLanguage, useCatalog, type Language } from '../../lib/i18n/locale';
import type { Catalog } from '../../lib/i18n/catalogs';
import { canCloseToTray, canRecordClips, canTrackActivity } from '../../lib/platform/capabilities';
import { inDesktopShell } from '../../lib/platform/platform';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { ALLOWED_CLIP_LENGTHS, useSettingsStore, type ClipLength } from '../../lib/stores/settingsStore';
import { zoomPercent, zoomStepIn, zoomStepOut } from '../../lib/settings/zoom';
import { SURFACE_PRESETS, THEME_PRESETS, useThemeStore, type SurfacePreset, type ThemePreset } from '../../lib/theme/themeStore';
import { Avatar, DisplayName } from '../../ui/Avatar';
import { NoticeBox } from '../../ui/Bits';
import { Button, cx } from '../../ui/Button';
import { OptionGroup, VolumeSlider } from '../../ui/Controls';
import { Dialog } from '../../ui/Dialog';
import { confirm } from '../../ui/confirm';
import { useWideLayout } from '../../ui/media';
import { KeybindGroups, REMAPPABLE } from './KeybindsTab';
import { useSettingsRows, type SettingsRowId } from './registry';
import { entryMatches, searchWords, type SearchEntry } from './search';

export const SETTINGS_TABS = ['profile', 'general', 'notifications', 'audio', 'keybinds', 'theme', 'clips'] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

// ---------------------------------------------------------------------------
// Small pieces

function Toggle({ label, hint, checked, onChange, disabled, id }: { label: string; hint?: string; checked: boolean; onChange: (on: boolean) => void; disabled?: boolean; id?: string }) {
  return (
    <label className="flex cursor-pointer items-start gap-3 py-2" data-setting={id}>
      <span className="min-w-0 flex-1">
        <span className="block text-ui text-on">{label}</span>
        {hint && <span className="block text-label text-subtle">{hint}</span>}
      </span>
      <input type="checkbox" role="switch" className="mt-1 h-4 w-4 accent-[var(--tolva-primary)]" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

function Field({ label, hint, children, id }: { label: string; hint?: string; children: ReactNode; id?: string }) {
  return (
    <div className="py-2" data-setting={id}>
      <div className="text-ui text-on">{label}</div>
      {hint && <div className="mb-1.5 text-label text-subtle">{hint}</div>}
      <div className="mt-1.5">{children}</div>
    </div>
  );
}

function Select<V extends string>({ label, value, options, onChange, id }: { label: string; value: V; options: { value: V; label: string }[]; onChange: (v: V) => void; id?: string }) {
  return (
    <select aria-label={label} data-setting={id} value={value} onChange={(e) => onChange(e.target.value as V)} className="tolva-well h-9 w-full rounded-md bg-control px-2 text-ui text-on">
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

// ---------------------------------------------------------------------------
// Rows

function ProfileCardFallback() {
  const nickname = useAuthStore((s) => s.nickname) ?? '';
  const avatarUrl = useAuthStore((s) => s.avatarUrl);
  return (
    <div className="flex items-center gap-3 rounded-lg bg-control p-4">
      <Avatar name={nickname} src={avatarUrl} size="lg" />
      <DisplayName name={nickname} className="text-heading font-semibold" />
    </div>
  );
}

function SessionRow() {
  const t = useCatalog();
  const isGuest = useAuthStore((s) => s.isGuest);
  const nickname = useAuthStore((s) => s.nickname) ?? '';
  const out = async () => {
    if (isGuest) {
      const ok = await confirm({ title: t.auth.guestLogout.title, message: t.auth.guestLogout.message, confirmLabel: t.auth.guestLogout.confirm, danger: true });
      if (!ok) return;
    }
    useAppStore.getState().closeSelfSettings();
    useAuthStore.getState().logout();
  };
  return (
    <Field label={t.settings.profile.session} hint={t.settings.profile.signedInAs(nickname)}>
      <Button variant="danger" size="sm" onClick={() => void out()}>
        {t.settings.profile.logOut}
      </Button>
    </Field>
  );
}

function LanguageRow() {
  const t = useCatalog();
  return (
    <Field label={t.settings.language.group} hint={t.settings.language.hint}>
      <Select<Language> label={t.settings.language.group} value={currentLanguage()} options={LANGUAGES.map((l) => ({ value: l.code, label: l.name }))} onChange={setLanguage} />
    </Field>
  );
}

function StartupRow() {
  const t = useCatalog().settings.general;
  const on = useSettingsStore((s) => s.launchOnStartup);
  const [error, setError] = useState<string | null>(null);
  return (
    <>
      <Toggle id="launchOnStartup" label={t.startup} hint={t.startupHint} checked={on} onChange={(v) => {
        setError(null);
        useSettingsStore.getState().setLaunchOnStartup(v).catch((err: unknown) => setError(err instanceof Error ? err.message : String(err)));
      }} />
      {error && <NoticeBox>{error}</NoticeBox>}
    </>
  );
}

function CloseRow() {
  const t = useCatalog().settings.general;
  const closeToTray = useSettingsStore((s) => s.closeToTray);
  return <Toggle id="closeQuits" label={t.closeQuits} hint={t.closeQuitsHint} checked={!closeToTray} onChange={(quits) => useSettingsStore.getState().setCloseToTray(!quits)} />;
}

function ZoomRow() {
  const t = useCatalog().settings.general;
  const zoom = useSettingsStore((s) => s.uiZoom);
  const set = useSettingsStore((s) => s.setUiZoom);
  return (
    <Field label={t.zoom} id="uiZoom">
      <div className="inline-flex items-center gap-2">
        <Button variant="secondary" size="sm" aria-label={t.zoomOut} disabled={zoom <= 0.5} onClick={() => set(zoomStepOut(zoom))}>
          −
        </Button>
        <span className="min-w-12 text-center text-ui tabular-nums" data-zoom>
          {t.zoomHint(zoomPercent(zoom))}
        </span>
        <Button variant="secondary" size="sm" aria-label={t.zoomIn} disabled={zoom >= 2} onClick={() => set(zoomStepIn(zoom))}>
          +
        </Button>
      </div>
    </Field>
  );
}

function LurkingRow() {
  const t = useCatalog().settings.general;
  const [on, setOn] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    getAllowLurking().then((v) => live && setOn(v), () => live && setOn(true));
    return () => {
      live = false;
    };
  }, []);
  return (
    <>
      <Toggle id="allowLurking" label={t.lurk} hint={t.lurkHint} checked={on ?? true} disabled={on === null} onChange={(v) => {
        const before = on;
        setOn(v);
        setError(null);
        setAllowLurking(v).catch((err: unknown) => {
          setOn(before);
          setError(err instanceof Error ? err.message : String(err));
        });
      }} />
      {error && <NoticeBox>{error}</NoticeBox>}
    </>
  );
}

function AppVolumeRow() {
  const t = useCatalog().settings.notifications;
  const v = useSettingsStore((s) => s.appVolume);
  return (
    <Field label={t.appVolume} hint={t.appVolumeHint} id="appVolume">
      <VolumeSlider value={v} min={0} max={1} label={t.appVolume} onChange={useSettingsStore.getState().setAppVolume} />
    </Field>
  );
}

function DndRow() {
  const t = useCatalog().settings.notifications;
  const on = useSettingsStore((s) => s.doNotDisturb);
  return (
    <Toggle id="doNotDisturb" label={t.dnd} hint={t.dndHint} checked={on} onChange={(v) => {
      const s = useSettingsStore.getState();
      s.setDoNotDisturb(v);
      if (v) s.setInvisible(false);
    }} />
  );
}

function PopupsRow() {
  const t = useCatalog().settings.notifications;
  const on = useSettingsStore((s) => s.disablePopups);
  return <Toggle id="disablePopups" label={t.disablePopups} hint={t.disablePopupsHint} checked={on} onChange={useSettingsStore.getState().setDisablePopups} />;
}

function CallQualityRow() {
  const t = useCatalog().settings.notifications;
  const on = useSettingsStore((s) => s.askCallQuality);
  return <Toggle id="askCallQuality" label={t.askCallQuality} hint={t.askCallQualityHint} checked={on} onChange={useSettingsStore.getState().setAskCallQuality} />;
}

/** The browser's media devices of a kind, kept up to date. */
function useDevices(kind: MediaDeviceKind): MediaDeviceInfo[] {
  const [list, setList] = useState<MediaDeviceInfo[]>([]);
  useEffect(() => {
    const md = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
    if (!md?.enumerateDevices) return undefined;
    let live = true;
    const read = () => void md.enumerateDevices().then((all) => live && setList(all.filter((d) => d.kind === kind && d.deviceId !== 'default' && d.deviceId !== '')), () => undefined);
    read();
    md.addEventListener?.('devicechange', read);
    return () => {
      live = false;
      md.removeEventListener?.('devicechange', read);
    };
  }, [kind]);
  return list;
}

function DeviceSelect({ kind, label, value, onChange, unnamed }: { kind: MediaDeviceKind; label: string; value: string | null; onChange: (id: string | null) => void; unnamed: (n: number) => string }) {
  const t = useCatalog().settings.audio;
  const devices = useDevices(kind);
  const options = [{ value: '', label: t.default }, ...devices.map((d, i) => ({ value: d.deviceId, label: d.label || unnamed(i + 1) }))];
  const missing = value !== null && devices.length > 0 && !devices.some((d) => d.deviceId === value);
  return (
    <>
      <Select label={label} value={missing ? '' : value ?? ''} options={options} onChange={(v) => onChange(v || null)} />
      {missing && kind === 'audioinput' && <p className="mt-1 text-label text-warning">{t.savedMicMissing}</p>}
    </>
  );
}

function InputRow() {
  const t = useCatalog().settings.audio;
  const id = useSettingsStore((s) => s.selectedMicId);
  const gate = useSettingsStore((s) => s.micGateDb);
  const Meter = useSettingsRows((s) => s['audio-meter']);
  return (
    <Field label={t.input} hint={t.thresholdHint}>
      <DeviceSelect kind="audioinput" label={t.input} value={id} onChange={useSettingsStore.getState().setMicDevice} unnamed={t.unnamedMic} />
      <div className="mt-3">
        {Meter ? (
          <Meter />
        ) : (
          <input
            type="range"
            aria-label={t.thresholdHint}
            data-setting="micGateDb"
            min={-70}
            max={-10}
            step={1}
            value={gate}
            onChange={(e) => useSettingsStore.getState().setMicGateDb(Number(e.target.value))}
            className="w-full"
          />
        )}
        {!Meter && <div className="text-right text-caption text-subtle tabular-nums">{gate} dB</div>}
      </div>
    </Field>
  );
}

function OutputRow() {
  const t = useCatalog().settings.audio;
  const id = useSettingsStore((s) => s.selectedSpeakerId);
  return (
    <Field label={t.output}>
      <DeviceSelect kind="audiooutput" label={t.output} value={id} onChange={useSettingsStore.getState().setSpeakerDevice} unnamed={t.unnamedSpeaker} />
    </Field>
  );
}

function CameraRow() {
  const t = useCatalog().settings.audio;
  const id = useSettingsStore((s) => s.selectedCameraId);
  return (
    <Field label={t.camera}>
      <DeviceSelect kind="videoinput" label={t.camera} value={id} onChange={useSettingsStore.getState().setCameraDevice} unnamed={t.unnamedCamera} />
    </Field>
  );
}

function MicVolumeRow() {
  const t = useCatalog().settings.audio;
  const v = useSettingsStore((s) => s.micVolume);
  return (
    <Field label={t.micVolume} id="micVolume">
      <VolumeSlider value={v} min={0} max={2} label={t.micVolume} onChange={useSettingsStore.getState().setMicVolume} />
    </Field>
  );
}

function NoiseRow() {
  const t = useCatalog().settings.audio;
  const on = useSettingsStore((s) => s.rnnoiseEnabled);
  return <Toggle id="rnnoiseEnabled" label={t.noise} hint={t.noiseHint} checked={on} onChange={useSettingsStore.getState().setRnnoiseEnabled} />;
}

function EchoRow() {
  const t = useCatalog().settings.audio;
  const on = useSettingsStore((s) => s.echoCancellation);
  return <Toggle id="echoCancellation" label={t.echo} hint={t.echoHint} checked={on} onChange={useSettingsStore.getState().setEchoCancellation} />;
}

function AccentRow() {
  const t = useCatalog().settings.theme;
  const preset = useThemeStore((s) => s.preset);
  return (
    <Field label={t.accent}>
      <OptionGroup<ThemePreset>
        label={t.accent}
        value={preset}
        onChange={(v) => useThemeStore.getState().setPreset(v)}
        options={(Object.keys(THEME_PRESETS) as ThemePreset[]).map((p) => ({ value: p, label: t.accents[p] }))}
      />
    </Field>
  );
}

function SurfaceRow() {
  const t = useCatalog().settings.theme;
  const surface = useThemeStore((s) => s.surfacePreset);
  return (
    <Field label={t.background}>
      <OptionGroup<SurfacePreset>
        label={t.background}
        layout="list"
        value={surface}
        onChange={(v) => useThemeStore.getState().setSurfacePreset(v)}
        options={(Object.keys(SURFACE_PRESETS) as SurfacePreset[]).map((p) => ({ value: p, label: `${t.surfaces[p].label} — ${t.surfaces[p].description}` }))}
      />
    </Field>
  );
}

function ClipLengthRow() {
  const t = useCatalog().settings.clips;
  const v = useSettingsStore((s) => s.clipSeconds);
  return (
    <Field label={t.length} hint={t.lengthHint}>
      <OptionGroup<string> label={t.length} value={String(v)} onChange={(x) => useSettingsStore.getState().setClipSeconds(Number(x) as ClipLength)} options={ALLOWED_CLIP_LENGTHS.map((n) => ({ value: String(n), label: `${n} s` }))} />
    </Field>
  );
}

function InstantReplayRow() {
  const t = useCatalog().settings.clips;
  const on = useSettingsStore((s) => s.instantReplay);
  const key = useSettingsStore((s) => s.keybinds.clip);
  return <Toggle label={t.instantReplay} hint={t.instantReplayHint(key ?? '')} checked={on} onChange={useSettingsStore.getState().setInstantReplay} />;
}

function GameOnlyRow() {
  const t = useCatalog().settings.clips;
  const on = useSettingsStore((s) => s.replayGameOnly);
  return <Toggle label={t.gameOnly} hint={t.gameOnlyHint} checked={on} onChange={useSettingsStore.getState().setReplayGameOnly} />;
}

function ClipLibraryFallback() {
  const t = useCatalog().settings.clips;
  const navigate = useNavigate();
  return (
    <Field label={t.library} hint={t.libraryHint}>
      <Button variant="secondary" size="sm" onClick={() => {
        useAppStore.getState().closeSelfSettings();
        void navigate({ to: '/clips' });
      }}>
        {t.library}
      </Button>
    </Field>
  );
}

function ActivityRows({ which }: { which: 'game' | 'music' }) {
  const t = useCatalog().settings.general;
  const game = useSettingsStore((s) => s.broadcastGame);
  const music = useSettingsStore((s) => s.broadcastMusic);
  const s = useSettingsStore.getState();
  return which === 'game' ? (
    <Toggle label={t.shareGame} hint={t.shareGameHint} checked={game} onChange={s.setBroadcastGame} />
  ) : (
    <Toggle label={t.shareMusic} hint={t.shareMusicHint} checked={music} onChange={s.setBroadcastMusic} />
  );
}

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
  const hits = useMemo(() => {
    if (!words.length) return null;
    const entries = searchEntries(t, registered);
    return new Set(entries.filter((e) => entryMatches(e, t.settings.tabs[e.tab as SettingsTab], words)).map((e) => e.id));
  }, [words, t, registered]);
  const hitTabs = hits ? SETTINGS_TABS.filter((tb) => searchEntries(t, registered).some((e) => e.tab === tb && hits.has(e.id))) : [];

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
