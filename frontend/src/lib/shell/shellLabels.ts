// Sends the localized tray and menu labels to the shell.
import type { Catalog } from '../i18n/catalogs/types';
import { createLogger } from '../log/logger';
import { hasShellBridge, invoke } from './ipc';

const log = createLogger('Shell');

export function sendShellLabels(cat: Catalog): void {
  if (!hasShellBridge()) return;
  const s = cat.platform.shell;
  const labels = { open: s.open, quit: s.quit, settings: s.settings, edit: s.edit, view: s.view, window: s.window };
  invoke('set_shell_labels', { labels }).catch((err: unknown) => log.warn('shell labels failed:', err));
}
