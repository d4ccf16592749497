import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';

const lobby = vi.hoisted(() => ({ sendTyping: vi.fn(), findMembers: vi.fn(async () => []) }));
vi.mock('../../lib/hub/lobby', async (orig) => ({ ...(await orig<typeof import('../../lib/hub/lobby')>()), ...lobby }));

import { Composer } from './Composer';
import { useMessageStore } from '../../lib/stores/messageStore';

const send = vi.fn(async () => undefined);

beforeEach(() => {
  useMessageStore.getState().resetMessages();
  useMessageStore.setState({ sendMessage: send });
  send.mockClear();
  lobby.sendTyping.mockClear();
});
afterEach(cleanup);

const field = () => screen.getByRole('textbox', { name: 'Message #general' }) as HTMLTextAreaElement;
const mount = () => render(<Composer channelId="c1" serverId={null} placeholder="Message #general" onEditLast={() => undefined} />);

describe('composer', () => {
  it('Enter sends the text with emoji names, Shift+Enter does not, and the field clears', async () => {
    mount();
    fireEvent.change(field(), { target: { value: 'hi 😂 :FIRE:' } });
    fireEvent.keyDown(field(), { key: 'Enter', shiftKey: true });
    expect(send).not.toHaveBeenCalled();
    await act(async () => fireEvent.keyDown(field(), { key: 'Enter' }));
    expect(send).toHaveBeenCalledWith(expect.objectContaining({ channelId: 'c1', content: 'hi :joy: :fire:', attachments: [] }));
    expect(field().value).toBe('');
    expect(lobby.sendTyping).toHaveBeenCalledTimes(1);
  });

  it('keys during an input-method composition do nothing; blank text is not sent', async () => {
    mount();
    fireEvent.change(field(), { target: { value: 'にほ' } });
    fireEvent.keyDown(field(), { key: 'Enter', isComposing: true });
    fireEvent.change(field(), { target: { value: '   ' } });
    await act(async () => fireEvent.keyDown(field(), { key: 'Enter' }));
    expect(send).not.toHaveBeenCalled();
  });

  it('pasted and dropped files are attached; pasted text is left to the plain field', () => {
    mount();
    const png = new File(['x'], 'shot.png', { type: 'image/png' });
    const pasteText = new Event('paste', { bubbles: true, cancelable: true });
    Object.assign(pasteText, { clipboardData: { files: [], getData: () => '<b>bold</b>' } });
    field().dispatchEvent(pasteText);
    expect(pasteText.defaultPrevented).toBe(false);
    const pasteFile = new Event('paste', { bubbles: true, cancelable: true });
    Object.assign(pasteFile, { clipboardData: { files: [png], getData: () => '' } });
    act(() => void field().dispatchEvent(pasteFile));
    expect(pasteFile.defaultPrevented).toBe(true);
    const doc = new File(['y'], 'notes.pdf', { type: 'application/pdf' });
    const zone = document.querySelector('[data-composer]')!;
    act(() => void fireEvent.drop(zone, { dataTransfer: { types: ['Files'], files: [doc] } }));
    expect([...document.querySelectorAll('[data-staged] span.truncate')].map((n) => n.textContent)).toEqual(['shot.png', 'notes.pdf']);
    const textDrop = fireEvent.drop(zone, { dataTransfer: { types: ['text/plain'], files: [] } });
    expect(textDrop).toBe(true);
  });

  it('a conversation being created is created first; a failure keeps the text and says so', async () => {
    const create = vi.fn().mockRejectedValueOnce(new Error('no')).mockResolvedValueOnce('dm-channel');
    render(<Composer channelId="dm-u2" serverId={null} placeholder="Message #general" onEditLast={() => undefined} createChannel={create} />);
    fireEvent.change(field(), { target: { value: 'hello there' } });
    await act(async () => fireEvent.keyDown(field(), { key: 'Enter' }));
    expect(screen.getByRole('alert').textContent).toContain("Couldn't start the upload.");
    expect(field().value).toBe('hello there');
    expect(send).not.toHaveBeenCalled();
    await act(async () => fireEvent.keyDown(field(), { key: 'Enter' }));
    expect(send).toHaveBeenCalledWith(expect.objectContaining({ channelId: 'dm-channel', content: 'hello there' }));
  });

  it('keeps a draft per channel', () => {
    const { rerender } = mount();
    fireEvent.change(field(), { target: { value: 'half a thought' } });
    useMessageStore.getState().primeChannel('c1');
    rerender(<Composer channelId="c2" serverId={null} placeholder="Message #general" onEditLast={() => undefined} />);
    expect(field().value).toBe('');
    rerender(<Composer channelId="c1" serverId={null} placeholder="Message #general" onEditLast={() => undefined} />);
    expect(field().value).toBe('half a thought');
  });
});
