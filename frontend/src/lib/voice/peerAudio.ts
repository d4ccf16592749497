// Hearing the others: one consumer per microphone producer in the room
// (`VoiceReceiver`) and the playback of each person's voice (`VoiceMixer`).
// The mixer plays each voice through its own audio element at the person's
// stored volume; the levelled Web Audio mix replaces it behind the same
// interface.
import type { Consumer, Device, Transport } from 'mediasoup-client/types';
import { createLogger } from '../log/logger';
import { readKey } from '../stores/storage';
import type { RoomLink } from './roomLink';

const log = createLogger('Voice');

export const PEER_VOLUME_KEY = (userId: string) => `peerVolume:${userId}`;

/** A person's stored playback volume, 0..2 (1 when unset). */
export function storedPeerVolume(userId: string): number {
  const v = Number(readKey(PEER_VOLUME_KEY(userId)));
  if (readKey(PEER_VOLUME_KEY(userId)) === null || !Number.isFinite(v)) return 1;
  return Math.min(2, Math.max(0, v));
}

export interface PeerVoiceMixer {
  init(): void;
  addVoice(userId: string, stream: MediaStream): void;
  removeVoice(userId: string): void;
  setVolume(userId: string, volume: number): void;
  setDeafened(deafened: boolean): void;
  dispose(): void;
}

export class VoiceMixer implements PeerVoiceMixer {
  private container: HTMLElement | null = null;
  private readonly voices = new Map<string, HTMLAudioElement>();
  private deafened = false;

  init(): void {
    if (this.container || typeof document === 'undefined') return;
    let div = document.getElementById('voice-audio-container');
    if (!div) {
      div = document.createElement('div');
      div.id = 'voice-audio-container';
      div.style.display = 'none';
      document.body.appendChild(div);
    }
    this.container = div;
  }

  addVoice(userId: string, stream: MediaStream): void {
    this.init();
    this.removeVoice(userId);
    const el = document.createElement('audio');
    el.autoplay = true;
    el.dataset.peer = userId;
    el.srcObject = stream;
    el.muted = this.deafened;
    el.volume = Math.min(1, storedPeerVolume(userId));
    this.container?.appendChild(el);
    this.voices.set(userId, el);
    void el.play().catch((err) => log.debug('peer audio play waits for a gesture:', err));
  }

  removeVoice(userId: string): void {
    const el = this.voices.get(userId);
    if (!el) return;
    this.voices.delete(userId);
    el.pause();
    el.srcObject = null;
    el.remove();
  }

  setVolume(userId: string, volume: number): void {
    const el = this.voices.get(userId);
    if (el) el.volume = Math.min(1, Math.max(0, volume));
  }

  setDeafened(deafened: boolean): void {
    this.deafened = deafened;
    for (const el of this.voices.values()) el.muted = deafened;
  }

  dispose(): void {
    for (const id of [...this.voices.keys()]) this.removeVoice(id);
  }
}

interface Consumed {
  consumer: Consumer;
  owner: string;
}

export class VoiceReceiver {
  private readonly consumers = new Map<string, Consumed>();
  private readonly consuming = new Set<string>();
  private deafened = false;

  constructor(private readonly mixer: PeerVoiceMixer) {}

  /** Consumes a person's microphone; nothing when it is already consumed or being consumed. */
  async consume(link: RoomLink, transport: Transport | null, device: Device | null, producerId: string, owner: string): Promise<void> {
    if (!transport || !device || transport.closed) return;
    if (this.consumers.has(producerId) || this.consuming.has(producerId)) return;
    this.consuming.add(producerId);
    try {
      const a = await link.consume(transport.id, producerId, device.rtpCapabilities, this.deafened);
      if (transport.closed || !this.consuming.has(producerId)) {
        link.closeConsumer(a.consumerId);
        return;
      }
      const consumer = await transport.consume({
        id: a.consumerId,
        producerId: a.producerId,
        kind: a.kind,
        rtpParameters: a.rtpParameters as never,
        streamId: `mic-${owner}`,
      });
      if (transport.closed || !this.consuming.has(producerId)) {
        consumer.close();
        link.closeConsumer(a.consumerId);
        return;
      }
      this.consumers.set(producerId, { consumer, owner });
      this.mixer.addVoice(owner, new MediaStream([consumer.track]));
      if (this.deafened) consumer.pause();
      else if (a.consumerId) await link.resumeConsumer(a.consumerId).catch((err) => log.warn('resumeConsumer failed:', err));
    } finally {
      this.consuming.delete(producerId);
    }
  }

  has(producerId: string): boolean {
    return this.consumers.has(producerId) || this.consuming.has(producerId);
  }

  producerIds(): string[] {
    return [...this.consumers.keys()];
  }

  closeForProducer(producerId: string): void {
    this.consuming.delete(producerId);
    const c = this.consumers.get(producerId);
    if (!c) return;
    this.consumers.delete(producerId);
    c.consumer.close();
    if (![...this.consumers.values()].some((x) => x.owner === c.owner)) this.mixer.removeVoice(c.owner);
  }

  removePerson(owner: string): void {
    for (const [pid, c] of [...this.consumers]) if (c.owner === owner) this.closeForProducer(pid);
  }

  /** Pauses or resumes every microphone consumer here and on the node. */
  setDeafened(deafened: boolean, link: RoomLink | null): void {
    this.deafened = deafened;
    for (const { consumer } of this.consumers.values()) {
      if (deafened) consumer.pause();
      else consumer.resume();
      if (link?.isOpen) {
        const op = deafened ? link.pauseConsumer(consumer.id) : link.resumeConsumer(consumer.id);
        op.catch((err) => log.warn(`${deafened ? 'pause' : 'resume'}Consumer failed:`, err));
      }
    }
  }

  /** Media ids of the consumers' tracks to their owners (for statistics). */
  trackOwners(): Map<string, string> {
    return new Map([...this.consumers.values()].map((c) => [c.consumer.track.id, c.owner]));
  }

  dispose(): void {
    this.consuming.clear();
    for (const pid of [...this.consumers.keys()]) this.closeForProducer(pid);
  }
}
