// Slots of the signed-in layout. Each later screen registers the component
// for its slot; until then the slot shows its own honest empty state.
import type { ComponentType, ReactNode } from 'react';
import { create } from 'zustand';

export type SlotName =
  | 'titleBarRight'
  | 'updateButton'
  | 'serverRail'
  | 'homeNav'
  | 'dmList'
  | 'serverHeader'
  | 'channelList'
  | 'channelFooter'
  | 'voiceStatusBar'
  | 'header'
  | 'inboxButton'
  | 'callBar'
  | 'socialHome'
  | 'clipLibrary'
  | 'serverClips'
  | 'lurkView'
  | 'callView'
  | 'chatArea'
  | 'memberList'
  | 'overlays'
  | 'callOverlays'
  | 'socialOverlays'
  | 'clipToast'
  | 'appBanners'
  | 'settingsOverlays'
  | 'quorlOverlays'
  | 'versionLabel';

const useSlots = create<Partial<Record<SlotName, ComponentType>>>()(() => ({}));

/** Puts a screen into its slot; returns a function that takes it out again. */
export function registerSlot(name: SlotName, component: ComponentType): () => void {
  useSlots.setState({ [name]: component });
  return () => {
    if (useSlots.getState()[name] === component) useSlots.setState({ [name]: undefined });
  };
}

export function Slot({ name, fallback = null }: { name: SlotName; fallback?: ReactNode }) {
  const Registered = useSlots((s) => s[name]);
  return Registered ? <Registered /> : <>{fallback}</>;
}
