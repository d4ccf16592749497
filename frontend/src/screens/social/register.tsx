// Puts the Home screens (conversations, friends, the inbox, people's cards
// and menus) into the signed-in layout and wires their actions into
// navigation, the catch-up after reconnects and the hub's new conversations.
import { configureCatchUp } from '../../lib/bootstrap/bootstrap';
import { configureEventHooks } from '../../lib/hub/events/handlers';
import { configureSocial, fetchDmConversations, openDm, startDm } from '../../lib/social/actions';
import { useMessageStore } from '../../lib/stores/messageStore';
import { canonicalPath } from '../../routes/navHistory';
import { registerNavActions } from '../../routes/navActions';
import { getRouter } from '../../routes/router';
import { registerSlot } from '../../routes/slots';
import { DmList } from './DmList';
import { InboxButton } from './Inbox';
import { FullProfile, ProfileCard, UserMenu } from './People';
import { SocialHome } from './SocialHome';
import { MediaViewer } from '../chat/MediaViewer';

function SocialOverlays() {
  return (
    <>
      <ProfileCard />
      <FullProfile />
      <UserMenu />
      <MediaViewer />
    </>
  );
}

registerSlot('dmList', DmList);
registerSlot('socialHome', SocialHome);
registerSlot('inboxButton', InboxButton);
registerSlot('socialOverlays', SocialOverlays);

registerNavActions({
  openDm: (channelId, name) => openDm(channelId, name),
  startDm: (userId) => startDm(userId),
});

configureSocial({
  syncAddress: (push) => {
    let router;
    try {
      router = getRouter();
    } catch {
      return;
    }
    const path = canonicalPath();
    if (router.state.location.pathname !== path) void router.navigate({ href: path, replace: !push });
  },
});
configureCatchUp({ reloadDms: fetchDmConversations });
configureEventHooks({ primeConversation: (channelId) => useMessageStore.getState().primeChannel(channelId) });
