// Voice regions: the service's list of regions, the STUN round trips to each
// region's ping target, the automatic choice of the closest region, and the
// country and region sent with a seat request.
import { create } from 'zustand';
import { getVoiceRegions } from '../../api/endpoints';
import { createLogger } from '../../log/logger';
import { readKey } from '../../stores/storage';

const pingLog = createLogger('RegionPing');
const autoLog = createLogger('AutoRegion');

export const KNOWN_REGION_IDS = ['helsinki', 'sweden', 'germany', 'brazil'] as const;
export const DEFAULT_PING_PORT = 3479;
export const PING_TIMEOUT_MS = 2_500;
export const PING_REFRESH_MS = 30 * 60_000;
/** How old a round the settings show. */
export const SETTINGS_PING_AGE_MS = 60_000;

export interface Region {
  id: string;
  pingHost?: string;
  pingPort?: number;
}

/** Region id → round trip in ms, or null when the region did not answer. */
export type PingValues = Record<string, number | null>;
export interface PingRound {
  at: number;
  values: PingValues;
}
/** One round trip to a STUN server in ms, or null. */
export type Pinger = (host: string, port: number) => Promise<number | null>;

/** The regions of GET /api/voice/regions; entries without an id are dropped. */
export function parseRegions(v: unknown): Region[] {
  if (!Array.isArray(v)) return [];
  const out: Region[] = [];
  for (const r of v) {
    if (typeof r !== 'object' || r === null) continue;
    const { id, pingHost, pingPort } = r as Record<string, unknown>;
    if (typeof id !== 'string' || id === '') continue;
    const region: Region = { id };
    if (typeof pingHost === 'string' && pingHost !== '') region.pingHost = pingHost;
    if (typeof pingPort === 'number' && Number.isInteger(pingPort) && pingPort > 0 && pingPort < 65536) region.pingPort = pingPort;
    out.push(region);
  }
  return out;
}

/** A region's name: the catalog's text for a known id, else the id with its first letter in upper case. */
export function regionName(names: Readonly<Record<string, string>>, id: string): string {
  const known = names[id.toLowerCase()];
  if (known && (KNOWN_REGION_IDS as readonly string[]).includes(id.toLowerCase())) return known;
  return id.charAt(0).toUpperCase() + id.slice(1);
}

// ---------------------------------------------------------------------------
// Pinging

/**
 * One STUN round trip: the time from setting the offer until the first
 * server-reflexive candidate. Null when gathering ends without one, on time-out
 * or on any error.
 */
export function pingStun(host: string, port: number, timeoutMs = PING_TIMEOUT_MS): Promise<number | null> {
  return new Promise<number | null>((resolve) => {
    let pc: RTCPeerConnection | null = null;
    let done = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const finish = (v: number | null) => {
      if (done) return;
      done = true;
      if (timer) clearTimeout(timer);
      try {
        pc?.close();
      } catch {
        // already closed
      }
      resolve(v);
    };
    try {
      pc = new RTCPeerConnection({ iceServers: [{ urls: `stun:${host}:${port}` }] });
      pc.createDataChannel('ping');
      timer = setTimeout(() => finish(null), timeoutMs);
      let start = 0;
      pc.onicecandidate = (e) => {
        if (!e.candidate) return finish(null);
        if (e.candidate.type === 'srflx') finish(Math.round(performance.now() - start));
      };
      pc.onicegatheringstatechange = () => {
        if (pc?.iceGatheringState === 'complete') finish(null);
      };
      const p = pc;
      void p
        .createOffer()
        .then((offer) => {
          start = performance.now();
          return p.setLocalDescription(offer);
        })
        .catch((err) => {
          pingLog.debug(`ping ${host}:${port} failed:`, err);
          finish(null);
        });
    } catch (err) {
      pingLog.debug(`ping ${host}:${port} failed:`, err);
      finish(null);
    }
  });
}

/** A region's ping: two in a row; a first null is the answer, else the smaller (the first when the second is null). */
export async function pingRegion(region: Region, pinger: Pinger): Promise<number | null> {
  if (!region.pingHost) return null;
  const port = region.pingPort ?? DEFAULT_PING_PORT;
  const first = await pinger(region.pingHost, port);
  if (first === null) return null;
  const second = await pinger(region.pingHost, port);
  return second === null ? first : Math.min(first, second);
}

let cached: PingRound | null = null;
let inFlight: Promise<PingValues> | null = null;

/** The pings of every region: the cached round when younger than `maxAgeMs`, else the round in flight, else a new round. */
export function regionPings(regions: readonly Region[], maxAgeMs: number, pinger: Pinger = pingStun): Promise<PingValues> {
  if (cached && Date.now() - cached.at < maxAgeMs) return Promise.resolve(cached.values);
  if (inFlight) return inFlight;
  const round = Promise.all(regions.map(async (r) => [r.id, await pingRegion(r, pinger)] as const)).then((pairs) => {
    const values: PingValues = {};
    for (const [id, ms] of pairs) values[id] = ms;
    cached = { at: Date.now(), values };
    useRegionStore.setState({ pings: cached });
    return values;
  });
  inFlight = round;
  const clear = () => {
    if (inFlight === round) inFlight = null;
  };
  round.then(clear, clear);
  return round;
}

// ---------------------------------------------------------------------------
// The automatic choice

/** The region with the lowest ping (the first one on ties); null when no region answered. */
export function closestRegion(values: PingValues): string | null {
  let best: string | null = null;
  let bestMs = Infinity;
  for (const [id, ms] of Object.entries(values)) {
    if (ms === null || !Number.isFinite(ms)) continue;
    if (ms < bestMs) {
      best = id;
      bestMs = ms;
    }
  }
  return best;
}

/** The region a seat asks for: the user's choice, else the closest region of the last round, else none. */
export function preferredRegion(): string | null {
  const chosen = readKey('voiceRegion');
  if (chosen) return chosen;
  if (!cached) {
    autoLog.info('auto region=none pings={} age=0s');
    return null;
  }
  const id = closestRegion(cached.values);
  autoLog.info(`auto region=${id ?? 'none'} pings=${JSON.stringify(cached.values)} age=${Math.round((Date.now() - cached.at) / 1000)}s`);
  return id;
}

// ---------------------------------------------------------------------------
// The country

const ZONES: Record<string, readonly string[]> = {
  NO: ['Europe/Oslo'],
  SE: ['Europe/Stockholm'],
  FI: ['Europe/Helsinki'],
  DK: ['Europe/Copenhagen'],
  IS: ['Atlantic/Reykjavik'],
  DE: ['Europe/Berlin'],
  NL: ['Europe/Amsterdam'],
  BE: ['Europe/Brussels'],
  FR: ['Europe/Paris'],
  ES: ['Europe/Madrid'],
  PT: ['Europe/Lisbon'],
  IT: ['Europe/Rome'],
  AT: ['Europe/Vienna'],
  CH: ['Europe/Zurich'],
  PL: ['Europe/Warsaw'],
  CZ: ['Europe/Prague'],
  HU: ['Europe/Budapest'],
  RO: ['Europe/Bucharest'],
  BG: ['Europe/Sofia'],
  GR: ['Europe/Athens'],
  IE: ['Europe/Dublin'],
  GB: ['Europe/London'],
  UA: ['Europe/Kyiv', 'Europe/Kiev'],
  RU: ['Europe/Moscow'],
  TR: ['Europe/Istanbul'],
  EE: ['Europe/Tallinn'],
  LV: ['Europe/Riga'],
  LT: ['Europe/Vilnius'],
  RS: ['Europe/Belgrade'],
  HR: ['Europe/Zagreb'],
  SK: ['Europe/Bratislava'],
  SI: ['Europe/Ljubljana'],
  LU: ['Europe/Luxembourg'],
  US: ['America/New_York', 'America/Chicago', 'America/Denver', 'America/Los_Angeles', 'America/Phoenix', 'America/Anchorage'],
  CA: ['America/Toronto', 'America/Vancouver'],
  MX: ['America/Mexico_City'],
  BR: [
    'America/Sao_Paulo', 'America/Bahia', 'America/Fortaleza', 'America/Recife', 'America/Maceio', 'America/Belem', 'America/Santarem',
    'America/Araguaina', 'America/Campo_Grande', 'America/Cuiaba', 'America/Manaus', 'America/Porto_Velho', 'America/Boa_Vista',
    'America/Rio_Branco', 'America/Eirunepe', 'America/Noronha',
  ],
  UY: ['America/Montevideo'],
  PY: ['America/Asuncion'],
  BO: ['America/La_Paz'],
  EC: ['America/Guayaquil'],
  AR: ['America/Argentina/Buenos_Aires', 'America/Argentina/Cordoba', 'America/Argentina/Mendoza', 'America/Argentina/Salta', 'America/Argentina/Tucuman'],
  VE: ['America/Caracas'],
  CO: ['America/Bogota'],
  CL: ['America/Santiago'],
  PE: ['America/Lima'],
  JP: ['Asia/Tokyo'],
  CN: ['Asia/Shanghai'],
  HK: ['Asia/Hong_Kong'],
  SG: ['Asia/Singapore'],
  KR: ['Asia/Seoul'],
  IN: ['Asia/Kolkata'],
  AE: ['Asia/Dubai'],
  IL: ['Asia/Jerusalem'],
  TH: ['Asia/Bangkok'],
  AU: ['Australia/Sydney', 'Australia/Melbourne'],
  NZ: ['Pacific/Auckland'],
  ZA: ['Africa/Johannesburg'],
  EG: ['Africa/Cairo'],
  NG: ['Africa/Lagos'],
};

const TIME_ZONE_COUNTRY: ReadonlyMap<string, string> = new Map(Object.entries(ZONES).flatMap(([cc, zones]) => zones.map((z) => [z, cc] as const)));

/** The country of a time zone; null for a zone the table does not know. */
export function countryOfTimeZone(zone: string | null | undefined): string | null {
  return zone ? (TIME_ZONE_COUNTRY.get(zone) ?? null) : null;
}

/** The country a seat request carries: the stored override, else the browser's time zone. */
export function seatCountry(): string | null {
  const stored = readKey('country');
  if (stored) return stored;
  try {
    return countryOfTimeZone(Intl.DateTimeFormat().resolvedOptions().timeZone);
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------
// The region list and its refresh

interface RegionState {
  /** The service's regions, null until fetched (or when fetching failed). */
  regions: Region[] | null;
  pings: PingRound | null;
}

export const useRegionStore = create<RegionState>()(() => ({ regions: null, pings: null }));

/** Fetches the regions (kept in the store). */
export async function fetchRegions(): Promise<Region[]> {
  const regions = parseRegions(await getVoiceRegions());
  useRegionStore.setState({ regions });
  return regions;
}

/** A fresh round over the service's regions. */
async function refreshRegionPings(pinger: Pinger = pingStun): Promise<PingValues> {
  return regionPings(await fetchRegions(), 0, pinger);
}

let started = false;

/** Once per page: a refresh now, every 30 minutes and whenever the browser comes back online. */
export function startRegionPings(): void {
  if (started) return;
  started = true;
  const refresh = () => void refreshRegionPings().catch((err) => pingLog.debug('refresh failed:', err));
  refresh();
  setInterval(refresh, PING_REFRESH_MS);
  window.addEventListener('online', refresh);
}

/** Test seam: forgets the cache and the round in flight. */
export function resetRegionPingsForTests(): void {
  cached = null;
  inFlight = null;
  useRegionStore.setState({ regions: null, pings: null });
}
