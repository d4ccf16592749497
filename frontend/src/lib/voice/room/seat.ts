// Seats from the service over the hub: taking one, finding ours again, and
// asking for the room's region to change.
import { hubCall, lobbyConnected } from '../../hub/lobby';
import { preferredRegion, seatCountry } from '../regions/regions';

export interface SeatPeer {
  userId: string;
  displayName: string;
  isMuted: boolean;
  isDeafened: boolean;
  isStreaming: boolean;
  isCameraOn: boolean;
}

export interface Seat {
  channelId: string;
  peers: SeatPeer[];
  region: string | null;
  endpoint: string;
  token: string;
  cause: string;
  movedBy: string | null;
}

export type FoundSeat = { seat: Seat } | { displaced: true } | { none: true };

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

function makeClientId(): string {
  try {
    return crypto.randomUUID();
  } catch {
    return `c-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  }
}

/** This page's client id (one per page load), sent with seat calls and compared with pushed seats. */
export const clientId: string = makeClientId();

/** A seat in the hub's wire form; null when it names no channel, endpoint or token. */
export function parseSeat(v: unknown): Seat | null {
  if (!isRec(v)) return null;
  const channelId = str(v.channel);
  const endpoint = str(v.endpoint);
  const token = str(v.token);
  if (!channelId || !endpoint || !token) return null;
  const peers = (Array.isArray(v.peers) ? v.peers : []).flatMap((p): SeatPeer[] => {
    if (!isRec(p) || !str(p.user)) return [];
    return [
      {
        userId: str(p.user)!,
        displayName: typeof p.name === 'string' ? p.name : '',
        isMuted: p.muted === true,
        isDeafened: p.deafened === true,
        isStreaming: p.sharing === true,
        isCameraOn: p.camera === true,
      },
    ];
  });
  return { channelId, peers, region: str(v.region), endpoint, token, cause: str(v.cause) ?? 'joined', movedBy: str(v.movedBy) };
}

/** The node's `move` notification as a seat. */
export function seatFromNodeMove(d: Rec): Seat | null {
  const peers = (Array.isArray(d.peers) ? d.peers : []).flatMap((p) =>
    isRec(p) && str(p.peerId) ? [{ user: p.peerId, name: p.name, muted: p.muted, deafened: p.deafened }] : [],
  );
  return parseSeat({ channel: d.roomId, endpoint: d.endpoint, token: d.token, region: d.region, peers, cause: 'migrated' });
}

function badAnswer(type: string): Error {
  return new Error(`${type} answered without a seat`);
}

export async function takeSeat(channel: string): Promise<Seat> {
  await lobbyConnected(30_000);
  const payload: Rec = { channel, client: clientId };
  const country = seatCountry();
  const region = preferredRegion();
  if (country) payload.country = country;
  if (region) payload.region = region;
  const answer = await hubCall<unknown>('seat.take', payload, 'takeSeat');
  const seat = parseSeat(isRec(answer) && isRec(answer.seat) ? answer.seat : answer);
  if (!seat) throw badAnswer('seat.take');
  return seat;
}

export async function findSeat(): Promise<FoundSeat> {
  await lobbyConnected(30_000);
  const answer = await hubCall<unknown>('seat.find', { client: clientId }, 'findSeat');
  if (isRec(answer)) {
    if (answer.displaced === true) return { displaced: true };
    const seat = parseSeat(answer.seat);
    if (seat) return { seat };
  }
  return { none: true };
}

export async function switchRoomRegionCall(channel: string, region: string): Promise<void> {
  await lobbyConnected(30_000);
  await hubCall('seat.region', { channel, region }, 'switchRoomRegion');
}
