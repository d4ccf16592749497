import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { useNoiseInUse } from '../../lib/voice/mic/micPath';
import { useSettingsStore } from '../../lib/stores/settingsStore';
import { NoiseRow } from './rows';

afterEach(() => {
  cleanup();
  useNoiseInUse.setState({ inUse: null });
  useSettingsStore.setState({ rnnoiseEnabled: true });
});

describe('the noise suppression row', () => {
  it.each([
    [true, null, null],
    [true, 'rnnoise', 'In use: RNNoise.'],
    [true, 'browser', "In use: the browser's own suppressor (the model could not load)."],
    [false, 'browser', null],
  ] as const)('on %s with %s in use says %s, and the toggle keeps the setting', (on, inUse, says) => {
    useSettingsStore.setState({ rnnoiseEnabled: on });
    useNoiseInUse.setState({ inUse });
    const { container } = render(<NoiseRow />);
    const text = container.textContent ?? '';
    expect(text).toContain('Filters out keyboards, fans and other background noise.');
    expect(text.includes('In use:')).toBe(says !== null);
    if (says) expect(text).toContain(says);
    expect(container.querySelector('[role="switch"], input[type="checkbox"]')?.getAttribute('aria-checked') ?? String((container.querySelector('input') as HTMLInputElement | null)?.checked)).toBe(String(on));
  });
});
