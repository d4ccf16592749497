import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { catalogs } from '../lib/i18n/catalogs';
import { useDownloadToastStore, useServerNoticeStore } from '../lib/stores/toastStores';
import { MenuItem } from './Bits';
import { ContextMenu } from './ContextMenu';
import { Dialog } from './Dialog';
import { ToastStack } from './Toasts';

const en = catalogs.en;
afterEach(() => {
  cleanup();
  useDownloadToastStore.setState({ toast: null });
  useServerNoticeStore.setState({ notice: null });
});

describe('dialog', () => {
  it('closes on Escape and the close button unless static', () => {
    const onClose = vi.fn();
    const { rerender } = render(
      <Dialog open onClose={onClose} title="Server settings" static>
        <p>body</p>
      </Dialog>,
    );
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect((screen.getByRole('button', { name: en.common.close }) as HTMLButtonElement).disabled).toBe(true);
    expect(onClose).not.toHaveBeenCalled();
    rerender(
      <Dialog open onClose={onClose} title="Server settings">
        <p>body</p>
      </Dialog>,
    );
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: en.common.close }));
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(screen.getByRole('dialog', { name: 'Server settings' })).toBeTruthy();
  });
});

describe('context menu', () => {
  it('on a fine pointer floats at the point with its items and closes on Escape', () => {
    const onClose = vi.fn();
    render(
      <ContextMenu x={40} y={60} onClose={onClose}>
        <MenuItem>Copy link</MenuItem>
        <MenuItem variant="danger">Leave</MenuItem>
      </ContextMenu>,
    );
    expect(screen.getByRole('menu')).toBeTruthy();
    expect(screen.getAllByRole('menuitem').map((m) => m.textContent)).toEqual(['Copy link', 'Leave']);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onClose).toHaveBeenCalled();
  });
});

describe('toast stack', () => {
  it('shows the download toast through its phases and the server notice', () => {
    render(<ToastStack />);
    let id = 0;
    act(() => {
      id = useDownloadToastStore.getState().startDownloadToast('clip.mp4', 'https://x/clip.mp4');
    });
    expect(screen.getByText('clip.mp4')).toBeTruthy();
    expect(screen.getByText(en.app.download.downloading)).toBeTruthy();
    expect(screen.getByText(en.app.download.starting)).toBeTruthy();
    act(() => useDownloadToastStore.getState().setDownloadProgress(id, 0.42));
    expect(screen.getByText(`${en.app.download.progress} 42%`)).toBeTruthy();
    act(() => useDownloadToastStore.getState().completeDownloadToast(id));
    expect(screen.getByText(en.app.download.complete)).toBeTruthy();
    // Outside the desktop shell the one button opens the file's address.
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    fireEvent.click(screen.getByRole('button', { name: en.app.download.openFile }));
    expect(open).toHaveBeenCalledWith('https://x/clip.mp4', '_blank', 'noopener,noreferrer');
    expect(useDownloadToastStore.getState().toast).toBeNull();

    act(() => useServerNoticeStore.getState().showServerNotice('maintenance', 'Back soon', 'Planned work'));
    expect(screen.getByText('Back soon')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: en.common.dismiss }));
    expect(screen.queryByText('Back soon')).toBeNull();
  });
});
