// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { OutputBundle } from 'rollup';
import { bootPage, bootTexts } from './bootPage';
import { catalogs } from '../src/lib/i18n/catalogs';

type Handler = (html: string, ctx: { bundle?: OutputBundle }) => string;

function transform(html: string, bundle?: Record<string, unknown>): string {
  const plugin = bootPage();
  (plugin.configResolved as (c: { env: Record<string, string> }) => void)({ env: { VITE_STATUS_PAGE_URL: 'https://status.example.net/' } });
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
