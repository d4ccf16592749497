import { afterEach, describe, expect, it, vi } from 'vitest';

const rows = vi.hoisted(() => [] as [string, Record<string, unknown>][]);
vi.mock('../../telemetry/telemetry', () => ({ track: (_l: string, event: string, _m: unknown, f: Record<string, unknown>) => void rows.push([event, f]) }));

import { noteGradedWindow } from '../../calls/quality';
import { CallRecord, JoinStopwatch } from './callRecord';

const newRecord = (peers: string[]) => new CallRecord({ channelId: 'c', callId: 'call-1', prevCallId: null }, { node: 'n', region: null }, new JoinStopwatch(), 'joined', 'me', ['me', ...peers]);

describe('the call row', () => {
  afterEach(() => {
    rows.length = 0;
    vi.useRealTimers();
  });

  it('counts the time alone, the length and the graded windows of the call', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date', 'performance'] });
    const cases: [string, (r: CallRecord) => void, number][] = [
      ['alone throughout', () => vi.advanceTimersByTime(60_000), 60_000],
      [
        'company in the middle',
        (r) => {
          vi.advanceTimersByTime(10_000);
          r.peers.add('ann');
          vi.advanceTimersByTime(30_000);
          r.peers.delete('ann');
          vi.advanceTimersByTime(20_000);
        },
        30_000,
      ],
    ];
    for (const [name, run, alone] of cases) {
      rows.length = 0;
      const r = newRecord([]);
      run(r);
      noteGradedWindow('call-1');
      noteGradedWindow('call-1');
      r.end('leave');
      expect(rows.at(-1), name).toEqual(['voice.call', expect.objectContaining({ durationMs: 60_000, aloneMs: alone, gradedWindows: 2, endReason: 'leave' })]);
    }
    const withAnn = newRecord(['ann']);
    vi.advanceTimersByTime(5_000);
    withAnn.end('leave');
    expect(rows.at(-1)?.[1]).toMatchObject({ aloneMs: 0, gradedWindows: 0 });
  });

  it('a drop is timed from the connected row; a call that ends before its row went out is abandoned', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date', 'performance'] });
    const r = newRecord(['ann']);
    r.enterWaiting(1);
    vi.advanceTimersByTime(1_000);
    r.sendConnected();
    vi.advanceTimersByTime(42_000);
    r.fault('recv', 'disconnected');
    expect(rows.at(-1)).toEqual(['voice.dropped', expect.objectContaining({ transport: 'recv', phase: 'disconnected', afterMs: 42_000, drops: 1 })]);
    r.end('leave');
    expect(rows.map(([e]) => e)).toEqual(['voice.join', 'voice.dropped', 'voice.call']);

    // ended while still setting up, or waiting for media: one abandoned row with the call's reason; a failed join sent its own
    for (const [enter, endReason, abandoned] of [[false, 'moved', true], [true, 'leave', true], [false, 'failed', false]] as const) {
      rows.length = 0;
      const early = newRecord([]);
      if (enter) early.enterWaiting(0);
      early.end(endReason);
      const join = rows.filter(([e]) => e === 'voice.join');
      expect(join, endReason).toEqual(abandoned ? [['voice.join', expect.objectContaining({ outcome: 'abandoned', reason: 'joined', endReason, callId: 'call-1' })]] : []);
    }
  });
});
