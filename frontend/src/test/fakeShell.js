// A stand-in for the desktop shell's injected bridge. It records every call and
// lets a test emit shell events and channel messages. The installer is
// self-contained (no outside references) so that the Chromium tests can pass it
// to `page.addInitScript` as it is.

/**
 * @typedef {{ cmd: string, args?: Record<string, unknown>, body?: Uint8Array, headers?: Record<string,string> }} FakeShellCall
 * @typedef {{ responses?: Record<string, unknown>, failures?: Record<string, string>, delays?: Record<string, number> }} FakeShellOptions
 * @typedef {{
 *   calls: FakeShellCall[],
 *   listeners: Record<string, Array<(payload: unknown) => void>>,
 *   emit(event: string, payload: unknown): number,
 *   send(channelId: number, msg: unknown): boolean,
 *   respond(cmd: string, value: unknown): void,
 *   fail(cmd: string, message: string): void,
 *   callsOf(cmd: string): FakeShellCall[],
 * }} FakeShellRecorder
 */

/**
 * Installs the fake bridge on `window` (as `__TOLVA_IPC__`) and its recorder
 * (as `__TOLVA_FAKE_SHELL__`), and returns the recorder.
 * @param {FakeShellOptions} [options]
 * @returns {FakeShellRecorder}
 */
export function installFakeShell(options) {
  const opts = options || {};
  /** @type {Record<string, unknown>} */
  const responses = Object.assign({}, opts.responses || {});
  /** @type {Record<string, string>} */
  const failures = Object.assign({}, opts.failures || {});
  const delays = opts.delays || {};
  /** @type {Map<number, (msg: unknown) => void>} */
  const channels = new Map();
  let nextChannel = 1;

  /** @type {FakeShellRecorder} */
  const recorder = {
    calls: [],
    listeners: {},
    emit(event, payload) {
      const list = (recorder.listeners[event] || []).slice();
      for (const h of list) h(payload);
      return list.length;
    },
    send(channelId, msg) {
      const h = channels.get(channelId);
      if (!h) return false;
      h(msg);
      return true;
    },
    respond(cmd, value) {
      delete failures[cmd];
      responses[cmd] = value;
    },
    fail(cmd, message) {
      failures[cmd] = message;
    },
    callsOf(cmd) {
      return recorder.calls.filter((c) => c.cmd === cmd);
    },
  };

  /** @param {string} cmd */
  function settle(cmd) {
    return new Promise((resolve, reject) => {
      const finish = () => {
        if (Object.prototype.hasOwnProperty.call(failures, cmd)) reject(failures[cmd]);
        else if (Object.prototype.hasOwnProperty.call(responses, cmd)) resolve(responses[cmd]);
        else resolve(null);
      };
      const d = delays[cmd];
      if (d) setTimeout(finish, d);
      else finish();
    });
  }

  const ipc = {
    /** @param {string} cmd @param {Record<string, unknown>} [args] */
    invoke(cmd, args) {
      recorder.calls.push(args === undefined ? { cmd } : { cmd, args });
      return settle(cmd);
    },
    /** @param {string} cmd @param {Uint8Array} body @param {Record<string,string>} headers */
    invokeRaw(cmd, body, headers) {
      recorder.calls.push({ cmd, body, headers });
      return /** @type {Promise<Uint8Array>} */ (settle(cmd));
    },
    /** @param {string} event @param {(payload: unknown) => void} handler */
    listen(event, handler) {
      recorder.calls.push({ cmd: 'listen', args: { event } });
      (recorder.listeners[event] = recorder.listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        const list = recorder.listeners[event] || [];
        const i = list.indexOf(handler);
        if (i >= 0) list.splice(i, 1);
      });
    },
    /** @param {(msg: unknown) => void} onMessage */
    channel(onMessage) {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return { id, toString: () => '__CHANNEL__:' + id };
    },
  };

  const w = /** @type {any} */ (globalThis);
  w.__TOLVA_IPC__ = ipc;
  w.__TOLVA_FAKE_SHELL__ = recorder;
  return recorder;
}

/** Removes the fake bridge again. */
export function removeFakeShell() {
  const w = /** @type {any} */ (globalThis);
  delete w.__TOLVA_IPC__;
  delete w.__TOLVA_FAKE_SHELL__;
}
