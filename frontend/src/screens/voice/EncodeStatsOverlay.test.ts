import { describe, expect, it } from 'vitest';
import type { SelfStats } from '../../lib/voice/share/screenSender';
import { encodeStatsRows } from './EncodeStatsOverlay';

const labels = { video: 'Video', send: 'Send', target: 'Target', encode: 'Encode', limitedBy: 'Limited by', loss: 'Loss' };
const snap = (o: Partial<SelfStats>): SelfStats => ({
  timestampMs: 0, source: 'native', codec: 'H264', backend: 'openh264', width: 1920, height: 1080, bytesSent: 0, framesEncoded: 0,
  encodeTimeS: 0, pli: 0, nack: 0, targetBitrateBps: null, qualityLimitationReason: null, lossPct: null, rttMs: null, ...o,
});

describe('encodeStatsRows', () => {
  it('shows the rates of the interval between two readings', () => {
    const prev = snap({ timestampMs: 1000, bytesSent: 1_000_000, framesEncoded: 100, encodeTimeS: 1, pli: 1, nack: 4 });
    const cur = snap({ timestampMs: 3000, bytesSent: 2_500_000, framesEncoded: 220, encodeTimeS: 1.6, pli: 2, nack: 4, targetBitrateBps: 5_000_000, lossPct: 0.25 });
    expect(encodeStatsRows(prev, cur, labels)).toEqual([
      { label: 'H264 · openh264', value: '1920×1080 60fps' },
      { label: 'Send', value: '6.0 Mbps' },
      { label: 'Target', value: '5.0 Mbps' },
      { label: 'Encode', value: '5.0 ms' },
      { label: 'Loss', value: '0.3%' },
      { label: 'pli/nack', value: '+1/+0 (2/4)' },
    ]);
  });

  it.each([
    ['no time passed', snap({ timestampMs: 5 }), snap({ timestampMs: 5 }), []],
    ['nothing encoded, nothing known', snap({ timestampMs: 0, codec: '', backend: null, width: null }), snap({ timestampMs: 1000, codec: '', backend: null, width: null }), [{ label: 'Video', value: '0fps' }, { label: 'Send', value: '0.0 Mbps' }]],
  ])('%s', (_name, prev, cur, rows) => {
    expect(encodeStatsRows(prev, cur, labels)).toEqual(rows);
  });
});
