// What a change of the system's audio devices means for the microphone, and
// the bounded recovery that follows when the microphone must be taken again.

export const RECOVER_TRIES = 4;
export const RECOVER_RETRY_MS = 2_500;

/** The input devices as seen at the last acquisition or now. */
export interface InputSnapshot {
  ids: string[];
  /** Group id of the "default" entry (the system's default microphone), if listed. */
  defaultGroupId: string | null;
}

export interface ReconcileInput {
  /** The last acquisition failed on a permission error. */
  permissionBlocked: boolean;
  /** The capture track is live. */
  live: boolean;
  /** The device the live track actually runs on. */
  actualId: string | null;
  /** The device the user chose (none: the system default). */
  chosenId: string | null;
  before: InputSnapshot;
  now: InputSnapshot;
}

export type Reconcile = 'none' | 'recover' | 'endpoint-lost';

/** Input devices of an enumeration, with the default entry's group id. */
export function inputSnapshot(devices: readonly Pick<MediaDeviceInfo, 'kind' | 'deviceId' | 'groupId'>[]): InputSnapshot {
  const inputs = devices.filter((d) => d.kind === 'audioinput');
  return { ids: inputs.map((d) => d.deviceId), defaultGroupId: inputs.find((d) => d.deviceId === 'default')?.groupId ?? null };
}

/** Whether the microphone must be taken again after a device change. */
export function reconcileMic(r: ReconcileInput): Reconcile {
  if (r.permissionBlocked) return 'none';
  if (!r.live) return 'recover';
  if (r.actualId && !r.now.ids.includes(r.actualId)) return 'endpoint-lost';
  if (!r.chosenId || !r.now.ids.includes(r.chosenId)) return r.now.defaultGroupId !== r.before.defaultGroupId ? 'recover' : 'none';
  const appeared = !r.before.ids.includes(r.chosenId);
  return r.actualId !== r.chosenId || appeared ? 'recover' : 'none';
}

/**
 * Runs `attempt` up to `tries` times, `delayMs` apart, until it succeeds; a
 * failure that `final` says no retry can mend (a permission error) ends the
 * run at once. Answers whether an attempt succeeded; `cancelled` stops it.
 */
export async function retrying(
  attempt: () => Promise<void>,
  o: { tries: number; delayMs: number; final: (err: unknown) => boolean; cancelled: () => boolean; onFailure?: (err: unknown, tryNo: number) => void },
): Promise<boolean> {
  for (let n = 1; n <= o.tries; n++) {
    if (o.cancelled()) return false;
    try {
      await attempt();
      return true;
    } catch (err) {
      o.onFailure?.(err, n);
      if (o.final(err) || n === o.tries) return false;
    }
    await new Promise((r) => setTimeout(r, o.delayMs));
  }
  return false;
}
