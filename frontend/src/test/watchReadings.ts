// A video receiver's counters before anything arrived: the start of the
// readings that the watch tests feed a second at a time.
import type { WatchReading } from '../lib/voice/watch/watchMonitor';

export const emptyReading: WatchReading = {
  framesDecoded: 0,
  framesReceived: 0,
  bytesReceived: 0,
  totalDecodeTime: 0,
  freezeCount: 0,
  packetsLost: 0,
  packetsReceived: 0,
  nackCount: 0,
  pliCount: 0,
  jitterBufferDelay: 0,
  jitterBufferEmittedCount: 0,
  totalProcessingDelay: 0,
  frameHeight: 720,
  jitter: 0.005,
  rttMs: 20,
};
