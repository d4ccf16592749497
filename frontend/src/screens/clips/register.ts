// Puts the clip screens into the layout and fills the plug-in points of the
// chat screen: the large-upload block uploader, clip link cards, the GIF
// favourite heart and the composer's clip and GIF menus; the GIF favourites
// join the roaming client configuration.
import { createElement } from 'react';
import { registerSlot } from '../../ui/slots';
import { registerImageBadge, registerPreviewRenderer } from '../../lib/markup/MessageText';
import { setClipLinkMatcher } from '../../lib/markup/links';
import { onAccountReset } from '../../lib/stores/signOut';
import { onSettingChange } from '../../lib/stores/settingsStore';
import { uploadBlocks } from '../../lib/clips/blockUpload';
import { parseClipLink } from '../../lib/clips/clipLinks';
import { useClipLibraryStore, useClipEditorStore } from '../../lib/clips/clips';
import { isGifServiceUrl, useGifFavouritesStore, DEFAULT_GIF_TITLE } from '../../lib/clips/gifs';
import { initInstantReplay, syncClipMic, syncInstantReplay } from '../../lib/clips/instantReplay';
import { useAuthStore } from '../../lib/stores/authStore';
import { registerRoamingMember } from '../../lib/settings/clientConfigSync';
import { setBlockUploader } from '../chat/composerModel';
import { setComposerTools } from '../chat/Composer';
import { ClipLibraryPage } from './ClipLibrary';
import { ClipEditorHost } from './ClipEditor';
import { ClipShareEmbed } from './ClipShareEmbed';
import { ClipToastSlot } from './ClipToast';
import { ComposerClipTools } from './ComposerTools';
import { GifFavouriteButton } from './GifPicker';

setBlockUploader((url, file, signal) => uploadBlocks(url, file, { signal }));
setClipLinkMatcher((u) => {
  const link = parseClipLink(u);
  return link ? { id: link.id } : null;
});
registerPreviewRenderer('clip', ({ url }) => createElement(ClipShareEmbed, { url }));
registerImageBadge(({ url, title }) => (isGifServiceUrl(url) ? createElement(GifFavouriteButton, { url, title: title ?? DEFAULT_GIF_TITLE }) : null));
setComposerTools(ComposerClipTools);
// The favourites roam with the client configuration.
registerRoamingMember('gifFavourites', {
  read: () => useGifFavouritesStore.getState().favourites,
  hydrate: (v) => useGifFavouritesStore.getState().hydrate(v),
  subscribe: (fn) => useGifFavouritesStore.subscribe((s, p) => void (s.favourites !== p.favourites && fn())),
});
registerSlot('clipLibrary', ClipLibraryPage);
registerSlot('serverClips', ClipLibraryPage);
// The clip toast's slot also hosts the editor (a dialog, drawn over everything).
registerSlot('clipToast', () => createElement(ClipToastSlot, null, createElement(ClipEditorHost)));
for (const field of ['instantReplay', 'replayGameOnly', 'clipSeconds'] as const) onSettingChange(field, () => void syncInstantReplay());
onSettingChange('selectedMicId', () => void syncClipMic());
onAccountReset(() => {
  useClipLibraryStore.getState().reset();
  useClipEditorStore.getState().closeClipEditor();
  useGifFavouritesStore.setState({ favourites: [] });
});
// The signed-in start's last step: instant replay and the staged clips (both
// nothing where clips cannot be recorded).
const replayStart = () => {
  void initInstantReplay();
  void useClipLibraryStore.getState().refreshStaged();
};
if (useAuthStore.getState().userId) replayStart();
useAuthStore.subscribe((s, prev) => s.userId && s.userId !== prev.userId && replayStart());
