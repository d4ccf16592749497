import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { writeKey } from '../../stores/storage';
import {
  closestRegion,
  countryOfTimeZone,
  parseRegions,
  pingRegion,
  preferredRegion,
  regionName,
  regionPings,
  resetRegionPingsForTests,
  seatCountry,
  type Pinger,
  type PingValues,
} from './regions';

/** A pinger that answers from a script per host, one answer per call. */
function scripted(script: Record<string, (number | null)[]>): Pinger & { calls: string[] } {
  const calls: string[] = [];
  const fn = (async (host: string, port: number) => {
    calls.push(`${host}:${port}`);
    return script[host]?.shift() ?? null;
  }) as Pinger & { calls: string[] };
  fn.calls = calls;
  return fn;
}

beforeEach(() => {
  localStorage.clear();
  resetRegionPingsForTests();
});
afterEach(() => vi.useRealTimers());

describe('the automatic choice', () => {
  it.each<[string, PingValues, string | null]>([
    ['lowest ping wins', { helsinki: 40, sweden: 12, germany: 30 }, 'sweden'],
    ['a tie goes to the first listed', { germany: 20, sweden: 20 }, 'germany'],
    ['offline regions are skipped', { helsinki: null, sweden: 90 }, 'sweden'],
    ['nothing answered', { helsinki: null, sweden: null }, null],
    ['no regions', {}, null],
    ['zero is a real ping', { helsinki: 5, sweden: 0 }, 'sweden'],
  ])('%s', (_what, values, want) => {
    expect(closestRegion(values)).toBe(want);
  });

  it('a seat asks for the stored choice first, else the closest of the last round, else none', async () => {
    expect(preferredRegion()).toBeNull();
    await regionPings([{ id: 'helsinki', pingHost: 'h' }, { id: 'sweden', pingHost: 's' }], 0, scripted({ h: [50, 60], s: [20, 25] }));
    expect(preferredRegion()).toBe('sweden');
    writeKey('voiceRegion', 'helsinki');
    expect(preferredRegion()).toBe('helsinki');
  });

  it('regions without a ping host are never chosen', async () => {
    const values = await regionPings([{ id: 'helsinki' }, { id: 'sweden' }], 0, scripted({}));
    expect(values).toEqual({ helsinki: null, sweden: null });
    expect(preferredRegion()).toBeNull();
  });
});

describe('one region’s ping', () => {
  it.each<[string, (number | null)[], number | null, number]>([
    ['the smaller of two', [30, 18], 18, 2],
    ['the first when the second is lost', [30, null], 30, 2],
    ['a first time-out is offline without a second try', [null, 5], null, 1],
  ])('%s', async (_what, answers, want, tries) => {
    const pinger = scripted({ h: answers });
    expect(await pingRegion({ id: 'x', pingHost: 'h', pingPort: 4000 }, pinger)).toBe(want);
    expect(pinger.calls).toEqual(Array(tries).fill('h:4000'));
  });

  it('uses the default STUN port when the region names none', async () => {
    const pinger = scripted({ h: [1, 1] });
    await pingRegion({ id: 'x', pingHost: 'h' }, pinger);
    expect(pinger.calls[0]).toBe('h:3479');
  });
});

describe('the ping cache', () => {
  it('answers a young round from the cache, shares the round in flight, and pings again when too old', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const regions = [{ id: 'helsinki', pingHost: 'h' }];
    const pinger = scripted({ h: [10, 10, 30, 30] });
    const [a, b] = await Promise.all([regionPings(regions, 60_000, pinger), regionPings(regions, 60_000, pinger)]);
    expect(a).toEqual({ helsinki: 10 });
    expect(b).toBe(a);
    expect(pinger.calls).toHaveLength(2);
    vi.setSystemTime(Date.now() + 59_000);
    expect(await regionPings(regions, 60_000, pinger)).toEqual({ helsinki: 10 });
    vi.setSystemTime(Date.now() + 2_000);
    expect(await regionPings(regions, 60_000, pinger)).toEqual({ helsinki: 30 });
    expect(pinger.calls).toHaveLength(4);
  });
});

describe('regions and names', () => {
  it('keeps well-formed regions only', () => {
    expect(
      parseRegions([{ id: 'helsinki', pingHost: '10.0.0.1', pingPort: 3478 }, { id: 'sweden', pingPort: 99999 }, { pingHost: 'x' }, 'brazil', null]),
    ).toEqual([{ id: 'helsinki', pingHost: '10.0.0.1', pingPort: 3478 }, { id: 'sweden' }]);
    expect(parseRegions({ regions: [] })).toEqual([]);
  });

  it.each([
    ['helsinki', 'Helsinki (known)'],
    ['Sweden', 'Sweden (known)'],
    ['lisbon', 'Lisbon'],
    ['', ''],
  ])('%s is shown as %s', (id, want) => {
    expect(regionName({ helsinki: 'Helsinki (known)', sweden: 'Sweden (known)', germany: 'G', brazil: 'B' }, id)).toBe(want);
  });
});

describe('the country', () => {
  it.each([
    ['Europe/Oslo', 'NO'],
    ['Europe/Kiev', 'UA'],
    ['America/Argentina/Salta', 'AR'],
    ['America/Noronha', 'BR'],
    ['Pacific/Auckland', 'NZ'],
    ['Mars/Olympus', null],
    ['', null],
  ])('%s → %s', (zone, want) => {
    expect(countryOfTimeZone(zone)).toBe(want);
  });

  it('a stored country overrides the time zone', () => {
    writeKey('country', 'IS');
    expect(seatCountry()).toBe('IS');
  });
});
