// Downloads with the download toast: progress while the body arrives, saved
// as a file under the given name; any failure opens the address outside.
import { catalog } from '../lib/i18n/locale';
import { inDesktopShell } from '../lib/platform/platform';
import { invoke } from '../lib/desktop/bridge';
import { openLink } from '../lib/desktop/opener';
import { useDownloadToastStore } from '../lib/stores/toastStores';

async function readWithProgress(res: Response, onPercent: (p: number) => void): Promise<Blob> {
  const length = Number(res.headers.get('content-length'));
  if (!res.body || !Number.isFinite(length) || length <= 0) return res.blob();
  const reader = res.body.getReader();
  const chunks: Uint8Array[] = [];
  let received = 0;
  let shown = -1;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    received += value.byteLength;
    const percent = Math.min(100, Math.floor((received / length) * 100));
    if (percent !== shown) {
      shown = percent;
      onPercent(percent);
    }
  }
  return new Blob(chunks as BlobPart[], { type: res.headers.get('content-type') ?? '' });
}

function saveBlob(blob: Blob, fileName: string): void {
  const href = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = href;
  a.download = fileName;
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), 10_000);
}

const openOutside = (url: string) => openLink(url);

export async function download(url: string, fileName?: string): Promise<void> {
  const name = fileName?.trim() || catalog().chat.downloadName;
  const toasts = useDownloadToastStore.getState();
  const id = toasts.startDownloadToast(name, url);
  try {
    const res = await fetch(url);
    if (!res.ok) throw new Error(`download answered ${res.status}`);
    const blob = await readWithProgress(res, (p) => useDownloadToastStore.getState().setDownloadProgress(id, p / 100));
    saveBlob(blob, name);
    useDownloadToastStore.getState().completeDownloadToast(id);
  } catch {
    useDownloadToastStore.getState().dismissDownloadToast(id);
    await openOutside(url);
  }
}

/** The complete toast's one button: the downloads folder in the shell, else the file's address. */
export async function openDownloaded(url: string): Promise<void> {
  if (inDesktopShell) {
    try {
      const dir = await invoke<string>('plugin:path|resolve_directory', { directory: 'Download' });
      await invoke('plugin:opener|open_path', { path: dir });
      return;
    } catch {
      // fall through to the address
    }
  }
  await openOutside(url);
}
