import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { serveOwnFiles } from '../../test/ownFiles';
import { useAuthStore } from '../stores/authStore';
import { useSettingsStore } from '../stores/settingsStore';
import { HOLD_CAP_MS, holdSounds, playSound, resetSoundsForTests, ringSettings, soundFor } from './sounds';

/** A Web Audio stand-in that records what was played and at which gain. */
function fakeAudio() {
  const played: { gain: number }[] = [];
  class Ctx {
    state = 'running';
    destination = {};
    addEventListener() {}
    resume = vi.fn(async () => undefined);
    suspend = vi.fn(async () => undefined);
    decodeAudioData = vi.fn(async () => ({ duration: 0.2 }));
    createGain() {
      const g = { gain: { value: 1 }, connect: (n: unknown) => n, disconnect() {} };
      return g;
    }
    createBufferSource() {
      let gainNode: { gain: { value: number } } | null = null;
      return {
        buffer: null,
        onended: null,
        connect(n: { gain: { value: number } }) {
          gainNode = n;
          return n;
        },
        start: () => played.push({ gain: gainNode!.gain.value }),
      };
    }
  }
  vi.stubGlobal('AudioContext', Ctx);
  return played;
}

describe('sounds', () => {
  let played: { gain: number }[];
  let fetched: string[];
  let failNext = false;

  beforeEach(() => {
    resetSoundsForTests();
    played = fakeAudio();
    fetched = [];
    failNext = false;
    fetched = serveOwnFiles(() => {
      if (failNext) {
        failNext = false;
        return { status: 404 };
      }
      return { status: 200, body: new ArrayBuffer(8) };
    }).read;
    useAuthStore.setState({ flags: 0 });
    useSettingsStore.setState({ appVolume: 1 });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it.each([
    [0, 'join', { file: 'join', level: 0.3 }],
    [0, 'notification', { file: 'notification', level: 1 }],
    [0, 'mute', null],
    [0, 'stream_end', null],
    [0, 'own_stream_start', null],
    [4, 'mute', { file: 'next/mute', level: 0.45 }],
    [4, 'own_stream_end', { file: 'next/stream_end', level: 0.45 }],
    [4 | 1, 'stream_join', { file: 'next/stream_join', level: 0.45 }],
    [4, 'nonsense', null],
  ])('flags %i: %s plays %j', (flags, name, want) => {
    useAuthStore.setState({ flags });
    expect(soundFor(name)).toEqual(want);
  });

  it('rings once in the classic set and loops in the next set', () => {
    expect(ringSettings()).toEqual({ file: '/sounds/ring.mp3', level: 0.2, loop: false, ringMs: 18_000 });
    useAuthStore.setState({ flags: 4 });
    expect(ringSettings()).toEqual({ file: '/sounds/next/ring.mp3', level: 0.45, loop: true, ringMs: 18_200 });
  });

  it('plays at the level times the application volume, silently at volume 0, loading each file once', async () => {
    useSettingsStore.setState({ appVolume: 0.5 });
    await playSound('join');
    useSettingsStore.setState({ appVolume: 0 });
    await playSound('join');
    expect(played.map((p) => p.gain)).toEqual([0.15, 0]);
    expect(fetched).toEqual(['/sounds/join.mp3']);
  });

  it('a hold drops every sound without loading it until released; a leaked hold ends after 60 s', async () => {
    vi.useFakeTimers();
    const release = holdSounds('connect catch-up');
    holdSounds('reconnect catch-up');
    await playSound('leave');
    expect(fetched).toEqual([]);
    release();
    await playSound('leave');
    expect(played).toHaveLength(0);
    vi.advanceTimersByTime(HOLD_CAP_MS);
    await playSound('leave');
    expect(played).toHaveLength(1);
  });

  it('reads the files where fetch() is refused, also from a handler that answers without a status', async () => {
    fetched = serveOwnFiles(() => ({ status: 0, body: new ArrayBuffer(8) })).read;
    await playSound('join');
    expect(played).toHaveLength(1);
    expect(fetched).toEqual(['/sounds/join.mp3']);
  });

  it('a file that fails to load is fetched again on the next play', async () => {
    failNext = true;
    await playSound('leave');
    expect(played).toHaveLength(0);
    await playSound('leave');
    expect(played).toHaveLength(1);
    expect(fetched).toEqual(['/sounds/leave.mp3', '/sounds/leave.mp3']);
  });
});
