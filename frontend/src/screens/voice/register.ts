// Wires voice into the signed-in page: the hub's voice events, the own seat
// in the catch-up roster, the seat check and the rejoin after connects, the
// voice channel for navigation, the sign-out teardown, the status bar and the
// mute and deafen key binds.
import { configureCatchUp } from '../../lib/bootstrap/bootstrap';
import { addSignedInHooks } from '../../lib/bootstrap/signedInStart';
import { onHub } from '../../lib/hub/events/onHub';
import { registerKeybindHandlers } from '../../lib/keybinds/dispatcher';
import { createLogger } from '../../lib/log/logger';
import { registerSignOutTeardown, useAuthStore } from '../../lib/stores/authStore';
import { installSoundUnlock, holdSounds, playSound } from '../../lib/sounds/sounds';
import { configureWorkletWarmUp } from '../../lib/voice/room/device';
import { setMicChain, setMicMask, warmVoiceWorklets } from '../../lib/voice/mic/micPath';
import {
  checkSeatAfterLobbyReturn,
  cleanupVoice,
  configureVoiceSounds,
  joinVoiceChannel,
  leaveVoiceChannel,
  onVoiceCallMoved,
  onVoiceMoved,
  onVoiceOut,
  ownVoiceSeat,
  toggleDeafen,
  toggleMute,
  warmVoiceDevice,
} from '../../lib/voice/voice';
import { useVoiceStore } from '../../lib/voice/voiceStore';
import { registerNavActions } from '../../lib/nav/navActions';
import { registerSlot } from '../../ui/slots';
import { configureVoiceLookup } from '../../lib/servers/open';
import { VoiceStatusBar } from './VoiceStatusBar';
import { CallView } from './CallView';
import { CaptureFaultBanner } from './CaptureFaultBanner';
import { MicMeter } from './MicMeter';
import { registerSettingsRow } from '../settings/registry';

const log = createLogger('Voice');

const voiceChannelId = () => useVoiceStore.getState().activeVoiceChannelId;

const TESTER_FLAG = 4;

onHub('voice.moved', onVoiceMoved);
onHub('voice.out', onVoiceOut);
onHub('call.moved', onVoiceCallMoved);
configureVoiceSounds((name) => void playSound(name, 'voice'));
installSoundUnlock();
// The next microphone chain for everyone; DeepFilterNet 3 inside it for testers.
setMicChain(true);
setMicMask((useAuthStore.getState().flags & TESTER_FLAG) !== 0);
useAuthStore.subscribe((s) => setMicMask((s.flags & TESTER_FLAG) !== 0));
configureWorkletWarmUp(warmVoiceWorklets);
configureCatchUp({ ownVoiceSeat });
addSignedInHooks({
  holdSounds,
  checkVoiceSeat: () => void checkSeatAfterLobbyReturn(),
  rejoinVoice: (channelId) => void joinVoiceChannel(channelId, { silent: true }),
  registerHandlers: () => void warmVoiceDevice().catch((err) => log.warn('voice warm-up failed:', err)),
});
registerNavActions({ voiceChannelId });
configureVoiceLookup(voiceChannelId);
registerSignOutTeardown(() => {
  if (voiceChannelId()) void leaveVoiceChannel({ silent: true });
  else cleanupVoice();
});
registerSlot('voiceStatusBar', VoiceStatusBar);
registerSlot('callView', CallView);
registerSlot('appBanners', CaptureFaultBanner);
registerSettingsRow('audio-meter', MicMeter);
// The mute and deafen key binds (the dispatcher runs them only while in a call).
registerKeybindHandlers({
  mute: () => (void toggleMute('keybind'), true),
  deafen: () => (toggleDeafen('keybind'), true),
});
