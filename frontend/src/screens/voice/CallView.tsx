// The call view of the user's voice channel: a tile per screen share (the
// user's own and everyone else's) and per person (their camera, or their
// face), a focused tile with the others in a strip, and the controls: mute,
// deafen, the camera, where the web view captures the screen itself the share,
// and leave.
import { useEffect, useRef, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { canCaptureScreen } from '../../lib/platform/capabilities';
import { useAuthStore } from '../../lib/stores/authStore';
import { bindCameraTile, getCameraStream, getLocalCameraStream, reportCameraTileSize, startScreenShare, stopWatchingScreenShare, toggleCamera, unbindCameraTile, useHasCameraDevice, useVideoSessionGeneration } from '../../lib/voice/watch/video';
import { leaveVoiceChannel, stopScreenShare, toggleDeafen, toggleMute } from '../../lib/voice/voice';
import { useVoiceStore, type VoicePeer } from '../../lib/voice/voiceStore';
import { Avatar } from '../../ui/Avatar';
import { cx, IconButton } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import { MicNotice } from './MicNotice';
import { StreamTile, StreamVideo, type TileWatcher } from './StreamTile';

/** A person's camera in a tile: bound while shown, its height reported for the layer. */
function CameraTile({ peer, self }: { peer: VoicePeer; self: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const version = useVoiceStore((s) => s.cameraStreamVersion);
  const ownOn = useVoiceStore((s) => s.isCameraOn);
  const generation = useVideoSessionGeneration();
  const [token, setToken] = useState(-1);
  useEffect(() => {
    if (self) return;
    const tk = bindCameraTile(peer.userId);
    setToken(tk);
    return () => unbindCameraTile(peer.userId, tk);
  }, [peer.userId, self, generation]);
  useEffect(() => {
    const el = ref.current;
    if (self || token < 0 || !el) return;
    const report = () => reportCameraTileSize(peer.userId, token, Math.round(el.getBoundingClientRect().height));
    report();
    const ro = new ResizeObserver(report);
    ro.observe(el);
    return () => ro.disconnect();
  }, [peer.userId, self, token]);
  const stream = self ? (ownOn ? getLocalCameraStream() : null) : getCameraStream(peer.userId);
  return (
    <div ref={ref} className="relative h-full w-full overflow-hidden rounded-md bg-black" data-camera-tile={peer.userId}>
      <StreamVideo stream={stream} fill version={version + (ownOn ? 1 : 0)} />
      <span className="absolute bottom-1 left-2 text-caption font-semibold text-white">{peer.displayName}</span>
    </div>
  );
}

function PersonTile({ peer, speaking }: { peer: VoicePeer; speaking: boolean }) {
  return (
    <div className={cx('flex h-full w-full flex-col items-center justify-center gap-2 rounded-md bg-raised', speaking && 'ring-2 ring-online')} data-person-tile={peer.userId}>
      <Avatar name={peer.displayName} size="lg" />
      <span className="flex items-center gap-1 text-ui text-subtle">
        {peer.displayName}
        {peer.isMuted && <Icon name="mic-off" size={14} />}
      </span>
    </div>
  );
}

type TileKey = string;

export function CallView() {
  const t = useCatalog().voice;
  const me = useAuthStore((s) => s.userId);
  const myName = useAuthStore((s) => s.nickname ?? '');
  const roomPeers = useVoiceStore((s) => s.voicePeers);
  const ownMuted = useVoiceStore((s) => s.isMuted);
  const deafened = useVoiceStore((s) => s.isDeafened);
  const status = useVoiceStore((s) => s.connectionStatus);
  const sharing = useVoiceStore((s) => s.isScreenSharing);
  const starting = useVoiceStore((s) => s.screenShareStarting !== null);
  const native = useVoiceStore((s) => s.isNativeCapture);
  const cameraOn = useVoiceStore((s) => s.isCameraOn);
  const watched = useVoiceStore((s) => s.watchedPeerIds);
  const watchers = useVoiceStore((s) => s.streamWatchers);
  const lurkers = useVoiceStore((s) => s.streamLurkers);
  const speaking = useVoiceStore((s) => s.speakingPeerIds);
  const hasCamera = useHasCameraDevice();
  const [focus, setFocus] = useState<TileKey | null>(null);
  // the room's list may leave the user out: the user always has a tile
  const peers: VoicePeer[] =
    me && !roomPeers.some((p) => p.userId === me)
      ? [{ userId: me, displayName: myName, isMuted: ownMuted, isDeafened: false, volume: 1, isScreenSharing: sharing, isCameraOn: cameraOn }, ...roomPeers]
      : roomPeers;
  const [ownHidden, setOwnHidden] = useState(false);

  const watcherList = (owner: string): TileWatcher[] =>
    (watchers[owner] ?? []).map((id) => {
      const lurker = lurkers[id];
      const p = peers.find((x) => x.userId === id);
      return { userId: id, name: p?.displayName ?? lurker?.name ?? '', avatarUrl: lurker?.avatar ?? null, lurking: !!lurker && !p };
    });

  const tiles: Array<{ key: TileKey; node: React.ReactNode }> = [];
  if ((sharing || starting) && me && !ownHidden) {
    tiles.push({
      key: `share:${me}`,
      node: (
        <StreamTile
          isLocal
          peerId={me}
          displayName={myName}
          isWatching={false}
          isNativeCapture={native}
          watchers={watcherList(me)}
          onToggleFocus={() => setFocus((f) => (f === `share:${me}` ? null : `share:${me}`))}
          onHide={() => setOwnHidden(true)}
        />
      ),
    });
  }
  for (const p of peers) {
    if (p.userId === me || !p.isScreenSharing) continue;
    const key = `share:${p.userId}`;
    tiles.push({
      key,
      node: (
        <StreamTile
          isLocal={false}
          peerId={p.userId}
          displayName={p.displayName}
          isWatching={watched.includes(p.userId)}
          isNativeCapture={false}
          watchers={watcherList(p.userId)}
          onToggleFocus={() => setFocus((f) => (f === key ? null : key))}
          onStopWatching={() => stopWatchingScreenShare(p.userId)}
        />
      ),
    });
  }
  for (const p of peers) {
    const self = p.userId === me;
    const camera = self ? cameraOn : p.isCameraOn;
    const key = `person:${p.userId}`;
    tiles.push({ key, node: camera ? <CameraTile peer={p} self={self} /> : <PersonTile peer={p} speaking={speaking.has(p.userId)} /> });
  }
  const focusGone = focus !== null && !tiles.some((x) => x.key === focus);
  useEffect(() => {
    if (focusGone) setFocus(null);
  }, [focusGone]);
  useEffect(() => {
    if (!sharing) setOwnHidden(false);
  }, [sharing]);

  const focused = focus ? tiles.find((x) => x.key === focus) : undefined;
  const rest = focused ? tiles.filter((x) => x !== focused) : tiles;
  const columns = Math.ceil(Math.sqrt(Math.max(1, rest.length)));

  return (
    <div className="flex h-full flex-col" style={{ background: '#0d0d0d' }} data-call-view>
      <div className="flex min-h-0 flex-1 flex-col gap-2 p-3">
        {focused && (
          <div className="min-h-0 flex-1" data-focused-tile={focused.key}>
            {focused.node}
          </div>
        )}
        {focused ? (
          <div className="flex h-28 shrink-0 gap-2 overflow-x-auto" data-tile-strip>
            {rest.map((x) => (
              <div key={x.key} className="aspect-video h-full shrink-0" onClickCapture={x.key.startsWith('person:') ? () => setFocus(x.key) : undefined}>
                {x.node}
              </div>
            ))}
          </div>
        ) : (
          <div className="grid min-h-0 flex-1 gap-2" style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`, gridAutoRows: 'minmax(0, 1fr)' }} data-tile-grid>
            {rest.map((x) => (
              <div key={x.key} className="min-h-0" onClick={x.key.startsWith('person:') ? () => setFocus(x.key) : undefined}>
                {x.node}
              </div>
            ))}
          </div>
        )}
      </div>
      <MicNotice className="mx-auto items-center pb-2 text-center" />
      {status === 'connected' && (
        <div className="flex shrink-0 items-center justify-center gap-2 pb-3" data-call-controls>
          <IconButton
            icon={ownMuted ? 'mic-off' : 'mic'}
            label={ownMuted ? t.controls.unmute : t.controls.mute}
            variant="solid"
            pressed={ownMuted}
            tone={ownMuted ? 'danger' : 'neutral'}
            onClick={() => void toggleMute('button')}
            data-call-mute={ownMuted ? 'on' : 'off'}
          />
          <IconButton
            icon={deafened ? 'headphones-off' : 'headphones'}
            label={deafened ? t.controls.undeafen : t.controls.deafen}
            variant="solid"
            pressed={deafened}
            tone={deafened ? 'danger' : 'neutral'}
            onClick={() => toggleDeafen('button')}
            data-call-deafen={deafened ? 'on' : 'off'}
          />
          {(hasCamera || cameraOn) && (
            <IconButton icon={cameraOn ? 'video' : 'video-off'} label={cameraOn ? t.controls.cameraOff : t.controls.cameraOn} variant="solid" pressed={cameraOn} onClick={() => void toggleCamera()} data-call-camera={cameraOn ? 'on' : 'off'} />
          )}
          {!canCaptureScreen && (
            <IconButton
              icon="monitor"
              label={sharing ? t.controls.stop : t.controls.share}
              variant="solid"
              pressed={sharing}
              onClick={() => void (sharing ? stopScreenShare() : startScreenShare())}
              data-call-share={sharing ? 'on' : 'off'}
            />
          )}
          <IconButton icon="phone-off" label={t.statusBar.disconnect} variant="solid" tone="danger" onClick={() => void leaveVoiceChannel()} data-call-leave />
        </div>
      )}
    </div>
  );
}
