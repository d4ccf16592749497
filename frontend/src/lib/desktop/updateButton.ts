// The title bar's update button: its state, the checks that set it (when the
// bar mounts, and whenever the hub announces an update or refuses this
// client's version), and the press that downloads with progress, tears the
// session down, installs and restarts.
import { useCallback, useEffect, useRef, useState } from 'react';
import { onHub } from '../hub/events/onHub';
import { observeVersionRefused } from '../hub/lobby';
import { catalog } from '../i18n/locale';
import { createLogger } from '../log/logger';
import { canSelfUpdate } from '../platform/capabilities';
import { isDev } from '../platform/platform';
import { invoke } from './bridge';
import { confirm, type ConfirmOptions } from '../dialogs/confirm';
import {
  checkForUpdate,
  offerRestart,
  probeUpdateLocation,
  restartAfterUpdate,
  teardownForUpdate,
  type DownloadEvent,
  type FoundUpdate,
  type UpdateLocation,
} from './update';

const log = createLogger('Update');

export interface UpdateButtonState {
  version: string;
  downloading: boolean;
  progress: number;
  error: string | null;
}

// ---- announcements (the hub's "update" event, the version-refusal close)

const announced = new Set<() => void>();

/** The service says a newer version exists: every mounted bar checks again. */
export function announceUpdate(): void {
  for (const fn of [...announced]) fn();
}

export function onUpdateAnnounced(fn: () => void): () => void {
  announced.add(fn);
  return () => void announced.delete(fn);
}

/** The hub's "update" event and its version-refusal close (4426) reach the bars' checks. */
export function installUpdateAnnouncements(): void {
  onHub('update', () => announceUpdate());
  observeVersionRefused(() => announceUpdate());
}

// ---- progress

const MIB = 1_048_576;

/** Progress after one download event: 10 per MiB received, at most 99 until "Finished". */
export function progressAfter(progress: number, e: DownloadEvent): number {
  switch (e.event) {
    case 'Started':
      return 0;
    case 'Progress':
      return Math.min(99, progress + (e.data.chunkLength / MIB) * 10);
    case 'Finished':
      return 100;
  }
}

/** The button's tooltip for a state. */
export function updateButtonLabel(s: UpdateButtonState): string {
  const t = catalog().app.update;
  if (s.downloading) return t.downloading(Math.round(s.progress));
  if (s.error) return t.failed(s.error);
  return t.to(s.version);
}

// ---- the hook

export interface UpdateButtonDeps {
  enabled: boolean;
  check: () => Promise<FoundUpdate | null>;
  probe: () => Promise<UpdateLocation>;
  teardown: () => Promise<void>;
  restart: () => Promise<void>;
  reveal: (path: string) => Promise<unknown>;
  confirm: (o: ConfirmOptions) => Promise<boolean>;
}

export const defaultUpdateButtonDeps: UpdateButtonDeps = {
  enabled: canSelfUpdate && !isDev,
  check: checkForUpdate,
  probe: probeUpdateLocation,
  teardown: teardownForUpdate,
  restart: restartAfterUpdate,
  reveal: (path) => invoke('plugin:opener|reveal_item_in_dir', { path }),
  confirm,
};

function errorText(err: unknown): string {
  if (err instanceof Error && err.message) return err.message;
  if (typeof err === 'string' && err) return err;
  return catalog().errors.kind.unknown;
}

export function useUpdateButton(d: UpdateButtonDeps = defaultUpdateButtonDeps): {
  state: UpdateButtonState | null;
  press: () => Promise<void>;
} {
  const [state, setState] = useState<UpdateButtonState | null>(null);
  const stateRef = useRef(state);
  stateRef.current = state;
  const mounted = useRef(true);
  const set = useCallback((next: (s: UpdateButtonState | null) => UpdateButtonState | null) => {
    if (!mounted.current) return;
    stateRef.current = next(stateRef.current);
    setState(stateRef.current);
  }, []);

  useEffect(() => {
    mounted.current = true;
    if (!d.enabled) return undefined;
    const offer = (found: FoundUpdate | null) => {
      // a download in progress keeps its state
      if (found) set((s) => (s?.downloading ? s : { version: found.version, downloading: false, progress: 0, error: null }));
    };
    d.check().then(offer, (err) => log.warn('update check failed:', err));
    const off = onUpdateAnnounced(() => {
      d.check().then(offer, (err) => log.warn('update check failed (server-announced):', err));
    });
    return () => {
      mounted.current = false;
      off();
    };
  }, [d, set]);

  const press = useCallback(async () => {
    const s = stateRef.current;
    if (!s || s.downloading || !d.enabled) return;
    // busy from the press on, so a second press while the location is probed
    // or the check runs starts nothing
    set((cur) => (cur ? { ...cur, downloading: true, progress: 0, error: null } : cur));
    const idle = () => set((cur) => (cur ? { ...cur, downloading: false, progress: 0 } : cur));
    const where = await d.probe();
    if (!where.replaceable) {
      idle();
      const t = catalog().platform.update;
      const ok = await d.confirm({
        title: t.cantUpdateTitle,
        message: t.cantUpdateBody(where.bundle),
        confirmLabel: t.showInFinder,
        cancelLabel: t.later,
      });
      if (ok) await d.reveal(where.bundle).catch(() => undefined);
      return;
    }
    let downloaded = false;
    try {
      const found = await d.check();
      if (!found) return idle();
      set(() => ({ version: found.version, downloading: true, progress: 0, error: null }));
      let progress = 0;
      await found.download((e) => {
        progress = progressAfter(progress, e);
        set((cur) => (cur ? { ...cur, progress } : cur));
      });
      downloaded = true;
      await d.teardown();
      await found.install();
      await d.restart();
    } catch (err) {
      log.error('update download/install failed:', err);
      const text = errorText(err);
      set((cur) => (cur ? { ...cur, downloading: false, progress: 0, error: text } : cur));
      if (downloaded) await offerRestart(text, d);
    }
  }, [d, set]);

  return { state, press };
}
