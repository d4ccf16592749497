// The rows of the settings window that this module draws itself: language,
// launch at login, close to tray, zoom, lurking, notifications, devices and
// voice processing, theme presets, clip choices, and the fallbacks of the
// profile card, the session and the clip library.
import { useNavigate } from '@tanstack/react-router';
import { useEffect, useState, type ReactNode } from 'react';
import { getAllowLurking, setAllowLurking } from '../../lib/api/endpoints';
import { LANGUAGES, setLanguage, currentLanguage, useCatalog, type Language } from '../../lib/i18n/locale';
import { useAppStore } from '../../lib/stores/appStore';
import { useAuthStore } from '../../lib/stores/authStore';
import { ALLOWED_CLIP_LENGTHS, useSettingsStore, type ClipLength } from '../../lib/stores/settingsStore';
import { zoomPercent, zoomStepIn, zoomStepOut } from '../../lib/settings/zoom';
import { useNoiseInUse } from '../../lib/voice/mic/micPath';
import { SURFACE_PRESETS, THEME_PRESETS, useThemeStore, type SurfacePreset, type ThemePreset } from '../../lib/theme/themeStore';
import { Avatar, DisplayName } from '../../ui/Avatar';
import { NoticeBox } from '../../ui/Bits';
import { Button } from '../../ui/Button';
import { OptionGroup, VolumeSlider } from '../../ui/Controls';
import { confirm } from '../../ui/confirm';
import { useSettingsRows } from './registry';

// ---------------------------------------------------------------------------
// Small pieces

export function Toggle({ label, hint, checked, onChange, disabled, id }: { label: string; hint?: string; checked: boolean; onChange: (on: boolean) => void; disabled?: boolean; id?: string }) {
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

export function Field({ label, hint, children, id }: { label: string; hint?: string; children: ReactNode; id?: string }) {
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

export function ProfileCardFallback() {
  const nickname = useAuthStore((s) => s.nickname) ?? '';
  const avatarUrl = useAuthStore((s) => s.avatarUrl);
  return (
    <div className="flex items-center gap-3 rounded-lg bg-control p-4">
      <Avatar name={nickname} src={avatarUrl} size="lg" />
      <DisplayName name={nickname} className="text-heading font-semibold" />
    </div>
  );
}

export function SessionRow() {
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

export function LanguageRow() {
  const t = useCatalog();
  return (
    <Field label={t.settings.language.group} hint={t.settings.language.hint}>
      <Select<Language> label={t.settings.language.group} value={currentLanguage()} options={LANGUAGES.map((l) => ({ value: l.code, label: l.name }))} onChange={setLanguage} />
    </Field>
  );
}

export function StartupRow() {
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

export function CloseRow() {
  const t = useCatalog().settings.general;
  const closeToTray = useSettingsStore((s) => s.closeToTray);
  return <Toggle id="closeQuits" label={t.closeQuits} hint={t.closeQuitsHint} checked={!closeToTray} onChange={(quits) => useSettingsStore.getState().setCloseToTray(!quits)} />;
}

export function ZoomRow() {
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

export function LurkingRow() {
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

export function AppVolumeRow() {
  const t = useCatalog().settings.notifications;
  const v = useSettingsStore((s) => s.appVolume);
  return (
    <Field label={t.appVolume} hint={t.appVolumeHint} id="appVolume">
      <VolumeSlider value={v} min={0} max={1} label={t.appVolume} onChange={useSettingsStore.getState().setAppVolume} />
    </Field>
  );
}

export function DndRow() {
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

export function PopupsRow() {
  const t = useCatalog().settings.notifications;
  const on = useSettingsStore((s) => s.disablePopups);
  return <Toggle id="disablePopups" label={t.disablePopups} hint={t.disablePopupsHint} checked={on} onChange={useSettingsStore.getState().setDisablePopups} />;
}

export function CallQualityRow() {
  const t = useCatalog().settings.notifications;
  const on = useSettingsStore((s) => s.askCallQuality);
  return <Toggle id="askCallQuality" label={t.askCallQuality} hint={t.askCallQualityHint} checked={on} onChange={useSettingsStore.getState().setAskCallQuality} />;
}

/** The browser's media devices of a kind, kept up to date. */
export function useDevices(kind: MediaDeviceKind): MediaDeviceInfo[] {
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

export function DeviceSelect({ kind, label, value, onChange, unnamed }: { kind: MediaDeviceKind; label: string; value: string | null; onChange: (id: string | null) => void; unnamed: (n: number) => string }) {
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

export function InputRow() {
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

export function OutputRow() {
  const t = useCatalog().settings.audio;
  const id = useSettingsStore((s) => s.selectedSpeakerId);
  return (
    <Field label={t.output}>
      <DeviceSelect kind="audiooutput" label={t.output} value={id} onChange={useSettingsStore.getState().setSpeakerDevice} unnamed={t.unnamedSpeaker} />
    </Field>
  );
}

export function CameraRow() {
  const t = useCatalog().settings.audio;
  const id = useSettingsStore((s) => s.selectedCameraId);
  return (
    <Field label={t.camera}>
      <DeviceSelect kind="videoinput" label={t.camera} value={id} onChange={useSettingsStore.getState().setCameraDevice} unnamed={t.unnamedCamera} />
    </Field>
  );
}

export function MicVolumeRow() {
  const t = useCatalog().settings.audio;
  const v = useSettingsStore((s) => s.micVolume);
  return (
    <Field label={t.micVolume} id="micVolume">
      <VolumeSlider value={v} min={0} max={2} label={t.micVolume} onChange={useSettingsStore.getState().setMicVolume} />
    </Field>
  );
}

export function NoiseRow() {
  const t = useCatalog().settings.audio;
  const on = useSettingsStore((s) => s.rnnoiseEnabled);
  // which suppressor runs, once the microphone chain has said (the setting keeps its value either way)
  const inUse = useNoiseInUse((s) => s.inUse);
  const hint = on && inUse ? `${t.noiseHint} ${t.noiseInUse[inUse]}` : t.noiseHint;
  return <Toggle id="rnnoiseEnabled" label={t.noise} hint={hint} checked={on} onChange={useSettingsStore.getState().setRnnoiseEnabled} />;
}

export function EchoRow() {
  const t = useCatalog().settings.audio;
  const on = useSettingsStore((s) => s.echoCancellation);
  return <Toggle id="echoCancellation" label={t.echo} hint={t.echoHint} checked={on} onChange={useSettingsStore.getState().setEchoCancellation} />;
}

export function AccentRow() {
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

export function SurfaceRow() {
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

export function ClipLengthRow() {
  const t = useCatalog().settings.clips;
  const v = useSettingsStore((s) => s.clipSeconds);
  return (
    <Field label={t.length} hint={t.lengthHint}>
      <OptionGroup<string> label={t.length} value={String(v)} onChange={(x) => useSettingsStore.getState().setClipSeconds(Number(x) as ClipLength)} options={ALLOWED_CLIP_LENGTHS.map((n) => ({ value: String(n), label: `${n} s` }))} />
    </Field>
  );
}

export function InstantReplayRow() {
  const t = useCatalog().settings.clips;
  const on = useSettingsStore((s) => s.instantReplay);
  const key = useSettingsStore((s) => s.keybinds.clip);
  return <Toggle label={t.instantReplay} hint={t.instantReplayHint(key ?? '')} checked={on} onChange={useSettingsStore.getState().setInstantReplay} />;
}

export function GameOnlyRow() {
  const t = useCatalog().settings.clips;
  const on = useSettingsStore((s) => s.replayGameOnly);
  return <Toggle label={t.gameOnly} hint={t.gameOnlyHint} checked={on} onChange={useSettingsStore.getState().setReplayGameOnly} />;
}

export function ClipLibraryFallback() {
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

export function ActivityRows({ which }: { which: 'game' | 'music' }) {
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
