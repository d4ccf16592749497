// The own native share as its watchers see it, decoded from the native
// pipeline's preview channel, small in the status bar while it is asked for
// (a preview counts as an audience: the encoder is not gated while it shows).
import { useEffect, useRef } from 'react';
import { disableNativePreview, enableNativePreview, getNativePreviewStream } from '../../lib/voice/voice';
import { useVoiceStore } from '../../lib/voice/voiceStore';

export function OwnSharePreview() {
  const active = useVoiceStore((s) => s.nativePreviewActive);
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    void enableNativePreview();
    return () => void disableNativePreview();
  }, []);
  useEffect(() => {
    const v = ref.current;
    if (!v) return;
    v.srcObject = active ? getNativePreviewStream() : null;
    if (active) v.play().catch(() => undefined);
  }, [active]);
  return <video ref={ref} muted playsInline className="aspect-video w-full rounded-sm bg-black object-contain" data-own-preview={active ? 'on' : 'off'} />;
}
