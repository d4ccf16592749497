// The page's content security policy, made at build time from the build
// settings and written into index.html as a <meta> element, so that it holds
// wherever the page is served from (the desktop shell's own scheme, which
// cannot send headers, a static host, a test server). Scripts come from the
// page's own origin and the boot page's inline scripts (by their hashes) only.
import { createHash } from 'node:crypto';

export interface CspSettings {
  /** The service's API origin (REST, telemetry, and the hub on the same host). */
  apiBaseUrl: string;
  /** The status page (its summary is read while the loader stalls). */
  statusPageUrl: string;
  /** Hub gateways are the API host or hosts under this domain. */
  serviceDomain: string;
  /** Sources the voice nodes' signalling sockets may come from (space-separated CSP sources). */
  voiceHosts: string;
  /** The clip page host (clip statistics, views and likes, clip files). */
  clipPageUrl: string;
  /** The GIF service's API origin. */
  gifApiUrl: string;
  /** Storage hosts that large uploads go to in blocks (space-separated CSP sources). */
  uploadHosts: string;
}

/** The default storage hosts of block uploads. */
export const DEFAULT_UPLOAD_HOSTS = 'https://*.blob.core.windows.net';

/** Fixed hosts of the embedded players (the addresses are rebuilt from parsed ids, never taken from a message). */
export const EMBED_HOSTS = ['https://www.youtube-nocookie.com', 'https://open.spotify.com', 'https://streamable.com', 'https://medal.tv', 'https://w.soundcloud.com'];

const IP_LITERAL = /^(\d{1,3}(\.\d{1,3}){3}|\[[0-9a-f:.]+\])$/i;

/** The default voice sources: secure sockets to hosts under the service's domain. */
export function defaultVoiceHosts(serviceDomain: string): string {
  const domain = serviceDomain.trim().toLowerCase().replace(/^\.+|\.+$/g, '');
  return domain === '' || IP_LITERAL.test(domain) ? '' : `wss://*.${domain}:*`;
}

/** "sha256-…" of every inline classic script of the page, in document order. */
export function inlineScriptHashes(html: string): string[] {
  const out: string[] = [];
  for (const m of html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi)) {
    const attrs = m[1] ?? '';
    if (/\ssrc\s*=/i.test(attrs)) continue;
    out.push(`'sha256-${createHash('sha256').update(m[2] ?? '', 'utf8').digest('base64')}'`);
  }
  return out;
}

/** Source expressions that are only a scheme, host and port (no quotes, separators or paths). */
function sources(list: string): string[] {
  return list
    .split(/\s+/)
    .filter(Boolean)
    .filter((s) => /^[a-z][a-z0-9+.-]*:\/\/[A-Za-z0-9.*\-[\]:]+$/.test(s));
}

export function contentSecurityPolicy(s: CspSettings, scriptHashes: string[]): string {
  const api = new URL(s.apiBaseUrl);
  const socket = api.protocol === 'https:' ? 'wss:' : 'ws:';
  const connect = new Set<string>(["'self'", api.origin, `${socket}//${api.host}`]);
  const domain = s.serviceDomain.trim().toLowerCase().replace(/^\.+|\.+$/g, '');
  if (domain !== '' && !IP_LITERAL.test(domain)) {
    connect.add(`${socket}//${domain}:*`);
    connect.add(`${socket}//*.${domain}:*`);
  }
  connect.add(new URL(s.statusPageUrl).origin);
  // the desktop shell's endpoint for raw-body commands (its port changes with each launch; it checks the page's origin and a secret)
  connect.add('http://127.0.0.1:*');
  for (const v of sources(s.voiceHosts)) connect.add(v);
  connect.add(new URL(s.clipPageUrl).origin);
  connect.add(new URL(s.gifApiUrl).origin);
  for (const v of sources(s.uploadHosts)) connect.add(v);
  // the service's own media (avatars, attachments): any https host is allowed below; a plain-http service (a local one) by its origin
  const serviceMedia = api.protocol === 'https:' ? [] : [api.origin];
  const directives: [string, string[]][] = [
    ['default-src', ["'self'"]],
    ['script-src', ["'self'", "'wasm-unsafe-eval'", ...scriptHashes]],
    // the dialogs' scroll lock writes small <style> elements at run time
    ['style-src', ["'self'", "'unsafe-inline'"]],
    // avatars, attachments and linked media come from the service's and other web hosts
    ['img-src', ["'self'", 'data:', 'blob:', 'https:', ...serviceMedia]],
    ['media-src', ["'self'", 'data:', 'blob:', 'https:', ...serviceMedia]],
    ['font-src', ["'self'", 'data:']],
    ['connect-src', [...connect]],
    // embedded players, and the hidden frame that hands an invite to the desktop app
    ['frame-src', [...EMBED_HOSTS, 'tolva:']],
    ['object-src', ["'none'"]],
    ['base-uri', ["'none'"]],
    ['form-action', ["'self'"]],
  ];
  return directives.map(([name, list]) => `${name} ${list.join(' ')}`).join('; ');
}

/** Puts the policy into the page's head, before its first script. */
export function withPolicy(html: string, policy: string): string {
  const meta = `<meta http-equiv="Content-Security-Policy" content="${policy.replace(/"/g, '&quot;')}" />`;
  const at = html.search(/<meta charset[^>]*>/i);
  if (at < 0) throw new Error('index.html has no <meta charset>: the policy must come before any script');
  const end = html.indexOf('>', at) + 1;
  return `${html.slice(0, end)}\n    ${meta}${html.slice(end)}`;
}
