// The message list with a channel of 10,000 messages in Chromium: time to the
// first painted frame of the newest messages, and frames while scrolling to
// the top, for the virtualised list against the same rows drawn without
// virtualisation (the in-run anchor). Needs a built front end (for the
// stylesheet) and Debian's chromium.
//   node bench/chat/list-bench.mjs [runs] [messages]
import http from 'node:http';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const ROOT = path.resolve(import.meta.dirname, '../..');
const SRC = path.join(ROOT, 'frontend/src');
const DIST = path.join(ROOT, 'frontend/dist');
const { chromium } = createRequire(path.join(ROOT, 'tests/e2e/package.json'))('playwright-core');
const esbuild = createRequire(path.join(ROOT, 'frontend/package.json'))('esbuild');

const runs = Number(process.argv[2] ?? 3);
const COUNT = Number(process.argv[3] ?? 10_000);
const SCROLL_STEP_PX = 800;
/** The list without virtualisation may take minutes to reach the top; its frames are sampled for this long. */
const SCROLL_MAX_MS = { virtualised: 120_000, plain: 15_000 };

const css = readdirSync(path.join(DIST, 'assets')).filter((f) => f.endsWith('.css'));
if (!css.length) throw new Error('build the front end first (npm run build in frontend/)');

const ENTRY = `
import { createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import { MessageList } from './screens/chat/MessageList';
import { MessageRow } from './screens/chat/MessageRow';
import { useAuthStore } from './lib/stores/authStore';

const words = 'the quick brown fox jumps over the lazy dog and then it naps for a while'.split(' ');
export function makeMessages(n) {
  const t0 = Date.UTC(2026, 0, 1);
  const out = [];
  for (let i = 0; i < n; i++) {
    const len = 3 + ((i * 7) % 40);
    let text = '';
    for (let k = 0; k < len; k++) text += words[(i + k) % words.length] + ' ';
    if (i % 17 === 0) text += 'https://example.com/page/' + i;
    if (i % 11 === 0) text += ' :joy: @Bob';
    const author = i % 5 < 3 ? 'u1' : 'u2';
    out.push({ id: 'm' + i, channelId: 'c', authorId: author, authorNickname: author === 'u1' ? 'Alice' : 'Bob', authorAvatarUrl: null,
      content: text.trim(), createdAt: new Date(t0 + i * 180000).toISOString().replace('Z', '123Z'), isEdited: i % 13 === 0,
      attachments: [], embeds: [], reactions: i % 9 === 0 ? [{ userId: 'u1', emoji: ':fire:' }, { userId: 'u2', emoji: ':fire:' }] : [],
      replyToMessageId: null, replyTo: null, threadReplies: [], type: 0 });
  }
  return out;
}

const actions = { reply() {}, react() {}, edit: async () => {}, remove() {}, retry() {}, discard() {}, jumpTo() {}, openThread() {}, dismissAside() {}, report() {}, removeEmbed() {} };
const text = { resolveMention: (n) => (n.toLowerCase() === 'bob' ? { userId: 'u2', nickname: 'Bob' } : null) };

const frame = () => new Promise((r) => requestAnimationFrame(() => r()));

/** Mounts the list and resolves with the ms from the start of the render to the first painted frame. */
export async function mount(messages, plain) {
  useAuthStore.setState({ userId: 'u1' });
  const el = document.getElementById('root');
  const renderMessage = (m, grouped) => createElement(MessageRow, { message: m, grouped, selfId: 'u1', canManage: false, editing: false, setEditing() {}, actions, text });
  // warm-up: the modules' first-use costs (catalog, formatters, emoji table) are paid before the chat opens in the app
  const warm = createRoot(el);
  flushSync(() => warm.render(createElement(MessageList, { channelId: 'w', messages: messages.slice(-20), hasMore: false, detached: false, selfId: 'u1', onLoadOlder() {}, onLoadNewer() {}, renderMessage, plain })));
  // and the page has been laid out and painted once, as the app's shell is before a channel opens
  await frame();
  await frame();
  warm.unmount();
  await frame();
  const t0 = performance.now();
  const root = createRoot(el);
  flushSync(() => root.render(createElement(MessageList, { channelId: 'c', messages, hasMore: false, detached: false, selfId: 'u1', onLoadOlder() {}, onLoadNewer() {}, renderMessage, plain })));
  await frame();
  await frame();
  return performance.now() - t0;
}

/** Scrolls to the top in steps, one per frame; frame times in ms. */
export function scrollToTop(step, maxMs) {
  const el = document.querySelector('[data-message-scroller]');
  return new Promise((resolve) => {
    const frames = [];
    let last = performance.now();
    let start = null;
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      start ??= now;
      if (el.scrollTop <= 0 || now - start > maxMs) return resolve({ frames, height: el.scrollHeight, reachedTop: el.scrollTop <= 0 });
      el.scrollTop = Math.max(0, el.scrollTop - step);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame((now) => { last = now; requestAnimationFrame(tick); });
  });
}
`;

const bundle = (
  await esbuild.build({
    stdin: { contents: ENTRY, resolveDir: SRC, loader: 'tsx' },
    bundle: true,
    format: 'iife',
    globalName: '__bench',
    target: 'es2022',
    jsx: 'automatic',
    minify: true,
    write: false,
    logLevel: 'silent',
    define: { 'import.meta.env': JSON.stringify({ MODE: 'production', DEV: false, PROD: true }), 'process.env.NODE_ENV': '"production"' },
  })
).outputFiles[0].text;

const page = `<!doctype html><html class="dark"><head><meta charset="utf-8">${css.map((f) => `<link rel="stylesheet" href="/assets/${f}">`).join('')}
<style>html,body,#root{height:100%;margin:0} #root{display:flex;flex-direction:column;width:900px}</style></head>
<body><div id="root"></div><script src="/bench.js"></script></body></html>`;

const server = http.createServer((req, res) => {
  const p = new URL(req.url, 'http://x').pathname;
  if (p === '/bench.js') return res.writeHead(200, { 'content-type': 'text/javascript' }).end(bundle);
  if (p.startsWith('/assets/')) {
    const file = path.join(DIST, 'assets', path.basename(p));
    if (existsSync(file)) return res.writeHead(200, { 'content-type': file.endsWith('.css') ? 'text/css' : 'font/woff2' }).end(readFileSync(file));
  }
  res.writeHead(200, { 'content-type': 'text/html' }).end(page);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/`;

const browser = await chromium.launch({
  executablePath: process.env.TOLVA_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'],
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

async function one(plain) {
  const ctx = await browser.newContext({ viewport: { width: 900, height: 800 } });
  const pg = await ctx.newPage();
  pg.on('pageerror', (e) => console.error('page error:', e.message));
  pg.on('crash', () => console.error('page crashed'));
  pg.on('console', (m) => m.type() === 'error' && console.error('console:', m.text()));
  await pg.goto(url);
  await pg.evaluate(() => document.fonts.ready);
  const firstMs = await pg.evaluate(([n, p]) => __bench.mount(__bench.makeMessages(n), p), [COUNT, plain]);
  await pg.waitForTimeout(300);
  const { frames, height, reachedTop } = await pg.evaluate(([step, max]) => __bench.scrollToTop(step, max), [SCROLL_STEP_PX, SCROLL_MAX_MS[plain ? 'plain' : 'virtualised']]);
  await ctx.close();
  const total = frames.reduce((a, b) => a + b, 0);
  return { firstMs, fps: (frames.length / total) * 1000, p95: pct(frames, 0.95), worst: Math.max(...frames), frames: frames.length, height, reachedTop };
}

const results = { virtualised: [], plain: [] };
for (let i = 0; i < runs; i++) {
  results.virtualised.push(await one(false));
  results.plain.push(await one(true));
}
await browser.close();
server.close();

console.log(`message list, ${COUNT} messages, ${runs} runs (medians), scrolling ${SCROLL_STEP_PX}px per frame to the top (the plain list for at most ${SCROLL_MAX_MS.plain / 1000} s)`);
console.log('list          first render ms   scroll fps   p95 frame ms   worst frame ms   frames   content px   reached top');
for (const [name, rs] of Object.entries(results)) {
  const m = (k) => median(rs.map((r) => r[k]));
  console.log(
    `${name.padEnd(13)} ${m('firstMs').toFixed(1).padStart(15)}   ${m('fps').toFixed(1).padStart(10)}   ${m('p95').toFixed(1).padStart(12)}   ${m('worst').toFixed(1).padStart(14)}   ${String(m('frames')).padStart(6)}   ${String(Math.round(m('height'))).padStart(10)}   ${rs.every((r) => r.reachedTop) ? 'yes' : 'no'}`,
  );
}
const v = results.virtualised;
const ok = median(v.map((r) => r.firstMs)) < 100 && median(v.map((r) => r.fps)) >= 55;
console.log(`goal (first render < 100 ms, scrolling >= 55 fps): ${ok ? 'met' : 'not met'}`);
