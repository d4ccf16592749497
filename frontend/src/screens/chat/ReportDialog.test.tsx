import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';

const api = vi.hoisted(() => ({ reportMessage: vi.fn(), reportQuorl: vi.fn() }));
vi.mock('../../lib/api/endpoints', async (orig) => ({ ...(await orig<typeof import('../../lib/api/endpoints')>()), ...api }));

import { ReportDialog } from './ReportDialog';
import { useAppStore } from '../../lib/stores/appStore';

afterEach(() => {
  cleanup();
  act(() => useAppStore.getState().closeReport());
  api.reportMessage.mockReset();
});

describe('report dialog', () => {
  it('needs a reason, sends the trimmed detail and thanks; a failure stays in the dialog', async () => {
    render(<ReportDialog />);
    act(() => useAppStore.getState().openReport({ kind: 'message', messageId: 'm1' }));
    const send = screen.getByRole('button', { name: 'Send report' });
    expect((send as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('radio', { name: 'Spam' }));
    fireEvent.change(screen.getByLabelText('Details'), { target: { value: '  too many links  ' } });
    api.reportMessage.mockRejectedValueOnce(new Error('That message is gone.'));
    await act(async () => fireEvent.click(send));
    expect(screen.getByRole('alert').textContent).toBe('That message is gone.');
    api.reportMessage.mockResolvedValueOnce(undefined);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Send report' })));
    expect(api.reportMessage).toHaveBeenLastCalledWith('m1', 'spam', 'too many links');
    expect(screen.getByText('Thanks for letting us know.')).toBeTruthy();
  });
});
