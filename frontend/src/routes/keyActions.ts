// What the navigation and window keybinds do.
import { registerKeybindHandlers, setInCallCheck } from '../lib/keybinds/dispatcher';
import { inDesktopShell } from '../lib/platform/platform';
import { useAppStore } from '../lib/stores/appStore';
import { useAuthStore } from '../lib/stores/authStore';
import { useMessageStore } from '../lib/stores/messageStore';
import { useServerStore } from '../lib/stores/serverStore';
import { useSettingsStore } from '../lib/stores/settingsStore';
import { ChannelType } from '../lib/stores/types';
import { zoomStepIn, zoomStepOut } from '../lib/settings/zoom';
import { channelsInLayoutOrder } from '../lib/servers/layoutModel';
import { navActions } from '../lib/nav/navActions';
import { navigateBack, navigateForward } from '../lib/nav/navHistory';
import { getRouter } from './router';

/** One step through a ring from `current`; from outside the ring, forward starts at the first and back at the last. */
export function ringStep<T>(ring: readonly T[], current: T | null, dir: 1 | -1): T | undefined {
  if (!ring.length) return undefined;
  const i = current === null ? -1 : ring.indexOf(current);
  if (i < 0) return dir > 0 ? ring[0] : ring[ring.length - 1];
  return ring[(i + dir + ring.length) % ring.length];
}

const go = (href: string) => {
  try {
    void getRouter().navigate({ href });
  } catch {
    // no router yet: nothing to move
  }
};
const channelHref = (serverId: string, channelId: string) => `/servers/${encodeURIComponent(serverId)}/${encodeURIComponent(channelId)}`;

function stepChannel(dir: 1 | -1): boolean {
  const s = useServerStore.getState();
  if (!s.activeServerId) return false;
  const ids = channelsInLayoutOrder(s.serverLayouts[s.activeServerId], s.channels).filter((c) => c.type === ChannelType.Text).map((c) => c.id);
  const target = ringStep(ids, s.activeChannelId, dir);
  if (target === undefined || target === s.activeChannelId) return false;
  go(channelHref(s.activeServerId, target));
  return true;
}

function stepUnread(dir: 1 | -1): boolean {
  const s = useServerStore.getState();
  const ring = Object.entries(s.unreadCounts).filter(([, n]) => n > 0).map(([id]) => id);
  const target = ringStep(ring, s.activeChannelId, dir);
  if (target === undefined || target === s.activeChannelId) return false;
  if (s.dmConversations.some((d) => d.channelId === target)) {
    go(`/dm/${encodeURIComponent(target)}`);
    return true;
  }
  const serverId = s.channelServerMap[target];
  if (!serverId) return false;
  go(channelHref(serverId, target));
  return true;
}

const signedIn = () => Boolean(useAuthStore.getState().token);
const overlayShowing = () => typeof document !== 'undefined' && document.querySelector('[role="dialog"], [role="menu"], [role="alertdialog"]') !== null;

// "In call" actions (mute, deafen, push-to-talk) follow the voice channel the voice module reports.
setInCallCheck(() => navActions().voiceChannelId() !== null);

registerKeybindHandlers({
  quickSwitcher: () => {
    if (!signedIn()) return false;
    const app = useAppStore.getState();
    app.setQuickSwitcherOpen(!app.quickSwitcherOpen);
    return true;
  },
  search: () => {
    if (!signedIn()) return false;
    const app = useAppStore.getState();
    app.setSearchOpen(!app.searchOpen);
    return true;
  },
  previousChannel: () => stepChannel(-1),
  nextChannel: () => stepChannel(1),
  previousUnread: () => stepUnread(-1),
  nextUnread: () => stepUnread(1),
  back: () => (void navigateBack(), true),
  forward: () => (void navigateForward(), true),
  closeThread: (e) => {
    const m = useMessageStore.getState();
    if (e.defaultPrevented || m.activeThreadMessageId === null || overlayShowing()) return false;
    m.closeThread();
    return true;
  },
  zoomIn: () => {
    const s = useSettingsStore.getState();
    s.setUiZoom(zoomStepIn(s.uiZoom));
    return true;
  },
  zoomOut: () => {
    const s = useSettingsStore.getState();
    s.setUiZoom(zoomStepOut(s.uiZoom));
    return true;
  },
  zoomReset: () => (useSettingsStore.getState().setUiZoom(1), true),
  reload: () => {
    if (!inDesktopShell) return false;
    window.location.reload();
    return true;
  },
});
