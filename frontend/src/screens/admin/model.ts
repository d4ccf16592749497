// What the operator page derives from the service's records: node status,
// the presence summary, counts after a ticket changes status, and which
// addresses from a record may be shown as links.
import { webUrl } from '../../lib/desktop/opener';

export interface MediaNode {
  id: string;
  baseUrl: string;
  lastSeenUtc: string;
  region: string;
  draining: boolean;
  overloaded: boolean;
  healthy: boolean;
  consecutiveMisses: number;
  load: number;
  cpu: number;
  roomCount: number;
}

export type NodeStatus = { label: 'Draining' | 'Hot' | 'Healthy' | 'Down'; tip?: string };

export function nodeStatus(n: Pick<MediaNode, 'draining' | 'overloaded' | 'healthy' | 'consecutiveMisses'>): NodeStatus {
  if (n.draining) return { label: 'Draining' };
  if (n.overloaded) return { label: 'Hot', tip: 'Over the CPU soft cap: no new rooms while cooler nodes exist' };
  if (n.healthy) return { label: 'Healthy' };
  const misses = Number(n.consecutiveMisses) || 0;
  return { label: 'Down', tip: `${misses} missed probe${misses === 1 ? '' : 's'} in a row` };
}

/** CPU as a whole percentage, or "—" when 0 (or not a number). */
export function cpuText(cpu: unknown): string {
  const v = Number(cpu);
  if (!Number.isFinite(v) || v <= 0) return '—';
  return `${Math.round(v * 100)}%`;
}

export interface PresenceCounts {
  online: number;
  mobile: number;
  dnd: number;
  invisible: number;
  away: number;
}

const count = (v: unknown) => (Number.isFinite(Number(v)) ? Number(v) : 0);

export function presenceSummary(p: Partial<Record<keyof PresenceCounts, unknown>>): { text: string; tip: string } {
  const [online, mobile, dnd, invisible, away] = [p.online, p.mobile, p.dnd, p.invisible, p.away].map(count) as number[];
  return {
    text: `${online! + mobile! + dnd! + invisible!} online · ${away} away`,
    tip: `Online ${online}, mobile ${mobile}, do not disturb ${dnd}, invisible ${invisible}, away ${away}`,
  };
}

/** Per-status counts after one ticket moved from `from` to `to`. */
export function moveTicketCount(counts: Record<string, number>, from: string, to: string): Record<string, number> {
  if (from === to) return counts;
  return { ...counts, [from]: Math.max(0, (counts[from] ?? 0) - 1), [to]: (counts[to] ?? 0) + 1 };
}

/** A flag toggle sends the flag with enabled = not currently set. */
export function flagRequest(flags: number, flag: number): { flag: number; enabled: boolean } {
  return { flag, enabled: (flags & flag) === 0 };
}

/** An address from a record as a link target: http and https only, else null (shown as text). */
export function linkTarget(url: unknown): string | null {
  return typeof url === 'string' ? (webUrl(url)?.href ?? null) : null;
}

/** A mail link to `email` whose subject is "Re: " and the topic label, or null when the address is not a plain one. */
export function mailLink(email: unknown, topicLabel: unknown): string | null {
  if (typeof email !== 'string' || !/^[^\s@<>"'/?#]+@[^\s@<>"'/?#]+$/.test(email)) return null;
  return `mailto:${encodeURIComponent(email).replace('%40', '@')}?subject=${encodeURIComponent(`Re: ${typeof topicLabel === 'string' ? topicLabel : ''}`)}`;
}

/** Session telemetry when it parses as a JSON object, else null. */
export function telemetryObject(text: unknown): Record<string, unknown> | null {
  if (typeof text !== 'string') return null;
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** "first–last of total" for a page. */
export function pageRange(page: number, pageSize: number, total: number): string {
  if (total <= 0) return `0 of 0`;
  const first = (page - 1) * pageSize + 1;
  return `${first}–${Math.min(total, page * pageSize)} of ${total}`;
}

/** Attachments of a ticket: a list of {url, fileName}, or one URL with its file name. */
export function ticketAttachments(t: Record<string, unknown>): { url: string; fileName: string }[] {
  const out: { url: string; fileName: string }[] = [];
  if (Array.isArray(t.attachments)) {
    for (const a of t.attachments as Record<string, unknown>[]) {
      if (a && typeof a.url === 'string') out.push({ url: a.url, fileName: typeof a.fileName === 'string' ? a.fileName : a.url });
    }
  } else if (typeof t.attachmentUrl === 'string') {
    out.push({ url: t.attachmentUrl, fileName: typeof t.attachmentFileName === 'string' ? t.attachmentFileName : t.attachmentUrl });
  }
  return out;
}

/** "just now", "5m ago", "3h ago", "2d ago". */
export function relativeTime(at: unknown, now: number): string {
  const ms = typeof at === 'number' ? at : Date.parse(String(at));
  if (!Number.isFinite(ms)) return '—';
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}
