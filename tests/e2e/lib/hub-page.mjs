// The front end's hub client bundled on its own (esbuild from the front end's
// toolchain) and loaded into a blank page of the service double, so its
// connection runs in Chromium against the double's realtime hub.
import { createRequire } from 'node:module';
import path from 'node:path';
import { ROOT } from './chromium.mjs';

const HUB_DIR = path.join(ROOT, 'frontend/src/lib/hub');

/** Bundles the hub client with the API base pointing at `apiBase`. */
export async function bundleHub(apiBase) {
  const esbuild = createRequire(path.join(ROOT, 'frontend/package.json'))('esbuild');
  const out = await esbuild.build({
    stdin: {
      contents: [
        "export * from './connection';",
        "export * from './protocol';",
        "export * as lobby from './lobby';",
        "export * as hold from './replayHold';",
        "export * as sequence from './connectSequence';",
        "export { useServerStore } from '../stores/serverStore';",
        "export { useAppStore } from '../stores/appStore';",
        "export { useProfileStore } from '../stores/profileStore';",
      ].join('\n'),
      resolveDir: HUB_DIR,
      loader: 'ts',
    },
    bundle: true,
    format: 'iife',
    globalName: '__hub',
    target: 'es2021',
    write: false,
    logLevel: 'silent',
    define: {
      'import.meta.env': JSON.stringify({ VITE_API_BASE_URL: apiBase, MODE: 'test', DEV: false, PROD: true }),
    },
  });
  return out.outputFiles[0].text;
}

// In the page: `__probe(opts)` makes a connection to the double whose events,
// listeners and option calls are recorded in `__t`.
const PROBE = `
window.__probe = (opts = {}) => {
  const t = { events: [], gaps: [], reconnecting: [], reconnected: 0, closed: [], sessionOver: 0, refreshes: 0, media: [] };
  const conn = new __hub.LobbyConnection({
    url: () => __hub.lobby.lobbyUrl(),
    token: () => localStorage.getItem('token') ?? '',
    pointed: __hub.lobby.storeGateway,
    unreached: () => localStorage.removeItem('gateway'),
    retryDelayMs: opts.retryMs != null ? () => opts.retryMs : (k, c) => __hub.reconnectDelayMs(k, c),
    tokenRefused: async () => { t.refreshes++; return opts.refresh ? __hub.lobby.refreshForHub() : true; },
    sessionOver: () => { t.sessionOver++; },
    media: (m) => t.media.push(m),
  });
  for (const type of ['message', 'typing', 'presence', 'config', 'read']) conn.on(type, (d, f) => t.events.push({ type, n: f.n ?? null, text: d.text ?? null }));
  conn.ongap((group, held, n) => t.gaps.push({ group, held, n }));
  conn.onreconnecting((e) => t.reconnecting.push(String(e && e.message)));
  conn.onreconnected(() => { t.reconnected++; });
  conn.onclose((e) => t.closed.push(e ? e.name + ': ' + e.message : null));
  window.__t = t;
  window.__conn = conn;
  return true;
};
window.__outcome = async (p) => {
  try { return { ok: true, value: await p }; }
  catch (e) { return { ok: false, name: e.name, message: e.message, code: e.code ?? null, why: e.why ?? null, field: e.field ?? null,
    rule: e.rule ?? null, limit: e.limit ?? null, wait: e.wait ?? null, budget: e.budget ?? null, kind: e.kind ?? null,
    causeCode: e.cause && e.cause.code || null }; }
};
`;

/**
 * A new page of the double (in the given browser context) with the bundled hub
 * client and a fresh signed-in session as the only storage.
 */
export async function openHubPage(context, double, bundle, { user = 'alice' } = {}) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(`${double.url}/__test/page`);
  const session = double.control.signIn({ user });
  await page.evaluate((s) => {
    localStorage.clear();
    localStorage.setItem('token', s.token);
    localStorage.setItem('refreshToken', s.refreshToken);
    localStorage.setItem('userId', s.userId);
  }, session);
  await page.addScriptTag({ content: bundle });
  await page.addScriptTag({ content: PROBE });
  return { page, session };
}
