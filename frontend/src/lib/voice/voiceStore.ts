// The voice store: the user's own call as the page shows it. Only the voice
// module (and the session it drives) writes it.
import { create } from 'zustand';

export type ConnectionStatus = 'idle' | 'connecting' | 'connected' | 'error';

export interface VoicePeer {
  userId: string;
  displayName: string;
  isMuted: boolean;
  isDeafened: boolean;
  volume: number;
  isScreenSharing: boolean;
  isCameraOn: boolean;
}

export type MicHealth =
  | { status: 'starting' }
  | { status: 'ready' }
  | { status: 'unavailable'; stage: 'capture' | 'transport' | 'processing'; errorName: string; permissionDenied: boolean; message: string };

export interface ShareStarting {
  phase: 'connecting' | 'encoder' | null;
  poster?: string | null;
  targetId?: string;
}

export type StreamDiagnostic = { state: string; [k: string]: unknown };

export interface VoiceFields {
  activeVoiceChannelId: string | null;
  voicePeers: VoicePeer[];
  connectionStatus: ConnectionStatus;
  voiceError: string | null;
  voiceErrorDetail: string | null;
  micHealth: MicHealth | null;
  transportError: string | null;
  isMuted: boolean;
  isDeafened: boolean;
  isScreenSharing: boolean;
  isNativeCapture: boolean;
  nativePreviewActive: boolean;
  screenShareHasAudio: boolean;
  screenShareStarting: ShareStarting | null;
  screenSharePoster: string | null;
  screenShareFormatSwitchedAt: number | null;
  isCameraOn: boolean;
  cameraStreamVersion: number;
  watchedPeerIds: string[];
  watchedPeersWithAudio: string[];
  speakingPeerIds: ReadonlySet<string>;
  screenAudioVolumes: Record<string, number>;
  streamDiagnostics: Record<string, StreamDiagnostic>;
  streamWatchers: Record<string, string[]>;
  streamLurkers: Record<string, { name: string; avatar: string | null }>;
  roomRegion: string | null;
  roomRegionMovedBy: { name: string; at: number } | null;
}

export interface VoiceState extends VoiceFields {
  clearVoiceError: () => void;
}

export const idleVoiceState: Readonly<VoiceFields> = Object.freeze({
  activeVoiceChannelId: null,
  voicePeers: [],
  connectionStatus: 'idle',
  voiceError: null,
  voiceErrorDetail: null,
  micHealth: null,
  transportError: null,
  isMuted: false,
  isDeafened: false,
  isScreenSharing: false,
  isNativeCapture: false,
  nativePreviewActive: false,
  screenShareHasAudio: false,
  screenShareStarting: null,
  screenSharePoster: null,
  screenShareFormatSwitchedAt: null,
  isCameraOn: false,
  cameraStreamVersion: 0,
  watchedPeerIds: [],
  watchedPeersWithAudio: [],
  speakingPeerIds: new Set<string>(),
  screenAudioVolumes: {},
  streamDiagnostics: {},
  streamWatchers: {},
  streamLurkers: {},
  roomRegion: null,
  roomRegionMovedBy: null,
});

export const useVoiceStore = create<VoiceState>()((set) => ({
  ...idleVoiceState,
  clearVoiceError: () => set({ voiceError: null, voiceErrorDetail: null, transportError: null }),
}));
