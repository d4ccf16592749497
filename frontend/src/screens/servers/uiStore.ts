// Which of the server screens' dialogs is open.
import { create } from 'zustand';

export type CreateKind = 'text' | 'voice' | 'section';

export interface ServerUiState {
  /** Create a channel or a section: in a section (channels) or at a root index (sections and root channels). */
  create: { serverId: string; kind: CreateKind; sectionId: string | null; index: number | null } | null;
  /** The access dialog for one channel or for every channel of a section. */
  access: { serverId: string; channelIds: string[]; sectionName: string | null } | null;
  settings: { serverId: string; tab?: string } | null;
  addServer: boolean;
  openCreate: (serverId: string, kind: CreateKind, sectionId?: string | null, index?: number | null) => void;
  openAccess: (serverId: string, channelIds: string[], sectionName?: string | null) => void;
  openSettings: (serverId: string, tab?: string) => void;
  openAddServer: () => void;
  close: (which: 'create' | 'access' | 'settings' | 'addServer') => void;
}

export const useServerUi = create<ServerUiState>()((set) => ({
  create: null,
  access: null,
  settings: null,
  addServer: false,
  openCreate: (serverId, kind, sectionId = null, index = null) => set({ create: { serverId, kind, sectionId, index } }),
  openAccess: (serverId, channelIds, sectionName = null) => set({ access: { serverId, channelIds, sectionName } }),
  openSettings: (serverId, tab) => set({ settings: tab ? { serverId, tab } : { serverId } }),
  openAddServer: () => set({ addServer: true }),
  close: (which) => set(which === 'addServer' ? { addServer: false } : { [which]: null }),
}));
