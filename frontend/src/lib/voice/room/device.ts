// The mediasoup device: created with the handler this browser needs, loaded
// with the router's capabilities, and kept warm with the last capabilities
// seen so the next join does not wait for the load.
import { Device, detectDevice } from 'mediasoup-client';
import type { RtpCapabilities } from 'mediasoup-client/types';
import { createLogger } from '../../log/logger';
import { readKey, writeKey } from '../../stores/storage';

const log = createLogger('Voice');

export const ROUTER_CAPS_KEY = 'voice_router_caps_v1';

/** A device with the handler mediasoup-client detects, or Safari12 inside WebKit views it does not know. */
export function createDevice(): Device {
  const detected = detectDevice();
  if (detected) return new Device({ handlerName: detected });
  const ua = typeof navigator === 'undefined' ? '' : navigator.userAgent;
  if (ua.includes('AppleWebKit')) {
    log.info('UA detection found no handler; assuming WKWebView → Safari12');
    return new Device({ handlerName: 'Safari12' });
  }
  // mediasoup-client throws UnsupportedError itself
  return new Device();
}

let warm: { device: Device; capsText: string } | null = null;
let warming: Promise<void> | null = null;
let warmLater: ReturnType<typeof setTimeout> | null = null;

/**
 * How long after a join took the warm device the next one is loaded: loading
 * makes an offer on the page's main thread, which the join's own transports
 * need at that moment.
 */
export const WARM_UP_AFTER_JOIN_MS = 3_000;

async function warmUp(): Promise<void> {
  const text = readKey(ROUTER_CAPS_KEY);
  if (!text || warm) return;
  try {
    const device = createDevice();
    await device.load({ routerRtpCapabilities: JSON.parse(text) as RtpCapabilities });
    if (!warm) warm = { device, capsText: text };
  } catch (err) {
    log.warn('Device warm-up failed:', err);
  }
}

function scheduleWarmUpAfterJoin(): void {
  if (warmLater || warming) return;
  warmLater = setTimeout(() => {
    warmLater = null;
    scheduleWarmUp();
  }, WARM_UP_AFTER_JOIN_MS);
}

function scheduleWarmUp(): void {
  if (warmLater) {
    clearTimeout(warmLater);
    warmLater = null;
  }
  if (warming) return;
  warming = Promise.resolve()
    .then(warmUp)
    .finally(() => {
      warming = null;
    });
}

/** Hook for the microphone chain's worklet modules (loaded ahead of the first join). */
let warmWorklets: () => Promise<void> = async () => undefined;
export function configureWorkletWarmUp(fn: () => Promise<void>): void {
  warmWorklets = fn;
}

/** Warms the audio worklets and a device loaded with the last router capabilities seen. */
export async function warmVoiceDevice(): Promise<void> {
  await Promise.all([
    warmWorklets().catch((err) => log.warn('worklet warm-up failed:', err)),
    (async () => {
      scheduleWarmUp();
      await warming;
    })(),
  ]);
}

/** A loaded device for a join: the warm one when the capabilities are the stored ones, else a fresh load. */
export async function loadDevice(caps: unknown): Promise<{ device: Device; capsText: string }> {
  const capsText = JSON.stringify(caps);
  if (capsText === readKey(ROUTER_CAPS_KEY)) {
    if (warming) await warming;
    const w = warm;
    if (w && w.capsText === capsText) {
      warm = null;
      scheduleWarmUpAfterJoin();
      return w;
    }
  }
  const device = createDevice();
  await device.load({ routerRtpCapabilities: caps as RtpCapabilities });
  writeKey(ROUTER_CAPS_KEY, capsText);
  warm = null;
  scheduleWarmUpAfterJoin();
  return { device, capsText };
}

/** After a session drops its device, another one is made ready. */
export function deviceDropped(): void {
  scheduleWarmUp();
}

/** The device's video MIME types (no RTX, no duplicates). */
export function deviceVideoMimes(device: Device): string[] {
  const out = new Set<string>();
  for (const c of device.rtpCapabilities.codecs ?? []) {
    if (c.kind !== 'video' || /\/rtx$/i.test(c.mimeType)) continue;
    out.add(c.mimeType);
  }
  return [...out];
}

/** The video MIME types this browser decodes in hardware (supported and power-efficient), lower-cased; null when unknown. */
export async function hardwareDecodable(mimes: string[]): Promise<string[] | null> {
  const mc = typeof navigator === 'undefined' ? undefined : navigator.mediaCapabilities;
  if (!mimes.length || !mc?.decodingInfo) return null;
  const answers = await Promise.all(
    mimes.map((mime) =>
      mc
        .decodingInfo({
          type: 'webrtc' as MediaDecodingType,
          video: { contentType: mime, width: 1920, height: 1080, bitrate: 8_000_000, framerate: 60 },
        })
        .then((r) => ({ mime, ok: r.supported && r.powerEfficient }))
        .catch(() => null),
    ),
  );
  if (answers.every((a) => a === null)) return null;
  return answers.filter((a): a is { mime: string; ok: boolean } => a !== null && a.ok).map((a) => a.mime.toLowerCase());
}

/** Test seam. */
export function resetDevicesForTests(): void {
  warm = null;
  warming = null;
}
