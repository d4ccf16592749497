// Other people's cameras: consumed as soon as they appear, kept paused until
// a tile shows them, and asked for the simulcast layer that the largest tile
// needs.
import type { Consumer, Device, Transport } from 'mediasoup-client/types';
import { createLogger } from '../../log/logger';
import { track } from '../../telemetry/telemetry';
import type { RoomLink } from '../room/roomLink';
import { resumeWithRetries } from '../watch/screenReceiver';

const log = createLogger('Voice');

/** The spatial layer a tile of this height (CSS pixels) needs: 0 up to 200, 1 up to 420, else 2. */
export function cameraLayerFor(height: number): number {
  if (height <= 200) return 0;
  if (height <= 420) return 1;
  return 2;
}

export interface CameraReceiverOptions {
  link: () => RoomLink | null;
  transport: () => Transport | null;
  device: () => Device | null;
  streamChanged: (person: string) => void;
}

interface Camera {
  producerId: string;
  consumer: Consumer | null;
  tiles: Map<number, number>;
  appliedLayer: number | null;
  paused: boolean;
  stream: MediaStream;
  epoch: number;
}

let tokenCounter = 0;

export class CameraReceiver {
  private readonly o: CameraReceiverOptions;
  private readonly cams = new Map<string, Camera>();
  /** Tiles bound before a person's camera was consumed. */
  private readonly early = new Map<string, Map<number, number>>();
  private appHidden = false;
  private epochs = 0;

  constructor(o: CameraReceiverOptions) {
    this.o = o;
  }

  /** A person's camera producer: consumed at once, paused until a tile shows it. */
  async register(person: string, producerId: string): Promise<void> {
    const old = this.cams.get(person);
    if (old?.producerId === producerId) return;
    if (old) this.cleanup(person);
    const cam: Camera = { producerId, consumer: null, tiles: this.early.get(person) ?? new Map(), appliedLayer: null, paused: true, stream: new MediaStream(), epoch: ++this.epochs };
    this.early.delete(person);
    this.cams.set(person, cam);
    const link = this.o.link();
    const transport = this.o.transport();
    const device = this.o.device();
    if (!link || !transport || !device) return;
    try {
      const a = await link.consume(transport.id, producerId, device.rtpCapabilities, true);
      if (this.cams.get(person) !== cam) return link.closeConsumer(a.consumerId);
      const consumer = await transport.consume({ id: a.consumerId, producerId: a.producerId, kind: a.kind, rtpParameters: a.rtpParameters as never, streamId: `cam-${person}` });
      if (this.cams.get(person) !== cam) {
        consumer.close();
        return link.closeConsumer(a.consumerId);
      }
      consumer.pause();
      cam.consumer = consumer;
      cam.stream.addTrack(consumer.track);
      this.o.streamChanged(person);
      if (cam.tiles.size > 0) await this.resume(person, cam);
    } catch (err) {
      log.error('camera consume failed:', err);
      track('error', 'camera.consume.failed', err instanceof Error ? err.message : String(err), { peerId: person }, { dedupe: false });
    }
  }

  getStream(person: string): MediaStream | null {
    const c = this.cams.get(person);
    return c?.consumer ? c.stream : null;
  }

  bindTile(person: string): number {
    const token = ++tokenCounter;
    const cam = this.cams.get(person);
    if (!cam) {
      const set = this.early.get(person) ?? new Map<number, number>();
      set.set(token, 0);
      this.early.set(person, set);
      return token;
    }
    cam.tiles.set(token, 0);
    if (cam.tiles.size === 1 && cam.paused) void this.resume(person, cam);
    return token;
  }

  unbindTile(person: string, token: number): void {
    this.early.get(person)?.delete(token);
    const cam = this.cams.get(person);
    if (!cam || !cam.tiles.delete(token)) return;
    if (cam.tiles.size === 0) this.pause(cam);
    else this.applyLayer(cam);
  }

  /** A tile's height in CSS pixels: the largest decides the layer. */
  reportTileSize(person: string, token: number, height: number): void {
    const early = this.early.get(person);
    if (early?.has(token)) early.set(token, height);
    const cam = this.cams.get(person);
    if (!cam || !cam.tiles.has(token)) return;
    cam.tiles.set(token, height);
    if (!cam.paused) this.applyLayer(cam);
  }

  /** The layer the node is asked for (tests and diagnostics). */
  appliedLayer(person: string): number | null {
    return this.cams.get(person)?.appliedLayer ?? null;
  }

  private applyLayer(cam: Camera): void {
    const consumer = cam.consumer;
    const link = this.o.link();
    if (!consumer || !link?.isOpen || cam.tiles.size === 0) return;
    // only reported heights count: a tile that has not measured itself yet asks for nothing
    const heights = [...cam.tiles.values()].filter((h) => h > 0);
    if (!heights.length) return;
    const layer = cameraLayerFor(Math.max(...heights));
    if (layer === cam.appliedLayer) return;
    cam.appliedLayer = layer;
    link.setPreferredLayers(consumer.id, layer, null).catch((err) => {
      log.warn('camera layer write failed:', err);
      if (cam.appliedLayer === layer) cam.appliedLayer = null;
    });
  }

  private async resume(person: string, cam: Camera): Promise<void> {
    const consumer = cam.consumer;
    const link = this.o.link();
    if (!consumer || !link || this.appHidden) return;
    cam.paused = false;
    consumer.resume();
    try {
      await resumeWithRetries(link, consumer.id);
      if (this.cams.get(person) !== cam) return;
      link.requestKeyFrame(consumer.id);
      cam.appliedLayer = null;
      this.applyLayer(cam);
    } catch (err) {
      log.warn('camera resume failed:', err);
    }
  }

  private pause(cam: Camera): void {
    if (cam.paused || !cam.consumer) return;
    cam.paused = true;
    cam.consumer.pause();
    this.o.link()?.pauseConsumer(cam.consumer.id).catch(() => undefined);
  }

  setAppHidden(hidden: boolean): void {
    if (this.appHidden === hidden) return;
    this.appHidden = hidden;
    let n = 0;
    for (const [person, cam] of this.cams) {
      if (hidden && !cam.paused && cam.consumer) {
        this.pause(cam);
        n++;
      } else if (!hidden && cam.paused && cam.tiles.size > 0) {
        void this.resume(person, cam);
        n++;
      }
    }
    if (n) log.info(`visibility: ${hidden ? 'paused' : 'resumed'} ${n} camera consumer(s)`);
  }

  refreshKeyFrames(): void {
    for (const cam of this.cams.values()) if (cam.consumer && !cam.paused) this.o.link()?.requestKeyFrame(cam.consumer.id);
  }

  /** Closes a person's camera (their producer closed or they left); every camera without a person. */
  cleanup(person?: string): void {
    const people = person ? [person] : [...this.cams.keys()];
    for (const p of people) {
      const cam = this.cams.get(p);
      if (!cam) continue;
      this.cams.delete(p);
      if (cam.consumer) {
        cam.consumer.close();
        if (this.o.link()?.isOpen) this.o.link()!.closeConsumer(cam.consumer.id);
      }
      for (const t of cam.stream.getTracks()) cam.stream.removeTrack(t);
      // tiles stay bound: a new camera of that person shows in them
      if (cam.tiles.size) this.early.set(p, cam.tiles);
      this.o.streamChanged(p);
    }
  }

  noteProducerClosed(producerId: string): string | null {
    for (const [p, cam] of this.cams) {
      if (cam.producerId === producerId) {
        this.cleanup(p);
        return p;
      }
    }
    return null;
  }

  dispose(): void {
    this.cleanup();
    this.early.clear();
  }
}
