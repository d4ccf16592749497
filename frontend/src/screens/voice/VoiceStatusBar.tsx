// The voice status bar at the foot of the channel column: the call's state,
// the room's region and its ping, Reconnect while it is in error, the
// microphone's notice, mute with the microphone options, deafen, the camera,
// the screen share with its stream menu, and disconnect.
import { useEffect, useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { canCaptureScreen, canShareScreen } from '../../lib/platform/capabilities';
import { leaveVoiceChannel, rejoinVoiceChannel, startNativeCapture, stopScreenShare, switchNativeCaptureTarget, toggleDeafen, toggleMute } from '../../lib/voice/voice';
import { startScreenShare, switchScreenShareSource, toggleCamera, useHasCameraDevice } from '../../lib/voice/watch/video';
import { useVoiceStore } from '../../lib/voice/voiceStore';
import { MenuItem } from '../../ui/Bits';
import { cx, IconButton, TextButton } from '../../ui/Button';
import { ContextMenu } from '../../ui/ContextMenu';
import { CaptureTargetPicker } from './CaptureTargetPicker';
import { MicNotice } from './MicNotice';
import { OwnSharePreview } from './OwnSharePreview';
import { MicOptions } from '../regions/MicOptions';
import { RoomRegion } from '../regions/Regions';

/** One loading word, picked when a start begins and kept while it lasts. */
function useLoadingWord(on: boolean): string | null {
  const words = useCatalog().common.loadingWords;
  const [word, setWord] = useState<string | null>(null);
  useEffect(() => setWord(on ? (words[Math.floor(Math.random() * words.length)] ?? null) : null), [on, words]);
  return word;
}

export function VoiceStatusBar() {
  const t = useCatalog().voice;
  const channelId = useVoiceStore((s) => s.activeVoiceChannelId);
  const status = useVoiceStore((s) => s.connectionStatus);
  const problem = useVoiceStore((s) => s.transportError ?? s.voiceError);
  const muted = useVoiceStore((s) => s.isMuted);
  const deafened = useVoiceStore((s) => s.isDeafened);
  const sharing = useVoiceStore((s) => s.isScreenSharing);
  const voiceError = useVoiceStore((s) => s.voiceError);
  const nativeShare = useVoiceStore((s) => s.isNativeCapture);
  const starting = useVoiceStore((s) => s.screenShareStarting !== null);
  const cameraOn = useVoiceStore((s) => s.isCameraOn);
  const hasCamera = useHasCameraDevice();
  const startingWord = useLoadingWord(starting);
  const [picking, setPicking] = useState<'start' | 'switch' | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [streamMenu, setStreamMenu] = useState<HTMLElement | null>(null);
  useEffect(() => {
    if (!sharing) setStreamMenu(null);
  }, [sharing]);
  if (!channelId && status === 'idle') return null;
  const line = status === 'connected' ? t.statusBar.connected : status === 'connecting' ? t.statusBar.connecting : t.statusBar.couldntConnect;
  return (
    <div className="flex flex-col gap-1 border-t border-edge px-3 py-2" data-voice-status={status}>
      <div className="flex items-center gap-2">
        <span
          className={cx(
            'h-2 w-2 shrink-0 rounded-full',
            status === 'connected' ? 'bg-online' : status === 'connecting' ? 'animate-pulse bg-idle' : 'bg-danger-strong',
          )}
        />
        <span className={cx('min-w-0 flex-1 truncate text-label font-semibold', status === 'connected' ? 'text-online' : status === 'connecting' ? 'text-subtle' : 'text-danger')}>
          {line}
        </span>
        <IconButton icon="phone-off" label={t.statusBar.disconnect} tone="danger" onClick={() => void leaveVoiceChannel()} data-voice-disconnect />
      </div>
      {status === 'connected' && <RoomRegion />}
      {status === 'error' && problem && (
        <p className="text-caption text-danger" role="status" data-voice-problem>
          {problem}
        </p>
      )}
      {nativeShare && previewing && <OwnSharePreview />}
      <MicNotice />
      {status !== 'error' && voiceError && (
        <p className="text-caption text-danger" role="status" data-voice-error>
          {voiceError}
        </p>
      )}
      <div className="flex items-center gap-1">
        {status === 'error' && (
          <TextButton tone="accent" onClick={() => void rejoinVoiceChannel()} data-voice-reconnect>
            {t.statusBar.reconnect}
          </TextButton>
        )}
        <span className="flex-1" />
        {status === 'connected' && (hasCamera || cameraOn) && (
          <IconButton
            icon={cameraOn ? 'video' : 'video-off'}
            label={cameraOn ? t.controls.cameraOff : t.controls.cameraOn}
            pressed={cameraOn}
            onClick={() => void toggleCamera()}
            data-voice-camera={cameraOn ? 'on' : 'off'}
          />
        )}
        {status === 'connected' && canShareScreen && (
          <IconButton
            icon="monitor"
            label={sharing ? t.controls.stop : starting ? (startingWord ?? t.controls.starting) : t.controls.share}
            pressed={sharing}
            disabled={starting}
            onClick={() => (sharing ? void stopScreenShare() : canCaptureScreen ? setPicking('start') : void startScreenShare())}
            onContextMenu={(e) => {
              if (!sharing) return;
              e.preventDefault();
              setStreamMenu(e.currentTarget);
            }}
            data-voice-share={sharing ? 'on' : starting ? 'starting' : 'off'}
          />
        )}
        {sharing && canShareScreen && (
          <IconButton icon="chevron-down" label={t.statusBar.streamOptions} onClick={(e) => setStreamMenu(e.currentTarget)} data-voice-stream-options />
        )}
        {nativeShare && (
          <IconButton
            icon="eye"
            label={previewing ? t.stream.hidePreview : t.stream.showPreview}
            pressed={previewing}
            onClick={() => setPreviewing(!previewing)}
            data-voice-preview={previewing ? 'on' : 'off'}
          />
        )}
        <IconButton
          icon={muted ? 'mic-off' : 'mic'}
          label={muted ? t.controls.unmute : t.controls.mute}
          pressed={muted}
          tone={muted ? 'danger' : 'neutral'}
          onClick={() => void toggleMute('button')}
          data-voice-mute={muted ? 'on' : 'off'}
        />
        <MicOptions />
        <IconButton
          icon={deafened ? 'headphones-off' : 'headphones'}
          label={deafened ? t.controls.undeafen : t.controls.deafen}
          pressed={deafened}
          tone={deafened ? 'danger' : 'neutral'}
          onClick={() => toggleDeafen('button')}
          data-voice-deafen={deafened ? 'on' : 'off'}
        />
      </div>
      {streamMenu && (
        <ContextMenu x={0} y={0} anchor={streamMenu} above onClose={() => setStreamMenu(null)} minWidth={200}>
          <div className="px-2 pt-1 pb-1 text-caption font-semibold text-hint uppercase">{t.statusBar.streamMenu.title}</div>
          <MenuItem
            onClick={() => {
              setStreamMenu(null);
              if (nativeShare) setPicking('switch');
              else void switchScreenShareSource();
            }}
            data-voice-share-source
          >
            {t.controls.changeSource}
          </MenuItem>
          <MenuItem
            onClick={() => {
              setStreamMenu(null);
              void stopScreenShare();
            }}
            data-voice-stop-sharing
          >
            {t.statusBar.streamMenu.stopSharing}
          </MenuItem>
        </ContextMenu>
      )}
      <CaptureTargetPicker
        open={picking !== null}
        mode={picking ?? 'start'}
        onClose={() => setPicking(null)}
        onPick={(id, thumb) => void (picking === 'switch' ? switchNativeCaptureTarget(id, thumb) : startNativeCapture(id, 60, thumb))}
      />
    </div>
  );
}
