// The program under bad local input: paths with control bytes, a damaged
// window-state file, odd single-instance messages and launch arguments,
// wrongly typed plugin options, links of other schemes, and a running
// instance that does not answer a second launch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Desktop, waitFor, FIXTURE_BINARY } from '../lib/window.mjs';

let desk, opened;
before(async () => {
  // The system's opener is a script that notes what it was asked to open.
  const scratch = new Desktop();
  const bin = path.join(scratch.dir, 'bin');
  mkdirSync(bin);
  opened = path.join(scratch.dir, 'opened.txt');
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
  chmodSync(path.join(bin, 'xdg-open'), 0o755);
  desk = await new Desktop({ binary: FIXTURE_BINARY, env: { PATH: `${bin}:${process.env.PATH}` } }).start();
  desk.scratch = scratch;
});
after(async () => {
  await desk?.close();
  desk?.scratch.close();
});

const openedNow = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
const invoke = (page, cmd, args) =>
  page.evaluate(([c, a]) => window.__TOLVA_IPC__.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ error: String(e) })), [cmd, args]);
async function end(inst) {
  await inst.browser.close().catch(() => undefined);
  inst.proc.kill('SIGKILL');
  await inst.exit;
}
const stateFile = () => path.join(desk.dir, 'config', 'app.tolva.client', '.window-state.json');

test('a damaged window-state file starts the program at the default size', async () => {
  mkdirSync(path.dirname(stateFile()), { recursive: true });
  writeFileSync(stateFile(), JSON.stringify({ main: { x: null, y: 0, width: 640, height: 480, maximized: false } }));
  const inst = await desk.launch();
  try {
    // the configured 1200 wide window, not the 640 × 480 of the damaged entry
    const [width, height] = await inst.page.evaluate(() => [window.innerWidth, window.innerHeight]);
    assert.equal(width, 1200);
    assert.ok(height > 700, `${height}`);
    assert.equal(inst.exited, null);
  } finally {
    await end(inst);
  }
});

test('paths with control bytes, wrong dialog options and odd links are refused; the program goes on', { timeout: 120000 }, async () => {
  rmSync(stateFile(), { force: true });
  const inst = await desk.launch();
  const { page } = inst;
  try {
    const downloads = (await invoke(page, 'plugin:path|resolve_directory', { directory: 'Download' })).ok;
    mkdirSync(path.join(downloads, 'sub'), { recursive: true });
    writeFileSync(path.join(downloads, 'file.txt'), 'x');

    // A NUL byte hides a climb out of Downloads from the system calls, not from the opener.
    for (const [cmd, args] of [
      ['plugin:opener|open_path', { path: `${downloads}/file.txt\u0000/../../../../etc/passwd` }],
      ['plugin:opener|reveal_item_in_dir', { path: `${downloads}/file.txt\u0000/../../../../etc/passwd` }],
      ['plugin:opener|open_path', { paths: [`${downloads}/file.txt`, `${downloads}/\u001b[2J`] }],
    ]) {
      const r = await invoke(page, cmd, args);
      assert.match(r.error ?? '', /^Not allowed to open path .*\\x(00|1b)/, `${cmd} ${JSON.stringify(args)}`);
    }
    // What is opened is the canonical path inside the scope.
    assert.deepEqual(await invoke(page, 'plugin:opener|open_path', { path: `${downloads}/sub/../file.txt` }), { ok: null });
    await waitFor(() => openedNow().length > 0, { what: 'the opener' });
    assert.deepEqual(openedNow(), [`file://${downloads}/file.txt`]);

    // A wrongly typed dialog option fails its call; nothing is shown, the program answers on.
    for (const options of [{ multiple: 'yes' }, { directory: 1 }, { title: 5 }]) {
      const r = await invoke(page, 'plugin:dialog|open', { options });
      assert.match(r.error ?? '', /^invalid args `options` for command `open`: \w+ is not a (boolean|string)$/);
    }
    assert.equal((await invoke(page, 'plugin:app|version')).ok, '8.17.5');

    // Links: only http, https, mailto and tel leave for the system's handler.
    const before = openedNow().length;
    await page.evaluate(() => {
      for (const [i, href] of ['file:///etc/passwd', 'javascript:void(0)', 'ftp://example.com/x', 'https://example.com/ok'].entries()) {
        const a = document.createElement('a');
        a.href = href;
        a.target = '_blank';
        a.id = `link${i}`;
        a.textContent = href;
        a.style = 'display:block;font-size:20px';
        document.body.prepend(a);
      }
    });
    for (const i of [0, 1, 2, 3]) {
      const box = await page.evaluate((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      }, `link${i}`);
      await page.mouse.click(box.x, box.y);
    }
    await waitFor(() => openedNow().length > before, { what: 'the https link opened' });
    assert.equal(inst.exited, null);
    // the https link came last: nothing before it was opened
    assert.deepEqual(openedNow().slice(before), ['https://example.com/ok']);
  } finally {
    await end(inst);
  }
});

test('odd single-instance messages and launch arguments leave both launches standing', { timeout: 120000 }, async () => {
  const inst = await desk.launch();
  const { page } = inst;
  try {
    await invoke(page, 'take_launch_url'); // later links arrive as events
    await page.evaluate(() => {
      window.__links = [];
      return window.__TOLVA_IPC__.listen('deep-link-url', (u) => window.__links.push(u));
    });
    // A message whose folder is a number, straight onto the socket.
    const socket = path.join(desk.dir, 'runtime', 'app.tolva.client.instance');
    const answer = await new Promise((resolve, reject) => {
      const c = net.connect(socket, () => c.write('{"args":["tolva://invite/numbered"],"cwd":5}\n'));
      let got = '';
      c.on('data', (d) => (got += d));
      c.on('close', () => resolve(got));
      c.on('error', reject);
    });
    assert.equal(answer, 'ok\n');
    await waitFor(() => page.evaluate(() => window.__links.length === 1), { what: 'the first deep link' });

    // A launch argument that is not UTF-8 beside one that is.
    const second = spawnSync('sh', ['-c', `exec "$0" "$(printf 'tolva://invite/\\377')" tolva://invite/after`, desk.binary], {
      env: desk.env,
      encoding: 'utf8',
      timeout: 30000,
    });
    assert.equal(second.status, 0, second.stderr);
    await waitFor(() => page.evaluate(() => window.__links.length === 2), { what: 'the second deep link' });
    assert.deepEqual(await page.evaluate(() => window.__links), ['tolva://invite/numbered', 'tolva://invite/after']);
    assert.equal(inst.exited, null);
  } finally {
    await end(inst);
  }
});

test('a second launch that the running instance does not answer says so and ends', { timeout: 120000 }, async () => {
  const inst = await desk.launch();
  await inst.browser.close().catch(() => undefined);
  process.kill(inst.proc.pid, 'SIGSTOP');
  try {
    const second = desk.runSecond(['tolva://invite/unheard']);
    assert.equal(second.code, 1, second.stderr);
    assert.match(second.stderr, /another instance holds app\.tolva\.client\.instance but did not answer within 10 s/);
    assert.match(desk.log(), /\[framework::single_instance\]\[ERROR\] another instance .* did not answer/);
  } finally {
    process.kill(inst.proc.pid, 'SIGCONT');
    inst.proc.kill('SIGKILL');
    await inst.exit;
  }
});
