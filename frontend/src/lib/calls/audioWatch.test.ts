import { beforeEach, describe, expect, it, vi } from 'vitest';

const rows = vi.hoisted(() => [] as [string, Record<string, unknown>][]);
vi.mock('../telemetry/telemetry', () => ({ track: (_l: string, event: string, _m: unknown, f: Record<string, unknown>) => void rows.push([event, f]) }));
vi.mock('../voice/voice', () => ({ currentMicTrack: () => null }));
vi.mock('../voice/mic/micPath', () => ({ currentVoiceContext: () => null }));

import { AudioWatch } from './audioWatch';

class FakeTrack extends EventTarget {
  muted = false;
  readyState = 'live';
  setMuted(m: boolean) {
    this.muted = m;
    this.dispatchEvent(new Event(m ? 'mute' : 'unmute'));
  }
}

function setUp() {
  const world = { now: 0, state: 'running' as string | null, zero: false, track: new FakeTrack() as FakeTrack | null, seated: true, muted: false };
  const watch = new AudioWatch({
    now: () => world.now,
    mic: () => (world.seated ? { track: world.track as unknown as MediaStreamTrack, channelId: 'c', callId: 'k' } : null),
    contextState: () => world.state,
    allZero: () => world.zero,
    voice: () => ({ muted: world.muted, deafened: false }),
  });
  const run = (seconds: number) => {
    for (let i = 0; i < seconds; i++) {
      world.now += 1000;
      watch.tick();
    }
  };
  return { world, watch, run };
}

describe('the audio watch', () => {
  beforeEach(() => void (rows.length = 0));

  it('reports a stalled context only after 3 s, once, when it runs again', () => {
    const { world, run } = setUp();
    run(1);
    world.state = 'suspended';
    run(2);
    world.state = 'running';
    run(1);
    expect(rows).toEqual([]);
    world.state = 'interrupted';
    run(5);
    expect(rows).toEqual([]);
    world.state = 'running';
    run(3);
    expect(rows).toEqual([['voice.audio.stalled', expect.objectContaining({ ended: 'recovered', durationMs: 5000, state: 'interrupted', channelId: 'c', callId: 'k' })]]);
  });

  it('reports a silent microphone after 10 s of zeros and a muted track from mute to unmute or a new track', () => {
    const { world, run } = setUp();
    world.zero = true;
    run(9);
    world.zero = false;
    run(1);
    expect(rows).toEqual([]);
    world.zero = true;
    run(12);
    world.muted = true;
    world.track!.setMuted(true);
    run(2);
    world.track!.setMuted(false);
    expect(rows.map(([e, f]) => [e, f.ended, f.muted])).toEqual([['voice.mic.track_muted', 'recovered', true]]);
    world.track!.setMuted(true);
    world.track = new FakeTrack();
    run(1);
    expect(rows.slice(1).map(([e, f]) => [e, f.ended])).toEqual([
      ['voice.mic.track_muted', 'track-changed'],
      ['voice.mic.silent', 'track-changed'],
    ]);
  });

  it('closes open episodes when the call ends', () => {
    const { world, run, watch } = setUp();
    world.state = 'suspended';
    world.zero = true;
    run(11);
    watch.stop();
    expect(rows.map(([e, f]) => [e, f.ended]).sort()).toEqual([
      ['voice.audio.stalled', 'call-end'],
      ['voice.mic.silent', 'call-end'],
    ]);
  });
});
