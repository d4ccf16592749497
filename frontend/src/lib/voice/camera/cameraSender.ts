// The user's camera in a call: three simulcast layers (a quarter, half and
// full size) so each watcher's node sends the layer its tile needs.
import type { Device, Producer, Transport } from 'mediasoup-client/types';
import { createLogger } from '../../log/logger';
import { useSettingsStore } from '../../stores/settingsStore';
import { track } from '../../telemetry/telemetry';
import type { RoomLink } from '../room/roomLink';
import type { VoiceFields } from '../voiceStore';

const log = createLogger('Voice');

export const CAMERA_ENCODINGS: RTCRtpEncodingParameters[] = [
  { scaleResolutionDownBy: 4, maxBitrate: 150_000, scalabilityMode: 'L1T3' } as RTCRtpEncodingParameters,
  { scaleResolutionDownBy: 2, maxBitrate: 500_000, scalabilityMode: 'L1T3' } as RTCRtpEncodingParameters,
  { scaleResolutionDownBy: 1, maxBitrate: 2_000_000, maxFramerate: 30, scalabilityMode: 'L1T3' } as RTCRtpEncodingParameters,
];

export interface CameraSenderOptions {
  link: () => RoomLink | null;
  transport: () => Transport | null;
  device: () => Device | null;
  report: (patch: Partial<VoiceFields>) => void;
}

export class CameraSender {
  private readonly o: CameraSenderOptions;
  private producer: Producer | null = null;
  private stream: MediaStream | null = null;
  private starting = false;

  constructor(o: CameraSenderOptions) {
    this.o = o;
  }

  get on(): boolean {
    return this.producer !== null;
  }
  get localStream(): MediaStream | null {
    return this.stream;
  }

  private static capture(deviceId: string | null): Promise<MediaStream> {
    return navigator.mediaDevices.getUserMedia({
      video: { ...(deviceId ? { deviceId: { ideal: deviceId } } : {}), width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30, max: 30 }, facingMode: 'user' },
      audio: false,
    });
  }

  async start(): Promise<void> {
    if (this.starting || this.producer) return;
    const transport = this.o.transport();
    const device = this.o.device();
    if (!transport || !device) throw new Error('no send transport');
    this.starting = true;
    let stream: MediaStream | null = null;
    try {
      stream = await CameraSender.capture(useSettingsStore.getState().selectedCameraId);
      const vt = stream.getVideoTracks()[0]!;
      const codecs = (device.rtpCapabilities.codecs ?? []).filter((c) => c.kind === 'video');
      const codec = codecs.find((c) => c.mimeType.toLowerCase() === 'video/vp8') ?? codecs.find((c) => c.mimeType.toLowerCase() === 'video/h264');
      const producer = await transport.produce({
        track: vt,
        encodings: CAMERA_ENCODINGS.map((e) => ({ ...e })),
        codecOptions: { videoGoogleStartBitrate: 1000 },
        appData: { type: 'camera' },
        ...(codec ? { codec } : {}),
      });
      const sender = producer.rtpSender;
      if (sender) {
        try {
          const p = sender.getParameters();
          p.degradationPreference = 'balanced';
          await sender.setParameters(p);
        } catch (err) {
          log.warn('degradationPreference setParameters failed:', err);
        }
      }
      this.producer = producer;
      this.stream = stream;
      vt.addEventListener('ended', () => {
        if (this.stream === stream) void this.stop();
      });
      this.o.report({ isCameraOn: true });
      track('info', 'camera.started', undefined, { codec: codec?.mimeType ?? null }, { dedupe: false });
    } catch (err) {
      for (const t of stream?.getTracks() ?? []) t.stop();
      throw err;
    } finally {
      this.starting = false;
    }
  }

  /** Another camera while on: the new track replaces the old. */
  async setDevice(deviceId: string | null): Promise<void> {
    const producer = this.producer;
    if (!producer) return;
    const fresh = await CameraSender.capture(deviceId);
    const vt = fresh.getVideoTracks()[0]!;
    try {
      if (this.producer !== producer) throw new Error('camera stopped meanwhile');
      await producer.replaceTrack({ track: vt });
    } catch (err) {
      for (const t of fresh.getTracks()) t.stop();
      throw err;
    }
    for (const t of this.stream?.getTracks() ?? []) t.stop();
    this.stream = fresh;
    vt.addEventListener('ended', () => {
      if (this.stream === fresh) void this.stop();
    });
  }

  async stop(): Promise<void> {
    const producer = this.producer;
    this.producer = null;
    producer?.close();
    for (const t of this.stream?.getTracks() ?? []) t.stop();
    this.stream = null;
    if (!producer) return;
    const link = this.o.link();
    if (link?.isOpen) await link.closeProducers(['camera']).catch((err) => log.warn('closeProducers (camera) failed:', err));
    this.o.report({ isCameraOn: false });
  }

  dispose(): void {
    this.producer?.close();
    this.producer = null;
    for (const t of this.stream?.getTracks() ?? []) t.stop();
    this.stream = null;
  }
}
