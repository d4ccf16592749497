// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage, startServer, type TestServer } from '../../test/httpServer';

type Client = typeof import('./client');
type Errors = typeof import('./errors');
type Locale = typeof import('../i18n/locale');

let server: TestServer;
let client: Client;
let errors: Errors;
let locale: Locale;
const storage = memoryStorage();

beforeAll(async () => {
  server = await startServer();
  vi.stubGlobal('localStorage', storage);
  vi.stubEnv('VITE_API_BASE_URL', server.url);
  vi.resetModules();
  client = await import('./client');
  errors = await import('./errors');
  locale = await import('../i18n/locale');
});
afterAll(async () => {
  await server.close();
});
beforeEach(() => {
  vi.stubGlobal('localStorage', storage);
  storage.clear();
  server.requests.length = 0;
  server.handle(() => ({ status: 204 }));
  client.resetApiForTests();
  locale.resetLanguageForTests();
  for (const m of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

async function failure(p: Promise<unknown>): Promise<InstanceType<Errors['AppError']>> {
  try {
    await p;
  } catch (e) {
    expect((e as Error).name).toBe('AppError');
    return e as InstanceType<Errors['AppError']>;
  }
  throw new Error('expected a failure');
}

describe('requests', () => {
  it('sends JSON headers, the UI language and the stored token; callers may override', async () => {
    storage.setItem('token', 'tok-1');
    storage.setItem('language', 'nb');
    server.handle(() => ({ status: 200, body: [{ id: 1 }, { id: 2 }] }));
    const data = await client.api('/api/things?x=1', { method: 'post', body: '{"a":1}', headers: { 'X-Extra': 'y' } });
    expect(data).toEqual([{ id: 1 }, { id: 2 }]);
    const r = server.requests[0]!;
    expect(r.method).toBe('POST');
    expect(r.url).toBe('/api/things?x=1');
    expect(r.body).toBe('{"a":1}');
    expect(r.headers['content-type']).toBe('application/json');
    expect(r.headers['accept-language']).toBe('nb');
    expect(r.headers['x-extra']).toBe('y');
    expect(r.headers.authorization).toBe('Bearer tok-1');
    expect(vi.mocked(console.info).mock.calls.flat().join(' ')).toMatch(/POST \/api\/things\?x=1 → 200, 2 items \(\d+ms\)/);
  });

  it('204 yields nothing; no token means no Authorization header', async () => {
    expect(await client.api('/api/x', { method: 'DELETE' })).toBeUndefined();
    expect(server.requests[0]!.headers.authorization).toBeUndefined();
  });
});

describe('error model', () => {
  const table = { 404: 'That message is already gone.' };
  it.each([
    [400, 'POST', undefined, 'rule', 'kind.rule'],
    [403, 'POST', undefined, 'notAllowed', 'kind.notAllowed'],
    [404, 'DELETE', table, 'notFound', 'own'],
    [404, 'DELETE', undefined, 'notFound', 'kind.notFound'],
    [408, 'POST', undefined, 'timedOut', 'kind.timedOut'],
    [409, 'POST', undefined, 'rule', 'kind.rule'],
    [429, 'POST', undefined, 'rateLimited', 'kind.rateLimited'],
    [500, 'POST', undefined, 'ours', 'kind.ours'],
    [502, 'GET', undefined, 'ours', 'kind.ours'],
    [503, 'GET', undefined, 'ours', 'unavailable'],
    [503, 'GET', { 503: 'Own 503 text.' }, 'ours', 'own503'],
    [504, 'GET', undefined, 'timedOut', 'kind.timedOut'],
    [399, 'GET', undefined, 'unknown', 'kind.unknown'],
  ] as const)('%i on %s → %s', async (status, method, errs, kind, textKey) => {
    server.handle(() => ({ status, body: { error: 'nope' } }));
    const e = await failure(client.api('/api/things', { method, errors: errs }));
    const en = locale.catalog();
    const text =
      textKey === 'own' ? table[404] : textKey === 'own503' ? 'Own 503 text.' : textKey === 'unavailable' ? en.errors.unavailable
        : en.errors.kind[textKey.slice(5) as keyof typeof en.errors.kind];
    expect(e).toMatchObject({ kind, status, message: text, detail: `${method} /api/things → ${status}` });
    expect(server.requests).toHaveLength(1);
  });

  it('carries the trace id, and the log line the reason', async () => {
    server.handle(() => ({ status: 400, body: { error: 'x', traceId: 't1' } }));
    const e = await failure(client.api('/api/things', { method: 'POST' }));
    expect(e.traceId).toBe('t1');
    expect(errors.errorDetailLine(e)).toBe('POST /api/things → 400 · trace t1');
    expect(vi.mocked(console.warn).mock.calls.flat().join(' ')).toMatch(/POST \/api\/things → 400: x \(\d+ms\)/);
  });

  it('reads failure bodies leniently', async () => {
    server.handle(() => ({ status: 500, body: '<html>oops</html>', headers: { 'Content-Type': 'text/html' } }));
    const e = await failure(client.api('/api/things'));
    expect(e).toMatchObject({ kind: 'ours', traceId: null });
    expect(vi.mocked(console.error).mock.calls.flat().join(' ')).toMatch(/GET \/api\/things → 500: {2}\(\d+ms\)/);
  });

  it('errorText and errorDetailLine for other values', () => {
    expect(errors.errorText(new Error('plain'))).toBe('plain');
    expect(errors.errorText(new Error(''))).toBe(locale.catalog().errors.kind.unknown);
    expect(errors.errorText('str', 'fallback')).toBe('fallback');
    expect(errors.errorDetailLine(new Error('x'))).toBeNull();
    expect(errors.errorDetailLine(new errors.AppError({ kind: 'unknown', message: 'm' }))).toBeNull();
  });

  it('the text follows the UI language', async () => {
    storage.setItem('language', 'pt-BR');
    await locale.loadStartCatalog(); // as the page's start does
    server.handle(() => ({ status: 403 }));
    expect((await failure(client.api('/api/things'))).message).toBe('Você não pode fazer isso aqui.');
  });
});

describe('throttled reads', () => {
  it('a GET answered 503 with Retry-After 2 is asked again after 2,000 to 2,400 ms', async () => {
    let n = 0;
    server.handle(() => (n++ === 0 ? { status: 503, headers: { 'Retry-After': '2' } } : { status: 200, body: { ok: true } }));
    expect(await client.api('/api/slow')).toEqual({ ok: true });
    const gap = server.requests[1]!.at - server.requests[0]!.at;
    expect(gap).toBeGreaterThanOrEqual(1_990);
    const wait = Number(/asking again in (\d+)ms/.exec(vi.mocked(console.info).mock.calls.flat().join(' '))?.[1]);
    expect(wait).toBeGreaterThanOrEqual(2_000);
    expect(wait).toBeLessThanOrEqual(2_400);
  });

  it('Retry-After of 31 s or none fails at once with the unavailable text', async () => {
    for (const headers of [{ 'Retry-After': '31' }, {} as Record<string, string>]) {
      server.requests.length = 0;
      server.handle(() => ({ status: 503, headers }));
      const e = await failure(client.api('/api/slow'));
      expect(e).toMatchObject({ kind: 'ours', message: locale.catalog().errors.unavailable });
      expect(server.requests).toHaveLength(1);
    }
  });

  it('Retry-After 0 every time: four requests, then the failure', async () => {
    server.handle(() => ({ status: 429, headers: { 'Retry-After': '0' } }));
    const e = await failure(client.api('/api/slow'));
    expect(e.kind).toBe('rateLimited');
    expect(server.requests).toHaveLength(4);
  });

  it('writes are never retried', async () => {
    server.handle(() => ({ status: 429, headers: { 'Retry-After': '0' } }));
    expect((await failure(client.api('/api/x', { method: 'POST' }))).kind).toBe('rateLimited');
    expect(server.requests).toHaveLength(1);
  });

  it.each([
    ['2', 2_000],
    ['0', 0],
    [' 30 ', 30_000],
    ['30.5', null],
    ['-1', null],
    ['soon', null],
    ['', null],
  ])('Retry-After %j → %s', (h, want) => {
    expect(client.retryAfterMs(h)).toBe(want);
  });

  it('Retry-After as an HTTP date', () => {
    const now = Date.parse('2025-03-01T09:00:00Z');
    expect(client.retryAfterMs('Sat, 01 Mar 2025 09:00:10 GMT', now)).toBe(10_000);
    expect(client.retryAfterMs('Sat, 01 Mar 2025 08:59:00 GMT', now)).toBeNull();
  });
});

describe('token refresh', () => {
  it('two concurrent 401s make one refresh and two retries with the new token', async () => {
    storage.setItem('token', 'old');
    storage.setItem('refreshToken', 'r1');
    const refreshed: unknown[] = [];
    client.registerTokenRefreshedHandler((s) => refreshed.push(s));
    server.handle(async (r) => {
      if (r.url === '/api/auth/refresh') {
        await new Promise((res) => setTimeout(res, 50));
        return { status: 200, body: { token: 'new', refreshToken: 'r2', userId: 'u1' } };
      }
      return r.headers.authorization === 'Bearer new' ? { status: 200, body: { url: r.url } } : { status: 401 };
    });
    const [a, b] = await Promise.all([client.api('/api/a'), client.api('/api/b')]);
    expect([a, b]).toEqual([{ url: '/api/a' }, { url: '/api/b' }]);
    const refreshes = server.requests.filter((r) => r.url === '/api/auth/refresh');
    expect(refreshes).toHaveLength(1);
    expect(refreshes[0]!.method).toBe('POST');
    expect(refreshes[0]!.body).toBe('');
    expect(refreshes[0]!.headers['x-refresh-token']).toBe('r1');
    expect(refreshes[0]!.headers.authorization).toBe('Bearer old');
    expect(server.requests.filter((r) => r.url !== '/api/auth/refresh')).toHaveLength(4);
    expect(storage.getItem('token')).toBe('new');
    expect(storage.getItem('refreshToken')).toBe('r2');
    expect(Date.now() - Number(storage.getItem('tokenRefreshedAt'))).toBeLessThan(5_000);
    expect(refreshed).toEqual([{ token: 'new', refreshToken: 'r2', userId: 'u1' }]);
  });

  it('two tabs refresh once: the second waits on the lock and takes up the stored token', async () => {
    const chains = new Map<string, Promise<unknown>>();
    const locks = {
      request(name: string, _opts: unknown, fn: () => Promise<unknown>) {
        const run = (chains.get(name) ?? Promise.resolve()).then(() => fn());
        chains.set(name, run.catch(() => undefined));
        return run;
      },
    };
    vi.stubGlobal('navigator', { locks, onLine: true, languages: ['en'], language: 'en' });
    vi.stubEnv('VITE_API_BASE_URL', server.url);
    vi.resetModules();
    const tabA: Client = await import('./client');
    vi.resetModules();
    const tabB: Client = await import('./client');
    storage.setItem('token', 'old');
    storage.setItem('refreshToken', 'r1');
    server.handle(async (r) => {
      if (r.url === '/api/auth/refresh') {
        await new Promise((res) => setTimeout(res, 80));
        return { status: 200, body: { token: 'new' } };
      }
      return r.headers.authorization === 'Bearer new' ? { status: 200, body: { ok: r.url } } : { status: 401 };
    });
    expect(await Promise.all([tabA.api('/api/a'), tabB.api('/api/b')])).toEqual([{ ok: '/api/a' }, { ok: '/api/b' }]);
    expect(server.requests.filter((r) => r.url === '/api/auth/refresh')).toHaveLength(1);
  });

  it('a second 401 after the refresh is a plain failure', async () => {
    storage.setItem('token', 'old');
    server.handle((r) => (r.url === '/api/auth/refresh' ? { status: 200, body: { token: 'new' } } : { status: 401 }));
    const e = await failure(client.api('/api/a'));
    expect(e).toMatchObject({ kind: 'signedOut', status: 401, detail: 'GET /api/a → 401' });
    expect(server.requests.map((r) => r.url)).toEqual(['/api/a', '/api/auth/refresh', '/api/a']);
  });

  it('a 401 under /api/auth/ uses the operation text and never refreshes', async () => {
    storage.setItem('token', 'old');
    server.handle(() => ({ status: 401 }));
    const e = await failure(client.api('/api/auth/login', { method: 'POST', errors: locale.catalog().auth.refused.login }));
    expect(e).toMatchObject({ kind: 'signedOut', message: 'Wrong username or password.' });
    expect(server.requests.map((r) => r.url)).toEqual(['/api/auth/login']);
  });

  it('a refused refresh signs out', async () => {
    storage.setItem('token', 'old');
    const signOut = vi.fn();
    client.registerAuthFailureHandler(signOut);
    server.handle((r) => (r.url === '/api/auth/refresh' ? { status: 403 } : { status: 401 }));
    const e = await failure(client.api('/api/a'));
    expect(e).toMatchObject({ kind: 'signedOut', message: locale.catalog().errors.kind.signedOut, status: 401 });
    expect(signOut).toHaveBeenCalledTimes(1);
    expect(storage.getItem('token')).toBe('old');
  });

  it('an unreachable refresh keeps the session and reports offline', async () => {
    storage.setItem('token', 'old');
    const signOut = vi.fn();
    client.registerAuthFailureHandler(signOut);
    server.handle((r) => (r.url === '/api/auth/refresh' ? { status: 502 } : { status: 401 }));
    const e = await failure(client.api('/api/a'));
    expect(e).toMatchObject({ kind: 'offline', detail: 'GET /api/a → 401, refresh unreachable', message: locale.catalog().errors.unreachable });
    expect(signOut).not.toHaveBeenCalled();
  });

  it('a refresh answer without a token stores nothing', async () => {
    storage.setItem('token', 'old');
    server.handle((r) => (r.url === '/api/auth/refresh' ? { status: 200, body: { userId: 'u' } } : { status: 401 }));
    expect((await failure(client.api('/api/a'))).kind).toBe('offline');
    expect(storage.getItem('token')).toBe('old');
  });

  it('a refresh within 15 s of the last one sends nothing; no credentials is not retriable', async () => {
    storage.setItem('token', 'old');
    storage.setItem('tokenRefreshedAt', String(Date.now() - 10_000));
    expect(await client.refreshSession()).toEqual({ ok: true, data: null });
    storage.clear();
    expect(await client.refreshSession()).toEqual({ ok: false, retriable: false });
    expect(server.requests).toHaveLength(0);
  });

  it('sessionEnded runs the sign-out handler', () => {
    const signOut = vi.fn();
    client.registerAuthFailureHandler(signOut);
    client.sessionEnded();
    expect(signOut).toHaveBeenCalledTimes(1);
  });
});

describe('proactive refresh timing', () => {
  const jwt = (payload: unknown) => `h.${Buffer.from(JSON.stringify(payload)).toString('base64url')}.s`;
  it.each([
    ['expires in 60 s', jwt({ exp: 1_000_060 }), 10_000],
    ['expires in 1 h', jwt({ exp: 1_000_000 + 3600 }), 3_600_000 - 120_000],
    ['expires in 3 days', jwt({ exp: 1_000_000 + 3 * 86_400 }), 24 * 3_600_000],
    ['undecodable', 'not-a-jwt', 12 * 3_600_000],
    ['no exp', jwt({ sub: 'x' }), 12 * 3_600_000],
  ])('%s', (_n, token, want) => {
    expect(client.refreshDelayFor(token, 1_000_000_000)).toBe(want);
  });
});

describe('no answer', () => {
  it('a closed port is offline with the unreachable text; a browser that knows it is offline says so', async () => {
    const dead = await startServer();
    const url = dead.url;
    await dead.close();
    vi.stubEnv('VITE_API_BASE_URL', url);
    vi.resetModules();
    const c2: Client = await import('./client');
    const l2: Locale = await import('../i18n/locale');
    let e = await failure(c2.api('/api/a'));
    expect(e).toMatchObject({ kind: 'offline', detail: 'GET /api/a → network error', message: l2.catalog().errors.unreachable });
    expect((e as { cause?: unknown }).cause).toBeDefined();
    vi.stubGlobal('navigator', { onLine: false, languages: ['en'], language: 'en' });
    e = await failure(c2.api('/api/a'));
    expect(e.message).toBe(l2.catalog().errors.kind.offline);
  });

  it("a caller's abort ends the request early", async () => {
    server.handle(() => ({ hang: true }));
    const ctl = new AbortController();
    setTimeout(() => ctl.abort(), 100);
    const t0 = Date.now();
    const e = await failure(client.api('/api/hang', { signal: ctl.signal }));
    expect(e.kind).toBe('offline');
    expect(Date.now() - t0).toBeLessThan(2_000);
  });

  it('a request that outlasts 15 s fails as offline', async () => {
    server.handle(() => ({ hang: true }));
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    try {
      const t0 = Date.now();
      let settled = false;
      const outcome = failure(client.api('/api/hang')).finally(() => {
        settled = true;
      });
      // vi.waitUntil would move the fake clock on: wait in real time instead.
      const deadline = performance.now() + 10_000;
      while (server.requests.length === 0 && performance.now() < deadline) await new Promise((resolve) => setImmediate(resolve));
      expect(server.requests).toHaveLength(1);
      vi.advanceTimersByTime(14_999);
      await new Promise((resolve) => setImmediate(resolve));
      expect(settled).toBe(false);
      vi.advanceTimersByTime(1);
      const e = await outcome;
      expect(e.kind).toBe('offline');
      expect(Date.now() - t0).toBe(15_000);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('multipart upload', () => {
  it('posts the form with only the bearer header, no refresh on 401', async () => {
    storage.setItem('token', 'tok');
    server.handle((r) => (r.url === '/api/up' ? { status: 200, body: { stored: true } } : { status: 401 }));
    const form = new FormData();
    form.append('file', new Blob(['hello'], { type: 'text/plain' }), 'a.txt');
    expect(await client.apiUpload('/api/up', form)).toEqual({ stored: true });
    const r = server.requests[0]!;
    expect(r.headers.authorization).toBe('Bearer tok');
    expect(r.headers['content-type']).toMatch(/^multipart\/form-data; boundary=/);
    expect(r.body).toContain('hello');
    const e = await failure(client.apiUpload('/api/other', form, { 401: 'own' }));
    expect(e).toMatchObject({ kind: 'signedOut', message: 'own', detail: 'POST /api/other (upload) → 401' });
    expect(server.requests.some((x) => x.url === '/api/auth/refresh')).toBe(false);
  });

  it('rethrows the abort itself when the caller aborted', async () => {
    server.handle(() => ({ hang: true }));
    const ctl = new AbortController();
    const p = client.apiUpload('/api/up', new FormData(), undefined, ctl.signal);
    setTimeout(() => ctl.abort(), 50);
    await expect(p).rejects.toMatchObject({ name: 'AbortError' });
  });
});
