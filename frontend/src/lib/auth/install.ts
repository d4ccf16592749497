// Wires the sign-in module into the page at start: session handlers, the
// hand-off's browser opener, redemption and the continue links.
import { setHandOffHandlers } from '../desktop/start';
import { openExternal } from '../shell/opener';
import { configureHandoff, continueWithCode } from './handoff';
import { installAuth, signInFromHandoff } from './session';

function goHomeReplacing(): void {
  window.history.replaceState(null, '', '/');
  window.dispatchEvent(new PopStateEvent('popstate'));
}

export function installSignIn(): void {
  installAuth();
  configureHandoff({ open: openExternal, redeem: signInFromHandoff, home: goHomeReplacing });
  setHandOffHandlers({ continueSignIn: (code, state) => void continueWithCode(code, state) });
}
