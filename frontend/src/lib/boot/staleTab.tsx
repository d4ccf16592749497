// Browser only: when a lazily loaded code file is gone because a new release
// replaced it, offer a reload.
import * as Dialog from '@radix-ui/react-dialog';
import { createRoot } from 'react-dom/client';
import { catalog } from '../i18n/locale';
import { createLogger } from '../log/logger';
import { loadOwnText } from '../platform/ownFiles';

const log = createLogger('Boot');

export type AskReload = () => Promise<boolean>;

/** Shows the confirmation dialog; resolves true when the user chose to reload. */
export const askReloadDialog: AskReload = () =>
  new Promise((resolve) => {
    const t = catalog().boot.staleTab;
    const host = document.createElement('div');
    document.body.appendChild(host);
    const root = createRoot(host);
    const done = (reload: boolean) => {
      root.unmount();
      host.remove();
      resolve(reload);
    };
    root.render(
      <Dialog.Root open onOpenChange={(open) => !open && done(false)}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-[10000] bg-black/50" />
          <Dialog.Content className="fixed left-1/2 top-1/2 z-[10001] w-[min(26rem,90vw)] -translate-x-1/2 -translate-y-1/2 rounded-xl bg-zinc-900 p-5 text-zinc-100 shadow-lg">
            <Dialog.Title className="text-base font-semibold">{t.title}</Dialog.Title>
            <Dialog.Description className="mt-2 text-sm text-zinc-300">{t.message}</Dialog.Description>
            <div className="mt-4 flex justify-end gap-2">
              <button type="button" className="rounded-md px-3 py-1.5 text-sm" onClick={() => done(false)}>
                {t.later}
              </button>
              <button type="button" className="rounded-md bg-pink-500 px-3 py-1.5 text-sm text-white" onClick={() => done(true)}>
                {t.reload}
              </button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>,
    );
  });

function entrySrc(): string | null {
  return document.querySelector<HTMLScriptElement>('script[type="module"][src]')?.getAttribute('src') ?? null;
}

let running = false;

/** One check: is a new release live? If so, offer the reload. */
export async function checkStaleTab(ask: AskReload = askReloadDialog, reload: () => void = () => window.location.reload()): Promise<void> {
  if (running) return;
  running = true;
  try {
    const page = await loadOwnText('/', { fresh: true });
    const src = entrySrc();
    if (src && page.includes(src)) return;
    log.warn('a code file is gone after a release, offering a reload');
    if (await ask()) reload();
  } catch {
    // the check itself failing changes nothing
  } finally {
    running = false;
  }
}

/** Arms the check on the module loader's preload-error event. */
export function armStaleTabCheck(target: Window = window, ask?: AskReload): void {
  target.addEventListener('vite:preloadError', () => void checkStaleTab(ask));
}
