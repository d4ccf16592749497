// Watches the call's own audio once a second while seated: a microphone
// track the system muted, a voice audio context that stopped running, a
// microphone that delivers nothing but exact zeros. Each episode is reported
// once, when it ends (or when the call ends).
import { track as telemetry } from '../telemetry/telemetry';
import { currentVoiceContext } from '../voice/mic/micPath';
import { currentMicTrack } from '../voice/voice';
import { useVoiceStore } from '../voice/voiceStore';

export const WATCH_MS = 1_000;
export const STALLED_MS = 3_000;
export const SILENT_MS = 10_000;

type EpisodeName = 'voice.mic.track_muted' | 'voice.audio.stalled' | 'voice.mic.silent';

interface Episode {
  startedAt: number;
  muted: boolean;
  deafened: boolean;
  state?: string;
  reported: boolean;
}

/** What the watch reads each second. */
export interface AudioProbe {
  now: () => number;
  /** The microphone track, the channel and call, or null while not seated. */
  mic: () => { track: MediaStreamTrack | null; channelId: string; callId: string } | null;
  contextState: () => string | null;
  /** Whether every sample of the track's last 2,048 is exactly zero (null: unknown). */
  allZero: (track: MediaStreamTrack) => boolean | null;
  voice: () => { muted: boolean; deafened: boolean };
}

export class AudioWatch {
  private open = new Map<EpisodeName, Episode>();
  private watched: MediaStreamTrack | null = null;
  private keys: { channelId: string; callId: string } | null = null;
  private onMute = () => this.begin('voice.mic.track_muted');
  private onUnmute = () => this.end('voice.mic.track_muted', 'recovered');
  // the stalled and silent candidates: since when the condition holds
  private notRunningSince: number | null = null;
  private zeroSince: number | null = null;

  constructor(private readonly probe: AudioProbe) {}

  private begin(name: EpisodeName, startedAt = this.probe.now(), extra: Partial<Episode> = {}): void {
    if (this.open.has(name)) return;
    const v = this.probe.voice();
    this.open.set(name, { startedAt, muted: v.muted, deafened: v.deafened, reported: false, ...extra });
  }

  private end(name: EpisodeName, ended: string): void {
    const e = this.open.get(name);
    if (!e) return;
    this.open.delete(name);
    telemetry('warn', name, undefined, {
      event: name,
      durationMs: this.probe.now() - e.startedAt,
      ended,
      muted: e.muted,
      deafened: e.deafened,
      state: e.state ?? null,
      channelId: this.keys?.channelId ?? null,
      callId: this.keys?.callId ?? null,
    }, { dedupe: false });
  }

  private follow(track: MediaStreamTrack | null): void {
    if (track === this.watched) return;
    if (this.watched) {
      this.watched.removeEventListener('mute', this.onMute);
      this.watched.removeEventListener('unmute', this.onUnmute);
      this.end('voice.mic.track_muted', 'track-changed');
      this.end('voice.mic.silent', 'track-changed');
      this.zeroSince = null;
    }
    this.watched = track;
    if (track) {
      track.addEventListener('mute', this.onMute);
      track.addEventListener('unmute', this.onUnmute);
      if (track.muted) this.onMute();
    }
  }

  /** One look: called every second while seated. */
  tick(): void {
    const mic = this.probe.mic();
    if (!mic) return this.stop();
    this.keys = { channelId: mic.channelId, callId: mic.callId };
    this.follow(mic.track);
    const now = this.probe.now();

    const state = this.probe.contextState();
    if (state !== null && state !== 'running') {
      this.notRunningSince ??= now;
      if (now - this.notRunningSince >= STALLED_MS) this.begin('voice.audio.stalled', this.notRunningSince, { state });
    } else {
      this.notRunningSince = null;
      this.end('voice.audio.stalled', 'recovered');
    }

    const zero = mic.track && mic.track.readyState === 'live' ? this.probe.allZero(mic.track) : null;
    if (zero === true) {
      this.zeroSince ??= now;
      if (now - this.zeroSince >= SILENT_MS) this.begin('voice.mic.silent', this.zeroSince);
    } else if (zero === false) {
      this.zeroSince = null;
      this.end('voice.mic.silent', 'recovered');
    }
  }

  /** The call ended: every open episode closes. */
  stop(): void {
    for (const name of [...this.open.keys()]) this.end(name, 'call-end');
    this.follow(null);
    this.open.clear();
    this.notRunningSince = null;
    this.zeroSince = null;
    this.keys = null;
  }
}

// ---------------------------------------------------------------------------
// The page's watch

const analysers = new WeakMap<MediaStreamTrack, { analyser: AnalyserNode; buf: Float32Array<ArrayBuffer> }>();

function allZero(track: MediaStreamTrack): boolean | null {
  const ctx = currentVoiceContext();
  if (!ctx) return null;
  let a = analysers.get(track);
  if (!a) {
    const analyser = new AnalyserNode(ctx, { fftSize: 2048 });
    ctx.createMediaStreamSource(new MediaStream([track])).connect(analyser);
    a = { analyser, buf: new Float32Array(new ArrayBuffer(2048 * 4)) };
    analysers.set(track, a);
  }
  a.analyser.getFloatTimeDomainData(a.buf);
  return a.buf.every((v) => v === 0);
}

let timer: ReturnType<typeof setInterval> | null = null;
const watch = new AudioWatch({
  now: () => Date.now(),
  mic: currentMicTrack,
  contextState: () => currentVoiceContext()?.state ?? null,
  allZero,
  voice: () => {
    const s = useVoiceStore.getState();
    return { muted: s.isMuted, deafened: s.isDeafened };
  },
});

/** Starts following the voice store (once): the watch runs while seated. */
export function startAudioWatch(): void {
  const follow = (seated: boolean) => {
    if (seated && timer === null) timer = setInterval(() => watch.tick(), WATCH_MS);
    else if (!seated && timer !== null) {
      clearInterval(timer);
      timer = null;
      watch.stop();
    }
  };
  follow(useVoiceStore.getState().connectionStatus === 'connected');
  useVoiceStore.subscribe((s) => follow(s.activeVoiceChannelId !== null && s.connectionStatus !== 'idle'));
}
