// The page's own files (sounds, denoiser binaries, the page itself), read the
// one way every host of the page serves: an XMLHttpRequest GET. The desktop
// window serves the page from its own scheme, where fetch() is refused but a
// GET through XMLHttpRequest reaches the program's handler.

export interface OwnFileOptions {
  /** Ask past any cached copy (for "is this still the live release?" checks). */
  fresh?: boolean;
}

export class OwnFileError extends Error {
  constructor(
    readonly path: string,
    readonly status: number,
  ) {
    super(status ? `${path} answered ${status}` : `${path} could not be read`);
    this.name = 'OwnFileError';
  }
}

/** Reads one of the page's own files as bytes. */
export function loadOwnFile(path: string, opts: OwnFileOptions = {}): Promise<ArrayBuffer> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', path);
    xhr.responseType = 'arraybuffer';
    if (opts.fresh) xhr.setRequestHeader('Cache-Control', 'no-cache');
    xhr.onload = () => {
      const body = xhr.response as ArrayBuffer | null;
      // A custom scheme's handler answers without an HTTP status line: status 0 with a body is a read.
      const ok = (xhr.status >= 200 && xhr.status < 300) || (xhr.status === 0 && !!body && body.byteLength > 0);
      if (ok && body) resolve(body);
      else reject(new OwnFileError(path, xhr.status));
    };
    xhr.onerror = () => reject(new OwnFileError(path, 0));
    xhr.onabort = () => reject(new OwnFileError(path, 0));
    xhr.send();
  });
}

/** Reads one of the page's own files as text (UTF-8). */
export async function loadOwnText(path: string, opts: OwnFileOptions = {}): Promise<string> {
  return new TextDecoder().decode(await loadOwnFile(path, opts));
}
