// The lurk store: the screen shares the user watches without a seat, which of
// them are live, their diagnostics and share-audio volumes, and a notice shown
// once. Only the lurk module writes it.
import { create } from 'zustand';

export interface Lurk {
  sharerId: string;
  channelId: string;
  serverId: string;
  sharerName: string;
  hasAudio: boolean;
}

export interface LurkDiagnostic {
  state: string;
  message?: string;
}

export interface LurkState {
  lurks: Lurk[];
  liveSharerIds: string[];
  diagnostics: Record<string, LurkDiagnostic>;
  screenAudioVolumes: Record<string, number>;
  notice: string | null;
  clearNotice: () => void;
}

export const useLurkStore = create<LurkState>()((set) => ({
  lurks: [],
  liveSharerIds: [],
  diagnostics: {},
  screenAudioVolumes: {},
  notice: null,
  clearNotice: () => set({ notice: null }),
}));
