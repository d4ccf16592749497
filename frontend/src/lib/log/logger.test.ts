import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  clockText,
  createLogger,
  parseNativeLine,
  registerLogShipper,
  relayNativeLog,
  resetLoggingForTests,
  shippedLine,
  tagHue,
} from './logger';
import { handleNativeLogEvent } from './nativeLog';
import { installFakeShell, removeFakeShell } from '../../test/fakeShell.js';
import { resetShellForTests } from '../desktop/bridge';

const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  resetLoggingForTests();
  resetShellForTests();
  removeFakeShell();
  for (const m of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeShell();
});

describe('console form', () => {
  it('prints grey local time, the tag in its hue, then the arguments', () => {
    const obj = { a: 1 };
    createLogger('Voice').warn('joined', obj);
    const [fmt, timeStyle, tagStyle, ...rest] = vi.mocked(console.warn).mock.calls[0]!;
    expect(fmt).toMatch(/^%c\d\d:\d\d:\d\d\.\d{3} %c\[Voice\]$/);
    expect(timeStyle).toBe('color: #8a8a8a; font-weight: 400');
    expect(tagStyle).toBe(`color: hsl(${tagHue('Voice')}, 70%, 55%); font-weight: 600`);
    expect(rest).toEqual(['joined', obj]);
  });

  it('hue is the wrapping 31-hash of the tag modulo 360', () => {
    let h = 0;
    for (const c of 'A-very-long-tag-that-overflows-32-bits') h = (h * 31 + c.charCodeAt(0)) | 0;
    expect(tagHue('A-very-long-tag-that-overflows-32-bits')).toBe(((h % 360) + 360) % 360);
    expect(tagHue('')).toBe(0);
  });

  it('clock text pads every field', () => {
    expect(clockText(new Date(2025, 0, 2, 3, 4, 5, 6))).toBe('03:04:05.006');
  });

  it('a logger for a known tag is the cached one, and logging never throws', () => {
    const a = createLogger('Same', { persistFrom: 'error' });
    expect(createLogger('Same')).toBe(a);
    vi.mocked(console.info).mockImplementation(() => {
      throw new Error('console gone');
    });
    expect(() => a.info('x')).not.toThrow();
  });
});

describe('shipped form', () => {
  it('joins text, errors and objects', () => {
    const err = new TypeError('bad thing');
    err.stack = 'TypeError: bad thing\n    at f (a.js:1:1)';
    const other = new Error('other');
    other.stack = '    at g (b.js:2:2)';
    expect(shippedLine('API', ['GET', 404, null, undefined, err])).toBe(
      '[API] GET 404 null undefined TypeError: bad thing\n    at f (a.js:1:1)',
    );
    expect(shippedLine('API', [other])).toBe('[API] Error: other\n    at g (b.js:2:2)');
  });

  it('cuts long objects at 2,000 characters, and falls back to plain text when JSON fails', () => {
    const long = { text: 'x'.repeat(5000) };
    const line = shippedLine('T', [long]);
    expect(line).toBe(`[T] ${JSON.stringify(long).slice(0, 2000)}…`);
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect(shippedLine('T', [circular])).toBe('[T] [object Object]');
  });

  it('never carries tokens, credentials or signed URL queries', () => {
    const line = shippedLine('Auth', [
      'Authorization: Bearer abc.def.ghi',
      { token: 't0k', password: 'hunter2', user: 'ann' },
      'https://blob.example/u/1?sig=SECRET&se=2030',
    ]);
    expect(line).not.toMatch(/abc\.def|t0k|hunter2|SECRET/);
    expect(line).toContain('"user":"ann"');
  });
});

describe('telemetry road', () => {
  it('buffers up to 200 lines before the shipper and hands them over in order', () => {
    const log = createLogger('Buf');
    for (let i = 0; i < 205; i++) log.info(`line ${i}`);
    log.debug('console only');
    const got: string[] = [];
    registerLogShipper((level, tag, line) => got.push(`${level} ${tag} ${line}`));
    expect(got).toHaveLength(200);
    expect(got[0]).toBe('info Buf [Buf] line 0');
    expect(got[199]).toBe('info Buf [Buf] line 199');
    log.error('after');
    expect(got[200]).toBe('error Buf [Buf] after');
  });

  it('honours the remote level and suppresses a repeat for 5 s', () => {
    vi.useFakeTimers();
    const got: string[] = [];
    registerLogShipper((_l, _t, line) => got.push(line));
    const log = createLogger('Rep', { remoteFrom: 'warn' });
    log.info('quiet');
    log.warn('same');
    log.warn('same');
    vi.advanceTimersByTime(4_999);
    log.warn('same');
    vi.advanceTimersByTime(1);
    log.warn('same');
    expect(got).toEqual(['[Rep] same', '[Rep] same']);
  });
});

describe('native log road', () => {
  it('sends nothing outside the shell', async () => {
    createLogger('Web').error('boom');
    await flush();
    expect(globalThis.__TOLVA_FAKE_SHELL__).toBeUndefined();
  });

  it('persists lines at or above persistFrom through frontend_log, once per 5 s', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const shell = installFakeShell();
    const log = createLogger('Net', { persistFrom: 'warn' });
    log.info('not persisted');
    log.warn('careful', { n: 1 });
    log.warn('careful', { n: 1 });
    log.error('bad');
    await flush();
    expect(shell.callsOf('frontend_log').map((c) => c.args)).toEqual([
      { level: 'warn', message: '[Net] careful {"n":1}' },
      { level: 'error', message: '[Net] bad' },
    ]);
    vi.setSystemTime(Date.now() + 5_000);
    log.warn('careful', { n: 1 });
    await flush();
    expect(shell.callsOf('frontend_log')).toHaveLength(3);
  });

  it('a failing frontend_log is ignored', async () => {
    const shell = installFakeShell({ failures: { frontend_log: 'Command frontend_log not found' } });
    createLogger('X').error('still fine');
    await flush();
    expect(shell.callsOf('frontend_log')).toHaveLength(1);
  });
});

describe('native lines', () => {
  it.each([
    [
      '[2025-03-01][09:05:07][app_lib::capture::macos::chatter][INFO] [SCK] 60 fps',
      { tag: 'SCK', text: '60 fps', chatter: true },
    ],
    [
      '[2025-03-01][09:05:07][app_lib::capture::macos::chatter][INFO] 60 fps',
      { tag: 'macos', text: '60 fps', chatter: true },
    ],
    ['[2025-03-01][09:05:07][app_lib::shell::quit][INFO] [Exit] shutting down', { tag: 'Exit', text: 'shutting down', chatter: false }],
    ['[2025-03-01][09:05:07][][WARN] bare', { tag: 'Native', text: 'bare', chatter: false }],
    ['not a native line', { tag: 'Native', text: 'not a native line', chatter: false }],
  ])('%s', (line, want) => {
    expect(parseNativeLine(line)).toEqual(want);
  });

  it('relays by level: 5+ error, 4 warn, 3 info, lower only to the console', () => {
    const got: Array<[string, string, string, boolean]> = [];
    registerLogShipper((...a) => got.push(a));
    relayNativeLog(3, '[2025-03-01][09:05:07][app_lib::capture::macos::chatter][INFO] [SCK] 60 fps');
    relayNativeLog(5, '[2025-03-01][09:05:07][app_lib::x][ERROR] [Window] gone');
    relayNativeLog(2, '[2025-03-01][09:05:07][app_lib::x][DEBUG] detail');
    expect(got).toEqual([
      ['info', 'SCK', '[SCK] 60 fps', true],
      ['error', 'Window', '[Window] gone', false],
    ]);
    expect(vi.mocked(console.debug).mock.calls[0]![0]).toContain('[x]');
  });

  it('the event handler strips colours and drops the page\'s own echoed lines', () => {
    const got: string[] = [];
    registerLogShipper((_l, _t, line) => got.push(line));
    handleNativeLogEvent({ message: '\x1b[32m[2025-03-01][09:05:07][app_lib::shell::logging][INFO] [Frontend] [API] x\x1b[0m', level: 3 });
    handleNativeLogEvent({ message: '\x1b[1;31m[2025-03-01][09:05:07][app_lib::shell::tray][WARN]\x1b[0m [Tray] no tray', level: 4 });
    handleNativeLogEvent(null);
    expect(got).toEqual(['[Tray] no tray']);
  });
});
