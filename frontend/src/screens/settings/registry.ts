// Rows of the settings window that other screens fill: the profile and
// account rows, blocked people, data export and deletion, the voice region,
// the microphone meter and the clip library. A row without a component and
// without a fallback of its own is not shown (and not found by search).
import type { ComponentType } from 'react';
import { create } from 'zustand';

export type SettingsRowId =
  | 'profile-card'
  | 'profile-email'
  | 'profile-password'
  | 'profile-session'
  | 'general-blocked'
  | 'general-export'
  | 'general-delete'
  | 'audio-meter'
  | 'audio-region'
  | 'clips-folder'
  | 'clips-library';

export const useSettingsRows = create<Partial<Record<SettingsRowId, ComponentType>>>()(() => ({}));

/** Puts a component into a row; returns a function that takes it out again. */
export function registerSettingsRow(id: SettingsRowId, component: ComponentType): () => void {
  useSettingsRows.setState({ [id]: component });
  return () => {
    if (useSettingsRows.getState()[id] === component) useSettingsRows.setState({ [id]: undefined });
  };
}
