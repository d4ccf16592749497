// The update through an installed program's window: 8.17.5 installed with
// scripts/install, a local HTTPS update server offering 9.0.1 signed with the
// test key, the page's start-up update and the title bar's update button,
// and the program that comes back after the install.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { Desktop, attachWindow, waitFor } from '../lib/window.mjs';
import {
  alteredPackage,
  currentVersion,
  endProgramsIn,
  installRelease,
  makeCertificate,
  packageRelease,
  signer,
  startUpdateServer,
} from '../lib/update-server.mjs';

let cert, pkg, good, forged, scratch;
before(() => {
  scratch = new Desktop(); // only its temporary folder: certificate and package
  cert = makeCertificate(scratch.dir);
  pkg = packageRelease(path.join(scratch.dir, '9.0.1.tar.gz'), '9.0.1');
  good = signer().sign(pkg, '9.0.1');
  forged = signer({ trusted: false }).sign(pkg, '9.0.1');
});
after(() => scratch?.close());

/** A desktop with 8.17.5 installed in its own folder, pointed at `server`. */
async function installedDesktop(server) {
  const desk = new Desktop({ env: { TOLVA_UPDATER_ENDPOINT: server.endpoint, TOLVA_UPDATER_CA_FILE: cert.cert } });
  desk.prefix = path.join(desk.dir, 'install');
  desk.binary = installRelease(desk.prefix, '8.17.5');
  await desk.start();
  return desk;
}

async function closeInstalled(desk) {
  if (!desk) return;
  endProgramsIn(desk.prefix);
  await desk.close();
}

// A page call on a program that is going away may never settle.
const answerSoon = (p, ms = 2000) =>
  Promise.race([p.catch(() => null), new Promise((resolve) => setTimeout(() => resolve(null), ms))]);
const UPDATING = 'Updating Tolva…';
const version = (page) => page.evaluate(() => window.__TOLVA_IPC__.invoke('plugin:app|version'));
const loader = (page) =>
  page.evaluate(() => {
    const el = document.getElementById('boot-loader');
    return { shown: !el.classList.contains('boot-loader--hidden'), label: el.querySelector('.boot-label')?.textContent ?? '' };
  });

/** The program the install restarted: the old one exits, the new one answers on the same debugging port. */
async function cameBack(inst) {
  await waitFor(() => inst.exited, { what: 'the old program to exit', timeout: 60000 });
  assert.deepEqual(inst.exited, { code: 0, signal: null });
  await waitFor(async () => (await fetch(`http://127.0.0.1:${inst.port}/json/version`, { signal: AbortSignal.timeout(2000) })).ok, {
    what: 'the relaunched program',
    timeout: 30000,
  });
  return attachWindow(inst.port);
}

/** The highest attempt count the page's storage has written to disk. */
function storedAttempts(dir) {
  let best = 0;
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = path.join(d, name);
      const st = statSync(p, { throwIfNoEntry: false });
      if (!st) continue;
      if (st.isDirectory()) walk(p);
      else if (d.includes('Local Storage')) {
        for (const m of readFileSync(p, 'latin1').matchAll(/"version":"9\.0\.1","attempts":(\d+)/g)) best = Math.max(best, Number(m[1]));
      }
    }
  };
  walk(dir);
  return best;
}

test('start-up update: a forged signature is refused and 8.17.5 runs on; the signed 9.0.1 installs and comes back', { timeout: 240000 }, async () => {
  const server = await startUpdateServer(cert);
  let desk;
  try {
    desk = await installedDesktop(server);
    server.offer('9.0.1', { body: pkg, signature: forged });
    const first = await desk.launch([], { startTimeout: 30000 });
    assert.equal(await version(first.page), '8.17.5');
    await waitFor(() => /\[Boot\] update\.failed .*signature/i.test(desk.log()), { what: 'update.failed', timeout: 60000 });
    // the locked loader is released: the application shows
    await waitFor(async () => !(await loader(first.page)).shown, { what: 'the application shown' });
    assert.equal(currentVersion(desk.prefix), '8.17.5');
    assert.equal(first.exited, null, 'still running');
    assert.equal(await version(first.page), '8.17.5');
    first.proc.kill('SIGTERM');
    await waitFor(() => first.exited, { what: 'the first program to end' });

    server.offer('9.0.1', { body: pkg, signature: good });
    const inst = await desk.launch([], { startTimeout: 30000 });
    // the loader stays locked in its updating state while the update installs
    await waitFor(async () => {
      const l = await answerSoon(loader(inst.page));
      return l?.shown && l.label === UPDATING;
    }, { what: 'the updating loader', interval: 20 });
    const back = await cameBack(inst);
    try {
      assert.equal(await version(back.page), '9.0.1');
      assert.equal(currentVersion(desk.prefix), '9.0.1');
      assert.match(desk.log(), /\[Boot\] update\.installing \{"version":"9\.0\.1","attempts":0\}/);
      // the new version checks too, and finds nothing newer
      await waitFor(() => /\[Boot\] update\.none/.test(desk.log().split('update.handoff.returned').at(-1)), { what: 'update.none after the restart' });
      // launch at login starts whatever version is current, not the build that wrote the entry
      await back.page.evaluate(() => window.__TOLVA_IPC__.invoke('plugin:autostart|enable'));
      const entry = readFileSync(path.join(desk.dir, 'config', 'autostart', 'app.tolva.client.desktop'), 'utf8');
      assert.match(entry, new RegExp(`^Exec="${desk.prefix}/current/app"$`, 'm'));
    } finally {
      await back.browser.close().catch(() => undefined);
    }
  } finally {
    await closeInstalled(desk);
    await server.close();
  }
});

test('three start-up attempts that never return stop the automatic install; the title-bar button installs 9.0.1 with progress', { timeout: 300000 }, async () => {
  const server = await startUpdateServer(cert);
  let desk;
  try {
    desk = await installedDesktop(server);
    server.offer('9.0.1', { body: pkg, signature: good, hang: true });
    for (let n = 1; n <= 3; n++) {
      const inst = await desk.launch([], { startTimeout: 30000 });
      await waitFor(() => server.packageRequests() === n, { what: `download ${n}`, timeout: 60000 });
      // killed mid-download once the page's record of this attempt is on disk
      await waitFor(() => storedAttempts(desk.dir) >= n, { what: `attempt ${n} recorded`, timeout: 30000 });
      endProgramsIn(desk.prefix);
      await waitFor(() => inst.exited, { what: 'the killed program' });
    }
    server.offer('9.0.1', { body: pkg, signature: good });
    const inst = await desk.launch([], { startTimeout: 30000 });
    const { page } = inst;
    await waitFor(() => desk.log().includes('[Boot] update.abandoned {"version":"9.0.1","attempts":3}'), { what: 'update.abandoned' });
    await waitFor(async () => !(await loader(page)).shown, { what: 'the application shown' });
    assert.equal(server.packageRequests(), 3, 'no fourth automatic download');
    assert.equal(currentVersion(desk.prefix), '8.17.5');

    // the button offers the version; a press downloads it with progress
    const label = () => page.evaluate(() => document.querySelector('[data-title-bar] [data-update-button]')?.getAttribute('aria-label'));
    await waitFor(label, { what: 'the update button' });
    assert.equal(await label(), 'Update to v9.0.1');
    const progress = page.waitForFunction(() => {
      const b = document.querySelector('[data-update-button]');
      const p = Number(b?.dataset.progress ?? 0);
      return b?.disabled && p > 0 && p < 100 ? b.getAttribute('aria-label') : null;
    }, undefined, { polling: 10, timeout: 60000 });
    const box = await page.evaluate(() => {
      const r = document.querySelector('[data-update-button]').getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    await page.mouse.click(box.x, box.y);
    const during = await (await progress).jsonValue();
    assert.match(during, /^Downloading… \d+%$/);
    const back = await cameBack(inst);
    try {
      assert.equal(await version(back.page), '9.0.1');
      assert.equal(currentVersion(desk.prefix), '9.0.1');
      assert.equal(server.packageRequests(), 4);
    } finally {
      await back.browser.close().catch(() => undefined);
    }
  } finally {
    await closeInstalled(desk);
    await server.close();
  }
});

test('packages redirected to http, mislabelled, older than the running version or with an escaping link are refused; 8.17.5 runs on', { timeout: 300000 }, async () => {
  const server = await startUpdateServer(cert);
  let desk;
  try {
    desk = await installedDesktop(server);
    const old = packageRelease(path.join(desk.dir, 'old.tar.gz'), '8.17.5');
    const linked = alteredPackage(path.join(desk.dir, 'linked.tar.gz'), '9.0.1', 'ln -s ../../../../../../../bin/sh helper');
    const cases = [
      { name: 'redirected to http', offer: { body: pkg, signature: good, redirect: 'http' }, error: /redirected away from https/ },
      { name: '8.17.5 labelled 9.0.1', offer: { body: old, signature: signer().sign(old, '8.17.5') }, error: /signed as version 8\.17\.5, offered as 9\.0\.1/ },
      { name: 'an older release', offer: { body: old, signature: signer().sign(old, '8.17.4') }, error: /signed as version 8\.17\.4/ },
      { name: 'a link out of the folder', offer: { body: linked, signature: signer().sign(linked, '9.0.1') }, error: /the package entry helper links outside the package/ },
    ];
    for (const c of cases) {
      server.offer('9.0.1', c.offer);
      const seen = desk.log().length;
      const inst = await desk.launch([], { startTimeout: 30000 });
      try {
        const failed = await waitFor(() => desk.log().slice(seen).match(/\[Boot\] update\.failed (.*)/)?.[1], { what: `update.failed: ${c.name}`, timeout: 90000 });
        assert.match(failed, c.error, c.name);
        await waitFor(async () => !(await loader(inst.page)).shown, { what: 'the application shown' });
        assert.equal(inst.exited, null, c.name);
        assert.equal(await version(inst.page), '8.17.5');
        assert.equal(currentVersion(desk.prefix), '8.17.5', c.name);
        assert.deepEqual(readdirSync(path.join(desk.prefix, 'versions')).filter((v) => !v.startsWith('.')), ['8.17.5'], c.name);
      } finally {
        await inst.browser.close().catch(() => undefined);
        endProgramsIn(desk.prefix);
        await inst.exit;
      }
    }
    assert.ok(!server.requests.some((u) => u.startsWith('http:')), 'nothing asked over plain http');
  } finally {
    await closeInstalled(desk);
    await server.close();
  }
});
