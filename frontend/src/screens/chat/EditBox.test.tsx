import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { EditBox } from './EditBox';

afterEach(cleanup);

function setup(initial: string, files = [{ id: 'f1', name: 'a.png' }, { id: 'f2', name: 'b.pdf' }]) {
  const onSave = vi.fn(async () => undefined);
  const onCancel = vi.fn();
  render(<EditBox initial={initial} files={files} onSave={onSave} onCancel={onCancel} />);
  const box = screen.getByRole('textbox') as HTMLTextAreaElement;
  return { onSave, onCancel, box, enter: () => act(async () => void fireEvent.keyDown(box, { key: 'Enter' })) };
}

describe('inline editor', () => {
  it('a text edit says nothing about attachments; removing one sends the kept ids, even with no text', async () => {
    const a = setup('old');
    fireEvent.change(a.box, { target: { value: ' new ' } });
    await a.enter();
    expect(a.onSave).toHaveBeenLastCalledWith('new', undefined);
    cleanup();
    const b = setup('old');
    fireEvent.click(screen.getByRole('button', { name: 'Remove a.png' }));
    fireEvent.change(b.box, { target: { value: '' } });
    await b.enter();
    expect(b.onSave).toHaveBeenLastCalledWith('', ['f2']);
  });

  it('nothing changed, or nothing left, is not sent; Escape cancels', async () => {
    const a = setup('same');
    await a.enter();
    expect(a.onSave).not.toHaveBeenCalled();
    expect(a.onCancel).toHaveBeenCalled();
    cleanup();
    const b = setup('text', []);
    fireEvent.change(b.box, { target: { value: '  ' } });
    await b.enter();
    expect(b.onSave).not.toHaveBeenCalled();
    fireEvent.keyDown(b.box, { key: 'Escape' });
    expect(b.onCancel).toHaveBeenCalledTimes(2);
  });
});
