// Screenshot comparison against checked-in baselines (tests/e2e/baselines).
// TOLVA_UPDATE_BASELINES=1 writes the current shots as the new baselines.
// A mismatch leaves the shot and a diff image in the results folder.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';
import { ROOT } from './chromium.mjs';

export const BASELINES = path.join(ROOT, 'tests/e2e/baselines');
const RESULTS = process.env.TOLVA_RESULTS ?? path.join(ROOT, 'build/results');

/**
 * Compares a PNG with its baseline; returns the share of differing pixels
 * (a size change counts as all of them).
 * @param {Buffer} png
 * @param {string} name file name without the extension
 */
export function compareWithBaseline(png, name) {
  const file = path.join(BASELINES, `${name}.png`);
  if (process.env.TOLVA_UPDATE_BASELINES === '1') {
    mkdirSync(BASELINES, { recursive: true });
    writeFileSync(file, png);
    return { ratio: 0, updated: true };
  }
  if (!existsSync(file)) throw new Error(`no baseline ${file}: run with TOLVA_UPDATE_BASELINES=1 and review the image`);
  const want = PNG.sync.read(readFileSync(file));
  const got = PNG.sync.read(png);
  if (want.width !== got.width || want.height !== got.height) {
    keep(name, png, null);
    return { ratio: 1, size: `${got.width}x${got.height} against ${want.width}x${want.height}` };
  }
  const diff = new PNG({ width: want.width, height: want.height });
  const pixels = pixelmatch(want.data, got.data, diff.data, want.width, want.height, { threshold: 0.1 });
  const ratio = pixels / (want.width * want.height);
  if (pixels > 0) keep(name, png, PNG.sync.write(diff));
  return { ratio, pixels };
}

function keep(name, png, diff) {
  const dir = path.join(RESULTS, 'screenshots');
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, `${name}.png`), png);
  if (diff) writeFileSync(path.join(dir, `${name}.diff.png`), diff);
}
