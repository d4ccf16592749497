import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell } from '../../test/fakeShell.js';
import { resetShellForTests } from './bridge';
import {
  parseContinueLink,
  parseInviteDeepLink,
  parseNotificationLink,
  parseQuorlLink,
  resetDeepLinksForTests,
  subscribeDeepLinks,
} from './deepLinks';

const H43 = 'a'.repeat(20) + '_-' + 'Z9'.repeat(10) + 'b';

describe('accepted deep-link forms', () => {
  it.each([
    ['tolva://invite/Abc123', 'Abc123', null],
    ['tolva://invite/abc-123', null, null],
    ['tolva://invite/abc123/', null, null],
    ['tolva://invite/', null, null],
    ['tolva://invite/abc123?x=1', null, null],
    ['tolva://quorl/bot-1/', null, 'bot-1'],
    ['tolva://quorl/' + 'x'.repeat(64), null, 'x'.repeat(64)],
    ['tolva://quorl/' + 'x'.repeat(65), null, null],
    ['tolva://quorl/a_b', null, null],
  ])('%s', (url, invite, quorl) => {
    expect(parseInviteDeepLink(url)).toBe(invite);
    expect(parseQuorlLink(url)).toBe(quorl);
  });

  it('continue links need both values in the 43-character form', () => {
    expect(H43).toHaveLength(43);
    expect(parseContinueLink(`tolva://continue?code=${H43}&state=${H43}`)).toEqual({ code: H43, state: H43 });
    expect(parseContinueLink(`tolva://continue/?state=${H43}&code=${H43}`)).toEqual({ code: H43, state: H43 });
    expect(parseContinueLink(`tolva://continue?code=${H43}`)).toBeNull();
    expect(parseContinueLink(`tolva://continue?code=${H43}x&state=${H43}`)).toBeNull();
    expect(parseContinueLink(`tolva://continuex?code=${H43}&state=${H43}`)).toBeNull();
  });

  it('notification links: context parsed, missing or unparsable told apart', () => {
    expect(parseNotificationLink('tolva://invite/abc')).toBeNull();
    expect(parseNotificationLink('tolva://notification')).toEqual({ kind: 'missing' });
    expect(parseNotificationLink('tolva://notification?context=%7Bnope')).toEqual({ kind: 'unparsable' });
    expect(parseNotificationLink('tolva://notification?context=%7B%22type%22%3A%22friend_request%22%7D')).toEqual({
      kind: 'context',
      context: { type: 'friend_request' },
    });
  });
});

describe('deep-link subscription', () => {
  afterEach(() => {
    resetDeepLinksForTests();
    resetShellForTests();
    removeFakeShell();
  });

  it('a launch URL reaches early and late subscribers exactly once; later URLs come as events', async () => {
    const shell = installFakeShell({ responses: { take_launch_url: 'tolva://invite/abc123' } });
    const early = vi.fn();
    subscribeDeepLinks(early);
    await vi.waitFor(() => expect(early).toHaveBeenCalledTimes(1));
    const late = vi.fn();
    subscribeDeepLinks(late);
    expect(late).toHaveBeenCalledWith('tolva://invite/abc123');
    expect(shell.callsOf('take_launch_url')).toHaveLength(1);
    shell.emit('deep-link-url', 'tolva://quorl/x');
    shell.emit('deep-link-url', undefined);
    expect(early.mock.calls.map((c) => c[0])).toEqual(['tolva://invite/abc123', 'tolva://quorl/x', '']);
    expect(late.mock.calls.map((c) => c[0])).toEqual(['tolva://invite/abc123', 'tolva://quorl/x', '']);
  });

  it('a refused take_launch_url drops only the launch URL', async () => {
    const shell = installFakeShell({ failures: { take_launch_url: 'Command take_launch_url not found' } });
    const fn = vi.fn();
    subscribeDeepLinks(fn);
    await vi.waitFor(() => expect(shell.callsOf('take_launch_url')).toHaveLength(1));
    await Promise.resolve();
    expect(fn).not.toHaveBeenCalled();
    shell.emit('deep-link-url', 'tolva://invite/zz99');
    expect(fn).toHaveBeenCalledWith('tolva://invite/zz99');
  });
});
