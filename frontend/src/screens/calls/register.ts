// Wires calls into the signed-in page: the hub's invitations, the ring, the
// quality windows, the incoming-call dialog, the call bar and the call
// actions of the conversation screens.
import { callBack, initRingtone, resetCalls } from '../../lib/calls/calls';
import { startQualityWatch } from '../../lib/calls/qualityWatch';
import { registerSignOutTeardown } from '../../lib/stores/authStore';
import { registerSlot } from '../../routes/slots';
import { registerConversationCallPanel } from '../chat/ChatArea';
import { registerHeaderCallButton } from '../chat/ChatHeader';
import { registerCallLinkJoin } from '../chat/LinkCards';
import { registerCallActions } from '../chat/MessageRow';
import { registerInboxCallBack } from '../social/Inbox';
import { registerUserMenuCallItems } from '../social/People';
import { CallBar, CallLinkJoin, CallRecordActions, ConversationCallPanel, HeaderCallButton, UserMenuCallItems } from './CallControls';
import { IncomingCallDialog } from './IncomingCall';

initRingtone();
startQualityWatch();
registerSignOutTeardown(resetCalls);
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
