// What sign-out resets. `resetAccountState` also runs before an update
// install (the same account comes back after the restart); sign-out further
// forgets the account's roaming settings and drafts, so nothing of one
// account reaches the next.
import { createLogger } from '../log/logger';
import { clearReplayHold } from '../hub/replayHold';
import { useAppStore } from './appStore';
import { useComposerDraftStore, useFormDraftStore, useNotificationStore, useQuorlApprovalStore, useSocialStore, initialQuorlApproval } from './accountStores';
import { registerSignOutTeardown } from './authStore';
import { DM_CATEGORIES_KEY, useDmCategoryStore } from './dmCategoryStore';
import { useProfileStore } from './profileStore';
import { useServerStore } from './serverStore';
import { resetRoamingSettings } from './settingsStore';
import { removeKeys } from './storage';
import { useTypingStore } from './typingStore';

const log = createLogger('Auth', { persistFrom: 'warn', remoteFrom: 'info' });

/** The roaming GIF favourites' key (their module resets its store through `onAccountReset`). */
export const GIF_FAVOURITES_KEY = 'tolva_gif_favourites';

const hooks: (() => void)[] = [];

/**
 * Work of other modules that belongs to the account reset: ending lurks,
 * stopping presence reporting, the ring sweep and the realtime refresh timer,
 * clearing read marks.
 */
export function onAccountReset(fn: () => void): () => void {
  hooks.push(fn);
  return () => {
    const i = hooks.indexOf(fn);
    if (i >= 0) hooks.splice(i, 1);
  };
}

export function resetAccountState(): void {
  removeKeys(['pendingInvite', 'pendingContinue']);
  for (const fn of [...hooks]) {
    try {
      fn();
    } catch (err) {
      log.error('account reset step threw:', err);
    }
  }
  clearReplayHold();
  useProfileStore.getState().reset();
  useServerStore.getState().resetServer();
  useSocialStore.getState().resetSocial();
  useNotificationStore.getState().reset();
  useQuorlApprovalStore.setState(initialQuorlApproval());
  useAppStore.getState().reset();
  useComposerDraftStore.getState().reset();
  useFormDraftStore.getState().reset();
  useTypingStore.setState({ typers: {} });
}

/** Sign-out only: the roaming settings (with their unsynced flag), DM categories and GIF favourites. */
export function forgetAccountSettings(): void {
  resetRoamingSettings();
  removeKeys([DM_CATEGORIES_KEY, GIF_FAVOURITES_KEY]);
  useDmCategoryStore.getState().hydrate(null);
}

/** Installs the sign-out reset (once, at page start). */
export function installSignOutReset(): () => void {
  return registerSignOutTeardown(() => {
    resetAccountState();
    forgetAccountSettings();
  });
}
