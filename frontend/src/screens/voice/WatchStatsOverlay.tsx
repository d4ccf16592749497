// The statistics of a watched share, over the tile: read once a second and
// shown as the change between the last two readings.
import { useCallback } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import type { WatchStats } from '../../lib/voice/watch/screenReceiver';
import { getWatchStats } from '../../lib/voice/watch/video';
import { StatsOverlay, type StatsRow } from './statsOverlay';

/** The overlay's rows from two readings (none when no time passed). */
export function watchStatsRows(prev: WatchStats, cur: WatchStats, labels: { video: string; bitrate: string; buffer: string; decode: string; loss: string; dropped: string; freezes: (n: number) => string }): StatsRow[] {
  const dt = (cur.timestampMs - prev.timestampMs) / 1000;
  if (!(dt > 0)) return [];
  const rows: StatsRow[] = [];
  if (cur.width && cur.height) rows.push({ label: cur.codec ?? labels.video, value: `${cur.width}×${cur.height} ${cur.framesPerSecond ?? '–'}fps` });
  rows.push({ label: labels.bitrate, value: `${(((cur.bytesReceived - prev.bytesReceived) * 8) / dt / 1e6).toFixed(1)} Mbps` });
  if (cur.rttMs !== null) rows.push({ label: 'rtt', value: `${cur.rttMs} ms` });
  const emitted = cur.jitterBufferEmittedCount - prev.jitterBufferEmittedCount;
  if (emitted > 0) rows.push({ label: labels.buffer, value: `${Math.round(((cur.jitterBufferDelay - prev.jitterBufferDelay) * 1000) / emitted)} ms` });
  const decoded = cur.framesDecoded - prev.framesDecoded;
  if (decoded > 0) {
    rows.push({ label: labels.decode, value: `${(((cur.totalDecodeTime - prev.totalDecodeTime) * 1000) / decoded).toFixed(1)} ms` });
    rows.push({ label: 'e2e', value: `${Math.round(((cur.totalProcessingDelay - prev.totalProcessingDelay) * 1000) / decoded)} ms` });
  }
  const lost = Math.max(0, cur.packetsLost - prev.packetsLost);
  const got = Math.max(0, cur.packetsReceived - prev.packetsReceived);
  rows.push({ label: labels.loss, value: `${(lost + got > 0 ? Math.min(100, (100 * lost) / (lost + got)) : 0).toFixed(1)}%` });
  const freezes = cur.freezeCount > 0 ? ` · ${labels.freezes(cur.freezeCount)}` : '';
  rows.push({ label: labels.dropped, value: `+${cur.framesDropped - prev.framesDropped} (${cur.framesDropped}${freezes})` });
  rows.push({ label: 'pli/nack', value: `${cur.pliCount}/${cur.nackCount}` });
  return rows;
}

export function WatchStatsOverlay({ peerId, read = getWatchStats }: { peerId: string; read?: (peerId: string) => Promise<WatchStats | null> }) {
  const labels = useCatalog().voice.stats;
  const readPeer = useCallback(() => read(peerId), [read, peerId]);
  const rows = useCallback((prev: WatchStats, cur: WatchStats) => watchStatsRows(prev, cur, labels), [labels]);
  return <StatsOverlay read={readPeer} rows={rows} marker="data-watch-stats" />;
}
