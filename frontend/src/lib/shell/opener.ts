// Opens an outside web address: the system browser inside the shell, a new tab otherwise.
import { hasShellBridge, invoke } from './ipc';

export async function openExternal(url: string): Promise<void> {
  if (hasShellBridge()) {
    await invoke('plugin:opener|open_url', { url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}
