// Wires voice regions and lurking into the signed-in page: the region pings
// start once someone is signed in, the audio settings list the regions.
import { useAuthStore } from '../../lib/stores/authStore';
import { startRegionPings } from '../../lib/voice/regions';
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
