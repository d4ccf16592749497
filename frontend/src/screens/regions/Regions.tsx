// Voice regions on screen: the region choice in the audio settings, the
// room's region with its ping in the voice status bar, and the popover that
// moves a running call to another region.
import { useEffect, useState } from 'react';
import { Permission } from '../../lib/permissions/permissions';
import { useCatalog } from '../../lib/i18n/locale';
import { useAuthStore } from '../../lib/stores/authStore';
import { useServerStore } from '../../lib/stores/serverStore';
import { switchRoomRegion } from '../../lib/voice/voice';
import { useVoiceStore } from '../../lib/voice/voiceStore';
import { fetchRegions, KNOWN_REGION_IDS, regionName, regionPings, SETTINGS_PING_AGE_MS, useRegionStore, type PingValues, type Region } from '../../lib/voice/regions/regions';
import { cx } from '../../ui/Button';
import { ContextMenu } from '../../ui/ContextMenu';
import { MenuItem } from '../../ui/Bits';
import { Field } from '../settings/rows';
import { useServerAccess } from '../servers/useAccess';

const FALLBACK: Region[] = KNOWN_REGION_IDS.map((id) => ({ id }));

/**
 * The service's regions (the known ids when the list cannot be fetched) and the
 * pings of a round at most `maxAgeMs` old (a new round starts when the last is older).
 */
function useRegionPings(maxAgeMs: number): { regions: Region[]; pings: PingValues | null } {
  const fetched = useRegionStore((s) => s.regions);
  const round = useRegionStore((s) => s.pings);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (fetched) return;
    let live = true;
    fetchRegions().catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, [fetched]);
  const regions = fetched ?? (failed ? FALLBACK : []);
  useEffect(() => {
    if (!fetched) return;
    regionPings(fetched, maxAgeMs).catch(() => undefined);
  }, [fetched, maxAgeMs]);
  return { regions, pings: round && Date.now() - round.at <= maxAgeMs ? round.values : null };
}

function useRegionLabel(): (id: string, pings: PingValues | null) => string {
  const t = useCatalog();
  return (id, pings) => {
    const name = regionName(t.voice.region.names, id);
    if (!pings || !(id in pings)) return name;
    const ms = pings[id];
    return ms === null || ms === undefined ? t.settings.audio.regionOffline(name) : t.settings.audio.regionPing(name, ms);
  };
}

/** The audio settings' region row: automatic first, then every region with its ping. */
export function RegionRow() {
  const t = useCatalog().settings.audio;
  const chosen = useAuthStore((s) => s.voiceRegion);
  const { regions, pings } = useRegionPings(SETTINGS_PING_AGE_MS);
  const label = useRegionLabel();
  const options = [{ value: '', label: t.autoRegion }, ...regions.map((r) => ({ value: r.id, label: label(r.id, pings) }))];
  if (chosen && !regions.some((r) => r.id === chosen)) options.push({ value: chosen, label: label(chosen, null) });
  return (
    <Field label={t.voiceRegion} hint={t.regionHint} id="voiceRegion">
      <select
        aria-label={t.voiceRegion}
        value={chosen ?? ''}
        onChange={(e) => useAuthStore.getState().setVoiceRegion(e.target.value || null)}
        className="tolva-well h-9 w-full rounded-md bg-control px-2 text-ui text-on"
        data-region-select
      >
        {options.map((o) => (
          <option key={o.value} value={o.value} data-region-option={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </Field>
  );
}

/** How long the "moved the call" notice stays. */
export const MOVED_NOTICE_MS = 6_000;

/** The rest of the moved notice's time (a page that learns of the move late shows only what is left). */
function useMovedNotice(): string | null {
  const t = useCatalog().voice.region;
  const movedBy = useVoiceStore((s) => s.roomRegionMovedBy);
  const region = useVoiceStore((s) => s.roomRegion);
  const [, redraw] = useState(0);
  const left = movedBy ? movedBy.at + MOVED_NOTICE_MS - Date.now() : 0;
  useEffect(() => {
    if (left <= 0) return;
    const timer = setTimeout(() => redraw((n) => n + 1), left);
    return () => clearTimeout(timer);
  }, [movedBy, left]);
  const names = useCatalog().voice.region.names;
  return movedBy && left > 0 ? t.movedBy(movedBy.name, regionName(names, region ?? '')) : null;
}

/** The room's region (with its ping) under the status line; it opens the region popover. */
export function RoomRegion() {
  const t = useCatalog().voice.region;
  const region = useVoiceStore((s) => s.roomRegion);
  const channelId = useVoiceStore((s) => s.activeVoiceChannelId);
  const serverId = useServerStore((s) => (channelId ? s.channelServerMap[channelId] ?? null : null));
  const access = useServerAccess(serverId);
  // the status bar keeps showing the last round between the half-hourly refreshes
  const { regions, pings } = useRegionPings(Infinity);
  const label = useRegionLabel();
  const notice = useMovedNotice();
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  if (!region) return null;
  const canMove = access.can(Permission.MoveMembers);
  const ms = pings?.[region];
  return (
    <div className="flex min-w-0 items-center gap-2 pl-4">
      <button
        type="button"
        title={t.title}
        aria-label={t.title}
        className="min-w-0 truncate text-caption text-subtle hover:text-on hover:underline"
        onClick={(e) => setAnchor(e.currentTarget)}
        data-voice-region={region}
        data-voice-ping={typeof ms === 'number' ? ms : undefined}
      >
        {label(region, pings)}
      </button>
      {notice && (
        <span className="min-w-0 truncate text-caption text-hint transition-opacity" data-voice-region-moved>
          {notice}
        </span>
      )}
      {anchor && (
        <ContextMenu x={0} y={0} anchor={anchor} above onClose={() => setAnchor(null)} minWidth={220}>
          <div className="px-2 pt-1 pb-1 text-caption font-semibold text-hint uppercase">{t.title}</div>
          <p className="px-2 pb-1 text-caption text-subtle">{canMove ? t.movesEveryone : t.onlyMovers}</p>
          {(regions.length ? regions : [{ id: region }]).map((r) => (
            <MenuItem
              key={r.id}
              disabled={!canMove || r.id === region}
              className={cx(r.id === region && 'font-semibold')}
              onClick={() => {
                setAnchor(null);
                setFailed(null);
                switchRoomRegion(r.id).catch((err: Error) => setFailed(err.message));
              }}
              data-region-choice={r.id}
              aria-current={r.id === region || undefined}
            >
              {label(r.id, pings)}
            </MenuItem>
          ))}
        </ContextMenu>
      )}
      {failed && (
        <span className="text-caption text-danger" role="status" data-voice-region-failed>
          {failed}
        </span>
      )}
    </div>
  );
}
