import { beforeEach, describe, expect, it, vi } from 'vitest';
import { serveOwnFiles } from '../../test/ownFiles';
import { checkStaleTab } from './staleTab';

beforeEach(() => {
  document.head.innerHTML = '<script type="module" src="/assets/index-AAAA.js"></script>';
  for (const m of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

// The window refuses fetch() on its scheme; the check reads the page the way the window serves it.
const serve = (status: number, text: string) => serveOwnFiles(() => ({ status, body: text }));

describe('stale tab', () => {
  it('offers a reload when the live page names another entry module', async () => {
    serve(200, '<script type="module" src="/assets/index-BBBB.js"></script>');
    const ask = vi.fn(async () => true);
    const reload = vi.fn();
    await checkStaleTab(ask, reload);
    expect(ask).toHaveBeenCalledTimes(1);
    expect(reload).toHaveBeenCalledTimes(1);
    expect(vi.mocked(console.warn).mock.calls[0]!.join(' ')).toContain('a code file is gone after a release, offering a reload');
  });

  it('does nothing when the page is unchanged, the answer fails, or the user declines', async () => {
    const ask = vi.fn(async () => false);
    const reload = vi.fn();
    serve(200, '<script type="module" src="/assets/index-AAAA.js"></script>');
    await checkStaleTab(ask, reload);
    serve(503, 'down');
    await checkStaleTab(ask, reload);
    expect(ask).not.toHaveBeenCalled();
    serve(200, 'new release');
    await checkStaleTab(ask, reload);
    expect(ask).toHaveBeenCalledTimes(1);
    expect(reload).not.toHaveBeenCalled();
  });

  it('runs one check at a time', async () => {
    serve(200, 'new release');
    let answer!: (v: boolean) => void;
    const ask = vi.fn(() => new Promise<boolean>((r) => (answer = r)));
    const first = checkStaleTab(ask, () => {});
    await vi.waitFor(() => expect(ask).toHaveBeenCalled());
    await checkStaleTab(ask, () => {});
    answer(false);
    await first;
    expect(ask).toHaveBeenCalledTimes(1);
  });
});
