// Puts the Home screens (conversations, friends, the inbox, people's cards
// and menus) into the signed-in layout and wires their actions into
// navigation, the catch-up after reconnects and the hub's new conversations.
import { configureCatchUp } from '../../lib/bootstrap/bootstrap';
import { configureEventHooks } from '../../lib/hub/events/handlers';
import { fetchDmConversations, markChannelRead, openDm, primePairConversation, startDm } from '../../lib/social/actions';
import { onProfileModalOpened } from '../../lib/stores/appStore';
import { useMessageStore } from '../../lib/stores/messageStore';
import { useNotificationStore } from '../../lib/stores/accountStores';
import { useServerStore } from '../../lib/stores/serverStore';
import { parsePath } from '../../lib/nav/paths';
import { currentAddress } from '../../lib/nav/navHistory';
import { registerNavActions } from '../../lib/nav/navActions';
import { registerSlot } from '../../ui/slots';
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

configureCatchUp({ reloadDms: fetchDmConversations });
onProfileModalOpened(primePairConversation);

// Opening a channel or conversation reads its inbox mentions.
useServerStore.subscribe((s, prev) => {
  if (s.activeChannelId && s.activeChannelId !== prev.activeChannelId) markChannelRead(s.activeChannelId);
});

// The inbox loaded (at start or after a long absence) while a channel is open and looked at: its mentions are read.
useNotificationStore.subscribe((s, prev) => {
  if (prev.notifications.length || !s.notifications.length) return;
  const open = useServerStore.getState().activeChannelId;
  if (open && typeof document !== 'undefined' && document.hasFocus()) markChannelRead(open);
});

// An address of a conversation opened before the conversations were loaded: open it once they are.
useServerStore.subscribe((s, prev) => {
  if (s.dmConversations === prev.dmConversations || s.activeChannelId || s.activeServerId || s.pendingDm) return;
  const path = currentAddress();
  if (path === null) return;
  const p = parsePath(path);
  if (p.kind !== 'dm' || !s.dmConversations.some((c) => c.channelId === p.channelId)) return;
  openDm(p.channelId, '');
});
configureEventHooks({ primeConversation: (channelId) => useMessageStore.getState().primeChannel(channelId) });
