// The lurk view: the shares the user watches without a seat, each with its
// channel, a way to stop and a way to join the channel; and the Lurk button of
// a live sharer in a voice channel the user is not in.
import { useNavigate } from '@tanstack/react-router';
import { useEffect, useRef, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { useServerStore } from '../../lib/stores/serverStore';
import { bindLurkTile, getLurkWatchStats, lurkStream, setLurkAudioVolume, stopLurking, unbindLurkTile } from '../../lib/voice/lurk/lurk';
import { useLurkStore, type Lurk } from '../../lib/voice/lurk/lurkStore';
import { joinVoiceChannel } from '../../lib/voice/voice';
import { useVoiceStore } from '../../lib/voice/voiceStore';
import { IconButton, TextButton } from '../../ui/Button';
import { VolumeSlider } from '../../ui/Controls';
import { Icon } from '../../ui/Icon';
import { WatchStatsOverlay } from '../voice/WatchStatsOverlay';

function LurkTile({ lurk }: { lurk: Lurk }) {
  const t = useCatalog().voice.lurk;
  const ref = useRef<HTMLVideoElement | null>(null);
  const live = useLurkStore((s) => s.liveSharerIds.includes(lurk.sharerId));
  const diagnostic = useLurkStore((s) => s.diagnostics[lurk.sharerId]);
  const channel = useServerStore((s) => s.channelsCache[lurk.serverId]?.find((c) => c.id === lurk.channelId) ?? s.channels.find((c) => c.id === lurk.channelId));
  const server = useServerStore((s) => s.servers.find((x) => x.id === lurk.serverId));
  const volume = useLurkStore((s) => s.screenAudioVolumes[lurk.sharerId] ?? 1);
  const words = useCatalog().voice;
  const [stats, setStats] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    bindLurkTile(lurk.sharerId, el);
    return () => unbindLurkTile(lurk.sharerId, el);
  }, [lurk.sharerId]);
  return (
    <section className="flex min-h-0 flex-1 flex-col gap-2" data-lurk={lurk.sharerId} data-lurk-state={live ? 'live' : (diagnostic?.state ?? 'switching')}>
      <header className="flex items-center gap-2 text-ui text-on">
        <Icon name="eye" size={16} className="text-hint" />
        <span className="min-w-0 flex-1 truncate">
          <span className="font-semibold">{lurk.sharerName}</span>
          {channel && server && <span className="text-subtle"> · {t.where(channel.name, server.name)}</span>}
        </span>
        {lurk.hasAudio && (
          <span className="w-28" data-lurk-volume>
            <VolumeSlider value={volume} min={0} max={2} label={words.tiles.screenAudio} onChange={(v) => setLurkAudioVolume(lurk.sharerId, v)} />
          </span>
        )}
        <TextButton tone="accent" onClick={() => void joinVoiceChannel(lurk.channelId)} data-lurk-join>
          {t.join}
        </TextButton>
        <TextButton tone="danger" onClick={() => stopLurking(lurk.sharerId)} data-lurk-stop>
          {t.stop}
        </TextButton>
      </header>
      <div className="relative min-h-0 flex-1 overflow-hidden rounded-lg bg-black">
        <video ref={ref} autoPlay playsInline className="h-full w-full object-contain" data-lurk-video />
        {stats && live && <WatchStatsOverlay peerId={lurk.sharerId} read={getLurkWatchStats} />}
        {live && (
          <span className="absolute top-2 right-2">
            <IconButton icon="grid" label={words.stream.stats} tooltip={words.stream.streamStats} variant="overlay" pressed={stats} onClick={() => setStats(!stats)} data-tile-stats />
          </span>
        )}
        {diagnostic?.message && (
          <p className="absolute inset-x-0 bottom-0 bg-black/60 p-2 text-center text-label text-danger" role="status">
            {diagnostic.message}
          </p>
        )}
      </div>
    </section>
  );
}

export function LurkView() {
  const t = useCatalog().voice.lurk;
  const lurks = useLurkStore((s) => s.lurks);
  const notice = useLurkStore((s) => s.notice);
  return (
    <div className="flex h-full flex-col gap-3 p-3" style={{ background: '#0d0d0d' }} data-lurk-stage>
      {notice && (
        <p className="text-center text-label text-subtle" role="status" data-lurk-notice>
          {notice}
        </p>
      )}
      {lurks.length ? (
        lurks.map((l) => <LurkTile key={l.sharerId} lurk={l} />)
      ) : (
        <div className="flex flex-1 flex-col items-center justify-center gap-3">
          <Icon name="eye" size={36} className="text-hint" />
          <p className="text-ui text-subtle">{t.empty}</p>
        </div>
      )}
    </div>
  );
}

/** Lurk or stop lurking a live sharer of a voice channel the user does not sit in. */
export function LurkButton({ channelId, serverId, sharerId, sharerName }: { channelId: string; serverId: string; sharerId: string; sharerName: string }) {
  const t = useCatalog().channels.voice;
  const navigate = useNavigate();
  const lurking = useLurkStore((s) => s.lurks.some((l) => l.sharerId === sharerId));
  const seated = useVoiceStore((s) => s.activeVoiceChannelId === channelId);
  if (seated) return null;
  return (
    <button
      type="button"
      className="shrink-0 rounded px-1 text-micro font-semibold text-subtle hover:bg-hover hover:text-on"
      onClick={(e) => {
        e.stopPropagation();
        if (lurking) return stopLurking(sharerId);
        lurkStream({ sharerId, channelId, serverId, sharerName }).catch(() => undefined);
        void navigate({ to: '/servers/$serverId/lurking', params: { serverId } });
      }}
      data-lurk-button={lurking ? 'on' : 'off'}
    >
      {lurking ? t.stopLurking : t.lurk}
    </button>
  );
}
