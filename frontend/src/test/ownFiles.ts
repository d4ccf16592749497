// The desktop window's way of serving the page's own files, for tests: an
// XMLHttpRequest GET reaches the given answer, fetch() is refused as the
// window's custom scheme refuses it.
import { vi } from 'vitest';

export interface OwnAnswer {
  status: number;
  body?: ArrayBuffer | string;
}

export interface OwnFilesDouble {
  /** Every path read, in order. */
  read: string[];
  /** Request headers of each read, in order. */
  headers: Record<string, string>[];
}

export function serveOwnFiles(answer: (path: string) => OwnAnswer | Promise<OwnAnswer>): OwnFilesDouble {
  const double: OwnFilesDouble = { read: [], headers: [] };
  class FakeXhr {
    status = 0;
    response: ArrayBuffer | null = null;
    responseType = '';
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    onabort: (() => void) | null = null;
    private path = '';
    private sent: Record<string, string> = {};
    open(method: string, path: string): void {
      if (method !== 'GET') throw new Error(`unexpected ${method}`);
      this.path = path;
    }
    setRequestHeader(name: string, value: string): void {
      this.sent[name] = value;
    }
    send(): void {
      double.read.push(this.path);
      double.headers.push(this.sent);
      void Promise.resolve(answer(this.path)).then((a) => {
        this.status = a.status;
        const body = typeof a.body === 'string' ? new TextEncoder().encode(a.body).buffer : a.body;
        this.response = body ?? null;
        if (a.status < 0) this.onerror?.();
        else this.onload?.();
      });
    }
  }
  vi.stubGlobal('XMLHttpRequest', FakeXhr);
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: unknown) => {
      throw new TypeError(`Fetch API cannot load ${String(url)}. URL scheme "tolva-app" is not supported.`);
    }),
  );
  return double;
}
