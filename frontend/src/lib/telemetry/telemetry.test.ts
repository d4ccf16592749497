import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  bufferedForTests,
  fnv1a,
  flushTelemetryNow,
  installTelemetry,
  isTelemetrySampled,
  noteMessageSend,
  percentile,
  resetTelemetryForTests,
  sampledById,
  scrubText,
  scrubValue,
  setDebugTelemetry,
  track,
  trackUpload,
  type TelemetryRecord,
} from './telemetry';
import { createLogger, resetLoggingForTests } from '../log/logger';

interface Sent {
  url: string;
  keepalive: boolean;
  headers: Record<string, string>;
  entries: TelemetryRecord[];
  bytes: number;
}

let sent: Sent[] = [];
let reply: () => Response = () => new Response(null, { status: 204 });

function findId(wantSampled: boolean): string {
  for (let i = 0; ; i++) if (sampledById(`sess-${i}`) === wantSampled) return `sess-${i}`;
}
const SAMPLED = findId(true);
const UNSAMPLED = findId(false);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  sent = [];
  reply = () => new Response(null, { status: 204 });
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const body = String(init.body);
    sent.push({
      url,
      keepalive: init.keepalive === true,
      headers: init.headers as Record<string, string>,
      entries: (JSON.parse(body) as { entries: TelemetryRecord[] }).entries,
      bytes: body.length,
    });
    return reply();
  });
  localStorage.clear();
  resetTelemetryForTests(UNSAMPLED);
  resetLoggingForTests();
  for (const m of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
});

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('sampling', () => {
  it('FNV-1a over UTF-16 code units', () => {
    expect(fnv1a('')).toBe(2166136261);
    expect(fnv1a('a')).toBe(0xe40c292c);
    expect(fnv1a('foobar')).toBe(0xbf9cf968);
    expect(sampledById(SAMPLED)).toBe(true);
    expect(fnv1a(SAMPLED) % 10_000).toBeLessThan(100);
  });

  it('the debug key samples a session too', () => {
    expect(isTelemetrySampled()).toBe(false);
    setDebugTelemetry(true);
    expect(localStorage.getItem('tolvaDebugTelemetry')).toBe('1');
    expect(isTelemetrySampled()).toBe(true);
    setDebugTelemetry(false);
    expect(isTelemetrySampled()).toBe(false);
  });
});

describe('batching', () => {
  it('25 info log.api lines: nothing from an unsampled session', async () => {
    for (let i = 0; i < 25; i++) track('info', 'log.api', `line ${i}`, undefined, { dedupe: false });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sent).toHaveLength(0);
    expect(bufferedForTests()).toHaveLength(0);
  });

  it('25 info log.api lines in a sampled session: 20 at once, 5 after 5 s', async () => {
    resetTelemetryForTests(SAMPLED);
    localStorage.setItem('token', 'tok');
    for (let i = 0; i < 25; i++) track('info', 'log.api', `line ${i}`, undefined, { dedupe: false });
    await settle();
    expect(sent.map((s) => s.entries.length)).toEqual([20]);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent.map((s) => s.entries.length)).toEqual([20, 5]);
    expect(sent[0]!.url).toMatch(/\/api\/logs$/);
    expect(sent[0]!.keepalive).toBe(false);
    expect(sent[0]!.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer tok' });
    const first = sent[0]!.entries[0]!;
    expect(Object.keys(first)).toEqual(['level', 'event', 'message', 'clientTimeMs', 'seq', 'sessionId', 'platform', 'appVersion']);
    expect(first).toMatchObject({ level: 'info', event: 'log.api', message: 'line 0', seq: 1, sessionId: SAMPLED, platform: 'web', appVersion: '8.17.5' });
    expect(sent[1]!.entries.map((e) => e.seq)).toEqual([21, 22, 23, 24, 25]);
  });

  it('heartbeats and chatter only in sampled sessions; heartbeats say how they were sampled', async () => {
    track('info', 'stream.watch.heartbeat', undefined, { fps: 30 });
    track('info', 'log.scK', 'x', undefined, { chatter: true });
    expect(bufferedForTests()).toHaveLength(0);
    setDebugTelemetry(true);
    track('info', 'stream.send.heartbeat', undefined, { fps: 30 });
    expect(bufferedForTests()[0]!.context).toEqual({ fps: 30, sampledBy: 'debug' });
  });

  it('the same event and peer within 60 s is kept once, unless de-duplication is off', () => {
    track('warn', 'voice.glitch', undefined, { peerId: 'p1' });
    track('warn', 'voice.glitch', undefined, { peerId: 'p1' });
    track('warn', 'voice.glitch', undefined, { peerId: 'p2' });
    vi.advanceTimersByTime(60_000);
    track('warn', 'voice.glitch', undefined, { peerId: 'p1' });
    track('warn', 'x.nodedupe', undefined, undefined, { dedupe: false });
    track('warn', 'x.nodedupe', undefined, undefined, { dedupe: false });
    const all = [...sent.flatMap((x) => x.entries), ...bufferedForTests()];
    expect(all.map((r) => `${r.event}|${String(r.context?.peerId ?? '')}`)).toEqual([
      'voice.glitch|p1', 'voice.glitch|p2', 'voice.glitch|p1', 'x.nodedupe|', 'x.nodedupe|',
    ]);
  });

  it('the 10,001st ordinary event is refused once with telemetry.capped; priority events still pass', async () => {
    for (let i = 0; i < 10_000; i++) track('info', 'ordinary', undefined, undefined, { dedupe: false });
    await settle();
    sent = [];
    track('info', 'too.many', undefined, undefined, { dedupe: false });
    track('info', 'too.many', undefined, undefined, { dedupe: false });
    track('info', 'voice.join', undefined, { outcome: 'connected' });
    track('error', 'boom');
    await flushTelemetryNow();
    const events = sent.flatMap((s) => s.entries).map((e) => e.event);
    expect(events).toEqual(['telemetry.capped', 'voice.join', 'boom']);
    expect(sent.flatMap((s) => s.entries)[0]!.context).toEqual({ cap: 10_000, firstRefused: 'too.many' });
  });

  it('a failed batch goes back once, then is dropped', async () => {
    reply = () => new Response(null, { status: 500 });
    track('error', 'e1');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(bufferedForTests().map((r) => r.event)).toEqual(['e1']);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(sent).toHaveLength(2);
    expect(bufferedForTests()).toHaveLength(0);
  });
});

describe('back-off', () => {
  it.each([
    ['2', 5_000],
    ['900', 300_000],
    [null, 30_000],
  ])('429 with Retry-After %s delays the next send by %i ms', async (after, wait) => {
    reply = () => new Response(null, { status: 429, headers: after === null ? {} : { 'Retry-After': after } });
    track('error', 'first');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(sent).toHaveLength(1);
    reply = () => new Response(null, { status: 204 });
    await vi.advanceTimersByTimeAsync(wait - 10);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10);
    expect(sent).toHaveLength(2);
    expect(sent[1]!.entries.map((e) => e.event)).toEqual(['first']);
  });
});

describe('page hide', () => {
  it('packs priority entries first into keep-alive batches under 60,000 bytes; the rest stays', async () => {
    installTelemetry(window);
    reply = () => new Response(null, { status: 429, headers: { 'Retry-After': '300' } });
    track('error', 'opener');
    await vi.advanceTimersByTimeAsync(5_000);
    sent = [];
    reply = () => new Response(null, { status: 204 });
    for (let i = 0; i < 990; i++) track('info', `ordinary.${i}`, 'x'.repeat(200));
    for (let i = 0; i < 9; i++) track('warn', `priority.${i}`);
    expect(bufferedForTests()).toHaveLength(1_000);
    window.dispatchEvent(new Event('pagehide'));
    await settle();
    expect(sent.length).toBeGreaterThan(1);
    expect(sent.every((s) => s.keepalive && s.entries.length <= 20)).toBe(true);
    const order = sent.flatMap((s) => s.entries).map((e) => e.event);
    expect(order.slice(0, 10)).toEqual(['opener', ...Array.from({ length: 9 }, (_, i) => `priority.${i}`)]);
    const cost = sent.reduce((n, s) => n + 64 + s.entries.reduce((m, e) => m + JSON.stringify(e).length + 1, 0), 0);
    expect(cost).toBeLessThanOrEqual(60_000);
    expect(bufferedForTests().length).toBe(1_000 - order.length);
    expect(bufferedForTests().length).toBeGreaterThan(0);
  });
});

describe('scrubbing', () => {
  it.each([
    ['C:\\Users\\Ann Marie\\Videos\\clip.mp4', 'C:\\Users\\<user>\\Videos\\clip.mp4'],
    ['D:/Users/bob/x', 'D:/Users/<user>/x'],
    ['/Users/ann/Library/x', '/Users/<user>/Library/x'],
    ['/home/ann/.config', '/home/<user>/.config'],
    ['GET /api/users/search?q=secret words&x=1', 'GET /api/users/search?q=<text> words&x=1'],
    ['/api/auth/username?name=ann&y=2', '/api/auth/username?name=<text>&y=2'],
    ['upload to https://blob.example/c/1?sv=1&sig=abc', 'upload to https://blob.example/c/1?<redacted>'],
    ['Bearer eyJabc.def', 'Bearer <redacted>'],
  ])('%s', (input, want) => {
    expect(scrubText(input)).toBe(want);
  });

  it('scrubs context recursively and hides credential fields', () => {
    expect(scrubValue({ path: '/home/ann/x', list: ['/Users/bo/y', 3], nested: { password: 'p', q: 'kept' }, token: 't' })).toEqual({
      path: '/home/<user>/x', list: ['/Users/<user>/y', 3], nested: { password: '<redacted>', q: 'kept' }, token: '<redacted>',
    });
  });
});

describe('summaries', () => {
  it('percentiles over a sorted sample', () => {
    expect(percentile([10, 20, 30, 40], 0.5)).toBe(20);
    expect(percentile([10, 20, 30, 40], 0.95)).toBe(40);
    expect(percentile([], 0.5)).toBeNull();
  });

  it('message sends are summarised at a keep-alive flush', async () => {
    installTelemetry(window);
    for (const ms of [10, 20, 30, 40]) noteMessageSend(true, ms);
    noteMessageSend(false, 0);
    await flushTelemetryNow();
    const rec = sent.flatMap((s) => s.entries).find((e) => e.event === 'message.send')!;
    expect(rec.level).toBe('warn');
    expect(rec.context).toEqual({ count: 5, ok: 4, failed: 1, p50Ms: 20, p95Ms: 40, latenciesMs: [10, 20, 30, 40] });
  });

  it('uploads record their outcome and pass the result through', async () => {
    await expect(trackUpload(10, 'direct', async () => 'ok')).resolves.toBe('ok');
    await expect(trackUpload(10, 'blob', async () => Promise.reject(new DOMException('x', 'AbortError')))).rejects.toThrow();
    await expect(trackUpload(10, 'blob', async () => Promise.reject(new Error('x')))).rejects.toThrow('x');
    expect(bufferedForTests().map((r) => [r.level, r.context?.outcome])).toEqual([
      ['info', 'ok'], ['info', 'aborted'], ['warn', 'fail'],
    ]);
  });

  it('loggers ship through telemetry as log.<tag>', () => {
    installTelemetry(window);
    createLogger('Voice').warn('hello');
    expect(bufferedForTests().map((r) => [r.level, r.event, r.message])).toEqual([['warn', 'log.voice', '[Voice] hello']]);
  });
});
