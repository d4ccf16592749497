// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { OutputBundle } from 'rollup';
import { createHash } from 'node:crypto';
import { bootPage, bootTexts, cspSettings } from './bootPage';
import { contentSecurityPolicy, inlineScriptHashes } from './csp';
import { catalogs } from '../src/lib/i18n/catalogs';

type Handler = (html: string, ctx: { bundle?: OutputBundle }) => string;

function transform(html: string, bundle?: Record<string, unknown>): string {
  const plugin = bootPage();
  (plugin.configResolved as (c: { command: string; env: Record<string, string> }) => void)({ command: 'serve', env: { VITE_STATUS_PAGE_URL: 'https://status.example.net/' } });
  const hook = plugin.transformIndexHtml as { handler: Handler };
  return hook.handler(html, { bundle: bundle as OutputBundle | undefined });
}

describe('boot page', () => {
  it('carries each language\'s loader texts and all 30 loading words from the catalogs', () => {
    const texts = bootTexts();
    expect(Object.keys(texts)).toEqual(['en', 'pt-BR', 'nb', 'sv']);
    for (const [code, t] of Object.entries(texts)) {
      const cat = catalogs[code as keyof typeof catalogs];
      expect(t).toEqual({
        label: cat.ui.loading,
        stalled: cat.boot.loader.stalled,
        status: cat.boot.loader.status,
        reload: cat.boot.loader.reload,
        words: cat.common.loadingWords,
      });
    }
    expect(texts.en!.stalled).toBe('Hmm, this is taking longer than usual. The server might be unreachable.');
  });

  it('fills the placeholders, the status link, and the warm preload from the signed-in chunk', () => {
    const html = `<a href="%STATUS_PAGE_URL%">Check %STATUS_PAGE_HOST%</a><script>var t = /*__BOOT_TEXTS__*/ {}; var f = /*__WARM_PRELOAD__*/ [];</script><link rel="modulepreload" href="/assets/react-1.js">`;
    const bundle = {
      'assets/MainLayout-a.js': { type: 'chunk', name: 'MainLayout', isEntry: false, fileName: 'assets/MainLayout-a.js', imports: ['assets/react-1.js', 'assets/Skeleton-b.js'] },
      'assets/index-c.js': { type: 'chunk', name: 'index', isEntry: true, fileName: 'assets/index-c.js', imports: [] },
    };
    const out = transform(html, bundle);
    expect(out).toContain('<a href="https://status.example.net">Check status.example.net</a>');
    expect(out).toContain('var f = ["/assets/MainLayout-a.js","/assets/Skeleton-b.js"];');
    expect(out).not.toContain('__BOOT_TEXTS__');
    expect(transform(html)).toContain('var f = [];');
  });
});

describe('content security policy', () => {
  const directive = (policy: string, name: string): string[] =>
    (policy.split('; ').find((d) => d.startsWith(`${name} `)) ?? '').split(' ').slice(1);

  it('a built page carries the policy before its first script, with the hashes of exactly its inline scripts', () => {
    const plugin = bootPage();
    (plugin.configResolved as (c: { command: string; env: Record<string, string> }) => void)({ command: 'build', env: {} });
    const html = `<html><head><meta charset="UTF-8" /><script>var a = 1;</script><script type="module" src="/assets/index.js"></script><script>\n  var t = /*__BOOT_TEXTS__*/ {};\n</script></head></html>`;
    const out = (plugin.transformIndexHtml as { handler: Handler }).handler(html, {});
    const meta = /<meta http-equiv="Content-Security-Policy" content="([^"]*)" \/>/.exec(out);
    expect(meta).not.toBeNull();
    expect(out.indexOf(meta![0])).toBeLessThan(out.indexOf('<script'));
    const scripts = directive(meta![1]!, 'script-src');
    const filled = [...out.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => `'sha256-${createHash('sha256').update(m[1]!).digest('base64')}'`);
    expect(scripts).toEqual(["'self'", "'wasm-unsafe-eval'", ...filled]);
    expect(inlineScriptHashes(out)).toEqual(filled);
  });

  // clip pages, the GIF service and the storage that large uploads go to
  const CLIPS_AND_GIFS = ['https://clips.tolva.app', 'https://api.klipy.com', 'https://*.blob.core.windows.net'];

  it.each([
    [
      'defaults',
      {},
      ["'self'", 'https://tolva.app', 'wss://tolva.app', 'wss://tolva.app:*', 'wss://*.tolva.app:*', 'https://status.tolva.app', 'http://127.0.0.1:*', ...CLIPS_AND_GIFS],
      [],
    ],
    [
      'a local service and voice node',
      { VITE_API_BASE_URL: 'http://127.0.0.1:8080', VITE_STATUS_PAGE_URL: 'http://127.0.0.1:8081/', VITE_VOICE_HOSTS: 'ws://127.0.0.1:* bad;source https: wss://voice.example.net' },
      ["'self'", 'http://127.0.0.1:8080', 'ws://127.0.0.1:8080', 'http://127.0.0.1:8081', 'http://127.0.0.1:*', 'ws://127.0.0.1:*', 'wss://voice.example.net', ...CLIPS_AND_GIFS],
      ['http://127.0.0.1:8080'],
    ],
    [
      'gateways under their own domain',
      { VITE_API_BASE_URL: 'https://api.example.net', VITE_SERVICE_DOMAIN: 'example.net' },
      ["'self'", 'https://api.example.net', 'wss://api.example.net', 'wss://example.net:*', 'wss://*.example.net:*', 'https://status.tolva.app', 'http://127.0.0.1:*', ...CLIPS_AND_GIFS],
      [],
    ],
  ])('connections (%s)', (_, env, connect, serviceMedia) => {
    const policy = contentSecurityPolicy(cspSettings(env), []);
    expect(directive(policy, 'connect-src')).toEqual(connect);
    expect(directive(policy, 'default-src')).toEqual(["'self'"]);
    expect(directive(policy, 'object-src')).toEqual(["'none'"]);
    // a plain-http service's own media is allowed by its origin, https hosts as a scheme
    const media = ["'self'", 'data:', 'blob:', 'https:', ...serviceMedia];
    expect(directive(policy, 'media-src')).toEqual(media);
    expect(directive(policy, 'img-src')).toEqual(media);
    expect(policy).not.toContain("'unsafe-eval'");
    expect(directive(policy, 'script-src')).not.toContain("'unsafe-inline'");
  });
});
