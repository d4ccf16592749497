import { afterEach, describe, expect, it } from 'vitest';
import { useSettingsStore } from '../../stores/settingsStore';
import { voiceSettingsSummary } from './settingsSummary';

const track = (label: string, settings: MediaTrackSettings = {}) => ({ label, getSettings: () => settings }) as unknown as MediaStreamTrack;

describe('the voice settings summary', () => {
  afterEach(() => useSettingsStore.setState({ selectedMicId: null, rnnoiseEnabled: true }));

  it('tells the input kind from the label and the chosen device', () => {
    const cases: [string, MediaStreamTrack | null, string | null, string | null][] = [
      ['no track', null, null, null],
      ['a headset', track('Bluetooth Headset'), 'usb-1', 'bluetooth'],
      ['hands-free, any case', track('WH-1000 HANDSFREE'), null, 'bluetooth'],
      ['ear buds', track('AirPods Pro'), 'default', 'bluetooth'],
      ['the default microphone', track('Built-in'), 'default', 'default'],
      ['nothing chosen', track('Built-in'), null, 'default'],
      ['a chosen device', track('USB mic'), 'usb-1', 'other'],
    ];
    for (const [name, t, chosen, kind] of cases) {
      useSettingsStore.setState({ selectedMicId: chosen });
      expect(voiceSettingsSummary(t, { next: true, mask: false }).inputKind, name).toBe(kind);
    }
  });

  it('prefers what the track reports and names the chain and mask', () => {
    useSettingsStore.setState({ echoCancellation: false });
    const s = voiceSettingsSummary(track('m', { echoCancellation: true, noiseSuppression: false, autoGainControl: true }), { next: true, mask: true });
    expect(s).toMatchObject({ echoCancellation: true, noiseSuppression: false, autoGain: true, audioPath: 'next', mask: 'deepfilternet', rnnoise: true });
    expect(voiceSettingsSummary(null, { next: false, mask: true })).toMatchObject({ echoCancellation: false, noiseSuppression: null, autoGain: null, audioPath: 'classic', mask: null });
    useSettingsStore.setState({ rnnoiseEnabled: false });
    expect(voiceSettingsSummary(null, { next: true, mask: false }).mask).toBeNull();
  });
});
