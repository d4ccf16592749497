// The title bar's update button: shown while a newer version is known; the
// tooltip carries the version, the download's progress or the failure.
import { updateButtonLabel, useUpdateButton } from '../../lib/desktop/updateButton';
import { IconButton } from '../../ui/Button';

export function UpdateButton() {
  const { state, press } = useUpdateButton();
  if (!state) return null;
  const label = updateButtonLabel(state);
  return (
    <IconButton
      icon="download"
      label={label}
      tone={state.error ? 'danger' : 'online'}
      disabled={state.downloading}
      onClick={() => void press()}
      data-update-button
      data-progress={Math.round(state.progress)}
    />
  );
}
