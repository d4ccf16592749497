import { afterEach, describe, expect, it } from 'vitest';
import { storedPeerVoiceDb, storedPeerVolume } from './peerAudio';

describe('stored per-person values', () => {
  afterEach(() => localStorage.clear());

  it.each([
    [null, 1],
    ['0.8', 0.8],
    ['3', 2],
    ['-1', 0],
    ['abc', 1],
    ['', 1],
  ])('peerVolume %j reads as %d', (stored, want) => {
    if (stored !== null) localStorage.setItem('peerVolume:u1', stored);
    expect(storedPeerVolume('u1')).toBe(want);
  });

  it.each([
    [null, undefined],
    ['-31.4', -31.4],
    ['abc', undefined],
  ])('peerVoiceDb %j reads as %j', (stored, want) => {
    if (stored !== null) localStorage.setItem('peerVoiceDb:u1', stored);
    expect(storedPeerVoiceDb('u1')).toBe(want);
  });
});
