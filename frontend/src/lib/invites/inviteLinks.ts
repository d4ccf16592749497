// An invite or call link that arrives from outside the page (launch, second
// instance, another program) only opens the join screen: joining a server or
// a call always waits for the user's confirmation there.
import { createLogger } from '../log/logger';
import { useAppStore } from '../stores/appStore';
import { parseInviteDeepLink } from '../desktop/deepLinks';
import { desktopNavigator } from '../desktop/navigation';

const log = createLogger('Invites');

/** Deep-link subscriber for "tolva://invite/<code>". */
export function handleInviteDeepLink(url: string): void {
  const code = parseInviteDeepLink(url);
  if (code === null) return;
  log.info('invite link received, asking before joining');
  useAppStore.getState().setPendingInviteCode(code);
  desktopNavigator().openInviteScreen();
}
