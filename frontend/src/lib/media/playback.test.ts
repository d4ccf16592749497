import { beforeEach, describe, expect, it } from 'vitest';
import { claimPlayback, formatTime, initialVolume, muteToggled, readVolume, videoBox, VIDEO_VOLUME_KEY, volumeIcon, volumeSet } from './playback';

beforeEach(() => localStorage.clear());

describe('volumes', () => {
  it.each([
    [null, 0.5], ['2', 1], ['-1', 0], ['abc', 0.5], ['0.25', 0.25], ['', 0.5],
  ])('stored %j reads as %s', (stored, want) => {
    if (stored !== null) localStorage.setItem(VIDEO_VOLUME_KEY, stored);
    expect(readVolume(VIDEO_VOLUME_KEY)).toBe(want);
  });

  it('unmuting at volume 0 with nothing remembered sets 0.5 and stores it', () => {
    localStorage.setItem(VIDEO_VOLUME_KEY, '0');
    const s = initialVolume(VIDEO_VOLUME_KEY);
    expect(s).toEqual({ volume: 0, muted: false, lastVolume: 0.5 });
    expect(volumeIcon(s)).toBe('volume-x');
    expect(muteToggled(VIDEO_VOLUME_KEY, s)).toEqual({ volume: 0.5, muted: false, lastVolume: 0.5 });
    expect(localStorage.getItem(VIDEO_VOLUME_KEY)).toBe('0.5');
  });

  it('muting is not stored; the slider unmutes and is', () => {
    const s = volumeSet(VIDEO_VOLUME_KEY, initialVolume(VIDEO_VOLUME_KEY), 0.3);
    const muted = muteToggled(VIDEO_VOLUME_KEY, s);
    expect(muted).toEqual({ volume: 0.3, muted: true, lastVolume: 0.3 });
    expect(localStorage.getItem(VIDEO_VOLUME_KEY)).toBe('0.3');
    expect(volumeSet(VIDEO_VOLUME_KEY, muted, 0)).toEqual({ volume: 0, muted: false, lastVolume: 0.3 });
    expect(muteToggled(VIDEO_VOLUME_KEY, { volume: 0, muted: false, lastVolume: 0.3 }).volume).toBe(0.3);
    expect(volumeIcon({ volume: 0.3, muted: false, lastVolume: 0.3 })).toBe('volume-1');
  });
});

describe('playback helpers', () => {
  it('a second medium starting pauses the first', () => {
    const media = () => {
      const m = { paused: false, pause: () => (m.paused = true) };
      return m as unknown as HTMLMediaElement & { paused: boolean };
    };
    const a = media();
    const b = media();
    claimPlayback(a);
    claimPlayback(b);
    expect(a.paused).toBe(true);
    expect(b.paused).toBe(false);
  });

  it.each([
    [0, '0:00'], [4.96, '0:04'], [61, '1:01'], [-1, '0:00'], [Infinity, '0:00'], [NaN, '0:00'], [3600, '60:00'],
  ])('%s s reads %s', (s, want) => expect(formatTime(s)).toBe(want));

  it.each([
    [1280, 720, false, { width: 384, height: 216 }],
    [200, 600, false, { width: 107, height: 320 }],
    [100, 50, false, { width: 100, height: 50 }],
    [1280, 720, true, { aspect: '1280 / 720' }],
    [null, 720, false, null],
  ])('%s × %s (fill %s) is drawn at %j', (w, h, fill, want) => expect(videoBox(w, h, fill)).toEqual(want));
});
