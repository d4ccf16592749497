// Reads the call's receive statistics every 10 s while connected, grades the
// windows and sends a "voice.quality" segment every 10 minutes, when the seat
// changes call or node, and when the call ends.
import { createLogger } from '../log/logger';
import { track } from '../telemetry/telemetry';
import { getReceiveStats } from '../voice/voice';
import { useVoiceStore } from '../voice/voiceStore';
import { newCursor, noteGradedWindow, QualitySegment, SEGMENT_MS, WINDOW_MS, windowFromStats, type StatsCursor } from './quality';

const log = createLogger('Voice');

interface Running {
  key: string;
  place: { channelId: string; callId: string; node: string; region: string | null };
  segment: QualitySegment;
  cursor: StatsCursor | null;
  segmentStart: number;
}

let timer: ReturnType<typeof setInterval> | null = null;
let running: Running | null = null;
let reading = false;

function flush(): void {
  const r = running;
  if (!r) return;
  const summary = r.segment.summary();
  r.segment = new QualitySegment();
  r.segmentStart = Date.now();
  if (summary) track('info', 'voice.quality', undefined, { ...summary, ...r.place }, { dedupe: false });
}

async function readWindow(): Promise<void> {
  if (reading) return;
  reading = true;
  try {
    const stats = await getReceiveStats();
    if (!stats) return;
    const key = `${stats.callId}|${stats.node}`;
    if (running && running.key !== key) {
      flush();
      running = null;
    }
    const now = Date.now();
    running ??= { key, place: { channelId: stats.channelId, callId: stats.callId, node: stats.node, region: stats.region }, segment: new QualitySegment(), cursor: null, segmentStart: now };
    const list = [...(stats.report as unknown as Map<string, { id: string; type: string }>).values()] as ({ id: string; type: string } & Record<string, unknown>)[];
    if (!running.cursor) {
      // the first read sets the baseline: the counts before it belong to no window
      running.cursor = newCursor(now);
      windowFromStats(list, running.cursor, now, () => null);
      return;
    }
    const w = windowFromStats(list, running.cursor, now, (id) => stats.owners.get(id) ?? null);
    if (running.segment.add(w)) noteGradedWindow(stats.callId);
    if (now - running.segmentStart >= SEGMENT_MS) flush();
  } catch (err) {
    log.debug('quality window failed:', err);
  } finally {
    reading = false;
  }
}

function follow(connected: boolean): void {
  if (connected && timer === null) {
    timer = setInterval(() => void readWindow(), WINDOW_MS);
    void readWindow();
  } else if (!connected && timer !== null) {
    clearInterval(timer);
    timer = null;
    flush();
    running = null;
  }
}

let started = false;

/** Starts following the voice store (once). */
export function startQualityWatch(): void {
  if (started) return;
  started = true;
  follow(useVoiceStore.getState().connectionStatus === 'connected');
  useVoiceStore.subscribe((s) => follow(s.connectionStatus === 'connected' || (timer !== null && s.connectionStatus === 'connecting' && s.activeVoiceChannelId !== null)));
}

/** Page unload: the open segment goes out. */
export function flushQuality(): void {
  flush();
}
