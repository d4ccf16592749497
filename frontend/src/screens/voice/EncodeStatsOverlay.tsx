// The own share's encoder statistics, over its tile: read once a second and
// shown as the change between the last two readings.
import { useCallback } from 'react';
import { useCatalog } from '../../lib/i18n/locale';
import type { SelfStats } from '../../lib/voice/share/screenSender';
import { getSelfStats } from '../../lib/voice/voice';
import { StatsOverlay, type StatsRow } from './statsOverlay';

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The overlay's rows from two readings (none when no time passed). */
export function encodeStatsRows(prev: SelfStats, cur: SelfStats, labels: { video: string; send: string; target: string; encode: string; limitedBy: string; loss: string }): StatsRow[] {
  const dt = (cur.timestampMs - prev.timestampMs) / 1000;
  if (!(dt > 0)) return [];
  const rows: StatsRow[] = [];
  const frames = (num(cur.framesEncoded) ?? 0) - (num(prev.framesEncoded) ?? 0);
  const fps = `${Math.round(frames / dt)}fps`;
  const label = [text(cur.codec), text(cur.backend)].filter(Boolean).join(' · ') || labels.video;
  rows.push({ label, value: cur.width && cur.height ? `${cur.width}×${cur.height} ${fps}` : fps });
  const bytes = (num(cur.bytesSent) ?? 0) - (num(prev.bytesSent) ?? 0);
  rows.push({ label: labels.send, value: `${((bytes * 8) / dt / 1e6).toFixed(1)} Mbps` });
  if (cur.targetBitrateBps !== null) rows.push({ label: labels.target, value: `${(cur.targetBitrateBps / 1e6).toFixed(1)} Mbps` });
  if (frames > 0) rows.push({ label: labels.encode, value: `${(((cur.encodeTimeS - prev.encodeTimeS) / frames) * 1000).toFixed(1)} ms` });
  const reason: unknown = cur.qualityLimitationReason;
  if (typeof reason === 'string' && reason !== 'none') rows.push({ label: labels.limitedBy, value: reason });
  const loss = num(cur.lossPct);
  if (loss !== null) rows.push({ label: labels.loss, value: `${loss.toFixed(1)}%` });
  const rtt = num(cur.rttMs);
  if (rtt !== null) rows.push({ label: 'rtt', value: `${Math.round(rtt)} ms` });
  const pli = num(cur.pli) ?? 0;
  const nack = num(cur.nack) ?? 0;
  if (pli > 0 || nack > 0) {
    const dPli = Math.max(0, pli - (num(prev.pli) ?? 0));
    const dNack = Math.max(0, nack - (num(prev.nack) ?? 0));
    rows.push({ label: 'pli/nack', value: `+${dPli}/+${dNack} (${pli}/${nack})` });
  }
  return rows;
}

export function EncodeStatsOverlay({ read = getSelfStats }: { read?: () => Promise<SelfStats | null> }) {
  const labels = useCatalog().voice.stats;
  const rows = useCallback((prev: SelfStats, cur: SelfStats) => encodeStatsRows(prev, cur, labels), [labels]);
  return <StatsOverlay read={read} rows={rows} marker="data-encode-stats" />;
}
