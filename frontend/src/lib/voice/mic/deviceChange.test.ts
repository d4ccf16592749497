import { afterEach, describe, expect, it, vi } from 'vitest';
import { RECOVER_RETRY_MS, inputSnapshot, reconcileMic, retrying, type ReconcileInput } from './deviceChange';

const snap = (ids: string[], defaultGroupId: string | null = 'g-usb') => ({ ids, defaultGroupId });
const base: ReconcileInput = {
  permissionBlocked: false,
  live: true,
  actualId: 'usb',
  chosenId: null,
  before: snap(['default', 'usb', 'builtin']),
  now: snap(['default', 'usb', 'builtin']),
};

describe('reconciling the microphone after a device change', () => {
  it.each<[string, Partial<ReconcileInput>, string]>([
    ['nothing changed', {}, 'none'],
    ['after a permission error nothing happens', { permissionBlocked: true, live: false }, 'none'],
    ['no live track: recover', { live: false }, 'recover'],
    ['the device in use was unplugged', { now: snap(['default', 'builtin'], 'g-builtin') }, 'endpoint-lost'],
    ['default mic: the system default moved to another device', { now: snap(['default', 'usb', 'builtin'], 'g-builtin') }, 'recover'],
    ['default mic: an unrelated device came', { now: snap(['default', 'usb', 'builtin', 'hdmi']) }, 'none'],
    ['chosen mic absent, default unchanged: stay on the fallback', { chosenId: 'headset', actualId: 'usb' }, 'none'],
    ['chosen mic absent, default moved', { chosenId: 'headset', now: snap(['default', 'usb', 'builtin'], 'g-builtin') }, 'recover'],
    ['chosen mic came back: take it', { chosenId: 'headset', now: snap(['default', 'usb', 'builtin', 'headset']) }, 'recover'],
    ['chosen mic present and in use', { chosenId: 'usb' }, 'none'],
    ['chosen mic present, running on another one', { chosenId: 'builtin' }, 'recover'],
  ])('%s', (_name, patch, want) => {
    expect(reconcileMic({ ...base, ...patch })).toBe(want);
  });

  it('snapshots the inputs and the default entry', () => {
    const list = [
      { kind: 'audioinput', deviceId: 'default', groupId: 'g1' },
      { kind: 'audiooutput', deviceId: 'default', groupId: 'g9' },
      { kind: 'audioinput', deviceId: 'a', groupId: 'g1' },
    ] as MediaDeviceInfo[];
    expect(inputSnapshot(list)).toEqual({ ids: ['default', 'a'], defaultGroupId: 'g1' });
    expect(inputSnapshot([])).toEqual({ ids: [], defaultGroupId: null });
  });
});

describe('bounded recovery', () => {
  afterEach(() => vi.useRealTimers());
  const permission = (err: unknown) => (err as Error).name === 'NotAllowedError';
  const fail = (name: string) => Object.assign(new Error(name), { name });

  it.each<[string, (n: number) => void, boolean, number, number]>([
    ['succeeds at once', () => undefined, true, 1, 0],
    ['succeeds on the third try, 2.5 s apart', (n) => { if (n < 3) throw fail('NotReadableError'); }, true, 3, 2 * RECOVER_RETRY_MS],
    ['gives up after four tries', () => { throw fail('NotFoundError'); }, false, 4, 3 * RECOVER_RETRY_MS],
    ['stops at a permission error', () => { throw fail('NotAllowedError'); }, false, 1, 0],
  ])('%s', async (_name, body, ok, tries, elapsed) => {
    vi.useFakeTimers();
    const started = Date.now();
    let n = 0;
    const failures: number[] = [];
    const run = retrying(async () => body(++n), { tries: 4, delayMs: RECOVER_RETRY_MS, final: permission, cancelled: () => false, onFailure: (_e, t) => failures.push(t) });
    await vi.runAllTimersAsync();
    expect(await run).toBe(ok);
    expect(n).toBe(tries);
    expect(failures.length).toBe(ok ? tries - 1 : tries);
    expect(Date.now() - started).toBe(elapsed);
  });

  it('stops when cancelled between tries', async () => {
    vi.useFakeTimers();
    let n = 0;
    let cancelled = false;
    const run = retrying(async () => {
      n++;
      cancelled = true;
      throw fail('NotReadableError');
    }, { tries: 4, delayMs: RECOVER_RETRY_MS, final: permission, cancelled: () => cancelled });
    await vi.runAllTimersAsync();
    expect(await run).toBe(false);
    expect(n).toBe(1);
  });
});
