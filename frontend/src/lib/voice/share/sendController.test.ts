import { describe, expect, it } from 'vitest';
import { applySoftwareCeiling, capFor, classify, entryRung, newControllerState, step, type SendInterval } from './sendController';

const fine: SendInterval = { encodeFps: 60, encodeMsPerFrame: 5, sentKbps: 6000, nacks: 0, packets: 1200, loss: 0, limitation: 'none', targetBps: 6_000_000, captureFps: 60 };
const lossy: SendInterval = { ...fine, loss: 0.08 };

describe('entry rung', () => {
  it.each([
    [null, 0],
    [10_000_000, 0],
    [5_400_000, 0],
    [3_400_000, 1],
    [3_000_000, 2],
    [1_000_000, 3],
  ])('an available bitrate of %s enters at rung %i', (b, rung) => {
    expect(entryRung(b)).toBe(rung);
  });
});

describe('classification', () => {
  it.each([
    ['a clean interval', fine, 'calm'],
    ['8 % loss', lossy, 'bad'],
    ['repairs on 6 % of packets', { ...fine, nacks: 72 }, 'bad'],
    ['two NACKs are not yet repairs', { ...fine, nacks: 2, packets: 20 }, 'calm'],
    ['the encoder limited by the CPU', { ...fine, limitation: 'cpu' }, 'bad'],
    ['encode time over the frame interval', { ...fine, encodeMsPerFrame: 25 }, 'bad'],
    ['an encoder that stalls while the capture runs', { ...fine, encodeFps: 2, sentKbps: 4000 }, 'bad'],
    ['a static screen (starved, not a stall)', { ...fine, encodeFps: 1, sentKbps: 20 }, 'calm'],
    ['limited by bandwidth with 2 % loss', { ...fine, loss: 0.02, limitation: 'bandwidth' }, 'hold'],
    ['limited by something else', { ...fine, limitation: 'other' }, 'hold'],
  ] as const)('%s is %s', (_, interval, verdict) => {
    expect(classify(newControllerState(), interval).verdict).toBe(verdict);
  });

  it('does not count CPU limits at the last rung', () => {
    expect(classify(newControllerState(3), { ...fine, limitation: 'cpu' }).verdict).toBe('hold');
  });
});

describe('step machine', () => {
  const run = (s: ReturnType<typeof newControllerState>, i: SendInterval, n: number) => {
    const steps = [];
    for (let k = 0; k < n; k++) {
      const st = step(s, classify(s, i));
      if (st) steps.push(st);
    }
    return steps;
  };

  it('steps down after two bad ticks, not after one, and never past the last rung', () => {
    const s = newControllerState();
    expect(run(s, lossy, 1)).toEqual([]);
    expect(run(s, lossy, 1)).toEqual([{ direction: 'down', from: 0, to: 1, trigger: 'loss' }]);
    run(s, lossy, 20);
    expect(s.rung).toBe(3);
    expect(run(s, lossy, 2)).toEqual([]);
  });

  it('probes up after 10 calm ticks; a failed probe doubles the calm need; two strikes bar a rung', () => {
    const s = newControllerState(1);
    expect(run(s, fine, 9)).toEqual([]);
    expect(run(s, fine, 1)).toEqual([{ direction: 'up', from: 1, to: 0, trigger: 'probe' }]);
    expect(s.probationLeft).toBe(90);
    // rung 0 fails during probation
    run(s, lossy, 2);
    expect(s.rung).toBe(1);
    expect(s.calmNeed).toBe(20);
    expect(s.probationLeft).toBe(0);
    expect(run(s, fine, 19)).toEqual([]);
    expect(run(s, fine, 1)[0]?.direction).toBe('up');
    // a second strike against rung 0: the ceiling becomes rung 1, and calm holds there
    run(s, lossy, 2);
    expect(s.ceilingRung).toBe(1);
    expect(run(s, fine, 400)).toEqual([]);
    expect(s.rung).toBe(1);
  });

  it('moves a software encoder at rung 0 to rung 1 and keeps it from probing above', () => {
    const s = newControllerState(0);
    expect(applySoftwareCeiling(s, true)).toEqual({ direction: 'down', from: 0, to: 1, trigger: 'software' });
    expect(run(s, fine, 50)).toEqual([]);
    expect(applySoftwareCeiling(s, true)).toBeNull();
  });
});

describe('bitrate cap', () => {
  it.each([
    ['the rung cap under the user cap', 0, 5_000_000, [], false, 5_000_000],
    ['rung 3 under an 8 Mbit/s user cap', 3, 8_000_000, [], false, 2_500_000],
    ['lowered to what 20 fps needs at 300 kbit a frame', 0, 8_000_000, [20, 18], false, 6_000_000],
    ['never under half the cap', 0, 8_000_000, [6, 5], false, 4_000_000],
    ['one rate is not enough to judge', 0, 8_000_000, [6], false, 8_000_000],
    ['eased while a viewer joins', 0, 8_000_000, [], true, 2_500_000],
  ] as const)('%s', (_, rung, user, rates, easing, cap) => {
    expect(capFor(rung, user, rates, easing)).toBe(cap);
  });
});
