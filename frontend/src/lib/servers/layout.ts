// The channel list's layout of a server: loading, applying and saving it,
// edits on the list as shown, and the collapsed sections a change removes.
import * as api from '../api/endpoints';
import { useServerStore } from '../stores/serverStore';
import { useSettingsStore } from '../stores/settingsStore';
import type { LayoutNode } from '../stores/types';
import { channelsOf, log, store, useServerErrorStore } from './common';
import { normaliseLayout, sectionIds } from './layoutModel';

export async function fetchServerLayout(serverId: string): Promise<void> {
  const nodes = await api.getServerLayout(serverId);
  useServerStore.setState((s) => ({ serverLayouts: { ...s.serverLayouts, [serverId]: Array.isArray(nodes) ? (nodes as LayoutNode[]) : [] } }));
}

export function setServerLayout(serverId: string, nodes: LayoutNode[]): void {
  useServerStore.setState((s) => ({ serverLayouts: { ...s.serverLayouts, [serverId]: nodes } }));
}

/**
 * A layout change forgets the collapsed state of the sections it removed.
 * Only sections that left a layout are dropped: layouts that are merely not
 * loaded (another server's, after a catch-up) keep theirs.
 */
export function pruneRemovedSections(prev: Record<string, LayoutNode[]>, next: Record<string, LayoutNode[]>): void {
  const gone = new Set<string>();
  for (const [serverId, nodes] of Object.entries(next)) {
    const before = prev[serverId];
    if (!before || before === nodes) continue;
    const kept = new Set(sectionIds(nodes));
    for (const id of sectionIds(before)) if (!kept.has(id)) gone.add(id);
  }
  if (!gone.size) return;
  const settings = useSettingsStore.getState();
  const collapsed = Object.keys(settings.collapsedSections);
  if (collapsed.some((id) => gone.has(id))) settings.pruneCollapsedSections(collapsed.filter((id) => !gone.has(id)));
}

/** Applies a layout at once and saves it; on failure the previous one comes back and the error shows. */
export async function saveServerLayout(serverId: string, nodes: LayoutNode[]): Promise<boolean> {
  const previous = store().serverLayouts[serverId];
  setServerLayout(serverId, nodes);
  try {
    await api.updateServerLayout(serverId, nodes);
    return true;
  } catch (err) {
    log.warn('layout save failed:', err);
    if (store().serverLayouts[serverId] === nodes) {
      useServerStore.setState((s) => {
        const serverLayouts = { ...s.serverLayouts };
        if (previous) serverLayouts[serverId] = previous;
        else delete serverLayouts[serverId];
        return { serverLayouts };
      });
    }
    useServerErrorStore.getState().show(err);
    return false;
  }
}

/** Edits the layout as the list shows it (every channel placed) and saves the result. */
export function editLayout(serverId: string, edit: (nodes: LayoutNode[]) => LayoutNode[]): Promise<boolean> {
  const nodes = normaliseLayout(store().serverLayouts[serverId], channelsOf(serverId) ?? []);
  return saveServerLayout(serverId, edit(nodes));
}
