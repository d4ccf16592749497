// The voice status bar at the foot of the channel column: the call's state,
// Reconnect while it is in error, mute, deafen and disconnect.
import { useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { canCaptureScreen } from '../../lib/platform/capabilities';
import { leaveVoiceChannel, rejoinVoiceChannel, startNativeCapture, stopScreenShare, switchNativeCaptureTarget, toggleDeafen, toggleMute } from '../../lib/voice/voice';
import { useVoiceStore } from '../../lib/voice/voiceStore';
import { cx, IconButton, TextButton } from '../../ui/Button';
import { CaptureTargetPicker } from './CaptureTargetPicker';
import { OwnSharePreview } from './OwnSharePreview';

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
  const [picking, setPicking] = useState<'start' | 'switch' | null>(null);
  const [previewing, setPreviewing] = useState(false);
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
      {status === 'error' && problem && (
        <p className="text-caption text-danger" role="status" data-voice-problem>
          {problem}
        </p>
      )}
      {nativeShare && previewing && <OwnSharePreview />}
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
        {status === 'connected' && canCaptureScreen && (
          <IconButton
            icon="monitor"
            label={sharing ? t.controls.stop : starting ? t.controls.starting : t.controls.share}
            pressed={sharing}
            disabled={starting}
            onClick={() => (sharing ? void stopScreenShare() : setPicking('start'))}
            data-voice-share={sharing ? 'on' : starting ? 'starting' : 'off'}
          />
        )}
        {sharing && canCaptureScreen && (
          <IconButton icon="swap" label={t.controls.changeSource} onClick={() => setPicking('switch')} data-voice-share-source />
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
        <IconButton
          icon={deafened ? 'headphones-off' : 'headphones'}
          label={deafened ? t.controls.undeafen : t.controls.deafen}
          pressed={deafened}
          tone={deafened ? 'danger' : 'neutral'}
          onClick={() => toggleDeafen('button')}
          data-voice-deafen={deafened ? 'on' : 'off'}
        />
      </div>
      <CaptureTargetPicker
        open={picking !== null}
        mode={picking ?? 'start'}
        onClose={() => setPicking(null)}
        onPick={(id, thumb) => void (picking === 'switch' ? switchNativeCaptureTarget(id, thumb) : startNativeCapture(id, 60, thumb))}
      />
    </div>
  );
}
