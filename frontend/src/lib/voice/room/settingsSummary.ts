// The voice settings a call's join and end rows carry: what the microphone
// track reports where it can, else the settings, and the chain in use.
import { useSettingsStore } from '../../stores/settingsStore';
import { usesMicMask, usesNextMicChain } from '../mic/micPath';

const BLUETOOTH = /bluetooth|hands-?free|airpods/i;

export function voiceSettingsSummary(track: MediaStreamTrack | null, chain = { next: usesNextMicChain(), mask: usesMicMask() }): Record<string, unknown> {
  const s = useSettingsStore.getState();
  const ts: MediaTrackSettings = track?.getSettings?.() ?? {};
  const inputKind = !track ? null : BLUETOOTH.test(track.label) ? 'bluetooth' : !s.selectedMicId || s.selectedMicId === 'default' ? 'default' : 'other';
  return {
    noiseSuppression: typeof ts.noiseSuppression === 'boolean' ? ts.noiseSuppression : null,
    rnnoise: s.rnnoiseEnabled,
    mask: chain.next && s.rnnoiseEnabled ? (chain.mask ? 'deepfilternet' : 'rnnoise') : null,
    echoCancellation: typeof ts.echoCancellation === 'boolean' ? ts.echoCancellation : s.echoCancellation,
    autoGain: typeof ts.autoGainControl === 'boolean' ? ts.autoGainControl : null,
    inputKind,
    audioPath: chain.next ? 'next' : 'classic',
    micSensitivity: s.micSensitivity,
    micGateDb: s.micGateDb,
    micVolume: s.micVolume,
  };
}
