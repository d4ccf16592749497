import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { messageFrom } from '../../lib/hub/events/handlers';
import { MessageRow, type RowActions } from './MessageRow';

afterEach(cleanup);

const noop = () => undefined;
const actions: RowActions = {
  reply: noop, react: noop, edit: async () => undefined, remove: noop, retry: noop, discard: noop, jumpTo: noop,
  openThread: noop, dismissAside: noop, report: noop, removeEmbed: noop,
};

describe('message row', () => {
  it('an imported message shows the imported author\'s name without the avatar', () => {
    const base = { id: 'm1', channel: 'c1', author: 'bridge-bot', name: 'Bridge', text: 'old news', at: 1_700_000_000_000_000 };
    const mount = (d: Record<string, unknown>) =>
      render(<MessageRow message={messageFrom(d)} grouped={false} selfId="me" canManage={false} editing={false} setEditing={noop} actions={actions} text={{}} />);
    const imported = mount({ ...base, imported: 'Ada (old forum)' }).container;
    expect(imported.querySelector('[data-author]')?.textContent).toBe('Ada (old forum)');
    expect(imported.querySelector('[data-author]')?.hasAttribute('data-imported')).toBe(true);
    expect(imported.querySelector('[data-avatar]')).toBeNull();
    cleanup();
    const own = mount(base).container;
    expect(own.querySelector('[data-author]')?.textContent).toBe('Bridge');
    expect(own.querySelector('[data-avatar]')?.getAttribute('data-avatar')).toBe('Bridge');
  });
});
