// Where a notification click (or an invite link) takes the user: each move
// changes the stores and mirrors the address.
import { useAppStore } from '../stores/appStore';
import { useServerStore } from '../stores/serverStore';

export interface DesktopNavigator {
  openDm(channelId: string, recipientUsername: string | null): void;
  /** Switches to the server at that channel when it is not active, else switches the channel. */
  openServerChannel(serverId: string, channelId: string): void;
  openFriendsPending(): void;
  /** Shows the join screen for the pending invite. */
  openInviteScreen(): void;
  /** Resolves once any route load in progress has settled. */
  settled(): Promise<void>;
}

function mirror(path: string): void {
  try {
    if (window.location.pathname !== path) window.history.pushState(null, '', path);
  } catch {
    // an address that cannot be set changes nothing else
  }
}

export const storeNavigator: DesktopNavigator = {
  openDm(channelId, recipientUsername) {
    useServerStore.setState({ activeServerId: null, activeChannelId: channelId, activeDmRecipient: recipientUsername, pendingDm: null });
    mirror(`/dm/${encodeURIComponent(channelId)}`);
  },
  openServerChannel(serverId, channelId) {
    const s = useServerStore.getState();
    useServerStore.setState({
      activeServerId: serverId,
      activeChannelId: channelId,
      serverSection: s.activeServerId === serverId ? s.serverSection : 'channels',
      lastChannelByServer: { ...s.lastChannelByServer, [serverId]: channelId },
    });
    mirror(`/servers/${encodeURIComponent(serverId)}/${encodeURIComponent(channelId)}`);
  },
  openFriendsPending() {
    useAppStore.getState().setPendingFriendsTab('pending');
    useServerStore.setState({ activeServerId: null, activeChannelId: null, activeDmRecipient: null, homeSection: 'social' });
    mirror('/');
  },
  openInviteScreen() {
    mirror('/invite');
    window.dispatchEvent(new PopStateEvent('popstate'));
  },
  settled: () => Promise.resolve(),
};

export function desktopNavigator(): DesktopNavigator {
  return storeNavigator;
}
