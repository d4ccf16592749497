// Puts the server screens into the signed-in layout and wires their actions
// into navigation, the hub's events and the catch-up after reconnects.
import { configureCatchUp, loadFirstMemberPage, reloadChannels } from '../../lib/bootstrap/bootstrap';
import { configureEventHooks } from '../../lib/hub/events/handlers';
import { onAccountReset } from '../../lib/stores/signOut';
import { useServerStore } from '../../lib/stores/serverStore';
import { syncAddress } from '../../lib/nav/navHistory';
import { registerNavActions } from '../../lib/nav/navActions';
import { registerSlot } from '../../ui/slots';
import { pruneRemovedSections } from '../../lib/servers/layout';
import { ensureMembers, resetMemberLookups } from '../../lib/servers/members';
import { landAfterChannelLoss, setActiveChannel, setActiveServer } from '../../lib/servers/open';
import { ChannelList } from './ChannelList';
import { MemberList } from './MemberList';
import { ServerOverlays } from './Overlays';
import { RailServers } from './Rail';
import { ServerHeader } from './ServerHeader';

registerSlot('serverRail', RailServers);
registerSlot('serverHeader', ServerHeader);
registerSlot('channelList', ChannelList);
registerSlot('memberList', MemberList);
registerSlot('overlays', ServerOverlays);

registerNavActions({
  openServer: (serverId, channelId) => setActiveServer(serverId, channelId),
  openChannel: (channelId) => setActiveChannel(channelId),
});


// A server or conversation that went away while open: Home, and the address with it.
function goHome(): void {
  useServerStore.setState({ activeServerId: null, activeChannelId: null, channels: [], members: [], serverSection: 'channels', homeSection: 'social' });
  syncAddress();
}

configureEventHooks({ lookupMember: (serverId, userId) => ensureMembers(serverId, [userId]), goHome });
configureCatchUp({ openServer: (serverId) => Promise.all([reloadChannels(serverId), loadFirstMemberPage(serverId)]).then(() => setActiveServer(serverId)), goHome });

// The open channel left its server's list (deleted, gone, access lost): land elsewhere.
useServerStore.subscribe((s, prev) => {
  if (s.channels === prev.channels || !s.activeChannelId || !s.activeServerId) return;
  if (prev.channels.some((c) => c.id === s.activeChannelId) && !s.channels.some((c) => c.id === s.activeChannelId)) landAfterChannelLoss();
});

useServerStore.subscribe((s, prev) => {
  if (s.serverLayouts !== prev.serverLayouts) pruneRemovedSections(prev.serverLayouts, s.serverLayouts);
});

onAccountReset(resetMemberLookups);
