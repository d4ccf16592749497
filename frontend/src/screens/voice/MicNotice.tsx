// The notice of a call whose microphone is unavailable: why (blocked, busy,
// missing, broken, not sent, not processed), what to do when access is
// blocked, and a retry that takes the microphone again.
import { useState } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import { retryMic } from '../../lib/voice/voice';
import { useVoiceStore } from '../../lib/voice/voiceStore';
import { cx, TextButton } from '../../ui/Button';

export function MicNotice({ className }: { className?: string }) {
  const t = useCatalog().voice.micNotice;
  const health = useVoiceStore((s) => (s.connectionStatus !== 'idle' && s.micHealth?.status === 'unavailable' ? s.micHealth : null));
  const [retrying, setRetrying] = useState(false);
  if (!health) return null;
  return (
    <div className={cx('flex flex-col gap-1 text-caption', className)} role="status" data-mic-notice={health.stage} data-mic-error={health.errorName}>
      <span className="text-danger">{health.message}</span>
      {health.permissionDenied && <span className="text-subtle" data-mic-permission-help>{t.permissionHelp}</span>}
      <TextButton
        className="self-start"
        disabled={retrying}
        onClick={() => {
          setRetrying(true);
          void retryMic().finally(() => setRetrying(false));
        }}
        data-mic-retry
      >
        {health.stage === 'capture' ? t.retryMic : t.retryAudio}
      </TextButton>
    </div>
  );
}
