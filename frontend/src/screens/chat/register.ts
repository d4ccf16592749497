// Puts the chat screen into the layout and connects it to the modules that
// open channels and compare reactions.
import { registerSlot } from '../../ui/slots';
import { openChannelPage, setEmojiNormaliser } from '../../lib/stores/messageStore';
import { normaliseEmoji } from '../../lib/markup/emoji';
import { configureServerScreens } from '../../lib/servers/common';
import { ChatArea } from './ChatArea';
import { ChatHeader } from './ChatHeader';
import { openMediaViewer } from './MediaViewer';
import { registerMediaViewer } from './MessageRow';
import { registerPreviewRenderer } from '../../lib/markup/MessageText';
import { InviteLinkCard, VideoLink } from './LinkCards';

setEmojiNormaliser(normaliseEmoji);
configureServerScreens({ openWindow: (channelId) => openChannelPage(channelId, false) });
registerSlot('chatArea', ChatArea);
registerSlot('header', ChatHeader);
registerMediaViewer(openMediaViewer);
registerPreviewRenderer('invite', InviteLinkCard);
registerPreviewRenderer('video', VideoLink);
