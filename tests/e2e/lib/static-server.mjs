// A small static file server on 127.0.0.1 for the front end's built folder.
// Paths that are no file get index.html (the client-side router handles them),
// like the program's own asset serving. Extra routes answer before the files.
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.txt': 'text/plain',
  '.svg': 'image/svg+xml',
  '.wasm': 'application/wasm',
  '.woff2': 'font/woff2',
  '.mp3': 'audio/mpeg',
  '.png': 'image/png',
  '.ico': 'image/vnd.microsoft.icon',
};

/**
 * @param {string} root folder to serve
 * Routes are keyed by "host/path" or by path alone; a handler returns
 * { status, headers, body } (body: text, or JSON for anything else).
 * `fallback(host, path)` may return a handler for paths that no route names.
 * @param {{ routes?: Record<string, (req: import('node:http').IncomingMessage, body: string) => any>, fallback?: (host: string, path: string) => ((req: import('node:http').IncomingMessage, body: string) => any) | null, tls?: { key: string, cert: string } }} [opts]
 */
export async function startStaticServer(root, opts = {}) {
  const routes = opts.routes ?? {};
  const base = path.resolve(root);
  const handler = async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url ?? '/', 'http://x');
    const host = String(req.headers.host ?? '').replace(/:\d+$/, '');
    const route = routes[`${host}${url.pathname}`] ?? routes[url.pathname] ?? opts.fallback?.(host, url.pathname);
    if (route) {
      const r = (await route(req, body)) ?? {};
      const payload = r.body === undefined ? '' : typeof r.body === 'string' ? r.body : JSON.stringify(r.body);
      res.writeHead(r.status ?? 200, {
        'Access-Control-Allow-Origin': '*',
        ...(typeof r.body === 'object' ? { 'Content-Type': 'application/json' } : {}),
        ...(r.headers ?? {}),
      });
      res.end(payload);
      return;
    }
    let rel;
    try {
      rel = decodeURIComponent(url.pathname).replace(/^\/+/, '');
    } catch {
      rel = '';
    }
    let file = path.resolve(base, rel || 'index.html');
    if (!file.startsWith(base + path.sep) && file !== base) file = path.join(base, 'index.html');
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file');
    } catch {
      file = path.join(base, 'index.html');
    }
    try {
      const data = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(data);
    } catch {
      res.writeHead(404);
      res.end();
    }
  };
  const server = opts.tls ? createTlsServer(opts.tls, handler) : createServer(handler);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return {
    port,
    url: `${opts.tls ? 'https' : 'http'}://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve(undefined));
      }),
  };
}
