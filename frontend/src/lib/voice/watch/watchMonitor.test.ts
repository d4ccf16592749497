import { describe, expect, it } from 'vitest';
import { emptyReading } from '../../../test/watchReadings';
import { DecoderFallback, jitterBounds, newStallState, watchTick } from './watchMonitor';

/** A stream fed one second at a time: `step` adds the second's deltas to the running counters. */
function stream() {
  let r = { ...emptyReading };
  const s = newStallState(r, 0);
  let now = 0;
  return {
    s,
    step(d: { decoded?: number; received?: number; bytes?: number; decodeMs?: number; freeze?: boolean; height?: number; plis?: number }) {
      now += 1000;
      const decoded = d.decoded ?? 0;
      r = {
        ...r,
        framesDecoded: r.framesDecoded + decoded,
        framesReceived: r.framesReceived + (d.received ?? decoded),
        bytesReceived: r.bytesReceived + (d.bytes ?? 0),
        packetsReceived: r.packetsReceived + Math.ceil((d.bytes ?? 0) / 1200),
        totalDecodeTime: r.totalDecodeTime + (decoded * (d.decodeMs ?? 2)) / 1000,
        totalProcessingDelay: r.totalProcessingDelay + (decoded * ((d.decodeMs ?? 2) + 20)) / 1000,
        freezeCount: r.freezeCount + (d.freeze ? 1 : 0),
        pliCount: r.pliCount + (d.plis ?? 0),
        frameHeight: d.height ?? r.frameHeight,
      };
      return { at: now, ...watchTick(s, r, now) };
    },
  };
}

const playing = { decoded: 30, bytes: 250_000 };
const stuck = { decoded: 0, received: 30, bytes: 125_000 }; // 1 Mbit/s arrives, nothing decodes

describe('stall verdict', () => {
  it('requests key frames with back-off while 1 Mbit/s decodes nothing, gives up at the fourth, and recovers on frames', () => {
    const w = stream();
    for (let i = 0; i < 5; i++) w.step(playing);
    const requests: number[] = [];
    const flags: string[] = [];
    for (let i = 0; i < 14; i++) {
      const t = w.step(stuck);
      if (t.requestKeyFrame) requests.push(t.at);
      if (t.flagChange) flags.push(t.flagChange.state);
    }
    const start = 5000;
    // after 3 ticks, then at least 1, 2 and 4 s after each request, and every 4 s after giving up
    expect(requests.map((t) => t - start)).toEqual([3000, 4000, 6000, 10000, 14000]);
    expect(flags).toEqual(['stalled', 'unrecovered']);
    expect(w.step(playing).flagChange).toEqual({ state: 'recovered', detail: {} });
  });

  it('does not ask again when the receiver sent its own PLI in that second', () => {
    const w = stream();
    for (let i = 0; i < 5; i++) w.step(playing);
    w.step(stuck);
    w.step(stuck);
    const t = w.step({ ...stuck, plis: 1 });
    expect(t.flagChange?.state).toBe('stalled');
    expect(t.requestKeyFrame).toBe(false);
  });

  it.each([
    ['5 kbit/s without freezing (a paused or idle source)', { decoded: 0, received: 0, bytes: 625 }],
    ['no bytes at all', { decoded: 0, received: 0, bytes: 0 }],
  ])('%s is not a stall', (_, tick) => {
    const w = stream();
    for (let i = 0; i < 5; i++) w.step(playing);
    for (let i = 0; i < 10; i++) {
      const t = w.step(tick);
      expect(t.flagChange).toBeNull();
      expect(t.requestKeyFrame).toBe(false);
    }
  });

  it('flags saturation after three damaged ticks and clears it after five calm ones', () => {
    const w = stream();
    for (let i = 0; i < 10; i++) w.step(playing);
    const flags: Array<string | undefined> = [];
    // decode takes 60 ms a frame at 30 fps: 12 of 30 received frames decode
    for (let i = 0; i < 3; i++) flags.push(w.step({ decoded: 12, received: 30, bytes: 250_000, decodeMs: 60 }).flagChange?.state);
    expect(flags).toEqual([undefined, undefined, 'saturated']);
    const after: Array<string | undefined> = [];
    for (let i = 0; i < 5; i++) after.push(w.step(playing).flagChange?.state);
    expect(after).toEqual([undefined, undefined, undefined, undefined, 'recovered']);
  });
});

describe('jitter buffer', () => {
  it.each([
    [300, 400, 1500],
    [20, 100, 400],
    [100, 150, 800],
  ])('RTT %i ms gives floor %i and ceiling %i', (rtt, floor, ceiling) => {
    expect(jitterBounds(rtt)).toEqual({ floor, ceiling });
  });

  it('grows on network freezes and relaxes back to the floor once calm', () => {
    const w = stream();
    for (let i = 0; i < 3; i++) w.step(playing);
    const grown = w.step({ decoded: 10, received: 10, bytes: 0, freeze: true });
    expect(grown.jitterChanged).toBe(160);
    // 60 calm ticks after the freeze, then 10 ms a tick down to the floor (100 ms at 20 ms RTT)
    let last = 160;
    for (let i = 0; i < 70; i++) last = w.step(playing).jitterChanged ?? last;
    expect(last).toBe(100);
  });
});

describe('layer switches and degrade episodes', () => {
  it('notices a height change and holds the old frame rate as the decode budget', () => {
    const w = stream();
    for (let i = 0; i < 5; i++) w.step(playing);
    expect(w.step({ ...playing, height: 360 }).layerSwitch).toBe('down');
    expect(w.s.heldFps).toBeGreaterThan(25);
    expect(w.step({ ...playing, height: 720 }).layerSwitch).toBe('up');
  });

  it('opens an episode when the frame rate falls under 70 % and closes it after five good ticks', () => {
    const w = stream();
    for (let i = 0; i < 10; i++) w.step(playing);
    const started = w.step({ decoded: 12, received: 12, bytes: 250_000 });
    expect(started.episodeStarted?.cause).toBe('source');
    let ended = null;
    for (let i = 0; i < 5 && !ended; i++) ended = w.step(playing).episodeEnded;
    expect(ended).toMatchObject({ cause: 'source', endedBy: 'recovered', durationMs: 5000 });
  });
});

describe('decoder fallback', () => {
  it('rebuilds after 3, 6 and 12 software ticks following hardware decoding, and no more', () => {
    const f = new DecoderFallback();
    for (let i = 0; i < 5; i++) expect(f.tick(true, 30, 30)).toBe(false);
    const at: number[] = [];
    for (let i = 1; i <= 60; i++) if (f.tick(false, 30, 30)) at.push(i);
    expect(at).toEqual([3, 9, 21]);
  });

  it('does not rebuild a software decoder that took over from a stalled hardware one', () => {
    const f = new DecoderFallback();
    for (let i = 0; i < 3; i++) f.tick(true, 30, 30);
    for (let i = 0; i < 3; i++) f.tick(true, 0, 30);
    for (let i = 0; i < 30; i++) expect(f.tick(false, 30, 30)).toBe(false);
  });

  it('does nothing where hardware decoding was never seen', () => {
    const f = new DecoderFallback();
    for (let i = 0; i < 30; i++) expect(f.tick(false, 30, 30)).toBe(false);
  });
});
