// Wires the sign-in module into the page at start: session handlers, the
// hand-off's browser opener, redemption and the continue links.
import { setHandOffHandlers } from '../desktop/start';
import { openLink } from '../desktop/opener';
import { configureHandoff, continueWithCode } from './handoff';
import { registerArrivalSource } from '../telemetry/telemetry';
import { arrival, installAuth, signInFromHandoff } from './session';

function goHomeReplacing(): void {
  window.history.replaceState(null, '', '/');
  window.dispatchEvent(new PopStateEvent('popstate'));
}

export function installSignIn(): void {
  installAuth();
  // onboarding steps carry where the user arrived from
  registerArrivalSource(() => ({ ...arrival() }));
  configureHandoff({ open: (url) => openLink(url).then(() => undefined), redeem: signInFromHandoff, home: goHomeReplacing });
  setHandOffHandlers({ continueSignIn: (code, state) => void continueWithCode(code, state) });
}
