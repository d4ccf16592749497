import { afterEach, describe, expect, it, vi } from 'vitest';
import { SAFETY_CHECK_MS, SilentFrameFilter, packetsSent } from './silentFilter';
import { SilenceCheck } from './silentFrames';

describe('the silent-frame check', () => {
  // [gate edges as [open, at ms], frame bytes, frame time ms, passes]
  it.each([
    ['starts open: a small frame passes', [], 20, 10_000, true],
    ['open gate: every size passes', [[true, 0]], 3, 10_000, true],
    ['shut 399 ms: 160 bytes pass', [[false, 1_000]], 160, 1_399, true],
    ['shut 400 ms: 160 bytes are dropped', [[false, 1_000]], 160, 1_400, false],
    ['shut long ago: 161 bytes pass', [[false, 1_000]], 161, 60_000, true],
    ['shut long ago: an empty frame is dropped', [[false, 1_000]], 0, 60_000, false],
    ['a second shut edge keeps the first time', [[false, 1_000], [false, 1_300]], 100, 1_450, false],
    ['reopened: passes again', [[false, 1_000], [true, 2_000]], 10, 5_000, true],
    ['shut again after reopening: the clock starts over', [[false, 1_000], [true, 2_000], [false, 3_000]], 10, 3_399, true],
  ] as const)('%s', (_name, edges, bytes, at, passes) => {
    const c = new SilenceCheck();
    for (const [open, t] of edges) c.gate(open, t);
    expect(c.passes(bytes, at)).toBe(passes);
  });

  it('counts skipped and passed frames and the largest skipped one', () => {
    const c = new SilenceCheck();
    c.gate(false, 0);
    for (const [bytes, at] of [[90, 100], [120, 500], [40, 520], [200, 540], [160, 560]] as const) c.passes(bytes, at);
    expect(c.stats).toEqual({ skipped: 3, passed: 2, maxSkippedBytes: 160 });
  });
});

describe('the safety check of the filter', () => {
  class FakeWorker {
    posted: unknown[] = [];
    terminated = false;
    postMessage(m: unknown) {
      this.posted.push(m);
    }
    terminate() {
      this.terminated = true;
    }
  }
  let worker: FakeWorker;

  function attach(counts: number[]) {
    vi.useFakeTimers();
    vi.stubGlobal('Worker', function () {
      worker = new FakeWorker();
      return worker;
    });
    vi.stubGlobal('RTCRtpScriptTransform', function (this: object, w: unknown, o: unknown) {
      Object.assign(this, { w, o });
    });
    const sender = { transform: null as unknown };
    const reads = [...counts];
    const onRemoved = vi.fn();
    const stats = async () => new Map([['o', { type: 'outbound-rtp', kind: 'audio', packetsSent: reads.length > 1 ? reads.shift() : reads[0] }]]) as unknown as RTCStatsReport;
    const f = SilentFrameFilter.attach(sender as unknown as RTCRtpSender, { stats, onRemoved });
    if (!f) throw new Error('not attached');
    return { f, sender, onRemoved };
  }
  afterEach(() => vi.useRealTimers());

  it('is taken away when no packet goes out while the gate stays open', async () => {
    const { f, sender, onRemoved } = attach([500, 500]);
    expect(sender.transform).not.toBeNull();
    f.gate(false);
    f.gate(true);
    await vi.advanceTimersByTimeAsync(SAFETY_CHECK_MS);
    expect(onRemoved).toHaveBeenCalledOnce();
    expect(sender.transform).toBeNull();
    expect(worker.terminated).toBe(true);
    expect(f.active).toBe(false);
  });

  it.each([
    ['packets went out', [500, 560], (f: SilentFrameFilter) => f.gate(true)],
    ['the gate shut before the second reading', [500, 500], (f: SilentFrameFilter) => (f.gate(true), setTimeout(() => f.gate(false), 600))],
  ] as const)('stays when %s', async (_name, counts, act) => {
    const { f, sender, onRemoved } = attach([...counts]);
    f.gate(false);
    act(f);
    await vi.advanceTimersByTimeAsync(SAFETY_CHECK_MS * 2);
    expect(onRemoved).not.toHaveBeenCalled();
    expect(sender.transform).not.toBeNull();
    // the worker hears every edge from the page too
    expect(worker.posted.filter((m) => (m as { type: string }).type === 'gate').length).toBeGreaterThanOrEqual(2);
  });

  it('reads packets sent over outbound audio only', () => {
    const report = new Map<string, unknown>([
      ['a', { type: 'outbound-rtp', kind: 'audio', packetsSent: 7 }],
      ['v', { type: 'outbound-rtp', kind: 'video', packetsSent: 100 }],
      ['r', { type: 'remote-inbound-rtp', kind: 'audio', packetsLost: 1 }],
    ]);
    expect(packetsSent(report)).toBe(7);
    expect(packetsSent(new Map())).toBeNull();
  });
});
