import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetLanguageForTests } from '../i18n/locale';
import type { DownloadEvent, FoundUpdate } from './update';
import { handleEvent } from '../hub/events/handlers';
import { resetLobbyForTests, startConnection } from '../hub/lobby';
import {
  announceUpdate,
  installUpdateAnnouncements,
  progressAfter,
  updateButtonLabel,
  useUpdateButton,
  type UpdateButtonDeps,
} from './updateButton';

const MIB = 1_048_576;

function found(version: string, over: Partial<FoundUpdate> = {}): FoundUpdate {
  return { version, download: async () => undefined, install: async () => undefined, ...over };
}

function deps(over: Partial<UpdateButtonDeps> = {}): UpdateButtonDeps & { order: string[] } {
  const order: string[] = [];
  return {
    order,
    enabled: true,
    check: vi.fn(async () => found('9.0.1')),
    probe: async () => ({ bundle: '/opt/tolva', replaceable: true }),
    teardown: async () => void order.push('teardown'),
    restart: async () => void order.push('restart'),
    reveal: async (p) => void order.push(`reveal ${p}`),
    confirm: vi.fn(async () => false),
    ...over,
  };
}

beforeEach(() => {
  resetLanguageForTests();
  for (const m of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

describe('update button', () => {
  it('counts 10 per MiB, holds at 99 until the download finishes', () => {
    let p = progressAfter(37, { event: 'Started', data: { contentLength: 5 * MIB } });
    expect(p).toBe(0);
    for (let i = 0; i < 20; i++) p = progressAfter(p, { event: 'Progress', data: { chunkLength: MIB / 4 } });
    expect(p).toBe(50); // 5 MiB in quarter-MiB chunks
    for (let i = 0; i < 40; i++) p = progressAfter(p, { event: 'Progress', data: { chunkLength: MIB / 4 } });
    expect(p).toBe(99);
    expect(progressAfter(p, { event: 'Finished' })).toBe(100);
  });

  it('tooltips by state', () => {
    const s = { version: '9.0.1', downloading: false, progress: 0, error: null };
    expect(updateButtonLabel(s)).toBe('Update to v9.0.1');
    expect(updateButtonLabel({ ...s, downloading: true, progress: 41.6 })).toBe('Downloading… 42%');
    expect(updateButtonLabel({ ...s, error: 'disk full' })).toBe('Update failed: disk full. Click to retry.');
  });

  it('shows after the mount check or a later announcement, never when self-update is off', async () => {
    const off = deps({ enabled: false });
    const hidden = renderHook(() => useUpdateButton(off));
    await act(async () => announceUpdate());
    expect(off.check).not.toHaveBeenCalled();
    expect(hidden.result.current.state).toBeNull();
    hidden.unmount();

    let offered: FoundUpdate | null = null;
    const d = deps({ check: vi.fn(async () => offered) });
    const { result, unmount } = renderHook(() => useUpdateButton(d));
    await waitFor(() => expect(d.check).toHaveBeenCalledTimes(1));
    expect(result.current.state).toBeNull();
    offered = found('9.0.2');
    await act(async () => announceUpdate());
    expect(result.current.state).toEqual({ version: '9.0.2', downloading: false, progress: 0, error: null });
    unmount();
    await act(async () => announceUpdate());
    expect(d.check).toHaveBeenCalledTimes(2); // an unmounted bar no longer listens
  });

  it("the hub's update event and its version refusal (4426) both make the bar check again", async () => {
    installUpdateAnnouncements();
    let offered: FoundUpdate | null = null;
    const d = deps({ check: vi.fn(async () => offered) });
    const { result } = renderHook(() => useUpdateButton(d));
    await waitFor(() => expect(d.check).toHaveBeenCalledTimes(1));
    offered = found('9.0.1');
    await act(async () => handleEvent('update', { version: '9.0.1' }));
    await waitFor(() => expect(result.current.state?.version).toBe('9.0.1'));

    offered = found('9.1.0');
    class RefusingSocket {
      readyState = 0;
      onopen: ((e: unknown) => void) | null = null;
      onmessage: ((e: unknown) => void) | null = null;
      onclose: ((e: { code: number; reason: string }) => void) | null = null;
      onerror: ((e: unknown) => void) | null = null;
      constructor() {
        setTimeout(() => ((this.readyState = 3), this.onclose?.({ code: 4426, reason: '' })), 0);
      }
      send() {}
      close() {}
    }
    vi.stubGlobal('WebSocket', RefusingSocket);
    await act(async () => {
      await startConnection().catch(() => undefined);
    });
    await waitFor(() => expect(result.current.state?.version).toBe('9.1.0'));
    expect(d.check).toHaveBeenCalledTimes(3);
    resetLobbyForTests();
    vi.unstubAllGlobals();
  });

  it('a press downloads with progress, tears down, installs and restarts in that order', async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const d = deps();
    const update = found('9.0.1', {
      async download(on?: (e: DownloadEvent) => void) {
        on?.({ event: 'Started', data: { contentLength: 5 * MIB } });
        on?.({ event: 'Progress', data: { chunkLength: 5 * MIB } });
        await held;
        on?.({ event: 'Finished' });
        d.order.push('downloaded');
      },
      install: async () => void d.order.push('install'),
    });
    d.check = vi.fn(async () => update);
    const { result } = renderHook(() => useUpdateButton(d));
    await waitFor(() => expect(result.current.state).not.toBeNull());
    let pressed!: Promise<void>;
    act(() => void (pressed = result.current.press()));
    await waitFor(() => expect(result.current.state?.progress).toBe(50));
    expect(result.current.state?.downloading).toBe(true);
    await act(async () => result.current.press()); // ignored while downloading
    release();
    await act(async () => pressed);
    expect(d.order).toEqual(['downloaded', 'teardown', 'install', 'restart']);
    expect(d.check).toHaveBeenCalledTimes(2); // the mount check and the press's own
  });

  it('a second press while the location is probed starts nothing; the button is busy from the press', async () => {
    let answer!: (v: { bundle: string; replaceable: boolean }) => void;
    const probe = vi.fn(() => new Promise<{ bundle: string; replaceable: boolean }>((r) => (answer = r)));
    const download = vi.fn(async () => undefined);
    const d = deps({ probe });
    d.check = vi.fn(async () => found('9.0.1', { download }));
    const { result } = renderHook(() => useUpdateButton(d));
    await waitFor(() => expect(result.current.state).not.toBeNull());
    let first!: Promise<void>;
    act(() => void (first = result.current.press()));
    expect(result.current.state?.downloading).toBe(true);
    await act(async () => result.current.press());
    answer({ bundle: '/opt/tolva', replaceable: true });
    await act(async () => first);
    expect(probe).toHaveBeenCalledTimes(1);
    expect(download).toHaveBeenCalledTimes(1);
    expect(d.order).toEqual(['teardown', 'restart']);
  });

  it('a press that finds nothing to install leaves the button ready again', async () => {
    const d = deps();
    const { result } = renderHook(() => useUpdateButton(d));
    await waitFor(() => expect(result.current.state).not.toBeNull());
    d.check = vi.fn(async () => null);
    await act(async () => result.current.press());
    expect(result.current.state).toEqual({ version: '9.0.1', downloading: false, progress: 0, error: null });
  });

  it.each([
    ['before the download finished: no dialog', false, 'bad signature', 0],
    ['after it: the dialog offers a restart', true, 'disk full', 1],
  ])('a failure %s', async (_name, afterDownload, message, dialogs) => {
    const d = deps({ confirm: vi.fn(async () => true) });
    d.check = vi.fn(async () =>
      found('9.0.1', {
        download: async () => {
          if (!afterDownload) throw new Error(message);
        },
        install: async () => {
          throw new Error(message);
        },
      }),
    );
    const { result } = renderHook(() => useUpdateButton(d));
    await waitFor(() => expect(result.current.state).not.toBeNull());
    await act(async () => result.current.press());
    expect(result.current.state).toEqual({ version: '9.0.1', downloading: false, progress: 0, error: message });
    expect(d.confirm).toHaveBeenCalledTimes(dialogs);
    if (dialogs) {
      expect(d.confirm).toHaveBeenCalledWith(expect.objectContaining({ title: 'Update failed', confirmLabel: 'Restart' }));
      expect(d.order).toEqual(['teardown', 'restart']);
    } else {
      expect(d.order).toEqual([]);
    }
  });

  it('a program that cannot be replaced offers to show where it runs instead', async () => {
    const d = deps({ probe: async () => ({ bundle: '/media/disk/Tolva', replaceable: false }), confirm: vi.fn(async () => true) });
    const { result } = renderHook(() => useUpdateButton(d));
    await waitFor(() => expect(result.current.state).not.toBeNull());
    await act(async () => result.current.press());
    expect(d.confirm).toHaveBeenCalledWith(
      expect.objectContaining({ message: expect.stringContaining('/media/disk/Tolva'), cancelLabel: 'Later' }),
    );
    expect(d.order).toEqual(['reveal /media/disk/Tolva']);
    expect(d.check).toHaveBeenCalledTimes(1); // no download started
  });
});
