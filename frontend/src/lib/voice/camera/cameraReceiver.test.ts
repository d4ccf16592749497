import { describe, expect, it } from 'vitest';
import { CameraReceiver, cameraLayerFor } from './cameraReceiver';
import type { RoomLink } from '../room/roomLink';

describe('camera layer by tile height', () => {
  it.each([
    [120, 0],
    [200, 0],
    [201, 1],
    [420, 1],
    [421, 2],
    [1080, 2],
  ])('a %i px tile asks for layer %i', (h, layer) => {
    expect(cameraLayerFor(h)).toBe(layer);
  });
});

function setup() {
  const calls: string[] = [];
  const link = {
    isOpen: true,
    async consume() {
      return { consumerId: 'c1', producerId: 'p1', kind: 'video', rtpParameters: {} };
    },
    async resumeConsumer() {
      calls.push('resume');
    },
    async pauseConsumer() {
      calls.push('pause');
    },
    requestKeyFrame() {
      calls.push('keyframe');
    },
    async setPreferredLayers(_: string, spatial: number, temporal: number | null) {
      calls.push(`layer ${spatial} ${temporal}`);
    },
    closeConsumer() {
      calls.push('close');
    },
  } as unknown as RoomLink;
  const consumer = { id: 'c1', track: { kind: 'video' }, paused: true, pause() {}, resume() {}, close() {} };
  const transport = { id: 't', consume: async () => consumer, closed: false };
  const device = { rtpCapabilities: {} };
  class FakeStream {
    tracks: unknown[] = [];
    addTrack(t: unknown) {
      this.tracks.push(t);
    }
    removeTrack() {}
    getTracks() {
      return this.tracks;
    }
  }
  (globalThis as { MediaStream?: unknown }).MediaStream ??= FakeStream;
  const changed: string[] = [];
  const r = new CameraReceiver({ link: () => link, transport: () => transport as never, device: () => device as never, streamChanged: (p) => changed.push(p) });
  return { r, calls, changed };
}

const settle = () => new Promise((res) => setTimeout(res, 0));

describe('camera receiver', () => {
  it('stays paused until a tile binds, follows the largest tile, and pauses when the last one goes', async () => {
    const { r, calls, changed } = setup();
    await r.register('ann', 'p1');
    expect(changed).toEqual(['ann']);
    expect(calls).toEqual([]);
    const big = r.bindTile('ann');
    await settle();
    r.reportTileSize('ann', big, 600);
    const small = r.bindTile('ann');
    r.reportTileSize('ann', small, 110);
    await settle();
    expect(calls).toEqual(['resume', 'keyframe', 'layer 2 null']);
    r.unbindTile('ann', big);
    expect(r.appliedLayer('ann')).toBe(0);
    r.unbindTile('ann', small);
    expect(calls.slice(3)).toEqual(['layer 0 null', 'pause']);
  });

  it('carries tiles bound before the camera existed over to it', async () => {
    const { r, calls } = setup();
    const tk = r.bindTile('ann');
    r.reportTileSize('ann', tk, 300);
    await r.register('ann', 'p1');
    await settle();
    expect(calls).toEqual(['resume', 'keyframe', 'layer 1 null']);
  });
});
