import { describe, expect, it, vi } from 'vitest';
import {
  avatarUrl,
  callErrorFrom,
  gatewayAllowed,
  helloFrame,
  hubTimeToIso,
  hubTimeToMs,
  hubUrl,
  parseFrames,
  reconnectDelayMs,
  retryWaitMs,
} from './protocol';

describe('framing', () => {
  it('splits a message into frames, skipping empty and non-JSON lines', () => {
    const skipped = vi.fn();
    const frames = parseFrames('{"t":"ping"}\n\n{"t":"event","c":"7","n":1}\nnot json\n[1,2]\n', skipped);
    expect(frames).toEqual([{ t: 'ping' }, { t: 'event', c: '7', n: 1 }]);
    expect(skipped.mock.calls.map((c) => c[0])).toEqual(['not json', '[1,2]']);
  });

  it('writes hello keys in wire order and resumes only with cursors', () => {
    expect(JSON.stringify(helloFrame({ cursors: { s1: 4 }, epoch: 'E', view: 'ch', token: 'tok' }))).toBe(
      '{"t":"hello","v":2,"r":{"s1":4},"e":"E","w":"ch","a":"tok","f":1}',
    );
    expect(JSON.stringify(helloFrame({ cursors: null, epoch: 'E', view: null, token: '' }))).toBe('{"t":"hello","v":2,"a":"","f":1}');
  });
});

describe('call errors', () => {
  const cases: [string, Record<string, unknown>, Record<string, unknown>][] = [
    ['unknown code and reason', { e: 'nope', why: 'weird', w: 'no' }, { code: 'refused', why: 'invalid', wait: null, field: null, message: 'no' }],
    ['limited with wait and budget', { e: 'limited', wait: 5, budget: 'calls' }, { code: 'limited', wait: 5, budget: 'calls', why: null }],
    ['limited, unknown budget', { e: 'limited', wait: 5, budget: 'money' }, { code: 'limited', wait: 5, budget: null }],
    ['failed ignores wait', { e: 'failed', wait: 5, budget: 'calls' }, { code: 'failed', wait: null, budget: null }],
    ['blocked', { e: 'blocked', why: 'gone' }, { code: 'blocked', why: null }],
    ['field refusal', { e: 'refused', why: 'field', field: 'text', rule: 'long', limit: 2000 }, { code: 'refused', why: 'field', field: 'text', rule: 'long', limit: 2000 }],
    ['field refusal, unknown rule', { e: 'refused', why: 'field', field: 'x', rule: 'odd' }, { why: 'field', rule: null, limit: null }],
    ['field details only with why field', { e: 'refused', why: 'gone', field: 'x', rule: 'long', limit: 3 }, { why: 'gone', field: null, rule: null, limit: null }],
  ];
  it.each(cases)('%s', (_, frame, want) => {
    const err = callErrorFrom({ r: 1, ...frame });
    expect(err.name).toBe('CallError');
    expect(err).toMatchObject(want);
  });
});

describe('close reasons and back-off', () => {
  it.each([
    ['retry=10', 0, 8000],
    ['retry=10', 0.999999, 11999.99],
    ['retry=20', 0.5, 20000],
    ['retry=abc', 0.5, null],
    ['', 0.5, null],
    ['retry=', 0.5, null],
  ])('reason %j with random %d', (reason, r, want) => {
    const got = retryWaitMs(reason, () => r);
    if (want === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(want, 1);
  });

  it('grows from 500 ms, doubles and stops at the ceiling', () => {
    const most = (k: number, c?: number) => reconnectDelayMs(k, c, () => 0.999999);
    expect([0, 1, 2, 3, 4, 10].map((k) => Math.round(most(k)))).toEqual([500, 1000, 2000, 4000, 5000, 5000]);
    expect([6, 7, 8].map((k) => Math.round(most(k, 60_000)))).toEqual([32000, 60000, 60000]);
    expect(reconnectDelayMs(3, 5000, () => 0)).toBe(0);
  });
});

describe('URL and gateway', () => {
  it('builds the socket URL', () => {
    expect(hubUrl('https://tolva.app', null, false)).toBe('wss://tolva.app/ws?delivery=seen');
    expect(hubUrl('http://127.0.0.1:8080', null, true)).toBe('ws://127.0.0.1:8080/ws?delivery=seen&presence=invisible');
    expect(hubUrl('https://tolva.app', 'https://gw2.tolva.app/ws', false)).toBe('wss://gw2.tolva.app/ws?delivery=seen');
  });

  it.each([
    ['https://tolva.app/ws', true],
    ['https://gw7.tolva.app/ws', true],
    ['https://a.b.tolva.app:8443/ws', true],
    ['http://gw7.tolva.app/ws', false],
    ['https://gw.other.app/ws', false],
    ['https://eviltolva.app/ws', false],
    ['https://tolva.app.evil.com/ws', false],
    ['https://user:pw@gw.tolva.app/ws', false],
    ['not a url', false],
    [42, false],
    ['', false],
  ])('gateway %j under tolva.app: %s', (gw, ok) => {
    expect(gatewayAllowed(gw, 'https://tolva.app', 'tolva.app')).toBe(ok);
  });

  it('a second-level look-alike under a shared suffix is refused', () => {
    // "last two labels" would accept gw.other.co.uk for api.tolva.co.uk
    expect(gatewayAllowed('https://gw.other.co.uk/ws', 'https://api.tolva.co.uk', 'tolva.co.uk')).toBe(false);
    expect(gatewayAllowed('https://gw.tolva.co.uk/ws', 'https://api.tolva.co.uk', 'tolva.co.uk')).toBe(true);
  });

  it('an IP API host accepts only itself', () => {
    expect(gatewayAllowed('http://127.0.0.1:9000/ws', 'http://127.0.0.1:9000', '127.0.0.1')).toBe(true);
    expect(gatewayAllowed('http://127.0.0.2:9000/ws', 'http://127.0.0.1:9000', '127.0.0.1')).toBe(false);
  });
});

describe('hub values', () => {
  it('shows microseconds as ISO with six fraction digits', () => {
    expect(hubTimeToIso(1700000000123456)).toBe('2023-11-14T22:13:20.123456Z');
    expect(hubTimeToIso(1700000000000007)).toBe('2023-11-14T22:13:20.000007Z');
    expect(hubTimeToMs(1700000000123999)).toBe(1700000000123);
  });

  it.each([
    ['https://cdn.x/a.png', 'https://m.tolva.app', 'https://cdn.x/a.png'],
    ['17', 'https://m.tolva.app', 'https://m.tolva.app/u1?v=17'],
    ['fox', 'https://m.tolva.app', 'https://m.tolva.app/default-avatars/fox.png'],
    ['17', null, null],
    ['', 'https://m.tolva.app', null],
    [undefined, 'https://m.tolva.app', null],
  ])('avatar %j with base %j', (v, base, want) => {
    expect(avatarUrl(v, 'u1', base)).toBe(want);
  });
});
