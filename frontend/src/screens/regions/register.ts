// Wires voice regions and lurking into the signed-in page: the region pings
// start once someone is signed in, the audio settings list the regions, the
// lurk view fills its slot and the account reset ends every lurk.
import { useAuthStore } from '../../lib/stores/authStore';
import { onAccountReset } from '../../lib/stores/signOut';
import { stopAllLurks } from '../../lib/voice/lurk/lurk';
import { useLurkStore } from '../../lib/voice/lurk/lurkStore';
import { registerNavActions } from '../../lib/nav/navActions';
import { registerSlot } from '../../ui/slots';
import { LurkView } from './LurkView';
import { startRegionPings } from '../../lib/voice/regions/regions';
import { registerSettingsRow } from '../settings/registry';
import { RegionRow } from './Regions';

registerSettingsRow('audio-region', RegionRow);

if (useAuthStore.getState().userId) startRegionPings();
else {
  const stop = useAuthStore.subscribe((s) => {
    if (!s.userId) return;
    stop();
    startRegionPings();
  });
}

registerSlot('lurkView', LurkView);
// the lurking section opens while something is lurked
registerNavActions({ isLurking: () => useLurkStore.getState().lurks.length > 0 });
onAccountReset(stopAllLurks);
