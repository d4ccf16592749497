import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  armBootLoader,
  noteBootstrapFinished,
  noteRouteResolved,
  resetBootLoaderForTests,
} from '../boot/bootLoader';
import { resetLanguageForTests } from '../i18n/locale';
const voice = vi.hoisted(() => ({ seat: null as { channelId: string } | null, order: [] as string[] }));
vi.mock('../voice/voice', () => ({
  ownVoiceSeat: () => voice.seat,
  leaveVoiceChannel: vi.fn(async (o: { silent?: boolean }) => void voice.order.push(`leave silent=${o.silent}`)),
  cleanupVoice: vi.fn(() => void voice.order.push('cleanup')),
}));
vi.mock('../stores/signOut', () => ({ resetAccountState: () => void voice.order.push('reset') }));
vi.mock('../hub/lobby', () => ({ stopConnection: () => void voice.order.push('hub') }));

import {
  ATTEMPTS_KEY,
  teardownForUpdate,
  VOICE_REJOIN_KEY,
  runStartupUpdate,
  STARTUP_CHECK_MS,
  type DownloadEvent,
  type FoundUpdate,
  type StartupUpdateDeps,
} from './update';

const html = readFileSync(path.resolve(__dirname, '../../../index.html'), 'utf8');
const body = html.slice(html.indexOf('<body>') + 6, html.indexOf('</body>'));
const loaderVisible = () => !document.getElementById('boot-loader')!.classList.contains('boot-loader--hidden');

let lines: string[] = [];

beforeEach(() => {
  document.body.innerHTML = body;
  localStorage.clear();
  resetLanguageForTests();
  resetBootLoaderForTests();
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status: 200 })));
  lines = [];
  for (const m of ['debug', 'info', 'warn', 'error'] as const)
    vi.spyOn(console, m).mockImplementation((...args: unknown[]) => {
      lines.push(args.map(String).join(' '));
    });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const logged = (name: string) => lines.some((l) => l.includes(`${name}`));

function update(version: string, over: Partial<FoundUpdate> = {}): FoundUpdate & { calls: string[] } {
  const calls: string[] = [];
  return {
    version,
    calls,
    download: vi.fn(async (on?: (e: DownloadEvent) => void) => {
      calls.push('download');
      on?.({ event: 'Finished' });
    }),
    install: vi.fn(async () => {
      calls.push('install');
    }),
    ...over,
  };
}

function deps(found: FoundUpdate | null, over: Partial<StartupUpdateDeps> = {}): StartupUpdateDeps {
  return {
    check: async () => found,
    probe: async () => ({ bundle: '/opt/tolva', replaceable: true }),
    now: () => 1_000,
    teardown: vi.fn(async () => undefined),
    restart: vi.fn(async () => undefined),
    flush: async () => undefined,
    confirm: vi.fn(async () => false),
    ...over,
  };
}

describe('start-up update', () => {
  it('downloads, tears down, installs and restarts, leaving no attempt record', async () => {
    const u = update('9.0.1');
    const order: string[] = [];
    const d = deps(u, {
      teardown: vi.fn(async () => void order.push('teardown')),
      restart: vi.fn(async () => void order.push('restart')),
    });
    u.install = vi.fn(async () => {
      order.push('install');
      // the record of this attempt is on disk while it runs
      expect(JSON.parse(localStorage.getItem(ATTEMPTS_KEY)!)).toEqual({ version: '9.0.1', attempts: 1, firstAttemptMs: 1_000 });
    });
    await runStartupUpdate(d);
    expect(order).toEqual(['teardown', 'install', 'restart']);
    expect(u.calls).toEqual(['download']);
    expect(localStorage.getItem(ATTEMPTS_KEY)).toBeNull();
    expect(logged('update.installing {"version":"9.0.1","attempts":0}')).toBe(true);
  });

  it('three attempts that never came back stop that version, not the next one', async () => {
    localStorage.setItem(ATTEMPTS_KEY, JSON.stringify({ version: '9.0.0', attempts: 3, firstAttemptMs: 5 }));
    const stale = update('9.0.0');
    await runStartupUpdate(deps(stale));
    expect(stale.calls).toEqual([]);
    expect(logged('update.abandoned {"version":"9.0.0","attempts":3}')).toBe(true);

    const next = update('9.0.1');
    await runStartupUpdate(deps(next));
    expect(next.calls).toEqual(['download', 'install']);
    expect(logged('update.installing {"version":"9.0.1","attempts":0}')).toBe(true);
  });

  it('counts an attempt that never returned and keeps its first time', async () => {
    localStorage.setItem(ATTEMPTS_KEY, JSON.stringify({ version: '9.0.1', attempts: 1, firstAttemptMs: 7 }));
    const hang = update('9.0.1', { download: () => new Promise<void>(() => undefined) });
    void runStartupUpdate(deps(hang));
    await vi.waitFor(() => expect(JSON.parse(localStorage.getItem(ATTEMPTS_KEY)!).attempts).toBe(2));
    expect(JSON.parse(localStorage.getItem(ATTEMPTS_KEY)!).firstAttemptMs).toBe(7);
  });

  it.each([
    ['not JSON', '{oops'],
    ['version not a string', JSON.stringify({ version: 9, attempts: 5 })],
    ['attempts not a number', JSON.stringify({ version: '9.0.1', attempts: '5' })],
  ])('a record that is %s counts as none', async (_name, stored) => {
    localStorage.setItem(ATTEMPTS_KEY, stored);
    const u = update('9.0.1');
    await runStartupUpdate(deps(u));
    expect(u.calls).toEqual(['download', 'install']);
  });

  it('a failed download leaves no record and shows the application', async () => {
    armBootLoader(() => undefined);
    const u = update('9.0.1', { download: async () => Promise.reject(new Error('package refused: signature verification failed')) });
    await runStartupUpdate(deps(u));
    expect(localStorage.getItem(ATTEMPTS_KEY)).toBeNull();
    expect(logged('update.failed {"message":"package refused: signature verification failed"}')).toBe(true);
    // the updating lock is gone: the loader leaves once the first screen is ready
    noteRouteResolved('/channels/abc');
    noteBootstrapFinished(true);
    expect(loaderVisible()).toBe(false);
  });

  it.each([
    ['a failed download: no dialog', 'download', 0],
    ['a failed install after the teardown: a restart is offered and taken', 'install', 1],
  ])('%s', async (_name, failing, dialogs) => {
    armBootLoader(() => undefined);
    const boom = async () => Promise.reject(new Error('disk full'));
    const u = update('9.0.1', failing === 'download' ? { download: boom } : { install: boom });
    const d = deps(u, { confirm: vi.fn(async () => true) });
    await runStartupUpdate(d);
    expect(d.teardown).toHaveBeenCalledTimes(dialogs);
    expect(d.confirm).toHaveBeenCalledTimes(dialogs);
    expect(d.restart).toHaveBeenCalledTimes(dialogs);
    if (dialogs) expect(d.confirm).toHaveBeenCalledWith(expect.objectContaining({ title: 'Update failed', message: expect.stringContaining('disk full'), confirmLabel: 'Restart' }));
  });

  it('signed out, a failed update shows the sign-in screen, resolved before or during the update', async () => {
    for (const signInFirst of [true, false]) {
      resetBootLoaderForTests();
      document.body.innerHTML = body;
      armBootLoader(() => undefined);
      if (signInFirst) noteRouteResolved('/login');
      const u = update('9.0.1', {
        download: async () => {
          if (!signInFirst) noteRouteResolved('/login'); // while the loader is locked
          throw new Error('refused');
        },
      });
      await runStartupUpdate(deps(u));
      expect(loaderVisible()).toBe(false);
    }
  });

  it('no update clears the record; an unreplaceable folder stays silent', async () => {
    localStorage.setItem(ATTEMPTS_KEY, JSON.stringify({ version: '9.0.1', attempts: 1, firstAttemptMs: 7 }));
    await runStartupUpdate(deps(null));
    expect(localStorage.getItem(ATTEMPTS_KEY)).toBeNull();
    expect(logged('update.none')).toBe(true);

    const u = update('9.0.1');
    await runStartupUpdate(deps(u, { probe: async () => ({ bundle: '/opt/tolva', replaceable: false }) }));
    expect(u.calls).toEqual([]);
    expect(logged('update.unreplaceable {"version":"9.0.1","bundle":"/opt/tolva"}')).toBe(true);
  });

  it('a check that does not answer in time is given up', async () => {
    vi.useFakeTimers();
    const run = runStartupUpdate(deps(null, { check: () => new Promise(() => undefined) }));
    await vi.advanceTimersByTimeAsync(STARTUP_CHECK_MS);
    await run;
    expect(logged('update.check.timeout {"ms":20000}')).toBe(true);
  });
});

describe('update teardown', () => {
  it('remembers the voice channel and leaves it silently, then resets the account and stops the hub', async () => {
    voice.order = [];
    voice.seat = { channelId: 'vc-1' };
    await teardownForUpdate();
    expect(voice.order).toEqual(['leave silent=true', 'reset', 'hub']);
    expect(localStorage.getItem(VOICE_REJOIN_KEY)).toBe('vc-1');
  });

  it('outside a voice channel cleans the engine up and stores no marker', async () => {
    voice.order = [];
    voice.seat = null;
    await teardownForUpdate();
    expect(voice.order).toEqual(['cleanup', 'reset', 'hub']);
    expect(localStorage.getItem(VOICE_REJOIN_KEY)).toBeNull();
  });
});
