// Wires calls into the signed-in page: the hub's invitations, the ring, the
// quality windows, the incoming-call dialog, the call bar and the call
// actions of the conversation screens.
import { callBack, initRingtone, onCallInvite, onCallInviteGone, onCallMoved, resetCalls } from '../../lib/calls/calls';
import { onHub } from '../../lib/hub/events/onHub';
import { addEncodeDegraded, addSendSummary, addWatchSummary, checkPulseDue, discardCallQuality, endCallQualityLocally, leaveCallQuality, noteCallReconnect, resetFeedback, restoreCallPrompt, startCallQuality, unloadCallQuality } from '../../lib/calls/feedback';
import { flushQuality, startQualityWatch } from '../../lib/calls/qualityWatch';
import { startAudioWatch } from '../../lib/calls/audioWatch';
import { configureCallQuality } from '../../lib/voice/voice';
import { configureEncodeDegraded } from '../../lib/voice/share/encodeMonitor';
import { registerSignOutTeardown, useAuthStore } from '../../lib/stores/authStore';
import { registerSlot } from '../../ui/slots';
import { registerConversationCallPanel } from '../chat/ChatArea';
import { registerHeaderCallButton } from '../chat/ChatHeader';
import { registerCallLinkJoin } from '../chat/LinkCards';
import { registerCallActions } from '../chat/MessageRow';
import { registerInboxCallBack } from '../social/Inbox';
import { registerUserMenuCallItems } from '../social/People';
import { CallBar, CallLinkJoin, CallRecordActions, ConversationCallPanel, HeaderCallButton, UserMenuCallItems } from './CallControls';
import { IncomingCallDialog } from './IncomingCall';
import { CallPrompts } from './CallPrompts';

onHub('invite', onCallInvite);
onHub('invite.gone', onCallInviteGone);
onHub('call.moved', onCallMoved);
initRingtone();
startQualityWatch();
startAudioWatch();
registerSignOutTeardown(() => {
  resetCalls();
  resetFeedback();
});
configureCallQuality({
  start: (channelId) => startCallQuality(channelId),
  reconnect: () => noteCallReconnect(),
  watchEnded: (w) => addWatchSummary(w),
  shareEnded: (s) => addSendSummary(s),
  leave: (silent) => leaveCallQuality({ silent }),
  endLocally: endCallQualityLocally,
  discard: discardCallQuality,
});
// after each sign-in: a kept rating prompt comes back and the satisfaction question's turn is asked
let signedInAs: string | null = null;
const followSignIn = (userId: string | null) => {
  if (userId === signedInAs) return;
  signedInAs = userId;
  if (!userId) return;
  restoreCallPrompt();
  void checkPulseDue();
};
followSignIn(useAuthStore.getState().userId);
useAuthStore.subscribe((s) => followSignIn(s.userId));
window.addEventListener('pagehide', () => {
  flushQuality();
  unloadCallQuality();
});
registerSlot('channelFooter', CallPrompts);
// the native share's degraded encoding counts against the call
configureEncodeDegraded((ms, cause) => addEncodeDegraded(ms, cause));
registerSlot('callOverlays', IncomingCallDialog);
registerSlot('callBar', CallBar);
registerConversationCallPanel(ConversationCallPanel);
registerHeaderCallButton(HeaderCallButton);
registerUserMenuCallItems(UserMenuCallItems);
registerCallActions(CallRecordActions);
registerCallLinkJoin(CallLinkJoin);
registerInboxCallBack((e) => {
  if (e.type !== 'voice_invite') return;
  void callBack({ channelId: e.channelId, serverId: e.serverId, serverName: e.serverName ?? '', inviterId: e.inviterId, inviterName: e.inviterNickname });
});
