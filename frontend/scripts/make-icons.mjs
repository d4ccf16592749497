// Renders public/favicon.svg into the bitmap icons with Debian's Chromium:
// favicon-32.png (32 x 32), favicon-128.png (180 x 180, the touch icon) and
// favicon.ico (16, 24, 32, 48, 64 and 256 pixels, PNG-compressed entries).
// Run from frontend/: node scripts/make-icons.mjs (needs tests/e2e's node_modules).
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from '../../tests/e2e/node_modules/playwright-core/index.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const pub = path.join(here, '../public');
const svg = readFileSync(path.join(pub, 'favicon.svg'), 'utf8');

const browser = await chromium.launch({
  executablePath: process.env.TOLVA_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});
const page = await browser.newPage();
async function render(size) {
  await page.setViewportSize({ width: size, height: size });
  await page.setContent(
    `<html><body style="margin:0;background:transparent"><img src="data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}" width="${size}" height="${size}" style="display:block"></body></html>`,
  );
  await page.waitForFunction(() => document.images[0].complete);
  return page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
}

writeFileSync(path.join(pub, 'favicon-32.png'), await render(32));
writeFileSync(path.join(pub, 'favicon-128.png'), await render(180));

const sizes = [16, 24, 32, 48, 64, 256];
const images = [];
for (const s of sizes) images.push(await render(s));
const header = Buffer.alloc(6);
header.writeUInt16LE(0, 0);
header.writeUInt16LE(1, 2);
header.writeUInt16LE(sizes.length, 4);
const dir = Buffer.alloc(16 * sizes.length);
let offset = 6 + dir.length;
sizes.forEach((s, i) => {
  const e = i * 16;
  dir.writeUInt8(s >= 256 ? 0 : s, e);
  dir.writeUInt8(s >= 256 ? 0 : s, e + 1);
  dir.writeUInt8(0, e + 2);
  dir.writeUInt8(0, e + 3);
  dir.writeUInt16LE(1, e + 4);
  dir.writeUInt16LE(32, e + 6);
  dir.writeUInt32LE(images[i].length, e + 8);
  dir.writeUInt32LE(offset, e + 12);
  offset += images[i].length;
});
writeFileSync(path.join(pub, 'favicon.ico'), Buffer.concat([header, dir, ...images]));
await browser.close();
