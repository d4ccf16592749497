// Fills the boot page's inline scripts at build time: the loader texts of each
// language (taken from the catalogs, so they cannot drift) and the chunks to
// preload for a signed-in start.
import type { OutputBundle, OutputChunk } from 'rollup';
import type { Plugin } from 'vite';
import { catalogs } from '../src/lib/i18n/catalogs';
import { DEFAULT_API_BASE_URL, DEFAULT_CLIP_PAGE_URL, DEFAULT_GIF_API_URL, DEFAULT_STATUS_PAGE_URL, setting } from '../src/lib/config/defaults.js';
import { DEFAULT_UPLOAD_HOSTS, contentSecurityPolicy, defaultVoiceHosts, inlineScriptHashes, withPolicy, type CspSettings } from './csp';

/** Name of the chunk that holds the signed-in layout. */
export const SIGNED_IN_CHUNK = 'MainLayout';

export function bootTexts(): Record<string, { label: string; stalled: string; status: string; reload: string; words: string[] }> {
  const out: Record<string, { label: string; stalled: string; status: string; reload: string; words: string[] }> = {};
  for (const [code, cat] of Object.entries(catalogs)) {
    out[code] = {
      label: cat.ui.loading,
      stalled: cat.boot.loader.stalled,
      status: cat.boot.loader.status,
      reload: cat.boot.loader.reload,
      words: [...cat.common.loadingWords],
    };
  }
  return out;
}

function warmPreload(bundle: OutputBundle | undefined, html: string): string[] {
  if (!bundle) return [];
  const chunks = Object.values(bundle).filter((c): c is OutputChunk => c.type === 'chunk');
  const layout = chunks.find((c) => c.name === SIGNED_IN_CHUNK && !c.isEntry);
  if (!layout) return [];
  return [layout.fileName, ...layout.imports]
    .filter((f) => !html.includes(`/${f}"`))
    .map((f) => `/${f}`);
}

/** Language code → the chunk of its catalog, for the languages not in the entry module. */
export function catalogChunks(bundle: OutputBundle | undefined): Record<string, string> {
  if (!bundle) return {};
  const out: Record<string, string> = {};
  for (const c of Object.values(bundle)) {
    if (c.type !== 'chunk' || c.isEntry) continue;
    const m = /\/src\/lib\/i18n\/catalogs\/([A-Za-z-]+)\.ts$/.exec(c.facadeModuleId ?? '');
    const code = m?.[1];
    if (code && code !== 'en') out[code] = `/${c.fileName}`;
  }
  return out;
}

/** JSON that is safe inside an inline script. */
function scriptJson(v: unknown): string {
  return JSON.stringify(v).replace(/</g, '\\u003c');
}

/** The policy's settings from the build's environment (VITE_*). */
export function cspSettings(env: Record<string, string | undefined>): CspSettings {
  const apiBaseUrl = setting(env.VITE_API_BASE_URL, DEFAULT_API_BASE_URL);
  const serviceDomain = setting(env.VITE_SERVICE_DOMAIN, new URL(apiBaseUrl).hostname);
  return {
    apiBaseUrl,
    statusPageUrl: setting(env.VITE_STATUS_PAGE_URL, DEFAULT_STATUS_PAGE_URL),
    serviceDomain,
    voiceHosts: env.VITE_VOICE_HOSTS?.trim() || defaultVoiceHosts(serviceDomain),
    clipPageUrl: setting(env.VITE_CLIP_PAGE_URL, DEFAULT_CLIP_PAGE_URL),
    gifApiUrl: setting(env.VITE_GIF_API_URL, DEFAULT_GIF_API_URL),
    uploadHosts: env.VITE_UPLOAD_HOSTS?.trim() || DEFAULT_UPLOAD_HOSTS,
  };
}

export function bootPage(): Plugin {
  let statusUrl = DEFAULT_STATUS_PAGE_URL;
  let csp: CspSettings | null = null;
  return {
    name: 'tolva-boot-page',
    configResolved(config) {
      statusUrl = setting(config.env.VITE_STATUS_PAGE_URL as string | undefined, DEFAULT_STATUS_PAGE_URL);
      // the development server injects scripts of its own: the policy is for built pages
      csp = config.command === 'build' ? cspSettings(config.env as Record<string, string | undefined>) : null;
    },
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const host = new URL(statusUrl).host;
        const filled = html
          .replace('/*__BOOT_TEXTS__*/ {}', scriptJson(bootTexts()))
          .replace('/*__WARM_PRELOAD__*/ []', scriptJson(warmPreload(ctx.bundle, html)))
          .replace('/*__CATALOG_CHUNKS__*/ {}', scriptJson(catalogChunks(ctx.bundle)))
          .replace(/%STATUS_PAGE_URL%/g, statusUrl)
          .replace(/%STATUS_PAGE_HOST%/g, host);
        return csp ? withPolicy(filled, contentSecurityPolicy(csp, inlineScriptHashes(filled))) : filled;
      },
    },
  };
}
